// Child processes: spawn without a shell, with an explicit environment block, optional working directory and
// pipes for the output streams. Every descriptor the library opens here is close-on-exec, so a child never
// inherits another child's pipes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvo/platform/result.hpp"

namespace kelvo::process {

// "<strerror text> (os error <n>)"
std::string system_error_text(int error_number);

enum class Stdin { Inherit, Null };

struct SpawnRequest {
  std::string program;  // found through PATH when it holds no '/'
  std::vector<std::string> args;
  // the child's whole environment as NAME=value entries; nullopt inherits the host's environment
  std::optional<std::vector<std::string>> environment;
  std::optional<std::string> working_directory;
  Stdin stdin_mode = Stdin::Inherit;
  // The program runs in a process group of its own, so that ending it ends every process it started in that
  // group. On Linux a guard process watches the group: it kills the group when the child is ended, and also
  // when the process of this library ends in any way (even SIGKILL), so no program outlives its host.
  bool own_group = false;
};

// The host's environment with `overrides` set on top in order: a later pair replaces an earlier one and an
// inherited variable of the same name. The host's own environment is never changed.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& overrides);

class Pipe {
 public:
  Pipe() = default;
  explicit Pipe(int fd) : fd_(fd) {}
  Pipe(Pipe&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Pipe& operator=(Pipe&& o) noexcept;
  ~Pipe() { close(); }
  int fd() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void close() noexcept;
  // Reads up to n bytes, retrying interrupted reads; 0 at end of input, -1 on another failure.
  long read(char* buf, std::size_t n) noexcept;

 private:
  int fd_ = -1;
};

// What ends a spawned child: its process id and, for a child in a group of its own, how that group is held.
struct ChildHandle {
  std::int64_t pid = -1;
  bool own_group = false;
  std::int64_t guard_pid = -1;   // the guard of the group, where there is one
  std::int64_t parent_pid = -1;  // the process that spawned it, where known
};

struct Child {
  std::int64_t pid = -1;
  Pipe stdout_pipe;
  Pipe stderr_pipe;
  bool own_group = false;
  std::int64_t guard_pid = -1;
  std::int64_t parent_pid = -1;  // the process that spawned it
  ChildHandle handle() const { return ChildHandle{pid, own_group, guard_pid, parent_pid}; }
};

// Spawns the program; the error is the system error's text. A program that cannot be run (missing, not
// executable, a working directory that cannot be entered) is an error here, as it is for a plain spawn.
Result<Child> spawn(const SpawnRequest& request);

// Kills the child at once with SIGKILL and reaps it: a child in a group of its own with its whole group
// (through the guard, which is reaped in turn), any other child alone. Blocks until it is done; never fails.
// A child that another process spawned (a handle copied into a forked child of its parent) is not
// touched: it is not this process's to end.
void end_now(const ChildHandle& child) noexcept;

struct ExitStatus {
  bool exited = false;  // exited normally (else ended by a signal)
  int code = 0;         // exit code, or the signal number
  bool success() const { return exited && code == 0; }
};

// Waits for the process, retrying while interrupted; nullopt when waiting fails.
std::optional<ExitStatus> wait(std::int64_t pid) noexcept;
// Sends SIGKILL; false when the signal could not be sent.
bool kill_now(std::int64_t pid) noexcept;

struct Captured {
  ExitStatus status;
  std::string out;
  std::string err;
};
// Runs the program to its end, reading both output pipes until both are closed (stdin is the null device).
Result<Captured> run_and_capture(SpawnRequest request);

}  // namespace kelvo::process
