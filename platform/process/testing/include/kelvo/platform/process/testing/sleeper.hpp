// A sleeping child process for tests: an owner that is alive, then (after end()) one that is gone. The pid
// stays readable after the end, as the number of a process that no longer runs.
#pragma once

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
  // Kills and reaps it.
  void end() {
    if (pid <= 0 || reaped) return;
    kill_now(pid);
    reap();
  }
};

}  // namespace kelvo::process::testing
