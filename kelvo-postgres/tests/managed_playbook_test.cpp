// ManagedPostgresPlaybook: finding its dependency among a match's trees and applying the table reset, with a
// real PostgreSQL server in place of the container.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kelvo/core/testing/event_capture.hpp"
#include "kelvo/postgres/managed_playbook.hpp"
#include "kelvo/postgres/playbook.hpp"
#include "kelvo/postgres/postgres_dependency.hpp"
#include "support/run_sync.hpp"
#include "support/test_layers.hpp"

namespace kelvo::postgres {
namespace {
using kelvo::testing::EventCapture;
using testing::abort_message;
using ::testing::ElementsAre;
using testing::exec_sql;
using testing::query_text;
using testing::run_sync;

std::unique_ptr<PostgresDependency> local_dependency(const std::string& id, testing::Journal journal) {
  PostgresDependencyBuilder b(id);
  b.container = std::make_unique<testing::LocalServerLayer>(std::move(journal));
  return std::move(b).build();
}

TEST(ManagedPostgresPlaybook, FindsItsDependencyAmongChildrenAndResetsTheTables) {
  auto journal = testing::make_journal();
  auto root = std::make_unique<testing::RecordingDependency>("root", journal);
  auto parent = local_dependency("parent-aaaaaa", journal);
  parent->add_child(local_dependency("db-abc123", journal));
  auto* db = dynamic_cast<PostgresDependency*>(parent->children_mut()[0]);
  run_sync(db->start());
  const std::string cs = *db->connection_string();
  exec_sql(cs,
           "CREATE TABLE a (id int); INSERT INTO a VALUES (1); CREATE TABLE b (id int); INSERT INTO b VALUES "
           "(2);");

  ManagedPostgresPlaybook managed("pb-1", "db-abc123");
  EXPECT_EQ(managed.id(), "pb-1");
  std::vector<Dependency*> roots{root.get(), parent.get()};
  EventCapture events;
  auto active = run_sync(managed.run(roots));
  ASSERT_NE(active, nullptr);
  EXPECT_EQ(active->id(), "pb-1");
  auto* playbook = dynamic_cast<PostgresPlaybook*>(active.get());
  ASSERT_NE(playbook, nullptr);
  EXPECT_EQ(playbook->connection_string(), cs);
  EXPECT_THAT(playbook->managed_tables(), ElementsAre(TableRef{"public", "a"}, TableRef{"public", "b"}));
  EXPECT_EQ(query_text(cs, "SELECT count(*) FROM a"), "0");
  auto done = events.with_message("reset tables; clean state");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].target, "kelvo_postgres::playbook");
  EXPECT_EQ(done[0].field("playbook_id"), "pb-1");
  EXPECT_EQ(done[0].field("table_count"), "2");

  exec_sql(cs, "INSERT INTO a VALUES (5)");
  active->release();
  EXPECT_EQ(query_text(cs, "SELECT count(*) FROM a"), "0");
  run_sync(db->stop());
}

TEST(ManagedPostgresPlaybook, RefusesMissingOtherKindAndStoppedDependencies) {
  auto journal = testing::make_journal();
  auto other = std::make_unique<testing::RecordingDependency>("other-abc123", journal);
  auto db = local_dependency("db-abc123", journal);
  std::vector<Dependency*> roots{other.get(), db.get()};
  struct Case {
    std::string dependency;
    std::string message;
  } cases[] = {
      {"missing",
       "ManagedPostgresPlaybook 'pb': dependency 'missing' not found or is not a PostgresDependency"},
      {"other-abc123",
       "ManagedPostgresPlaybook 'pb': dependency 'other-abc123' not found or is not a PostgresDependency"},
      {"DB-ABC123",
       "ManagedPostgresPlaybook 'pb': dependency 'DB-ABC123' not found or is not a PostgresDependency"},
      {"db-abc123", "PostgresDependency must be started before configuring a Playbook"},
  };
  for (const auto& c : cases) {
    ManagedPostgresPlaybook managed("pb", c.dependency);
    EXPECT_EQ(abort_message([&] { run_sync(managed.run(roots)); }), c.message);
  }
}

}  // namespace
}  // namespace kelvo::postgres
