// The dependency base with a kind whose steps only record: the order of children and steps, the events under
// the kind's own target and texts, a hard reset that fails halfway, and the forced stop of a dropped
// dependency, whose failure is logged.
#include "kelvo/core/dependency_base.hpp"

#include "kelvo/platform/abort.hpp"
#include "test_support.hpp"

namespace kelvo::core_tests {
namespace {

constexpr char kTarget[] = "kelvo_test::kind";

// Fills in the hooks of DependencyBase with steps that write a journal entry and finish at once,
// so the journal shows the order in which the base calls them. soft_reset writes nothing.
class RecordingKind final : public DependencyBase {
 public:
  RecordingKind(std::string id, kt::FakeContext context,
                Texts texts = {kTarget, "started and ready", "restarting test container"})
      : DependencyBase(texts, std::move(id)), journal_(context.journal) {}
  // The forced stop has to run from this destructor: once the base's own destructor runs, virtual
  // calls no longer reach stop_container here, and journal_ is gone.
  ~RecordingKind() override { stop_on_drop(); }

  awaitable<void> soft_reset() override { co_return; }

  // While set, start_container journals its entry and then aborts with this text, at a first start
  // and at a restart alike; a test resets it to let the next attempt succeed.
  std::optional<std::string> start_abort;
  bool own_end_events = false;  // "started" with a `url`, "stopped" with a `phase`

 private:
  // The own event passes only url, yet the tests find dependency as its first field, so log_event
  // puts that one in front. since is unused there, which leaves the event without an elapsed time.
  void log_started(Clock::time_point since) const override {
    if (!own_end_events) return DependencyBase::log_started(since);
    log_event(events::Level::Debug, "started", {events::field("url", "http://x")});
  }
  void log_stopped(Clock::time_point since) const override {
    if (!own_end_events) return DependencyBase::log_stopped(since);
    log_event(events::Level::Debug, "stopped", {events::field("phase", "stopped")});
  }

  awaitable<void> start_container() override {
    journal_->add("container start");
    if (start_abort) throw Abort(*start_abort);
    co_return;
  }
  awaitable<void> stop_container() override {
    journal_->add("container stop");
    co_return;
  }
  awaitable<void> wait_ready() override {
    journal_->add("ready");
    co_return;
  }
  // at_start is false in a hard reset that only replaces the container, and true in one that is a
  // full stop and start, since that goes through the ordinary start.
  awaitable<void> after_ready(bool at_start) override {
    journal_->add(at_start ? "prepare at start" : "prepare at reset");
    co_return;
  }

