// The Linux reads of the process identity: the machine id (or the boot id) and a process's start time.
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "identity_platform.hpp"
#include "kelvo/platform/process_identity.hpp"

namespace kelvo::process {

namespace {

// The first line of a file, without surrounding white space; empty when it cannot be read.
std::string first_line(const char* path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  const auto begin = line.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return {};
  const auto end = line.find_last_not_of(" \t\r");
  return line.substr(begin, end - begin + 1);
}

// The machine's own id: its machine id, else the kernel's boot id.
std::string machine_or_boot_id() {
  if (auto id = first_line("/etc/machine-id"); !id.empty()) return id;
  if (auto id = first_line("/var/lib/dbus/machine-id"); !id.empty()) return id;
  if (auto id = first_line("/proc/sys/kernel/random/boot_id"); !id.empty()) return "boot-" + id;
  return host_id_text();
}

// "pid:[4026531836]" -> "pidns-4026531836": pids name processes only within their pid namespace, so two
// containers made from one image (one baked-in machine id) are told apart by theirs.
std::string pid_namespace() {
  char buf[64] = {};
  const auto n = ::readlink("/proc/self/ns/pid", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string link(buf, static_cast<std::size_t>(n));
  const auto open = link.find('[');
  const auto close = link.find(']');
  if (open == std::string::npos || close == std::string::npos || close <= open + 1) return {};
  return "pidns-" + link.substr(open + 1, close - open - 1);
}

}  // namespace

std::string platform_machine_id() {
  auto id = machine_or_boot_id();
  if (auto ns = pid_namespace(); !ns.empty()) id += "-" + ns;
  return id;
}

namespace {

// The fields of /proc/<pid>/stat after the command name, from the state (field 3) on; empty when the process
// cannot be read.
std::string stat_fields(std::int64_t pid) {
  if (pid <= 0) return {};
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  std::ifstream in(path);
  std::string stat;
  if (!in || !std::getline(in, stat)) return {};
  // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so fields count from its last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return {};
  return stat.substr(close + 1);
}

}  // namespace

bool process_has_ended(std::int64_t pid) {
  std::istringstream fields(stat_fields(pid));
  std::string state;
  if (!(fields >> state)) return false;
  // Z: ended, not reaped yet; X: being reaped.
  return state == "Z" || state == "X";
}

std::optional<std::string> process_start_time(std::int64_t pid) {
  const std::string rest = stat_fields(pid);
  if (rest.empty()) return std::nullopt;
  std::istringstream fields(rest);
  std::string field;
  // Field 3 (state) is the first after comm; the start time is field 22.
  for (int n = 3; n <= 22; ++n) {
    if (!(fields >> field)) return std::nullopt;
  }
  if (field.empty() || field.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return field;
}

}  // namespace kelvo::process
