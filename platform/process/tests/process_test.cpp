#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "kelvo/platform/process.hpp"

namespace p = kelvo::process;

namespace {

// Gone: no such process, or one that has ended and only waits to be reaped by someone else.
bool gone(long pid) {
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return true;
  std::string all;
  try {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    all.assign(std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return true;  // reaped between the two looks
  }
  auto paren = all.rfind(')');
  return paren != std::string::npos && paren + 2 < all.size() && all[paren + 2] == 'Z';
}

bool gone_soon(long pid) {
  for (int i = 0; i < 250; ++i) {
    if (gone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The first line a child writes to its standard output.
std::string first_line(p::Pipe& pipe) {
  std::string line;
  char c = 0;
  while (pipe.read(&c, 1) == 1 && c != '\n') line += c;
  return line;
}

std::pair<long, long> two_pids(const std::string& line) {
  std::istringstream in(line);
  long a = -1, b = -1;
  in >> a >> b;
  return {a, b};
}

// Prints "<own pid> <pid of a background sleep>" and waits: a program with a process of its own.
const char* const kWithGrandchild = "sleep 300 & echo $$ $!; wait";

}  // namespace

TEST(Process, CapturesBothStreamsAndExitCode) {
  auto r = p::run_and_capture({"/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_FALSE(r->status.success());
  EXPECT_EQ(r->status.code, 3);
}

TEST(Process, CapturesLargeOutputOnBothPipesWithoutDeadlock) {
  auto r =
      p::run_and_capture({"/bin/sh",
                          {"-c",
                           "i=0; while [ $i -lt 4000 ]; do echo 0123456789abcdef; echo fedcba9876543210 >&2; "
                           "i=$((i+1)); done"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out.size(), 4000u * 17);
  EXPECT_EQ(r->err.size(), 4000u * 17);
}

TEST(Process, MissingProgramReportsSystemError) {
  auto r = p::spawn({"kelvo-no-such-program-xyz", {}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

TEST(Process, EnvironmentOverlayReplacesInOrderWithoutTouchingHost) {
  ::setenv("KELVO_PROCESS_TEST_VAR", "host", 1);
  auto env = p::environment_with({{"KELVO_PROCESS_TEST_VAR", "a"}, {"KELVO_NEW", "1"}, {"KELVO_NEW", "2"}});
  auto r = p::run_and_capture({"/bin/sh", {"-c", "echo $KELVO_PROCESS_TEST_VAR-$KELVO_NEW"}, std::move(env)});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out, "a-2\n");
  EXPECT_STREQ(std::getenv("KELVO_PROCESS_TEST_VAR"), "host");
  EXPECT_EQ(std::getenv("KELVO_NEW"), nullptr);
}

TEST(Process, ChildInheritsNoPipesOfOtherChildren) {
  auto first = p::spawn({"/bin/sleep", {"5"}});
  ASSERT_TRUE(first.ok());
  std::string script = "for fd in " + std::to_string(first->stdout_pipe.fd()) + " " +
                       std::to_string(first->stderr_pipe.fd()) +
                       "; do [ -e /proc/self/fd/$fd ] && echo leaked $fd; done; true";
  auto r = p::run_and_capture({"/bin/sh", {"-c", script}});
  p::kill_now(first->pid);
  p::wait(first->pid);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "");
}

TEST(Process, KillEndsTheChildAndClosesItsPipes) {
  auto c = p::spawn({"/bin/sleep", {"30"}});
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(p::kill_now(c->pid));
  auto s = p::wait(c->pid);
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->exited);
  char buf[16];
  EXPECT_EQ(c->stdout_pipe.read(buf, sizeof buf), 0);
}

TEST(Process, WorkingDirectory) {
  p::SpawnRequest req{"/bin/pwd", {}};
  req.working_directory = "/tmp";
  auto r = p::run_and_capture(req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "/tmp\n");
}

// A program in a group of its own: every way of running one reports the same failures as a plain spawn, and
// its guard holds on to none of the host's descriptors.
TEST(ProcessGroup, FailuresReadAsForAPlainSpawn) {
  const std::string dir = "/tmp/kelvo-process-test-" + std::to_string(::getpid());
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const std::string not_executable = dir + "/plain";
  std::ofstream(not_executable) << "echo hi\n";
  struct Case {
    const char* what;
    p::SpawnRequest request;
    std::string error;
  } cases[] = {
      {"missing program on PATH",
       {"kelvo-no-such-program-xyz", {}},
       "No such file or directory (os error 2)"},
      {"missing path", {"/kelvo/no/such/program", {}}, "No such file or directory (os error 2)"},
      {"not executable", {not_executable, {}}, "Permission denied (os error 13)"},
      {"a directory", {dir, {}}, "Permission denied (os error 13)"},
      {"missing working directory",
       {"/bin/true", {}, std::nullopt, dir + "/none"},
       "No such file or directory (os error 2)"},
  };
  for (auto& c : cases) {
    for (bool own_group : {false, true}) {
      c.request.own_group = own_group;
      auto r = p::spawn(c.request);
      ASSERT_FALSE(r.ok()) << c.what << " own_group=" << own_group;
      EXPECT_EQ(r.error(), c.error) << c.what << " own_group=" << own_group;
    }
  }
  ::unlink(not_executable.c_str());
  ::rmdir(dir.c_str());
}

TEST(ProcessGroup, RunsLikeAPlainChildAndKeepsNoHostDescriptor) {
  int host_pipe[2];
  ASSERT_EQ(::pipe2(host_pipe, O_CLOEXEC), 0);
  p::SpawnRequest req{"sh",
                      {"-c",
                       "echo \"$KELVO_G $(pwd)\"; echo err >&2; [ \"$(ps -o pgid= -p $$)\" -eq $$ ] && "
                       "echo leader; exec sleep 30"}};
  req.environment = p::environment_with({{"KELVO_G", "set"}});
  req.working_directory = "/tmp";
  req.own_group = true;
  auto c = p::spawn(req);
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(first_line(c->stdout_pipe), "set /tmp");
  EXPECT_EQ(first_line(c->stderr_pipe), "err");
  EXPECT_EQ(first_line(c->stdout_pipe), "leader");
  // Closing the host's write end ends the pipe: neither the guard nor the program holds a copy.
  ::close(host_pipe[1]);
  char b = 0;
  EXPECT_EQ(::read(host_pipe[0], &b, 1), 0);
  ::close(host_pipe[0]);
  p::end_now(c->handle());
  EXPECT_TRUE(gone(c->pid));
  EXPECT_EQ(c->stdout_pipe.read(&b, 1), 0);
}

// Ending a child ends its whole group: the program and what it started, all reaped; a plain child is ended
// alone.
TEST(ProcessGroup, EndingTheChildEndsItsGroup) {
  for (bool own_group : {true, false}) {
    p::SpawnRequest req{"/bin/sh", {"-c", kWithGrandchild}};
    req.own_group = own_group;
    auto c = p::spawn(req);
    ASSERT_TRUE(c.ok()) << c.error();
    auto [program, grandchild] = two_pids(first_line(c->stdout_pipe));
    ASSERT_EQ(program, c->pid);
    ASSERT_FALSE(gone(grandchild));
    p::end_now(c->handle());
    EXPECT_TRUE(gone(program));
    EXPECT_EQ(gone(grandchild), own_group) << "own_group=" << own_group;
    if (!own_group) ::kill(static_cast<pid_t>(grandchild), SIGKILL);
  }
}

// A program that ended by itself leaves its group to the stop: what it started is still ended.
TEST(ProcessGroup, WhatALeaderLeftBehindIsEndedToo) {
  p::SpawnRequest req{"/bin/sh", {"-c", "sleep 300 & echo $$ $!"}};
  req.own_group = true;
  auto c = p::spawn(req);
  ASSERT_TRUE(c.ok()) << c.error();
  auto [program, grandchild] = two_pids(first_line(c->stdout_pipe));
  EXPECT_TRUE(gone_soon(program));
  EXPECT_FALSE(gone(grandchild));
  p::end_now(c->handle());
  EXPECT_TRUE(gone(grandchild));
}

// The group outlives the thread that spawned it, and not the host process: killed with SIGKILL, its program
// and the program's own child go with it.
TEST(ProcessGroup, DiesWithTheHostNotWithTheSpawningThread) {
  auto host = p::spawn({KELVO_GUARDED_HOST, {kWithGrandchild}});
  ASSERT_TRUE(host.ok()) << host.error();
  auto [program, grandchild] = two_pids(first_line(host->stdout_pipe));
  ASSERT_GT(program, 0) << "the host could not spawn";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(gone(program)) << "the spawning thread has ended, the program lives on";
  EXPECT_FALSE(gone(grandchild));
  ::kill(static_cast<pid_t>(host->pid), SIGKILL);
  p::wait(host->pid);
  EXPECT_TRUE(gone_soon(program));
  EXPECT_TRUE(gone_soon(grandchild));
  if (!gone(program)) ::kill(static_cast<pid_t>(program), SIGKILL);
  if (!gone(grandchild)) ::kill(static_cast<pid_t>(grandchild), SIGKILL);
}

// Many programs spawned and ended at once from many threads: each end waits for its own group only.
TEST(ProcessGroup, ConcurrentSpawnsAndEnds) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&ok] {
      for (int i = 0; i < 5; ++i) {
        p::SpawnRequest req{"/bin/sh", {"-c", kWithGrandchild}};
        req.own_group = true;
        auto c = p::spawn(req);
        if (!c) continue;
        auto [program, grandchild] = two_pids(first_line(c->stdout_pipe));
        p::end_now(c->handle());
        if (gone(program) && gone(grandchild)) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 40);
}
