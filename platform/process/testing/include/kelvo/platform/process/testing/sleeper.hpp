// A sleeping child process for tests: an owner that is alive, then (after end()) one that is gone. The pid
// stays readable after the end, as the number of a process that no longer runs. After make_zombie() it has
// been killed and not reaped: its pid is still taken until end() reaps it.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <optional>

#include "kelvo/platform/process.hpp"

namespace kelvo::process::testing {

struct Sleeper {
  std::int64_t pid = -1;
  bool reaped = false;

  Sleeper() {
    auto child = spawn({"/bin/sleep", {"30"}, std::nullopt, std::nullopt, Stdin::Null});
    if (child) pid = child->pid;
  }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;
  ~Sleeper() { end(); }

  // Waits for it to end; the signal that ended it (0 when it exited or cannot be waited for).
  int reap() {
    if (pid <= 0 || reaped) return 0;
    reaped = true;
    const auto status = wait(pid);
    return status && !status->exited ? status->code : 0;
  }
  // Kills it and waits until it has ended, without reaping it; false when that cannot be done.
  bool make_zombie() {
    if (pid <= 0 || reaped || !kill_now(pid)) return false;
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
      if (errno != EINTR) return false;
    }
    return true;
  }
  // Kills and reaps it.
  void end() {
    if (pid <= 0 || reaped) return;
    kill_now(pid);
    reap();
  }
};

}  // namespace kelvo::process::testing
