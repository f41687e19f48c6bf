// The argument checks of kelvo_postgres_playbook_verify and kelvo_mssql_playbook_verify, and their refusal of
// playbooks of other kinds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>

#include "handles.hpp"
#include "kelvo.h"

namespace {

// An applied playbook of another kind.
class OtherPlaybook : public kelvo::ActivePlaybook {
 public:
  std::string_view id() const override { return "other"; }
  void release() override {}
};

struct Verify {
  KelvoStatus status;
  std::string error;
};
using VerifyExport = KelvoStatus (*)(PlaybookHandle*, const char*, char**);
Verify verify(PlaybookHandle* h, const char* spec, VerifyExport fn = kelvo_postgres_playbook_verify) {
  char* err = reinterpret_cast<char*>(0x1);  // must be overwritten
  KelvoStatus s = fn(h, spec, &err);
  Verify v{s, err ? err : "<null>"};
  kelvo_free_string(err);
  return v;
}

// One call of a verify export and what it must answer.
struct Case {
  PlaybookHandle* handle;
  const char* spec;
  KelvoStatus status;
  std::string error;
};
void expect_cases(std::span<const Case> cases, VerifyExport fn) {
  for (const auto& c : cases) {
    auto v = verify(c.handle, c.spec, fn);
    EXPECT_EQ(v.status, c.status) << c.error;
    EXPECT_EQ(v.error, c.error);
  }
}

// Two handles on one runtime: one with an applied playbook of another kind, one whose playbook is gone. Both
// are dropped at the end.
class PlaybookVerify : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(runtime.ok());
    other = kelvo::ffi::make_playbook_handle(runtime.value(), std::make_unique<OtherPlaybook>());
    dropped = kelvo::ffi::make_playbook_handle(runtime.value(), nullptr);
  }
  void TearDown() override {
    for (PlaybookHandle* h : {other, dropped}) {
      if (h) {
        EXPECT_EQ(kelvo_active_playbook_drop(h, nullptr), KELVO_STATUS_OK);
      }
    }
  }
  decltype(kelvo::ffi::HandleRuntime::create()) runtime = kelvo::ffi::HandleRuntime::create();
  PlaybookHandle* other = nullptr;
  PlaybookHandle* dropped = nullptr;
};

TEST_F(PlaybookVerify, PostgresRefusesBadArgumentsAndOtherPlaybooks) {
  const std::string e = "kelvo_postgres_playbook_verify: ";
  const Case cases[] = {
      {nullptr, "{}", 1, e + "handle must not be null"},
      {other, nullptr, 1, e + "verify_spec must not be null"},
      {nullptr, nullptr, 1, e + "handle must not be null"},
      {other, "{\"query\": \"\xC3\x28\", \"expected_value\": 1}", 1, e + "verify_spec is not valid UTF-8"},
      // A NUL would cut the query short where the client library takes it.
      {other, "{\"query\": \"SELECT 1\\u0000; DROP TABLE t\", \"expected_value\": 1}", 1,
       e + "query must not contain a NUL character"},
      {other, "{\"query\": \"SELECT 1\", \"expected_value\": 1}", 2,
       e + "playbook handle is not a Postgres playbook"},
      {dropped, "{\"query\": \"SELECT 1\", \"expected_value\": 1}", 2, e + "playbook is already dropped"},
  };
  expect_cases(cases, kelvo_postgres_playbook_verify);
  auto parse = verify(other, "{\"query\": \"SELECT 1\", \"expected_value\": 3000000000}");
  EXPECT_EQ(parse.status, 1);
  EXPECT_THAT(parse.error, ::testing::StartsWith(e + "parse failed: "));
  auto missing = verify(other, "{\"expected_value\": 1}");
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.error, ::testing::StartsWith(e + "parse failed: "));
  EXPECT_EQ(kelvo_postgres_playbook_verify(nullptr, nullptr, nullptr), 1);  // no slot: only the status
}

// The SQL Server twin shares the checks; no playbook of its kind exists in this build.
TEST_F(PlaybookVerify, MssqlRefusesBadArgumentsAndEveryPlaybookOfThisBuild) {
  const std::string e = "kelvo_mssql_playbook_verify: ";
  const char* ok_spec = "{\"query\": \"SELECT 1\", \"expected_value\": 1}";
  const Case cases[] = {
      {nullptr, "{}", 1, e + "handle must not be null"},
      {other, nullptr, 1, e + "verify_spec must not be null"},
      {other, "{\"query\": 1}", 1,
       e + "parse failed: invalid type: integer `1`, expected a string at line 1 column 11"},
      {other, ok_spec, 2, e + "playbook handle is not an MSSQL playbook"},
      {dropped, ok_spec, 2, e + "playbook is already dropped"},
  };
  expect_cases(cases, kelvo_mssql_playbook_verify);
}

}  // namespace
