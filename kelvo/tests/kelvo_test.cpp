/*
 * Opens, closes and releases Kelvo objects over fake matches and compares the emitted events and
 * the journal with expected lists. A step's real delay, in milliseconds, decides which match
 * finishes first; the time it sets on the manual clock decides the elapsed values, so these can be
 * compared exactly. The first suite covers ordinary runs, failures at start and stop, release
 * without a close, and opening with a builder. The second covers closing through a slot, where the
 * Kelvo is taken out under a lock and closed outside it.
 */
#include <boost/asio/steady_timer.hpp>

#include "test_support.hpp"

namespace kelvo::core_tests {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A match from the helper holds a single dependency, so that dependency's steps decide when the
// match starts, stops or fails. Kelvo reads its time through clock_.reader(), from the clock that
// the steps move.
class KelvoLifecycle : public CoreTest {
 protected:
  // A match of one dependency whose start and stop follow the given steps.
  std::unique_ptr<MatchRunner> one_dependency_match(std::string name, std::string dep, Step on_start = {},
                                                    Step on_stop = {}) {
    Parts parts;
    keep(parts.dependencies, dependency(std::move(dep), std::move(on_start), std::move(on_stop)));
    return match(std::move(name), std::move(parts));
  }
  std::unique_ptr<Kelvo> open(std::string name, MatchList matches) {
    return run(Kelvo::open(std::move(name), std::move(matches), clock_.reader()));
  }
  // Gives the text of the exception that ends the open, or an empty string if it succeeds, so a
  // comparison with an abort text fails when nothing was thrown.
  std::string open_abort(std::string name, MatchList matches) {
    try {
      run(Kelvo::open(std::move(name), std::move(matches), clock_.reader()));
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  // Core events, each prefixed by its target, info level only.
  std::vector<std::string> core_info() const {
    std::vector<std::string> out;
    // Everything from the first " | " on is cut: "opening | kelvo=env" becomes "[kelvo::kelvo]
    // opening". A line without fields has no separator and stays whole, because find then returns
    // npos.
    for (const auto& e : capture_.events())
      if (e.level == events::Level::Info &&
          (e.target == "kelvo::kelvo" || e.target == "kelvo::matches" || e.target == "kelvo::ffi"))
        out.push_back("[" + e.target + "] " + e.line.substr(0, e.line.find(" | ")));
    return out;
  }
};

TEST_F(KelvoLifecycle, OpenAndCloseOneMatch) {
  std::vector<std::unique_ptr<MatchRunner>> matches;
  // The start leaves the clock at 2s and the stop at 5s, so the open reports 2s and the close 5s -
  // 2s = 3s.
  matches.push_back(one_dependency_match("m", "db-aaaaaa", after(1ms, 2s), after(1ms, 5s)));
  auto kelvo = open("env", std::move(matches));
  ASSERT_NE(kelvo, nullptr);
  EXPECT_FALSE(kelvo->closed());
  EXPECT_EQ(kelvo->matches().size(), 1u);
  EXPECT_THAT(core_info(),
              ElementsAre("[kelvo::kelvo] opening", "[kelvo::matches] starting",
                          "[kelvo::matches] starting dependencies", "[kelvo::matches] dependency started",
                          "[kelvo::matches] dependencies started", "[kelvo::matches] started",
                          "[kelvo::kelvo] match opened", "[kelvo::kelvo] open complete"));
  EXPECT_THAT(
      kelvo_events(),
      ElementsAre("opening | kelvo=env, phase=\"open_begin\"",
                  "match opened | kelvo=env, match_index=0u, elapsed=2s, phase=\"match_open_complete\"",
                  "open complete | kelvo=env, elapsed=2s, phase=\"open_end\""));

  capture_.clear();
  run(kelvo->close());
  EXPECT_TRUE(kelvo->closed());
  EXPECT_EQ(kelvo->matches().size(), 1u);
  EXPECT_THAT(
      kelvo_events(),
      ElementsAre("closing | kelvo=env, phase=\"close_begin\"",
                  "match closed | kelvo=env, match_index=0u, elapsed=3s, phase=\"match_close_complete\"",
                  "close complete | kelvo=env, elapsed=3s, phase=\"close_end\""));
  EXPECT_THAT(messages(match_events()), ElementsAre("stopping", "stopping dependencies", "dependency stopped",
                                                    "dependencies stopped", "stopped"));

  // A second close does nothing; releasing a closed Kelvo emits nothing.
  capture_.clear();
  run(kelvo->close());
  kelvo.reset();
  EXPECT_THAT(capture_.events(), IsEmpty());
}

TEST_F(KelvoLifecycle, EmptyOpenAndClose) {
  // With no match there is no step to move the clock, hence 0ns both times; begin and end are
  // still reported.
  auto kelvo = open("empty", {});
  EXPECT_THAT(kelvo_events(), ElementsAre("opening | kelvo=empty, phase=\"open_begin\"",
                                          "open complete | kelvo=empty, elapsed=0ns, phase=\"open_end\""));
  capture_.clear();
  run(kelvo->close());
  EXPECT_THAT(kelvo_events(), ElementsAre("closing | kelvo=empty, phase=\"close_begin\"",
                                          "close complete | kelvo=empty, elapsed=0ns, phase=\"close_end\""));
  EXPECT_TRUE(kelvo->closed());
}

TEST_F(KelvoLifecycle, MatchOpenedEventsWaitForTheSlowestMatch) {
  std::vector<std::unique_ptr<MatchRunner>> matches;
  // m0 is up after 2ms with the clock at 1s, m1 after 20ms with it at 10s. Both are reported with
  // 10s, because the events are emitted, and the clock read, only when both starts have ended.
  matches.push_back(one_dependency_match("m0", "a-aaaaaa", after(2ms, 1s)));
  matches.push_back(one_dependency_match("m1", "b-bbbbbb", after(20ms, 10s)));
  auto kelvo = open("env", std::move(matches));
  auto lines = core_info();
  // Both "match opened" follow m1's "started", m0's first.
  auto m1_started = std::find(lines.begin(), lines.end(), "[kelvo::matches] started");
  // The first hit belongs to m0, whose start is the shorter one; the search goes on behind it to
  // find m1's.
  m1_started = std::find(m1_started + 1, lines.end(), "[kelvo::matches] started");
  ASSERT_NE(m1_started, lines.end());
  EXPECT_THAT(std::vector<std::string>(m1_started + 1, lines.end()),
              ElementsAre("[kelvo::kelvo] match opened", "[kelvo::kelvo] match opened",
                          "[kelvo::kelvo] open complete"));
  EXPECT_THAT(
      kelvo_events(),
      ElementsAre("opening | kelvo=env, phase=\"open_begin\"",
                  "match opened | kelvo=env, match_index=0u, elapsed=10s, phase=\"match_open_complete\"",
                  "match opened | kelvo=env, match_index=1u, elapsed=10s, phase=\"match_open_complete\"",
                  "open complete | kelvo=env, elapsed=10s, phase=\"open_end\""));
}

TEST_F(KelvoLifecycle, FailedStartStopsTheOthersAndRaisesTheLowestIndex) {
  std::vector<std::unique_ptr<MatchRunner>> matches;
  // m1 fails after 1ms, but the open does not cut m0 short: it waits out the 10ms and then stops
  // m0 as a started match. These steps leave the clock alone, so elapsed is 0ns.
  matches.push_back(one_dependency_match("m0", "a-aaaaaa", after(10ms)));
  matches.push_back(one_dependency_match("m1", "b-bbbbbb", aborting("[fake-b] no start", 1ms)));
  matches.push_back(one_dependency_match("m2", "c-cccccc", after(1ms)));
  EXPECT_EQ(open_abort("env", std::move(matches)), "[fake-b] no start");
  // The matches that did start are reported as opened even though the open as a whole fails; "open
  // complete" is missing.
  EXPECT_THAT(
      kelvo_events(),
      ElementsAre("opening | kelvo=env, phase=\"open_begin\"",
                  "match opened | kelvo=env, match_index=0u, elapsed=0ns, phase=\"match_open_complete\"",
                  "match opened | kelvo=env, match_index=2u, elapsed=0ns, phase=\"match_open_complete\""));
  // m0 finished its start; m0 and m2 are stopped one after another in index order, with their stop events.
  auto j = journal();
  EXPECT_THAT(j, ::testing::Contains("start a-aaaaaa done"));
  EXPECT_THAT(journal("stop "),
              ElementsAre("stop a-aaaaaa", "stop a-aaaaaa done", "stop c-cccccc", "stop c-cccccc done"));
  std::vector<std::string> stops;
  // The prefix "stopped" passes over "stopping", and the cut drops the elapsed field, leaving for
  // example "stopped | match_name=m0".
  for (const auto& l : match_events())
    if (l.starts_with("stopped")) stops.push_back(l.substr(0, l.find(", elapsed")));
  EXPECT_THAT(stops, ElementsAre("stopped | match_name=m0", "stopped | match_name=m2"));
}

TEST_F(KelvoLifecycle, EveryMatchFailing) {
  std::vector<std::unique_ptr<MatchRunner>> matches;
  // m1 fails first in time, at 1ms against 10ms, yet m0's text is raised: the index decides, not
  // the moment. The other abort is only logged as a warning, with item naming its match.
  matches.push_back(one_dependency_match("m0", "a-aaaaaa", aborting("[fake-a] first", 10ms)));
  matches.push_back(one_dependency_match("m1", "b-bbbbbb", aborting("[fake-b] second", 1ms)));
  EXPECT_EQ(open_abort("env", std::move(matches)), "[fake-a] first");
  EXPECT_THAT(kelvo_events(), ElementsAre("opening | kelvo=env, phase=\"open_begin\""));
  EXPECT_THAT(messages(match_events()), ::testing::Not(::testing::Contains("stopping")));
  EXPECT_THAT(warnings("kelvo::kelvo"),
              ElementsAre("abort discarded | kelvo=env, item=match 1, error=\"[fake-b] second\""));
}

TEST_F(KelvoLifecycle, StopAbortInTheFailurePathIsRaisedInstead) {
  std::vector<std::unique_ptr<MatchRunner>> matches;
  // m0 and m2 start and m1 does not, so the open stops the started ones in index order. m0's stop
  // aborts, which takes the place of m1's abort as the raised error and ends the stopping before
  // m2.
  matches.push_back(one_dependency_match("m0", "a-aaaaaa", {}, aborting("[fake-a] no stop")));
  matches.push_back(one_dependency_match("m1", "b-bbbbbb", aborting("[fake-b] no start")));
  matches.push_back(one_dependency_match("m2", "c-cccccc"));
  EXPECT_EQ(open_abort("env", std::move(matches)), "[fake-a] no stop");
  // m2 is released without a stop.
  EXPECT_THAT(journal("stop c-cccccc"), IsEmpty());
  EXPECT_THAT(journal(), ::testing::Contains("drop c-cccccc"));
  EXPECT_THAT(warnings("kelvo::kelvo"),
              ElementsAre("abort discarded | kelvo=env, item=match 1, error=\"[fake-b] no start\""));
}

TEST_F(KelvoLifecycle, MatchClosedEventsComeInCompletionOrder) {
  std::vector<std::unique_ptr<MatchRunner>> matches;
  // Unlike "match opened", "match closed" is emitted as each stop ends: m1 after 1ms with the
  // clock at 1s, m0 after 150ms with it at 4s. The wide gap between the delays settles the order.
  matches.push_back(one_dependency_match("m0", "a-aaaaaa", {}, after(150ms, 4s)));
  matches.push_back(one_dependency_match("m1", "b-bbbbbb", {}, after(1ms, 1s)));
  auto kelvo = open("env", std::move(matches));
  capture_.clear();
  run(kelvo->close());
  EXPECT_THAT(
      kelvo_events(),
      ElementsAre("closing | kelvo=env, phase=\"close_begin\"",
                  "match closed | kelvo=env, match_index=1u, elapsed=1s, phase=\"match_close_complete\"",
                  "match closed | kelvo=env, match_index=0u, elapsed=4s, phase=\"match_close_complete\"",
                  "close complete | kelvo=env, elapsed=4s, phase=\"close_end\""));
  ASSERT_EQ(kelvo->matches().size(), 2u);
  // The list keeps the order given to open, whatever the order of closing. The cast relies on the
  // fixture building its runners as Match.
  EXPECT_EQ(static_cast<Match&>(*kelvo->matches()[0]).name(), "m0");
  EXPECT_EQ(static_cast<Match&>(*kelvo->matches()[1]).name(), "m1");
}

TEST_F(KelvoLifecycle, ReleaseOfAnOpenKelvoClosesIt) {
  std::vector<std::unique_ptr<MatchRunner>> matches;
  Parts parts;
  keep(parts.dependencies, dependency("a-aaaaaa", {}, after(2ms)));
  parts.playbooks.push_back({playbook("seed"), true});
  matches.push_back(match("m0", std::move(parts)));
  matches.push_back(one_dependency_match("m1", "b-bbbbbb", {}, after(1ms)));
  auto kelvo = open("env", std::move(matches));
  capture_.clear();
  context_.journal->clear();
  kelvo.reset();  // on this (host) thread, with a local executor
  EXPECT_THAT(messages(kelvo_events()),
              ElementsAre("closing", "match closed", "match closed", "close complete"));
  // m0 drops its active playbook (its clean-up runs off this thread) before stopping its dependency; m1's
  // stop interleaves with it. The release then drops the matches first to last.
  auto j = journal();
  std::vector<std::string> m0, m1;
  // The two stops overlap, so their entries are told apart by dependency id and only the order
  // within each match is compared.
  for (const auto& e : j) (e.find("b-bbbbbb") != std::string::npos ? m1 : m0).push_back(e);
  EXPECT_THAT(m0, ElementsAre("release seed", "release seed done", "drop seed", "stop a-aaaaaa",
                              "stop a-aaaaaa done", "drop a-aaaaaa"));
  EXPECT_THAT(m1, ElementsAre("stop b-bbbbbb", "stop b-bbbbbb done", "drop b-bbbbbb"));
  ASSERT_GE(j.size(), 2u);
  EXPECT_THAT(std::vector<std::string>(j.end() - 2, j.end()), ElementsAre("drop a-aaaaaa", "drop b-bbbbbb"));
}

// A component that releases another open Kelvo from inside its stop: that release runs inside the local
// executor of the outer release, which refuses to nest.
class ReleasingComponent : public Component {
 public:
  // Holds the address of the owner's pointer, not the Kelvo itself, so the test can see afterwards
  // that it was emptied; that pointer must outlive the component.
  explicit ReleasingComponent(std::unique_ptr<Kelvo>* victim) : victim_(victim) {}
  awaitable<void> start() override { co_return; }
  awaitable<void> stop() override {
    victim_->reset();
    co_return;
  }
  void add_child(std::unique_ptr<Component>) override {}

 private:
  std::unique_ptr<Kelvo>* victim_;
};

TEST_F(KelvoLifecycle, NestedReleaseIsRefused) {
  std::vector<std::unique_ptr<MatchRunner>> inner_matches;
  inner_matches.push_back(one_dependency_match("inner-m", "i-iiiiii"));
  // inner has to be open when outer's component is stopped: releasing a closed Kelvo emits
  // nothing, so there would be no refusal to see.
  auto inner = open("inner", std::move(inner_matches));
  Parts parts;
  parts.components.push_back(std::make_unique<ReleasingComponent>(&inner));
  std::vector<std::unique_ptr<MatchRunner>> outer_matches;
  outer_matches.push_back(match("outer-m", std::move(parts)));
  auto outer = open("outer", std::move(outer_matches));
  capture_.clear();
  context_.journal->clear();
  outer.reset();
  // The refusal does not reach the caller as an exception: the pointer is empty either way, and
  // the error event looked for below is what tells of it.
  EXPECT_EQ(inner, nullptr);
  // The inner Kelvo was released without its close: its dependency was dropped, not stopped.
  EXPECT_THAT(journal(), ElementsAre("drop i-iiiiii"));
  bool refused = false;
  for (const auto& e : capture_.events())
    if (e.level == events::Level::Error && e.line.find("kelvo=inner") != std::string::npos) refused = true;
  EXPECT_TRUE(refused);
}

TEST_F(KelvoLifecycle, OpenWithABuilder) {
  // A build error ends the open with its text; only "opening" has been emitted and nothing started.
  auto failed = run(Kelvo::open_with(
      "env",
      []() -> awaitable<Result<MatchList>> {
        co_return make_error("dependency children nesting exceeds max depth of 32");
      },
      clock_.reader()));
  // The builder's error comes back as a failed Result, not as an exception.
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "dependency children nesting exceeds max depth of 32");
  EXPECT_THAT(kelvo_events(), ElementsAre("opening | kelvo=env, phase=\"open_begin\""));
  EXPECT_THAT(match_events(), IsEmpty());

  capture_.clear();
  auto opened = run(Kelvo::open_with(
      "env",
      [this]() -> awaitable<Result<MatchList>> {
        MatchList matches;
        matches.push_back(one_dependency_match("m", "db-aaaaaa"));
        co_return matches;
      },
      clock_.reader()));
  ASSERT_TRUE(opened.ok());
  EXPECT_THAT(core_info(),
              ElementsAre("[kelvo::kelvo] opening", "[kelvo::matches] starting",
                          "[kelvo::matches] starting dependencies", "[kelvo::matches] dependency started",
                          "[kelvo::matches] dependencies started", "[kelvo::matches] started",
                          "[kelvo::kelvo] match opened", "[kelvo::kelvo] open complete"));
  run((*opened)->close());
}

class KelvoSlotClose : public KelvoLifecycle {};

// An empty slot is no failure: the close returns normally and leaves one warning, under the ffi
// target.
TEST_F(KelvoSlotClose, EmptySlotWarnsOnce) {
  KelvoSlot slot;
  run(close_kelvo_slot(slot));
  auto events = capture_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "kelvo::ffi");
  EXPECT_EQ(events[0].level, events::Level::Warn);
  EXPECT_EQ(events[0].line,
            "kelvo close skipped; kelvo slot empty (stale or duplicate close handle?) | "
            "phase=\"kelvo_close_skip\"");
}

TEST_F(KelvoSlotClose, LockIsHeldOnlyWhileTheKelvoIsTakenOut) {
  KelvoSlot slot;
  std::vector<std::unique_ptr<MatchRunner>> matches;
  matches.push_back(one_dependency_match("m", "db-aaaaaa", {}, after(150ms)));
  slot.kelvo = open("env", std::move(matches));
  context_.journal->clear();
  // Both flags start at the value that fails the test, so a waiter that never ran would be
  // noticed.
  bool found_empty = false;
  bool stops_done_when_locked = true;
  // Queued behind the close's lock; gets it once the Kelvo is out, long before the stop ends.
  auto waiter = [&]() -> awaitable<void> {
    auto guard = co_await slot.mutex.lock();
    found_empty = slot.kelvo == nullptr;
    auto j = context_.journal->entries();
    stops_done_when_locked = std::find(j.begin(), j.end(), "stop db-aaaaaa done") != j.end();
  };
  // The lambda captures by reference and is called at once; its closure lives until run() returns,
  // which keeps the captures valid while the coroutine is suspended. close_kelvo_slot goes first
  // in the list so that it is ahead of the waiter in taking the lock.
  run([&]() -> awaitable<void> {
    std::vector<awaitable<void>> both;
    both.push_back(close_kelvo_slot(slot));
    both.push_back(waiter());
    co_await rt::run_all(std::move(both));
  }());
  EXPECT_TRUE(found_empty);
  // A lock held through the whole close would let the waiter in only after the 150ms stop, with
  // the done entry already written.
  EXPECT_FALSE(stops_done_when_locked);
  EXPECT_THAT(journal(), ::testing::Contains("stop db-aaaaaa done"));
  // A second close through the slot finds it empty.
  capture_.clear();
  run(close_kelvo_slot(slot));
  EXPECT_EQ(capture_.events().size(), 1u);
}

TEST_F(KelvoSlotClose, StopAbortReachesTheCallerAfterTheReleaseClosesAgain) {
  KelvoSlot slot;
  std::vector<std::unique_ptr<MatchRunner>> matches;
  // m0's abort after 1ms ends the close while m1 still waits on its 100ms timer; that wait is cut
  // off, which journals "interrupted".
  matches.push_back(one_dependency_match("m0", "a-aaaaaa", {}, aborting("[fake-a] no stop", 1ms)));
  matches.push_back(one_dependency_match("m1", "b-bbbbbb", {}, after(100ms)));
  slot.kelvo = open("env", std::move(matches));
  capture_.clear();
  context_.journal->clear();
  EXPECT_EQ(abort_of(close_kelvo_slot(slot)), "[fake-a] no stop");
  // The first "closing" belongs to the call, the second to the release of a Kelvo that is not yet
  // closed. By then the matches are gone, so it completes in 0ns with no "match closed" event.
  EXPECT_THAT(kelvo_events(), ElementsAre("closing | kelvo=env, phase=\"close_begin\"",
                                          "closing | kelvo=env, phase=\"close_begin\"",
                                          "close complete | kelvo=env, elapsed=0ns, phase=\"close_end\""));
  // m1's stop was no longer driven; both matches were released with the failed close.
  auto j = journal();
  EXPECT_THAT(j, ::testing::Contains("stop b-bbbbbb interrupted"));
  EXPECT_THAT(j, ::testing::Not(::testing::Contains("stop b-bbbbbb done")));
  EXPECT_THAT(journal("drop "), ::testing::UnorderedElementsAre("drop a-aaaaaa", "drop b-bbbbbb"));
  // The slot is emptied even when the close fails, so another close through it would find nothing
  // to retry.
  EXPECT_EQ(slot.kelvo, nullptr);
}

}  // namespace
}  // namespace kelvo::core_tests
