// Guarded spawns in a child forked from a process that spawns: the child gets a spawner of its own whatever
// the parent's was doing at the fork, and nothing of the parent's is touched from the child.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "kelvo/platform/process.hpp"

// A child forked from this multi-threaded test starts threads of its own (the spawner's): that is the case
// under test, so ThreadSanitizer must let it.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_options() {
  return "die_after_fork=0";
}

namespace p = kelvo::process;

namespace {

// Running: the process exists and has not ended (a zombie has).
bool running(long pid) {
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto paren = all.rfind(')');
  return paren == std::string::npos || paren + 2 >= all.size() || all[paren + 2] != 'Z';
}

// A program in a group of its own that prints a line and sleeps.
kelvo::Result<p::Child> spawn_sleeper() {
  p::SpawnRequest request{"/bin/sh", {"-c", "echo up; exec sleep 300"}};
  request.own_group = true;
  return p::spawn(request);
}

std::string first_line(p::Pipe& pipe) {
  std::string line;
  char c = 0;
  while (pipe.read(&c, 1) == 1 && c != '\n') line += c;
  return line;
}

// What the forked child checks, as its exit code: 0 when all went well.
int child_spawns_and_ends(const std::optional<p::ChildHandle>& parents) {
  // The parent's program, as the copied handle names it, is not this process's to end.
  if (parents) p::end_now(*parents);
  // Twice: the spawner's thread ends with its last guard and starts again with the next spawn.
  for (int round = 0; round < 2; ++round) {
    auto child = spawn_sleeper();
    if (!child) return 10 + round;
    if (first_line(child->stdout_pipe) != "up") return 20 + round;
    if (child->guard_pid <= 0) return 30 + round;
    p::end_now(child->handle());
    if (running(child->pid) || running(child->guard_pid)) return 40 + round;
  }
  return 0;
}

// The exit code of the forked child, or -1 when it did not end within the bound (it is killed then).
int wait_bounded(pid_t pid, std::chrono::seconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

}  // namespace

TEST(ProcessFork, AForkedChildSpawnsOfItsOwnAndLeavesTheParentsAlone) {
  enum class Before { Nothing, SpawnedAndEnded, StillRunning };
  struct Case {
    const char* name;
    Before before;
  };
  const Case cases[] = {
      {"nothing spawned before the fork", Before::Nothing},
      {"a program spawned and ended before the fork", Before::SpawnedAndEnded},
      {"a program still running at the fork", Before::StillRunning},
  };
  for (const auto& c : cases) {
    std::optional<p::Child> parents;
    if (c.before != Before::Nothing) {
      auto child = spawn_sleeper();
      ASSERT_TRUE(child.ok()) << c.name << ": " << child.error();
      ASSERT_EQ(first_line(child->stdout_pipe), "up") << c.name;
      parents.emplace(std::move(*child));
      if (c.before == Before::SpawnedAndEnded) {
        p::end_now(parents->handle());
        parents.reset();
      }
    }
    std::optional<p::ChildHandle> handle;
    if (parents) handle = parents->handle();
    const pid_t forked = ::fork();
    ASSERT_GE(forked, 0) << c.name;
    if (forked == 0) ::_exit(child_spawns_and_ends(handle));
    EXPECT_EQ(wait_bounded(forked, std::chrono::seconds(30)), 0) << c.name;
    if (parents) {
      EXPECT_TRUE(running(parents->pid)) << c.name << ": the parent's program was ended from the child";
      EXPECT_TRUE(running(parents->guard_pid)) << c.name << ": the parent's guard was ended from the child";
      p::end_now(parents->handle());
      EXPECT_FALSE(running(parents->pid)) << c.name;
    }
    // The parent's own spawner still serves it.
    auto after = spawn_sleeper();
    ASSERT_TRUE(after.ok()) << c.name << ": " << after.error();
    EXPECT_EQ(first_line(after->stdout_pipe), "up") << c.name;
    p::end_now(after->handle());
    EXPECT_FALSE(running(after->pid)) << c.name;
  }
}
