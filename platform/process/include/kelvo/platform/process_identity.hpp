// Which machine this is and whether a process of it still runs: what tells the objects a process made apart
// from those of another, and a dead owner's from a live one's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kelvo::process {

struct MachineIdentity {
  // /etc/machine-id, else the kernel's boot id, with the pid namespace (Linux: pids only name processes
  // within it); "hostid-<hex>" of gethostid() elsewhere.
  std::string machine;
  // The host name (gethostname); two containers of one kernel share the boot id but not their host names.
  std::string host;
  bool operator==(const MachineIdentity&) const = default;
};

// This machine's identity, read once.
const MachineIdentity& this_machine();

// This process's id.
std::int64_t this_pid() noexcept;

// When the process started, as a text that changes when its pid is taken by a later process (Linux: the
// start time in clock ticks after boot, field 22 of /proc/<pid>/stat); none where the platform does not tell
// or the process cannot be read.
std::optional<std::string> process_start_time(std::int64_t pid);

// Whether a process of that id exists on this machine (kill(pid, 0); a process of another user counts). When
// `started` is given and the platform tells the process's start time, a different one means that the pid now
// belongs to a later process: the one asked about is gone. A process that has ended and waits to be reaped
// (a zombie) is gone too. Ids outside the valid range are never alive.
bool process_alive(std::int64_t pid, const std::optional<std::string>& started);

}  // namespace kelvo::process
