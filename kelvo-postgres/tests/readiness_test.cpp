// The readiness probe against a real PostgreSQL server on a loopback port (and, for a failing query, a
// protocol stand-in).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kelvo/core/testing/event_capture.hpp"
#include "kelvo/postgres/healthcheck.hpp"
#include "support/local_postgres.hpp"
#include "support/pg_stand_in.hpp"
#include "support/run_sync.hpp"

namespace kelvo::postgres {
namespace {
using namespace std::chrono_literals;
using kelvo::testing::EventCapture;
using ::testing::HasSubstr;
using testing::LocalPostgres;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

constexpr char probe_failed[] = "readiness probe failed (will retry)";
constexpr char healthcheck_target[] = "kelvo_postgres::postgres_dependency::healthcheck";

TEST(PostgresReadinessProbe, ServerReadyAtOnceSucceedsWithoutEvents) {
  LocalPostgres server;
  server.start();
  EventCapture events;
  PostgresReadinessProbe probe;
  auto r = testing::run_sync(probe.check("pg-1", server.connection_string(), 30000));
  EXPECT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(events.with_message(probe_failed).empty());
}

TEST(PostgresReadinessProbe, RefusedConnectionsThenReady) {
  LocalPostgres server;  // not running yet: connections are refused
  EventCapture events;
  std::thread later([&] {
    std::this_thread::sleep_for(450ms);
    server.start_nowait();
  });
  PostgresReadinessProbe probe;
  auto t0 = Clock::now();
  auto r = testing::run_sync(probe.check("pg-1", server.connection_string(), 30000));
  later.join();
  EXPECT_TRUE(r.ok()) << r.error();
  EXPECT_LT(Clock::now() - t0, 20s);
  auto failed = events.with_message(probe_failed);
  ASSERT_GE(failed.size(), 3u);
  for (const auto& e : failed) {
    EXPECT_EQ(e.target, healthcheck_target);
    EXPECT_EQ(e.level, kelvo::events::Level::Debug);
    EXPECT_EQ(e.field("subsystem"), "postgres");
    EXPECT_THAT(e.field("error").value_or(""), StartsWith("postgres connect failed: "));
  }
}

TEST(PostgresReadinessProbe, WrongPasswordRetriesUntilTheDeadline) {
  LocalPostgres server;
  server.start();
  EventCapture events;
  const std::string secret = "not-the-Pw@1";
  const std::string target = server.connection_string_with_password(secret);
  PostgresReadinessProbe probe;
  auto t0 = Clock::now();
  auto r = testing::run_sync(probe.check("pg-1", target, 1500));
  auto took = Clock::now() - t0;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "[PostgresDependency-pg-1] postgres did not become ready within 1.5s. connection_string=" +
                mask_connection_string(target));
  EXPECT_THAT(r.error(), Not(HasSubstr("not-the-Pw")));
  EXPECT_THAT(r.error(), Not(HasSubstr("%40")));
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 5s);
  auto failed = events.with_message(probe_failed);
  EXPECT_GE(failed.size(), 2u);  // one per attempt, each attempt an authentication and a 100 ms pause
  // The last attempt gets only what is left of the budget, so on a loaded machine it can end with the
  // connect timeout instead of the server's refusal; the first one always has time for the refusal.
  ASSERT_FALSE(failed.empty());
  EXPECT_THAT(failed.front().field("error").value_or(""), HasSubstr("password authentication failed"));
  for (const auto& e : failed) {
    EXPECT_THAT(e.field("error").value_or(""), StartsWith("postgres connect failed: "));
    EXPECT_THAT(e.field("error").value_or(""), Not(HasSubstr("not-the-Pw")));
  }
}

TEST(PostgresReadinessProbe, ZeroBudgetFailsWithoutAttempt) {
  testing::FailingQueryServer stand_in;
  EventCapture events;
  PostgresReadinessProbe probe;
  const std::string target =
      "postgres://kelvo_user:hunter2@127.0.0.1:" + std::to_string(stand_in.port()) + "/kelvo_db";
  auto r = testing::run_sync(probe.check("db", target, 0));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "[PostgresDependency-db] postgres did not become ready within 0ns. connection_string="
            "postgres://kelvo_user:***@127.0.0.1:" +
                std::to_string(stand_in.port()) + "/kelvo_db");
  EXPECT_TRUE(events.with_message(probe_failed).empty());
  EXPECT_EQ(stand_in.connections(), 0);
}

TEST(PostgresReadinessProbe, FailingPingQueryCountsAsFailedAttempt) {
  testing::FailingQueryServer stand_in;
  EventCapture events;
  PostgresReadinessProbe probe;
  const std::string target = "postgres://u:pw@127.0.0.1:" + std::to_string(stand_in.port()) + "/d";
  auto r = testing::run_sync(probe.check("db", target, 30000 / 100));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), StartsWith("[PostgresDependency-db] postgres did not become ready within 300ms."));
  auto failed = events.with_message(probe_failed);
  ASSERT_FALSE(failed.empty());
  EXPECT_THAT(failed[0].field("error").value_or(""),
              StartsWith("postgres ping query failed: ERROR: stand-in refuses every query"));
}

TEST(PostgresReadinessProbe, MalformedTargetIsRetriedLikeAnyFailure) {
  EventCapture events;
  PostgresReadinessProbe probe;
  auto r = testing::run_sync(probe.check("db", "postgres://u:secret@[bad", 250));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "[PostgresDependency-db] postgres did not become ready within 250ms. "
            "connection_string=postgres://u:***@[bad");
  EXPECT_FALSE(events.with_message(probe_failed).empty());
}

}  // namespace
}  // namespace kelvo::postgres
