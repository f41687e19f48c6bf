// Startup scripts, playbook reset and clean-up, and verification against a real PostgreSQL server on a
// loopback port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kelvo/core/testing/event_capture.hpp"
#include "kelvo/platform/abort.hpp"
#include "kelvo/postgres/blocking.hpp"
#include "kelvo/postgres/playbook.hpp"
#include "kelvo/postgres/postgres_dependency.hpp"
#include "pq.hpp"
#include "support/local_postgres.hpp"
#include "support/run_sync.hpp"

namespace kelvo::postgres {
namespace {
using kelvo::testing::EventCapture;
using testing::abort_message;
using ::testing::ElementsAre;
using testing::exec_sql;
using ::testing::HasSubstr;
using testing::LocalPostgres;
using testing::query_text;
using ::testing::StartsWith;

constexpr char dependency_target[] = "kelvo_postgres::postgres_dependency";
constexpr char playbook_target[] = "kelvo_postgres::playbook";

class Database : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new LocalPostgres();
    server_->start();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    exec_sql(
        cs(),
        "DROP SCHEMA IF EXISTS public CASCADE; CREATE SCHEMA public; DROP SCHEMA IF EXISTS other CASCADE;");
  }
  static std::string cs() { return server_->connection_string(); }
  static std::string count(const std::string& table) {
    return query_text(cs(), "SELECT count(*) FROM " + table);
  }
  static LocalPostgres* server_;
};
LocalPostgres* Database::server_ = nullptr;

// --- startup scripts --------------------------------------------------------------------------------------

TEST_F(Database, EmptyScriptListReportsWithoutConnecting) {
  // The password is wrong: a connection attempt would abort the step.
  EventCapture events;
  execute_startup_scripts("kelvo-postgres-db-abc123", server_->connection_string_with_password("wrong"), {});
  EXPECT_THAT(events.messages(dependency_target),
              ElementsAre("running startup sql scripts", "startup sql scripts complete"));
  auto first = events.with_message("running startup sql scripts");
  EXPECT_EQ(first[0].field("script_count"), "0");
  EXPECT_EQ(first[0].field("dependency"), "kelvo-postgres-db-abc123");
}

TEST_F(Database, SecondOfThreeScriptsFailsAndTheThirdNeverRuns) {
  EventCapture events;
  std::vector<std::string> scripts = {
      "CREATE TABLE one (id int); INSERT INTO one VALUES (1), (2);",
      "CREATE TABLE two (id int); INSERT INTO missing VALUES (1);",
      "CREATE TABLE three (id int);",
  };
  auto msg = abort_message([&] { execute_startup_scripts("dep", cs(), scripts); });
  EXPECT_EQ(
      msg,
      "[PostgresDependency-dep] startup sql script 2/3 failed: ERROR: relation \"missing\" does not exist");
  auto executing = events.with_message("executing startup sql script");
  ASSERT_EQ(executing.size(), 2u);
  EXPECT_EQ(executing[0].field("script_index"), "1");
  EXPECT_EQ(executing[1].field("script_index"), "2");
  EXPECT_EQ(executing[1].field("script_total"), "3");
  EXPECT_TRUE(events.with_message("startup sql scripts complete").empty());
  EXPECT_EQ(count("one"), "2");  // the first script's effects remain
  // the failing script ran as one implicit transaction: its CREATE TABLE is gone with it
  EXPECT_EQ(query_text(cs(), "SELECT count(*) FROM pg_tables WHERE tablename IN ('two', 'three')"), "0");
}

TEST_F(Database, ScriptWithSeveralStatementsIsOneBatch) {
  execute_startup_scripts("dep", cs(),
                          {"CREATE TABLE t (id int primary key);\nINSERT INTO t VALUES (1);\n"
                           "INSERT INTO t VALUES (2); -- comment\n"});
  EXPECT_EQ(count("t"), "2");
}

TEST_F(Database, ScriptsThroughTheBlockingWorkerReportTheirAbortUnchanged) {
  auto msg = abort_message([&] {
    testing::run_sync(run_blocking([c = cs()] { execute_startup_scripts("dep", c, {"SELEC 1"}); }));
  });
  EXPECT_THAT(msg, StartsWith("[PostgresDependency-dep] startup sql script 1/1 failed: ERROR: syntax error"));
}

TEST_F(Database, ScriptsConnectFailureNamesTheStep) {
  auto msg = abort_message([&] {
    execute_startup_scripts("dep", server_->connection_string_with_password("wrong"), {"SELECT 1"});
  });
  EXPECT_THAT(msg, StartsWith("connect to postgres to run startup scripts: "));
  EXPECT_THAT(msg, HasSubstr("password authentication failed"));
  EXPECT_THAT(msg, ::testing::Not(HasSubstr("wrong")));
}

// --- playbook reset and clean-up ----------------------------------------------------------------------

