// The postgres kind of the dependency factory and the argument checks of kelvo_postgres_playbook_verify.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "boundary.hpp"
#include "kelvo/postgres/kind.hpp"
#include "handles.hpp"
#include "kelvo.h"
#include "kelvo/postgres/playbook.hpp"
#include "kelvo/postgres/postgres_container_impl.hpp"
#include "kelvo/postgres/postgres_dependency.hpp"

namespace {
using kelvo::config::DependencyConfig;
using kelvo::postgres::PostgresDependency;
using ::testing::MatchesRegex;

// Builds through the factory and returns the result as its concrete type, so that tests can read
// the Postgres getters. No test here starts the dependency.
std::unique_ptr<PostgresDependency> build(DependencyConfig::Postgres config,
                                          std::optional<std::string> network = {}) {
  auto built =
      kelvo::postgres::build_dependency(config, {network, kelvo::docker::DockerContext::from_env()});
  EXPECT_TRUE(built.ok());
  auto* p = dynamic_cast<PostgresDependency*>(built.value().get());
  EXPECT_NE(p, nullptr);
  // Ownership moves from the base pointer to the returned one. Without the release both would
  // delete the same object.
  built.value().release();
  return std::unique_ptr<PostgresDependency>(p);
}

TEST(PostgresFactory, OnlyAnIdentifierTakesEveryDefault) {
  // The variable may be set in the environment of whoever runs the tests; removing it keeps the
  // defaults independent of that. The change applies to the whole process.
  unsetenv("KELVO_POSTGRES_DEFAULT_PASSWORD");
  auto d = build({.identifier = "Orders DB"});
  // "Orders DB" is lower-cased, its space becomes a hyphen, and a prefix and six generated
  // characters are added, for example "kelvo-postgres-orders-db-x7k2q9".
  EXPECT_THAT(std::string(d->id()), MatchesRegex("kelvo-postgres-orders-db-[0-9a-z]{6}"));
  EXPECT_EQ(d->database_name(), "kelvo_db");
  EXPECT_EQ(d->database_username(), "kelvo_user");
  EXPECT_EQ(d->image_name(), "postgres");
  EXPECT_EQ(d->image_tag(), "18-bookworm");
  EXPECT_EQ(d->port(), 5432);
  EXPECT_FALSE(d->configured_container_name());
  ASSERT_TRUE(d->startup_sql_scripts());  // always a list, empty here
  EXPECT_TRUE(d->startup_sql_scripts()->empty());
  // The dependency exposes its container as a base type; the cast reaches the layer that knows the
  // network.
  auto* layer = dynamic_cast<const kelvo::postgres::PostgresContainerImpl*>(&d->container());
  ASSERT_NE(layer, nullptr);
  EXPECT_FALSE(layer->network());
  // Nothing was started, so there is no connection string yet.
  EXPECT_FALSE(d->connection_string());
}

TEST(PostgresFactory, ConfiguredValuesAreTakenVerbatim) {
  auto d = build({.identifier = "db-abc123",
                  .image_name = "registry.local/pg",
                  .image = "15",
                  .port = 0,
                  .database_name = "Shop DB",
                  .database_username = "o'neil",
                  .database_password = "p@ss;word",
                  .container_name = "my-pg",
                  .startup_sql_scripts = std::vector<std::string>{"CREATE TABLE a (id int)", "SELECT 1"}},
                 std::string("match-net"));
  // With this configuration the id is the identifier unchanged, without the prefix and suffix that
  // "Orders DB" received above.
  EXPECT_EQ(d->id(), "db-abc123");
  EXPECT_EQ(d->image_name(), "registry.local/pg");
  EXPECT_EQ(d->image_tag(), "15");
  // Port 0 is kept as a configured value; only an absent port falls back to 5432.
  EXPECT_EQ(d->port(), 0);
  EXPECT_EQ(d->database_name(), "Shop DB");
  // The quote comes back unescaped, so the getter returns the raw name and code that puts it into
  // SQL has to quote it there.
  EXPECT_EQ(d->database_username(), "o'neil");
  EXPECT_EQ(d->configured_container_name(), "my-pg");
  EXPECT_EQ(d->effective_container_name(), "my-pg");
  EXPECT_EQ(d->startup_sql_scripts(), (std::vector<std::string>{"CREATE TABLE a (id int)", "SELECT 1"}));
  auto* layer = dynamic_cast<const kelvo::postgres::PostgresContainerImpl*>(&d->container());
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(layer->network(), "match-net");
}

// The fixed port is repeated even for equal identifiers, so two such dependencies differ only in
// their generated ids. Six characters out of 36 give about 2.2 billion suffixes, which makes an
// accidental match very unlikely.
TEST(PostgresFactory, TwoDependenciesWithoutPortBothGetTheFixedDefault) {
  auto a = build({.identifier = "a"});
  auto b = build({.identifier = "a"});
  EXPECT_EQ(a->port(), 5432);
  EXPECT_EQ(b->port(), 5432);
  EXPECT_NE(a->id(), b->id());
}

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
// The export is a parameter because the Postgres and SQL Server exports have the same signature,
// so both tests can use this helper. "<null>" marks a call that left no text, which an empty
// string could not be told from.
Verify verify(PlaybookHandle* h, const char* spec, VerifyExport fn = kelvo_postgres_playbook_verify) {
  char* err = reinterpret_cast<char*>(0x1);  // must be overwritten
  KelvoStatus s = fn(h, spec, &err);
  Verify v{s, err ? err : "<null>"};
  kelvo_free_string(err);
  return v;
}

// Checks the order of the refusals as well as their texts: handle, spec pointer, UTF-8, parsing
// and query content come first with status 1, and the state and kind of the playbook follow with
// status 2.
TEST(PostgresPlaybookVerify, RefusesBadArgumentsAndOtherPlaybooks) {
  auto runtime = kelvo::ffi::HandleRuntime::create();
  ASSERT_TRUE(runtime.ok());
  PlaybookHandle* other = kelvo::ffi::make_playbook_handle(runtime.value(), std::make_unique<OtherPlaybook>());
  PlaybookHandle* dropped = kelvo::ffi::make_playbook_handle(runtime.value(), nullptr);  // its playbook is gone
  const std::string e = "kelvo_postgres_playbook_verify: ";
  // With both arguments null the handle is the one reported. In the UTF-8 row, byte C3 opens a
  // two-byte sequence and 28 cannot continue it. The NUL row writes the character as a JSON
  // escape, so the C string itself is not cut short and the NUL appears only once the JSON is
  // decoded.
  struct Case {
    PlaybookHandle* handle;
    const char* spec;
    KelvoStatus status;
    std::string error;
  } cases[] = {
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
  for (const auto& c : cases) {
    auto v = verify(c.handle, c.spec);
    EXPECT_EQ(v.status, c.status) << c.error;
    EXPECT_EQ(v.error, c.error);
  }
  // 3000000000 is above 2147483647, the largest signed 32-bit integer, and is refused while
  // parsing instead of being wrapped to another value.
  auto parse = verify(other, "{\"query\": \"SELECT 1\", \"expected_value\": 3000000000}");
  EXPECT_EQ(parse.status, 1);
  EXPECT_THAT(parse.error, ::testing::StartsWith(e + "parse failed: "));
  // The query is a required field; leaving it out is a parse failure, not an empty query.
  auto missing = verify(other, "{\"expected_value\": 1}");
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.error, ::testing::StartsWith(e + "parse failed: "));
  EXPECT_EQ(kelvo_postgres_playbook_verify(nullptr, nullptr, nullptr), 1);  // no slot: only the status
  // Refused verifications do not consume a handle, so both are dropped here. The one without a
  // playbook also reports OK.
  for (PlaybookHandle* h : {other, dropped}) EXPECT_EQ(kelvo_active_playbook_drop(h, nullptr), KELVO_STATUS_OK);
}

// The SQL Server twin shares the checks; no playbook of its kind exists in this build.
TEST(MssqlPlaybookVerify, RefusesBadArgumentsAndEveryPlaybookOfThisBuild) {
  auto runtime = kelvo::ffi::HandleRuntime::create();
  ASSERT_TRUE(runtime.ok());
  PlaybookHandle* other = kelvo::ffi::make_playbook_handle(runtime.value(), std::make_unique<OtherPlaybook>());
  PlaybookHandle* dropped = kelvo::ffi::make_playbook_handle(runtime.value(), nullptr);  // its playbook is gone
  const std::string e = "kelvo_mssql_playbook_verify: ";
  // One valid spec shared by the last two rows, so their refusals come from the handle.
  const char* ok_spec = "{\"query\": \"SELECT 1\", \"expected_value\": 1}";
  // The parse row compares the full text with its position: in {"query": 1} the offending 1 is the
  // eleventh character, hence column 11.
  struct Case {
    PlaybookHandle* handle;
    const char* spec;
    KelvoStatus status;
    std::string error;
  } cases[] = {
      {nullptr, "{}", 1, e + "handle must not be null"},
      {other, nullptr, 1, e + "verify_spec must not be null"},
      {other, "{\"query\": 1}", 1,
       e + "parse failed: invalid type: integer `1`, expected a string at line 1 column 11"},
      {other, ok_spec, 2, e + "playbook handle is not an MSSQL playbook"},
      {dropped, ok_spec, 2, e + "playbook is already dropped"},
  };
  for (const auto& c : cases) {
    // Naming the export matters here: without the third argument the helper would call the
    // Postgres one, and every text would carry the wrong prefix.
    auto v = verify(c.handle, c.spec, kelvo_mssql_playbook_verify);
    EXPECT_EQ(v.status, c.status) << c.error;
    EXPECT_EQ(v.error, c.error);
  }
  for (PlaybookHandle* h : {other, dropped}) EXPECT_EQ(kelvo_active_playbook_drop(h, nullptr), KELVO_STATUS_OK);
}

}  // namespace
