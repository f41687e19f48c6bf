// The POSIX half of the process identity: the host name, the pid and whether a pid is taken.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>

#include "identity_platform.hpp"
#include "kelvo/platform/process_identity.hpp"

namespace kelvo::process {

namespace {

std::string host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "unknown";
  return buf;
}

}  // namespace

std::string host_id_text() {
  char buf[32];
  std::snprintf(buf, sizeof buf, "hostid-%08lx", static_cast<unsigned long>(::gethostid()) & 0xffffffffUL);
  return buf;
}

const MachineIdentity& this_machine() {
  static const MachineIdentity identity{platform_machine_id(), host_name()};
  return identity;
}

std::int64_t this_pid() noexcept {
  return static_cast<std::int64_t>(::getpid());
}

bool process_alive(std::int64_t pid, const std::optional<std::string>& started) {
  // kill() with 0 or a negative id signals process groups; ids beyond pid_t are nobody's.
  if (pid <= 0 || pid > INT_MAX) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // A killed process whose parent has not reaped it yet still holds its pid, and runs no more.
  if (process_has_ended(pid)) return false;
  if (!started) return true;
  const auto now = process_start_time(pid);
  // Without the start time of the pid's process there is no telling a reuse: it counts as the same one.
  return !now || *now == *started;
}

}  // namespace kelvo::process