TEST_F(Database, RunOnDatabaseWithoutUserTables) {
  EventCapture events;
  auto tables = postgres_playbook_open_worker(cs(), "pb", {});
  EXPECT_TRUE(tables.empty());
  EXPECT_THAT(events.messages(playbook_target), ElementsAre("reset skipped: no managed tables"));
  {
    PostgresPlaybook playbook(cs(), "pb", tables);
    playbook.release();
  }
  EXPECT_THAT(events.messages(playbook_target),
              ElementsAre("reset skipped: no managed tables", "reset skipped: no managed tables"));
}

TEST_F(Database, DiscoversTablesOfEverySchemaInOrderAndEmptiesThem) {
  exec_sql(cs(),
           "CREATE SCHEMA other;"
           "CREATE TABLE public.\"Zeta\" (id int); INSERT INTO public.\"Zeta\" VALUES (1);"
           "CREATE TABLE public.\"with blank\" (id int); INSERT INTO public.\"with blank\" VALUES (1);"
           "CREATE TABLE public.\"quo\"\"te\" (id int); INSERT INTO public.\"quo\"\"te\" VALUES (1);"
           "CREATE TABLE other.alpha (id int); INSERT INTO other.alpha VALUES (1);");
  auto tables = postgres_playbook_open_worker(cs(), "pb", {});
  EXPECT_THAT(tables, ElementsAre(TableRef{"other", "alpha"}, TableRef{"public", "Zeta"},
                                  TableRef{"public", "quo\"te"}, TableRef{"public", "with blank"}));
  for (auto t : {"public.\"Zeta\"", "public.\"with blank\"", "public.\"quo\"\"te\"", "other.alpha"}) {
    EXPECT_EQ(count(t), "0") << t;
  }
}

TEST_F(Database, ResetBatchQuotesNamesAndWrapsDeletesInTriggerSwitches) {
  auto client = pq::Connection::open(cs());
  std::string expected =
      "ALTER TABLE \"public\".\"a\"\"b\" DISABLE TRIGGER ALL;\n"
      "ALTER TABLE \"Sch\".\"T x\" DISABLE TRIGGER ALL;\n"
      "DELETE FROM \"public\".\"a\"\"b\";\n"
      "DELETE FROM \"Sch\".\"T x\";\n"
      "ALTER TABLE \"public\".\"a\"\"b\" ENABLE TRIGGER ALL;\n"
      "ALTER TABLE \"Sch\".\"T x\" ENABLE TRIGGER ALL;\n";
  EXPECT_EQ(reset_batch(client, {{"public", "a\"b"}, {"Sch", "T x"}}), expected);
}

TEST_F(Database, TablesReferencingEachOtherAreEmptiedInOneBatch) {
  exec_sql(cs(),
           "CREATE TABLE a (id int primary key, b_id int);"
           "CREATE TABLE b (id int primary key, a_id int references a(id));"
           "ALTER TABLE a ADD FOREIGN KEY (b_id) REFERENCES b(id) DEFERRABLE INITIALLY DEFERRED;"
           "BEGIN; INSERT INTO a VALUES (1, 1); INSERT INTO b VALUES (1, 1); COMMIT;");
  auto tables = postgres_playbook_open_worker(cs(), "pb", {});
  EXPECT_EQ(tables.size(), 2u);
  EXPECT_EQ(count("a"), "0");
  EXPECT_EQ(count("b"), "0");
  // triggers (and with them the foreign keys) are on again afterwards
  EXPECT_THAT(abort_message([&] { exec_sql(cs(), "INSERT INTO b VALUES (2, 42)"); }),
              HasSubstr("foreign key"));
}

TEST_F(Database, ReleaseEmptiesTheSameTablesAndNoOthers) {
  exec_sql(cs(), "CREATE TABLE kept (id int); INSERT INTO kept VALUES (1);");
  EventCapture events;
  auto tables = postgres_playbook_open_worker(cs(), "pb", {});
  exec_sql(cs(),
           "INSERT INTO kept VALUES (2), (3); CREATE TABLE later (id int); INSERT INTO later VALUES (9);");
  {
    PostgresPlaybook playbook(cs(), "pb", tables);
    EXPECT_EQ(playbook.id(), "pb");
    playbook.release();
    playbook.release();  // later calls do nothing
  }
  EXPECT_EQ(count("kept"), "0");
  EXPECT_EQ(count("later"), "1");
}

TEST_F(Database, PlaybookWithEmptyConnectionStringDoesNothingOnRelease) {
  EventCapture events;
  PostgresPlaybook playbook("", "pb", {{"public", "x"}});
  EXPECT_NO_THROW(playbook.release());
  EXPECT_TRUE(events.with_target(playbook_target).empty());
}

TEST_F(Database, FailedCleanupIsReportedByReleaseAndOnlyLoggedByTheDestructor) {
  LocalPostgres other;
  other.start();
  exec_sql(other.connection_string(), "CREATE TABLE t (id int)");
  auto tables = postgres_playbook_open_worker(other.connection_string(), "pb", {});
  other.stop();
  {
    PostgresPlaybook playbook(other.connection_string(), "pb", tables);
    EXPECT_THAT(abort_message([&] { playbook.release(); }),
                StartsWith("[PostgresPlaybook-pb] drop: connect failed: "));
  }
  EventCapture events;
  { PostgresPlaybook playbook(other.connection_string(), "pb2", tables); }  // no throw
  auto failed = events.with_message("playbook cleanup failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_THAT(failed[0].field("error").value_or(""),
              StartsWith("[PostgresPlaybook-pb2] drop: connect failed: "));
  // Dropped while another abort unwinds: the clean-up's failure is discarded, nothing else is thrown.
  EventCapture quiet;
  try {
    PostgresPlaybook playbook(other.connection_string(), "pb3", tables);
    throw std::runtime_error("first");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "first");
  }
  EXPECT_TRUE(quiet.with_message("playbook cleanup failed").empty());
}

