// kelvo_postgres_playbook_verify against a real PostgreSQL server on a loopback port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "handles.hpp"
#include "kelvo.h"
#include "kelvo/core/testing/event_capture.hpp"
#include "kelvo/postgres/playbook.hpp"
#include "support/local_postgres.hpp"

namespace kelvo::postgres {
namespace {
using kelvo::testing::EventCapture;
using ::testing::ElementsAre;
using testing::exec_sql;
using testing::LocalPostgres;

struct Outcome {
  KelvoStatus status;
  std::string error;
};

// Each test gets its own server whose table t holds the single row (4, 'four'), so SELECT id gives
// 4 and count(*) gives 1; the expected values below rest on that.
class VerifyExport : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.start();
    exec_sql(server_.connection_string(),
             "CREATE TABLE t (id int, name text); INSERT INTO t VALUES (4, 'four');");
    auto rt = ffi::HandleRuntime::create();
    ASSERT_TRUE(rt.ok());
    runtime_ = rt.value();
    // The handle is built directly around a playbook with an empty table list. Its id "pb" is what
    // appears in the "[PostgresPlaybook-pb]" prefix of the error texts.
    handle_ = ffi::make_playbook_handle(
        runtime_,
        std::make_unique<PostgresPlaybook>(server_.connection_string(), "pb", std::vector<TableRef>{}));
  }
  void TearDown() override { kelvo_active_playbook_drop(handle_, nullptr); }
  Outcome verify(const std::string& spec) {
    // Starts as null so that a call which reports no error reads back as "<null>", distinct from
    // an empty message.
    char* err = nullptr;
    KelvoStatus s = kelvo_postgres_playbook_verify(handle_, spec.c_str(), &err);
    // The text is copied into the outcome before the export's string is freed on the next line.
    Outcome o{s, err ? err : "<null>"};
    kelvo_free_string(err);
    return o;
  }
  // Declared first, so destroyed last: the runtime reference goes before the server object does.
  LocalPostgres server_;
  std::shared_ptr<ffi::HandleRuntime> runtime_;
  PlaybookHandle* handle_ = nullptr;
};

TEST_F(VerifyExport, EqualValuePasses) {
  EventCapture events;
  auto o = verify(R"({"query": "SELECT count(*) FROM t", "expected_value": 1})");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.error, "<null>");
  // The extra dependency_identifier key does not disturb the check. This query yields an int4
  // column, while count(*) above yields a bigint, so both widths are compared.
  o = verify(R"({"dependency_identifier": "ignored", "query": "SELECT id FROM t", "expected_value": 4})");
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(events.with_target("kelvo_ffi::dependency::postgres::playbook").empty());
}

TEST_F(VerifyExport, DifferentValueFailsWithTheQuotedQueryAndNoEvent) {
  EventCapture events;
  // The raw literals keep their backslashes, so the JSON parser turns \n into a real newline and
  // the message must escape it again. In the second case 'four' differs from the quoted text, so
  // the count is 1 against -7.
  struct Case {
    std::string spec, error;
  } cases[] = {
      {R"({"query": "SELECT id FROM t", "expected_value": 5})",
       R"(kelvo_postgres_playbook_verify: verify failed for query "SELECT id FROM t": expected 5, got 4)"},
      {R"({"query": "SELECT count(*) FROM t WHERE name <> 'a \"b\" \\ c'", "expected_value": -7})",
       R"(kelvo_postgres_playbook_verify: verify failed for query "SELECT count(*) FROM t WHERE name <> 'a \"b\" \\ c'": expected -7, got 1)"},
      {R"({"query": "SELECT\n\tid FROM t", "expected_value": 0})",
       R"(kelvo_postgres_playbook_verify: verify failed for query "SELECT\n\tid FROM t": expected 0, got 4)"},
  };
  for (const auto& c : cases) {
    auto o = verify(c.spec);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.error, c.error);
  }
  EXPECT_TRUE(events.with_target("kelvo_ffi::dependency::postgres::playbook").empty());
}

TEST_F(VerifyExport, QueryFailuresCarryTheAbortTextAndOneEvent) {
  EventCapture events;
  // The only id is 4, so nothing matches; an expected value of 0 must not pass for a missing row.
  auto o = verify(R"({"query": "SELECT id FROM t WHERE id > 100", "expected_value": 0})");
  EXPECT_EQ(o.status, 2);
  // Here the query stands unquoted, unlike in a mismatch. The event carries this text without the
  // export's name in front.
  const std::string text =
      "[PostgresPlaybook-pb] verify: query SELECT id FROM t WHERE id > 100 returned no rows";
  EXPECT_EQ(o.error, "kelvo_postgres_playbook_verify: " + text);
  auto failed = events.with_target("kelvo_ffi::dependency::postgres::playbook");
  // Asserted, not just expected, because the lines below index the first element.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].message, "playbook verify failed");
  EXPECT_EQ(failed[0].level, kelvo::events::Level::Error);
  EXPECT_EQ(failed[0].field("error"), text);
  EXPECT_EQ(failed[0].field("op"), "postgres_playbook_verify");
  // a plain int4 literal is accepted
  EXPECT_EQ(verify(R"({"query": "SELECT 3", "expected_value": 3})").status, 0);
}

TEST_F(VerifyExport, StoppedServerAndClosedKelvo) {
  server_.stop();
  auto o = verify(R"({"query": "SELECT 1", "expected_value": 1})");
  EXPECT_EQ(o.status, 2);
  // Only the prefix is compared; the reason for the failed connection follows it.
  EXPECT_THAT(o.error, ::testing::StartsWith(
                           "kelvo_postgres_playbook_verify: [PostgresPlaybook-pb] verify: connect failed: "));
  // Shut down only after the first call, which needs an open runtime to reach the connection
  // attempt. The server is still stopped, yet the closed error is reported instead of a connect
  // failure.
  runtime_->shutdown();
  o = verify(R"({"query": "SELECT 1", "expected_value": 1})");
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.error, "kelvo_postgres_playbook_verify: kelvo is already closed");
}

}  // namespace
}  // namespace kelvo::postgres
