// PostgresDependency's lifecycle with injected collaborators: a recording container layer, a probe with a
// fixed answer and recording children.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "kelvo/container/identifier.hpp"
#include "kelvo/core/testing/event_capture.hpp"
#include "kelvo/postgres/postgres_dependency.hpp"
#include "support/run_sync.hpp"
#include "support/test_layers.hpp"

namespace kelvo::postgres {
namespace {
using kelvo::testing::EventCapture;
using testing::abort_message;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Journal;
using testing::make_journal;
using ::testing::MatchesRegex;
using testing::run_sync;
using testing::StartArgs;

constexpr char target[] = "kelvo_postgres::postgres_dependency";

struct Fixture {
  Journal journal = make_journal();
  std::shared_ptr<std::vector<StartArgs>> starts = std::make_shared<std::vector<StartArgs>>();

  PostgresDependencyBuilder builder(std::string identifier = "orders-abc123",
                                    std::optional<std::string> probe_error = std::nullopt,
                                    std::optional<std::string> connection = "postgres://u:p@localhost:1/d") {
    PostgresDependencyBuilder b(std::move(identifier));
    b.container = std::make_unique<testing::RecordingLayer>(journal, starts, std::move(connection));
    b.readiness_probe = std::make_unique<testing::FixedProbe>(journal, std::move(probe_error));
    return b;
  }
};

TEST(PostgresDependency, BuildAppliesTheDefaults) {
  Fixture f;
  auto d = f.builder("orders-abc123").build();
  EXPECT_EQ(d->id(), "orders-abc123");
  EXPECT_EQ(d->database_name(), "kelvo_db");
  EXPECT_EQ(d->database_username(), "kelvo_user");
  EXPECT_EQ(d->image_name(), "postgres");
  EXPECT_EQ(d->image_tag(), "18-bookworm");
  EXPECT_EQ(d->port(), 5432);
  EXPECT_FALSE(d->configured_container_name());
  EXPECT_FALSE(d->startup_sql_scripts());
  EXPECT_THAT(d->managed_tables(), IsEmpty());
  EXPECT_THAT(d->children(), IsEmpty());
  run_sync(d->start());
  ASSERT_EQ(f.starts->size(), 1u);
  EXPECT_EQ((*f.starts)[0], (StartArgs{5432, "kelvo_db", "kelvo_user", default_postgres_password(),
                                       "postgres", "18-bookworm", "orders-abc123"}));
  run_sync(d->stop());
}

TEST(PostgresDependency, DefaultPasswordIsEightLowerCaseLettersUnlessSet) {
  unsetenv("KELVO_POSTGRES_DEFAULT_PASSWORD");
  EXPECT_THAT(default_postgres_password(), MatchesRegex("[a-z]{8}"));
  setenv("KELVO_POSTGRES_DEFAULT_PASSWORD", "from-the-environment", 1);
  EXPECT_EQ(default_postgres_password(), "from-the-environment");
  setenv("KELVO_POSTGRES_DEFAULT_PASSWORD", "", 1);
  EXPECT_THAT(default_postgres_password(), MatchesRegex("[a-z]{8}"));
  unsetenv("KELVO_POSTGRES_DEFAULT_PASSWORD");
}

TEST(PostgresDependency, IdAndContainerName) {
  struct Case {
    std::string identifier;
    std::optional<std::string> container_name;
    std::string id_pattern;
    std::string container_pattern;
  } cases[] = {
      {"Orders DB", std::nullopt, "kelvo-postgres-orders-db-[0-9a-z]{6}",
       "kelvo-postgres-orders-db-[0-9a-z]{6}"},
      {"orders-abc123", std::nullopt, "orders-abc123", "orders-abc123"},
      {"zz9zz9", std::nullopt, "zz9zz9", "zz9zz9"},
      {"main", std::string("My_Container.1"), "kelvo-postgres-main-[0-9a-z]{6}", "My_Container\\.1"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto b = f.builder(c.identifier);
    b.container_name = c.container_name;
    auto d = std::move(b).build();
    EXPECT_THAT(std::string(d->id()), MatchesRegex(c.id_pattern)) << c.identifier;
    EXPECT_EQ(d->effective_container_name(),
              c.container_name ? *c.container_name : container::slugify(d->id()));
    run_sync(d->start());
    run_sync(d->hard_reset());
    ASSERT_EQ(f.starts->size(), 2u);
    EXPECT_THAT((*f.starts)[0].container_name, MatchesRegex(c.container_pattern)) << c.identifier;
    EXPECT_EQ((*f.starts)[0], (*f.starts)[1]) << "a hard reset starts the layer with the same arguments";
    run_sync(d->stop());
  }
}

TEST(PostgresDependency, StartOrderEventsAndSecondStart) {
  Fixture f;
  auto b = f.builder("orders-abc123");
  b.children.emplace();
  b.children->push_back(std::make_unique<testing::RecordingDependency>("child a", f.journal));
  auto d = std::move(b).build();
  d->add_child(std::make_unique<testing::RecordingDependency>("child b", f.journal));
  ASSERT_EQ(d->children().size(), 2u);
  EventCapture events;
  run_sync(d->start());
  EXPECT_TRUE(d->running());
  EXPECT_THAT(*f.journal, ElementsAre("child a start", "child b start", "container start",
                                      "probe orders-abc123 postgres://u:p@localhost:1/d 30000"));
  EXPECT_THAT(events.messages(target), ElementsAre("starting", "container start finished",
                                                   "readiness wait finished", "started and ready"));
  auto all = events.with_target(target);
  EXPECT_EQ(all[0].field("phase"), "start_begin");
  for (const auto& e : all) EXPECT_EQ(e.field("dependency"), "orders-abc123");
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_TRUE(all[i].field("elapsed")) << all[i].message;

  f.journal->clear();
  EventCapture again;
  run_sync(d->start());
  EXPECT_THAT(*f.journal, IsEmpty());
  EXPECT_THAT(again.events(), IsEmpty());

  EventCapture stopping;
  run_sync(d->stop());
  EXPECT_FALSE(d->running());
  EXPECT_THAT(*f.journal, ElementsAre("container stop", "child b stop", "child a stop"));
  EXPECT_THAT(stopping.messages(target), ElementsAre("stopping", "stopped"));
  EXPECT_EQ(stopping.with_target(target)[0].field("phase"), "stop_begin");
}

TEST(PostgresDependency, StopOfANeverStartedDependency) {
  Fixture f;
  auto d = f.builder().build();
  d->add_child(std::make_unique<testing::RecordingDependency>("child", f.journal));
  EventCapture events;
  run_sync(d->stop());
  EXPECT_THAT(*f.journal, ElementsAre("container stop"));
  EXPECT_THAT(events.with_target(target), IsEmpty());
  f.journal->clear();
  d.reset();  // nothing started: the drop stops nothing
  EXPECT_THAT(*f.journal, IsEmpty());
}

TEST(PostgresDependency, ResetsOfADependencyThatIsNotRunningDoNothing) {
  Fixture f;
  auto d = f.builder().build();
  EventCapture events;
  run_sync(d->soft_reset());
  run_sync(d->hard_reset());
  EXPECT_THAT(*f.journal, IsEmpty());
  EXPECT_THAT(events.events(), IsEmpty());
}

TEST(PostgresDependency, HardResetRestartsTheLayerOnlyAndLeavesChildren) {
  Fixture f;
  auto d = f.builder().build();
  d->add_child(std::make_unique<testing::RecordingDependency>("child", f.journal));
  run_sync(d->start());
  f.journal->clear();
  EventCapture events;
  run_sync(d->hard_reset());
  EXPECT_TRUE(d->running());
  EXPECT_THAT(*f.journal, ElementsAre("container stop", "container start",
                                      "probe orders-abc123 postgres://u:p@localhost:1/d 30000"));
  EXPECT_THAT(events.messages(target), ElementsAre("restarting postgres container"));
  EXPECT_EQ(events.with_target(target)[0].field("phase"), "hard_reset");
  run_sync(d->stop());
}

TEST(PostgresDependency, SoftResetWithoutScriptListOnlyWarns) {
  Fixture f;
  auto d = f.builder().build();
  run_sync(d->start());
  f.journal->clear();
  EventCapture events;
  run_sync(d->soft_reset());
  EXPECT_THAT(*f.journal, IsEmpty());
  auto all = events.with_target(target);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].message, "soft reset skipped: no startup scripts");
  EXPECT_EQ(all[0].level, kelvo::events::Level::Warn);
  run_sync(d->stop());
}

TEST(PostgresDependency, ReadinessFailureAbortsWithTheProbesTextAndStopStillStops) {
  Fixture f;
  auto b = f.builder("orders-abc123", std::string("[PostgresDependency-orders-abc123] not ready"));
  b.children.emplace();
  b.children->push_back(std::make_unique<testing::RecordingDependency>("child", f.journal));
  auto d = std::move(b).build();
  EXPECT_EQ(abort_message([&] { run_sync(d->start()); }), "[PostgresDependency-orders-abc123] not ready");
  EXPECT_FALSE(d->running());
  f.journal->clear();
  EventCapture events;
  d.reset();  // not running: no warning, but the layer and the child are stopped
  EXPECT_THAT(*f.journal, ElementsAre("container stop", "child stop"));
  EXPECT_TRUE(events.with_message("drop while running; forcing stop").empty());
}

TEST(PostgresDependency, MissingConnectionStringAbortsTheReadinessWait) {
  Fixture f;
  auto d = f.builder("orders-abc123", std::nullopt, std::nullopt).build();
  EXPECT_EQ(abort_message([&] { run_sync(d->start()); }),
            "connection string should be available after postgres starts");
  run_sync(d->stop());
}

TEST(PostgresDependency, DroppingARunningDependencyForcesAStopOnce) {
  Fixture f;
  auto d = f.builder().build();
  d->add_child(std::make_unique<testing::RecordingDependency>("child", f.journal));
  run_sync(d->start());
  f.journal->clear();
  EventCapture events;
  d.reset();
  EXPECT_THAT(*f.journal, ElementsAre("container stop", "child stop"));
  auto warn = events.with_message("drop while running; forcing stop");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, kelvo::events::Level::Warn);
  EXPECT_EQ(warn[0].field("dependency"), "orders-abc123");
}

TEST(PostgresDependency, EmptyScriptListRunsTheScriptStepWithoutConnecting) {
  // Nothing listens on port 1: a connection attempt would fail the start, so a start that succeeds and still
  // reports the step shows that the step made none.
  Fixture f;
  auto d = f.builder("orders-abc123", std::nullopt, "postgres://u:p@127.0.0.1:1/d")
               .with_startup_sql_scripts({})
               .build();
  ASSERT_TRUE(d->startup_sql_scripts());
  EventCapture events;
  run_sync(d->start());
  EXPECT_TRUE(d->running());
  auto running = events.with_message("running startup sql scripts");
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].field("script_count"), "0");
  EXPECT_EQ(running[0].field("dependency"), "orders-abc123");
  EXPECT_EQ(events.with_message("startup sql scripts complete").size(), 1u);
  EXPECT_EQ(events.with_message("startup scripts finished").size(), 1u);
  run_sync(d->stop());
}

}  // namespace
}  // namespace kelvo::postgres
