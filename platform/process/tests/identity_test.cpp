// The identity of this machine and of processes, against real processes: this one, a live child, a child
// that has ended, and pids that cannot name a process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <optional>
#include <string>

#include "kelvo/platform/process.hpp"
#include "kelvo/platform/process/testing/sleeper.hpp"
#include "kelvo/platform/process_identity.hpp"

namespace p = kelvo::process;
using kelvo::process::testing::Sleeper;

TEST(ProcessIdentity, TheMachineIsNamedAndTheSameOnEveryAsk) {
  const auto& here = p::this_machine();
  EXPECT_FALSE(here.machine.empty());
  EXPECT_EQ(here.machine.find_first_of(" \n\t"), std::string::npos) << here.machine;
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(here.host, host);
  EXPECT_EQ(&p::this_machine(), &here);
  EXPECT_EQ(p::this_pid(), static_cast<std::int64_t>(::getpid()));
}

TEST(ProcessIdentity, StartTimesTellAPidsProcessesApart) {
  Sleeper live;
  ASSERT_GT(live.pid, 0);
  const auto mine = p::process_start_time(p::this_pid());
  const auto childs = p::process_start_time(live.pid);
#ifdef __linux__
  ASSERT_TRUE(mine.has_value());
  ASSERT_TRUE(childs.has_value());
  EXPECT_EQ(p::process_start_time(p::this_pid()), mine) << "the same process reads the same every time";
  EXPECT_LE(std::stoull(*mine), std::stoull(*childs)) << "the child started after this process";
#endif
  Sleeper ended;
  ASSERT_GT(ended.pid, 0);
  ended.end();
  EXPECT_EQ(p::process_start_time(ended.pid), std::nullopt);
}

TEST(ProcessIdentity, WhetherAProcessIsAlive) {
  Sleeper live;
  Sleeper ended;
  Sleeper zombie;
  ASSERT_GT(live.pid, 0);
  ASSERT_GT(ended.pid, 0);
  ASSERT_GT(zombie.pid, 0);
  ended.end();
  const auto zombie_started = p::process_start_time(zombie.pid);
  // Killed and not reaped: it keeps its pid (and its start time) until this process waits for it.
  ASSERT_TRUE(zombie.make_zombie());
  const auto live_started = p::process_start_time(live.pid);
  const auto my_started = p::process_start_time(p::this_pid());

  struct Case {
    const char* name;
    std::int64_t pid;
    std::optional<std::string> started;
    bool alive;
  };
  const Case cases[] = {
      {"this process, as recorded", p::this_pid(), my_started, true},
      {"this process, no start time recorded", p::this_pid(), std::nullopt, true},
      {"a live child, as recorded", live.pid, live_started, true},
      {"a live child, no start time recorded", live.pid, std::nullopt, true},
      {"a child that has ended", ended.pid, std::nullopt, false},
      {"a child that has ended, with its start time", ended.pid, live_started, false},
      {"a killed child not reaped yet (a zombie)", zombie.pid, std::nullopt, false},
      {"a zombie, with its start time", zombie.pid, zombie_started, false},
      {"pid 1 (init) is someone else's but alive", 1, std::nullopt, true},
      {"pid 0 would mean the process group", 0, std::nullopt, false},
      {"a negative pid would mean a group", -1, std::nullopt, false},
      {"a pid beyond pid_t", static_cast<std::int64_t>(INT_MAX) + 1, std::nullopt, false},
      {"a pid beyond any pid limit", INT_MAX - 1, std::nullopt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(p::process_alive(c.pid, c.started), c.alive) << c.name;

#ifdef __linux__
  // The pid of a live process with another start time: the recorded process ended and the pid was reused.
  EXPECT_FALSE(p::process_alive(live.pid, std::string("1"))) << "a reused pid";
  EXPECT_FALSE(p::process_alive(p::this_pid(), std::string("0"))) << "a reused pid (this one)";
#endif
}
