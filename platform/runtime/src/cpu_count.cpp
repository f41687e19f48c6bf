// The one operating-system call of the runtime: how many CPUs this process may run on.
#include <thread>

#include "kelvo/platform/runtime.hpp"

#if defined(__linux__)
#include <sched.h>
#endif

namespace kelvo::rt {

std::size_t available_parallelism() noexcept {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
#endif
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

}  // namespace kelvo::rt
