// The process identity where no Linux files exist: the host id, and no start times (a taken pid counts as
// its process being alive).
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "identity_platform.hpp"
#include "kelvo/platform/process_identity.hpp"

namespace kelvo::process {

std::string platform_machine_id() {
  char buf[32];
  std::snprintf(buf, sizeof buf, "hostid-%08lx", static_cast<unsigned long>(::gethostid()) & 0xffffffffUL);
  return buf;
}

std::optional<std::string> process_start_time(std::int64_t) {
  return std::nullopt;
}

}  // namespace kelvo::process