TEST_F(Database, ResetFailureNamesThePlaybook) {
  exec_sql(cs(), "CREATE TABLE t (id int)");
  auto msg = abort_message([&] { postgres_playbook_open_worker(cs(), "pb", {{"public", "gone"}}); });
  EXPECT_EQ(msg,
            "[PostgresPlaybook-pb] reset: delete failed: ERROR: relation \"public.gone\" does not exist");
  EXPECT_THAT(abort_message([&] {
                postgres_playbook_open_worker(server_->connection_string_with_password("x"), "pb", {});
              }),
              StartsWith("[PostgresPlaybook-pb] connect failed: "));
}

// --- verification ------------------------------------------------------------------------------------

TEST_F(Database, VerifyReadsTheFirstColumnOfTheFirstRow) {
  exec_sql(cs(), "CREATE TABLE t (id int); INSERT INTO t VALUES (1), (2), (3);");
  struct Case {
    const char* query;
    std::int32_t value;
  } cases[] = {
      {"SELECT count(*) FROM t", 3},
      {"SELECT 42", 42},
      {"SELECT 42::int4", 42},
      {"SELECT (-2147483648)::int8", -2147483648},
      {"SELECT 2147483647::int8", 2147483647},
      {"SELECT id FROM t ORDER BY id DESC", 3},
      {"SELECT id, 'x' FROM t ORDER BY id", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PostgresPlaybook::verify_blocking(cs(), "pb", c.query), c.value) << c.query;
  }
}

TEST_F(Database, VerifyFailuresCarryTheirExactTexts) {
  exec_sql(cs(), "CREATE TABLE t (id int)");
  struct Case {
    const char* query;
    const char* expected_start;
  } cases[] = {
      {"SELECT 2147483648::int8",
       "[PostgresPlaybook-pb] verify: query SELECT 2147483648::int8 first column (2147483648) does not fit "
       "in i32"},
      {"SELECT (-2147483649)::int8",
       "[PostgresPlaybook-pb] verify: query SELECT (-2147483649)::int8 first column (-2147483649) does not "
       "fit in i32"},
      {"SELECT NULL::int8",
       "[PostgresPlaybook-pb] verify: query SELECT NULL::int8 first column is not an integer: "},
      {"SELECT NULL::int4",
       "[PostgresPlaybook-pb] verify: query SELECT NULL::int4 first column is not an integer: "},
      {"SELECT 'x'::text",
       "[PostgresPlaybook-pb] verify: query SELECT 'x'::text first column is not an integer: "},
      {"SELECT 1::int2",
       "[PostgresPlaybook-pb] verify: query SELECT 1::int2 first column is not an integer: "},
      {"SELECT 1.0::numeric",
       "[PostgresPlaybook-pb] verify: query SELECT 1.0::numeric first column is not an integer: "},
      {"SELECT FROM t", "[PostgresPlaybook-pb] verify: query SELECT FROM t returned no rows"},
      {"SELECT id FROM t", "[PostgresPlaybook-pb] verify: query SELECT id FROM t returned no rows"},
      {"UPDATE t SET id = 1", "[PostgresPlaybook-pb] verify: query UPDATE t SET id = 1 returned no rows"},
      {"SELECT 1; SELECT 2",
       "[PostgresPlaybook-pb] verify: query SELECT 1; SELECT 2 failed: ERROR: cannot insert multiple "
       "commands into a prepared statement"},
      {"SELECT * FROM missing",
       "[PostgresPlaybook-pb] verify: query SELECT * FROM missing failed: ERROR: relation \"missing\" does "
       "not exist"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(abort_message([&] { PostgresPlaybook::verify_blocking(cs(), "pb", c.query); }),
                StartsWith(c.expected_start))
        << c.query;
  }
  EXPECT_EQ(abort_message([&] { PostgresPlaybook::verify_blocking(cs(), "pb", "SELECT FROM t"); }),
            "[PostgresPlaybook-pb] verify: query SELECT FROM t returned no rows");
}

TEST_F(Database, VerifyAgainstAStoppedServerFailsToConnect) {
  LocalPostgres other;
  other.start();
  other.stop();
  PostgresPlaybook playbook(other.connection_string(), "pb", {});
  auto msg = abort_message([&] { testing::run_sync(playbook.verify("SELECT 1")); });
  EXPECT_THAT(msg, StartsWith("[PostgresPlaybook-pb] verify: connect failed: "));
  EXPECT_THAT(msg, HasSubstr("Connection refused"));
}

}  // namespace
}  // namespace kelvo::postgres
