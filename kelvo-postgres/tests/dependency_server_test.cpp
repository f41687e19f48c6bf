// PostgresDependency with a real PostgreSQL server in place of the container: startup scripts at start,
// soft reset (schema recreated, scripts again) and hard reset (a fresh server, scripts again).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kelvo/core/testing/event_capture.hpp"
#include "kelvo/postgres/healthcheck.hpp"
#include "kelvo/postgres/postgres_dependency.hpp"
#include "support/run_sync.hpp"
#include "support/test_layers.hpp"

namespace kelvo::postgres {
namespace {
using kelvo::testing::EventCapture;
using testing::abort_message;
using ::testing::ElementsAre;
using testing::exec_sql;
using testing::make_journal;
using testing::query_text;
using testing::run_sync;
using ::testing::StartsWith;

constexpr char target[] = "kelvo_postgres::postgres_dependency";

struct Started {
  testing::Journal journal = make_journal();
  testing::LocalServerLayer* layer = nullptr;
  std::unique_ptr<PostgresDependency> dependency;

  explicit Started(std::optional<std::vector<std::string>> scripts, std::string password = "s3cret;'@x") {
    PostgresDependencyBuilder b("orders-abc123");
    b.database_password = password;
    auto l = std::make_unique<testing::LocalServerLayer>(journal);
    layer = l.get();
    b.container = std::move(l);  // the default probe: PostgresReadinessProbe
    if (scripts) b = std::move(b).with_startup_sql_scripts(std::move(*scripts));
    dependency = std::move(b).build();
  }
  std::string cs() const { return *dependency->connection_string(); }
};

const std::vector<std::string> seed = {
    "CREATE TABLE items (id int primary key, name text); INSERT INTO items VALUES (1, 'one'), (2, 'two');",
    "CREATE TABLE notes (body text);",
};

TEST(PostgresDependencyWithServer, StartRunsTheScriptsAndReportsEachStep) {
  EventCapture events;
  Started s(seed);
  run_sync(s.dependency->start());
  EXPECT_EQ(query_text(s.cs(), "SELECT count(*) FROM items"), "2");
  EXPECT_THAT(events.messages(target),
              ElementsAre("starting", "container start finished", "readiness wait finished",
                          "running startup sql scripts", "executing startup sql script",
                          "executing startup sql script", "startup sql scripts complete",
                          "startup scripts finished", "started and ready"));
  EXPECT_EQ(events.with_message("running startup sql scripts")[0].field("script_count"), "2");
  run_sync(s.dependency->stop());
}

TEST(PostgresDependencyWithServer, AFailingScriptsAbortReachesTheStartUnchanged) {
  Started s(std::vector<std::string>{"SELECT 1", "CREATE TABLE x (", "SELECT 3"});
  EXPECT_THAT(
      abort_message([&] { run_sync(s.dependency->start()); }),
      StartsWith("[PostgresDependency-orders-abc123] startup sql script 2/3 failed: ERROR: syntax error"));
  EXPECT_FALSE(s.dependency->running());
  run_sync(s.dependency->stop());
}

TEST(PostgresDependencyWithServer, SoftResetRecreatesTheSchemaAndRunsTheScriptsAgain) {
  Started s(seed);
  run_sync(s.dependency->start());
  exec_sql(s.cs(), "INSERT INTO items VALUES (3, 'three'); CREATE TABLE extra (id int);");
  EventCapture events;
  run_sync(s.dependency->soft_reset());
  EXPECT_EQ(query_text(s.cs(), "SELECT count(*) FROM items"), "2");
  EXPECT_EQ(query_text(s.cs(), "SELECT count(*) FROM pg_tables WHERE tablename = 'extra'"), "0");
  auto msgs = events.messages(target);
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs[0], "drop and recreate schema");
  EXPECT_EQ(events.with_target(target)[0].field("phase"), "soft_reset");
  EXPECT_EQ(msgs.back(), "startup sql scripts complete");
  run_sync(s.dependency->stop());
}

TEST(PostgresDependencyWithServer, SoftResetWithAnEmptyScriptListEmptiesTheDatabase) {
  Started s(std::vector<std::string>{});
  run_sync(s.dependency->start());
  exec_sql(s.cs(), "CREATE TABLE t (id int); INSERT INTO t VALUES (1);");
  run_sync(s.dependency->soft_reset());
  EXPECT_EQ(query_text(s.cs(), "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "0");
  run_sync(s.dependency->stop());
}

TEST(PostgresDependencyWithServer, SoftResetWithoutAScriptListLeavesTheDatabase) {
  Started s(std::nullopt);
  EventCapture events;
  run_sync(s.dependency->start());
  EXPECT_TRUE(events.with_message("startup scripts finished").empty());
  exec_sql(s.cs(), "CREATE TABLE t (id int); INSERT INTO t VALUES (1);");
  run_sync(s.dependency->soft_reset());
  EXPECT_EQ(query_text(s.cs(), "SELECT count(*) FROM t"), "1");
  run_sync(s.dependency->stop());
}

TEST(PostgresDependencyWithServer, SoftResetFailuresNameTheStep) {
  Started s(seed);
  run_sync(s.dependency->start());
  s.layer->override_connection_string(std::nullopt);
  EXPECT_EQ(abort_message([&] { run_sync(s.dependency->soft_reset()); }), "connection string for soft reset");
  s.layer->override_connection_string("postgres://kelvo_user:wrong@127.0.0.1:1/kelvo_db");
  EXPECT_THAT(abort_message([&] { run_sync(s.dependency->soft_reset()); }),
              StartsWith("connect for soft reset: "));
  run_sync(s.dependency->stop());
}

TEST(PostgresDependencyWithServer, HardResetGivesAFreshServerWithTheScriptsRun) {
  Started s(seed);
  run_sync(s.dependency->start());
  exec_sql(s.cs(), "INSERT INTO items VALUES (3, 'three')");
  run_sync(s.dependency->hard_reset());
  EXPECT_TRUE(s.dependency->running());
  EXPECT_EQ(query_text(s.cs(), "SELECT count(*) FROM items"), "2");
  run_sync(s.dependency->stop());
  EXPECT_FALSE(s.dependency->connection_string());
}

}  // namespace
}  // namespace kelvo::postgres