  std::shared_ptr<kt::Journal> journal_;
};

class DependencyBaseTest : public CoreTest {
 protected:
  std::unique_ptr<RecordingKind> kind(std::string id = "k") {
    return std::make_unique<RecordingKind>(std::move(id), context_);
  }
  std::vector<std::string> kind_messages() const {
    std::vector<std::string> out;
    for (const auto& e : capture_.with_target(kTarget)) out.push_back(e.message);
    return out;
  }
};

TEST_F(DependencyBaseTest, ChildrenFirstStartReverseStopAndTheKindsEvents) {
  auto d = kind();
  d->add_child(dependency("a"));
  d->add_child(dependency("b"));
  run(d->start());
  run(d->start());  // running: nothing more
  EXPECT_TRUE(d->running());
  EXPECT_THAT(journal(), ::testing::ElementsAre("start a", "start a done", "start b", "start b done",
                                                "container start", "ready", "prepare at start"));
  run(d->stop());
  EXPECT_FALSE(d->running());
  // "container stop" does not begin with the prefix, so only the children's entries are compared
  // here.
  EXPECT_THAT(journal("stop "), ::testing::ElementsAre("stop b", "stop b done", "stop a", "stop a done"));
  EXPECT_THAT(kind_messages(),
              ::testing::ElementsAre("starting", "container start finished", "readiness wait finished",
                                     "started and ready", "stopping", "stopped"));
  const auto events = capture_.with_target(kTarget);
  for (const auto& e : events) {
    ASSERT_FALSE(e.fields.empty());
    EXPECT_EQ(e.fields[0], (std::pair<std::string, std::string>{"dependency", "k"})) << e.line;
    EXPECT_EQ(e.level, events::Level::Debug) << e.line;
  }
  // Events 0 and 4 open a phase and name it; 1, 2, 3 and 5 report something finished and so carry
  // a time.
  EXPECT_EQ(events[0].field("phase"), "start_begin");
  EXPECT_EQ(events[4].field("phase"), "stop_begin");
  for (std::size_t i : {1u, 2u, 3u, 5u}) EXPECT_TRUE(events[i].field("elapsed")) << events[i].line;
}

TEST_F(DependencyBaseTest, AHardResetThatFailsHalfwayLeavesItNotRunningAndTheStopStillStops) {
  auto d = kind();
  d->add_child(dependency("child"));
  run(d->start());
  context_.journal->clear();
  run(d->hard_reset());
  // The child is missing from the list: this kind of reset replaces only the container and leaves
  // the children running.
  EXPECT_THAT(journal(),
              ::testing::ElementsAre("container stop", "container start", "ready", "prepare at reset"));
  // at(0) throws when nothing was captured, so a missing event fails the test instead of reading
  // past the end.
  EXPECT_EQ(capture_.with_message("restarting test container").at(0).field("phase"), "hard_reset");

  d->start_abort = "no container today";
  context_.journal->clear();
  // The old container is stopped before the new start aborts, so the dependency is down while its
  // child still runs.
  EXPECT_EQ(abort_of(d->hard_reset()), "no container today");
  EXPECT_FALSE(d->running());
  EXPECT_EQ(d->restart_failure(), "no container today");
  // Down, not stopped: the next hard reset starts it again, and fails again with the restart's text.
  EXPECT_EQ(abort_of(d->hard_reset()), "no container today");
  // Two failed resets, each a stop and a start; the readiness wait is never reached.
  EXPECT_THAT(journal(), ::testing::ElementsAre("container stop", "container start", "container stop",
                                                "container start"));

  context_.journal->clear();
  capture_.clear();
  run(d->stop());
  // Only its children were left running: they are stopped, without the events of a running dependency.
  EXPECT_THAT(journal(), ::testing::ElementsAre("container stop", "stop child", "stop child done"));
  EXPECT_TRUE(kind_messages().empty());
}

// Both ways back from a failed restart are tried, each on a fresh dependency; they must lead to
// the same four steps and clear restart_failure.
TEST_F(DependencyBaseTest, ADependencyWhoseRestartFailedIsStartedAgainByTheNextReset) {
  for (const bool hard : {true, false}) {
    SCOPED_TRACE(hard ? "hard reset" : "restart before a soft reset");
    auto d = kind();
    run(d->start());
    d->start_abort = "port taken";
    EXPECT_EQ(abort_of(d->hard_reset()), "port taken");
    d->start_abort.reset();
    context_.journal->clear();
    run(hard ? d->hard_reset() : d->restart_if_down());
    EXPECT_TRUE(d->running());
    EXPECT_EQ(d->restart_failure(), std::nullopt);
    EXPECT_THAT(journal(),
                ::testing::ElementsAre("container stop", "container start", "ready", "prepare at reset"));
    context_.journal->clear();
    run(d->restart_if_down());  // running: nothing to do
    EXPECT_TRUE(journal().empty());
    // Stopped so that the drop at the end of the pass does not meet a running dependency.
    run(d->stop());
  }
}

TEST_F(DependencyBaseTest, ADroppedDependencyIsStoppedAndAFailedForcedStopIsLogged) {
  {
    auto d = kind();
    // The third argument is the step for stop. Its abort surfaces while d is being destroyed,
    // where no exception may escape, so it can only be logged.
    d->add_child(dependency("child", {}, aborting("child will not stop")));
    run(d->start());
    context_.journal->clear();
  }
  EXPECT_THAT(journal(),
              ::testing::ElementsAre("container stop", "stop child", "stop child aborts", "drop child"));
  EXPECT_THAT(kind_messages(),
              ::testing::ElementsAre("starting", "container start finished", "readiness wait finished",
                                     "started and ready", "drop while running; forcing stop", "stopping",
                                     "forced stop failed"));
  std::vector<std::string> warned;
  // The first warning has no error field and ends in a dash, the second carries the child's abort
  // text. Since that abort cut the stop short, "stopped" is never logged.
  for (const auto& e : capture_.with_target(kTarget)) {
    if (e.level == events::Level::Warn) warned.push_back(e.message + " " + e.field("error").value_or("-"));
  }
  EXPECT_THAT(warned, ::testing::ElementsAre("drop while running; forcing stop -",
                                             "forced stop failed child will not stop"));
}

TEST_F(DependencyBaseTest, OnlyWhatWasStartedIsStoppedOnDrop) {
  { auto d = kind(); }  // never started: no stop at all
  {
    auto d = kind();
    d->start_abort = "refused";
    // The abort comes after the container start was entered, so something may exist that needs a
    // stop although running() never became true.
    EXPECT_EQ(abort_of(d->start()), "refused");
    context_.journal->clear();
  }
  // The container was being started when the start failed: the drop stops it, without the running warning.
  EXPECT_THAT(journal(), ::testing::ElementsAre("container stop"));
  EXPECT_TRUE(capture_.with_message("drop while running; forcing stop").empty());
}

// A kind with texts of its own: no step timings, its own drop warning, its own end events, and a hard reset
// that is its whole stop and start, children included.
TEST_F(DependencyBaseTest, AKindsOwnTextsAndAHardResetThatIsAStopThenAStart) {
  {
    // Designated initializers must follow the order in which Texts declares its members.
    auto d = std::make_unique<RecordingKind>(
        "k", context_,
        DependencyBase::Texts{.target = kTarget,
                              .started = "started",
                              .restarting = "restarting test server",
                              .drop_while_running = "drop while test server running; forcing stop",
                              .step_timings = false,
                              .hard_reset = DependencyBase::HardReset::stop_then_start});
    d->own_end_events = true;
    d->add_child(dependency("child"));
    run(d->start());
    // With step_timings off, the two events about the container start and the readiness wait are
    // gone.
    EXPECT_THAT(kind_messages(), ::testing::ElementsAre("starting", "started"));
    EXPECT_EQ(capture_.with_message("started").at(0).field("url"), "http://x");

    capture_.clear();
    context_.journal->clear();
    run(d->hard_reset());
    EXPECT_TRUE(d->running());
    // Unlike the default reset, the child is stopped and started too, and "prepare at start" shows
    // that the ordinary start was run.
    EXPECT_THAT(journal(),
                ::testing::ElementsAre("container stop", "stop child", "stop child done", "start child",
                                       "start child done", "container start", "ready", "prepare at start"));
    EXPECT_THAT(kind_messages(), ::testing::ElementsAre("restarting test server", "stopping", "stopped",
                                                        "starting", "started"));
    EXPECT_EQ(capture_.with_message("restarting test server").at(0).field("phase"), "hard_reset");
    EXPECT_EQ(capture_.with_message("stopped").at(0).field("phase"), "stopped");
    for (const auto& e : capture_.with_target(kTarget)) {
      ASSERT_FALSE(e.fields.empty());
      EXPECT_EQ(e.fields[0], (std::pair<std::string, std::string>{"dependency", "k"})) << e.line;
    }
    // Cleared while d is still running, so only the events of its drop, at the brace below, are
    // left to compare.
    capture_.clear();
  }
  EXPECT_THAT(kind_messages(),
              ::testing::ElementsAre("drop while test server running; forcing stop", "stopping", "stopped"));
}

}  // namespace
}  // namespace kelvo::core_tests
