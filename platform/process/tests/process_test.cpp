#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "kelvo/platform/process.hpp"

namespace p = kelvo::process;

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
