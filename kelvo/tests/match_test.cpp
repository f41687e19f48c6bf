/*
 * Drives a Match through start, stop, teardown, run_playbook and destruction on fake items, and
 * checks the captured kelvo::matches events, the journal in which the fakes note their own steps,
 * and the state the match reports. Start works through dependencies, marked playbooks and
 * components; stop and teardown go through components, active playbooks and dependencies. Events
 * and journal entries pile up over a test, so a test that looks at one operation clears them after
 * the previous one. The fakes' delays settle who finishes first, while elapsed fields come from a
 * clock that the fakes set.
 */
#include "kelvo/platform/awaitable.hpp"
#include "test_support.hpp"

namespace kelvo::core_tests {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The subclasses are empty and give the tests separate suite names. GoogleTest builds a new
// fixture object for each test, so events and journal start fresh per test, but not per pass of a
// loop inside one.
class MatchStart : public CoreTest {};
class MatchStop : public CoreTest {};
class MatchTeardown : public CoreTest {};
class MatchRunPlaybook : public CoreTest {};

// Copies the ids in list order, so one ElementsAre checks both which dependencies the match still
// holds and how they are ordered.
std::vector<std::string> ids(std::span<const std::unique_ptr<Dependency>> list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.emplace_back(d->id());
  return out;
}
// The cast is unchecked, so the components in the list have to be kt::FakeComponent objects;
// another Component type here would be undefined behaviour.
std::vector<std::string> names(std::span<const std::unique_ptr<Component>> list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(static_cast<const kt::FakeComponent&>(*c).name());
  return out;
}

// Every phase with everything in it: the exact events, their fields, order and kinds.
TEST_F(MatchStart, FullStartAndStopEvents) {
  Parts parts;
  // The second argument of after is the reading the clock is left at, not an amount added. Both
  // dependencies begin at 0s, db leaves 1s after 2ms and mq leaves 3s after 6ms. The events are
  // written once both are done, so both report elapsed=3s.
  keep(parts.dependencies, dependency("db-aaaaaa", after(2ms, 1s), after(0ms, 12s)));
  keep(parts.dependencies, dependency("mq-bbbbbb", after(6ms, 3s), after(3ms, 13s)));
  // The flag marks a playbook to run at start. Two are configured but just seed is marked, hence
  // playbook_count=1u. It takes the clock from 3s to 4.5s, which gives elapsed=1.5s.
  parts.playbooks.push_back({playbook("seed", "db-aaaaaa", after(1ms, 4500ms)), true});
  parts.playbooks.push_back({playbook("later", "db-aaaaaa"), false});
  // The components begin at 4.5s and the slower one, web, leaves 5.5s, so both show 1s. The whole
  // start is 3s + 1.5s + 1s = 5.5s.
  keep(parts.components, component("api", after(1ms, 5s), after(2ms, 10s)));
  keep(parts.components, component("web", after(3ms, 5500ms), after(0ms, 9s)));
  auto m = match("orders", std::move(parts));

  run(m->start());
  EXPECT_TRUE(m->started());
  EXPECT_THAT(
      match_events(),
      ElementsAre("starting | match_name=orders, phase=\"start_begin\"",
                  "starting dependencies | match_name=orders, dependency_count=2u, "
                  "phase=\"dependencies_start_begin\"",
                  "dependency started | match_name=orders, dependency=db-aaaaaa, elapsed=3s, "
                  "phase=\"dependency_start_complete\"",
                  "dependency started | match_name=orders, dependency=mq-bbbbbb, elapsed=3s, "
                  "phase=\"dependency_start_complete\"",
                  "dependencies started | match_name=orders, elapsed=3s, dependency_count=2u, "
                  "phase=\"dependencies_start_end\"",
                  "running playbooks in parallel | match_name=orders, playbook_count=1u, "
                  "phase=\"playbook_parallel_begin\"",
                  "playbook applied | match_name=orders, playbook=seed, elapsed=1.5s, "
                  "phase=\"playbook_run_complete\"",
                  "playbooks complete | match_name=orders, elapsed=1.5s, phase=\"playbook_parallel_end\"",
                  "starting components | match_name=orders, component_count=2u, "
                  "phase=\"components_start_begin\"",
                  "component started | match_name=orders, component_index=0u, elapsed=1s, "
                  "phase=\"component_start_complete\"",
                  "component started | match_name=orders, component_index=1u, elapsed=1s, "
                  "phase=\"component_start_complete\"",
                  "components started | match_name=orders, elapsed=1s, component_count=2u, "
                  "phase=\"components_start_end\"",
                  "started | match_name=orders, elapsed=5.5s, phase=\"start_end\""));
  ASSERT_EQ(m->active_playbooks().size(), 1u);
  EXPECT_EQ(m->active_playbooks()[0]->id(), "seed");

  // The clock is not reset with the events and the journal, so the stop begins at 5.5s and its
  // elapsed fields count from there.
  capture_.clear();
  context_.journal->clear();
  // web stops at 9s (9 - 5.5 = 3.5s) and api at 10s (4.5s). db then stops at 12s (2s) and mq at
  // 13s (1s), so the dependency phase lasts 13 - 10 = 3s and the whole stop 13 - 5.5 = 7.5s.
  run(m->stop());
  EXPECT_FALSE(m->started());
  // Per-item stop events come as each stop completes: web (0ms) before api (2ms), db before mq.
  EXPECT_THAT(match_events(),
              ElementsAre("stopping | match_name=orders, phase=\"stop_begin\"",
                          "stopping components | match_name=orders, component_count=2u, "
                          "phase=\"components_stop_begin\"",
                          "component stopped | match_name=orders, component_index=1u, elapsed=3.5s, "
                          "phase=\"component_stop_complete\"",
                          "component stopped | match_name=orders, component_index=0u, elapsed=4.5s, "
                          "phase=\"component_stop_complete\"",
                          "components stopped | match_name=orders, elapsed=4.5s, component_count=2u, "
                          "phase=\"components_stop_end\"",
                          "stopping dependencies | match_name=orders, dependency_count=2u, "
                          "phase=\"dependencies_stop_begin\"",
                          "dependency stopped | match_name=orders, dependency=db-aaaaaa, elapsed=2s, "
                          "phase=\"dependency_stop_complete\"",
                          // mq's stop began after db's had moved the clock to 12s
                          "dependency stopped | match_name=orders, dependency=mq-bbbbbb, elapsed=1s, "
                          "phase=\"dependency_stop_complete\"",
                          "dependencies stopped | match_name=orders, elapsed=3s, dependency_count=2u, "
                          "phase=\"dependencies_stop_end\"",
                          "stopped | match_name=orders, elapsed=7.5s, phase=\"stop_end\""));
  // Both component stops begin in configuration order before either ends. db's stop has no delay,
  // so it is done before mq's begins. The playbook "later" has no entry, since it was not run and
  // left nothing to release.
  EXPECT_THAT(journal(), ElementsAre("stop api", "stop web", "stop web done", "stop api done", "release seed",
                                     "release seed done", "drop seed", "stop db-aaaaaa",
                                     "stop db-aaaaaa done", "stop mq-bbbbbb", "stop mq-bbbbbb done"));
  // A stop empties the active playbooks but keeps the items, in configuration order even though
  // web finished before api.
  EXPECT_THAT(m->active_playbooks(), IsEmpty());
  EXPECT_THAT(ids(m->dependencies()), ElementsAre("db-aaaaaa", "mq-bbbbbb"));
  EXPECT_THAT(names(m->components()), ElementsAre("api", "web"));
  for (const auto& e : capture_.events()) {
    if (e.target == "kelvo::matches") {
      EXPECT_EQ(e.level, events::Level::Info) << e.line;
    }
  }
}

// Starting a started match is a no-op: it does not abort, writes no event and does not start the
// dependency a second time.
TEST_F(MatchStart, StartedMatchIsLeftAlone) {
  Parts parts;
  keep(parts.dependencies, dependency("db-aaaaaa"));
  auto m = match("m", std::move(parts));
  run(m->start());
  capture_.clear();
  context_.journal->clear();
  run(m->start());
  EXPECT_THAT(match_events(), IsEmpty());
  EXPECT_THAT(journal(), IsEmpty());
  EXPECT_TRUE(m->started());
}

// Which phase events appear, by what the match holds.
TEST_F(MatchStart, PhasesWithoutItemsAreSilent) {
  struct Case {
    const char* name;
    bool dependency;
    // Marked playbooks are added before the unmarked ones, so index i belongs to a marked one
    // exactly when i < marked_playbooks. The flag and the expected number of runs below both rely
    // on this.
    int marked_playbooks;
    int unmarked_playbooks;
    bool component;
    std::vector<std::string> expected;
  } cases[] = {
      {"empty", false, 0, 0, false, {"starting", "started"}},
      {"only a marked playbook",
       false,
       1,
       0,
       false,
       {"starting", "running playbooks in parallel", "playbook applied", "playbooks complete", "started"}},
      {"unmarked playbooks only", false, 0, 2, false, {"starting", "started"}},
      {"dependency and unmarked playbook",
       true,
       0,
       1,
       false,
       {"starting", "starting dependencies", "dependency started", "dependencies started", "started"}},
      {"component only",
       false,
       0,
       0,
       true,
       {"starting", "starting components", "component started", "components started", "started"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.clear();
    Parts parts;
    if (c.dependency) keep(parts.dependencies, dependency("db-aaaaaa"));
    std::vector<kt::FakeManagedPlaybook*> pbs;
    for (int i = 0; i < c.marked_playbooks + c.unmarked_playbooks; ++i) {
      auto p = playbook("p" + std::to_string(i));
      // Taken before the move; the pointer stays usable for as long as the match owns the
      // playbook.
      pbs.push_back(p.get());
      parts.playbooks.push_back({std::move(p), i < c.marked_playbooks});
    }
    if (c.component) keep(parts.components, component("api"));
    auto m = match("m", std::move(parts));
    run(m->start());
    EXPECT_EQ(messages(match_events()), c.expected);
    EXPECT_TRUE(m->started());
    EXPECT_EQ(m->active_playbooks().size(), static_cast<std::size_t>(c.marked_playbooks));
    // A marked playbook runs once, an unmarked one not at all. The dependency list is empty in all
    // five cases: the marked playbook runs in a match without dependencies, and the one beside a
    // dependency is unmarked and gets no list.
    for (std::size_t i = 0; i < pbs.size(); ++i) {
      EXPECT_EQ(pbs[i]->runs(), static_cast<int>(i) < c.marked_playbooks ? 1 : 0);
      EXPECT_THAT(pbs[i]->last_dependencies(), IsEmpty());
    }
  }
}

// Per-item events wait for the phase's slowest item and keep configuration order, whichever ends first.
TEST_F(MatchStart, PerItemEventsFollowTheWholePhaseInConfigurationOrder) {
  struct Case {
    std::chrono::milliseconds first_delay, second_delay;
    std::chrono::seconds first_ready, second_ready;
  } cases[] = {
      {2ms, 20ms, 1s, 10s},  // A ready after 1s, B after 10s
      {20ms, 2ms, 10s, 1s},  // the later item ends first
  };
  for (const auto& c : cases) {
    capture_.clear();
    context_.journal->clear();
    // A new clock per case starts again at zero; on a shared one the second case would begin at
    // 10s and its elapsed values would not match. The fakes are built by hand to use this clock,
    // but they still write to the fixture's journal.
    kt::ManualClock clock;
    kt::FakeContext context{context_.journal, &clock};
    std::vector<std::unique_ptr<Dependency>> deps;
    auto a = std::make_unique<kt::FakeDependency>("a-aaaaaa", context);
    // Set before the move into deps, since a is null afterwards.
    a->on_start = after(c.first_delay, c.first_ready);
    auto b = std::make_unique<kt::FakeDependency>("b-bbbbbb", context);
    b->on_start = after(c.second_delay, c.second_ready);
    deps.push_back(std::move(a));
    deps.push_back(std::move(b));
    // Declared after the clock and the context, so it is destroyed before them and its reader does
    // not outlive the clock.
    Match m("m", std::move(deps), {}, {}, clock.reader());
    run(m.start());
    auto lines = match_events();
    // Two opening lines, two items, the phase end and "started" make six. The count is asserted
    // because the checks below index into the list.
    ASSERT_EQ(lines.size(), 6u);
    // In the first case a is ready at 1s but still reports 10s, because the clock is read after b
    // has finished.
    EXPECT_EQ(lines[2],
              "dependency started | match_name=m, dependency=a-aaaaaa, elapsed=10s, "
              "phase=\"dependency_start_complete\"");
    EXPECT_EQ(lines[3],
              "dependency started | match_name=m, dependency=b-bbbbbb, elapsed=10s, "
              "phase=\"dependency_start_complete\"");
    EXPECT_EQ(lines[4],
              "dependencies started | match_name=m, elapsed=10s, dependency_count=2u, "
              "phase=\"dependencies_start_end\"");
    // Both were begun before either ended.
    auto starts = journal("start ");
    // The "done" lines share the prefix, which makes two entries per dependency. Starting one
    // after the other would put "start a-aaaaaa done" in second place.
    ASSERT_EQ(starts.size(), 4u);
    EXPECT_EQ(starts[0], "start a-aaaaaa");
    EXPECT_EQ(starts[1], "start b-bbbbbb");
  }
}

// Start waits for all the dependencies even after one has aborted. c aborts at 60ms and b at
// 150ms, yet b's abort is raised, because b comes earlier in the configuration.
TEST_F(MatchStart, DependencyAbortsTearDownAndRaiseTheFirstInConfigurationOrder) {
  Parts parts;
  keep(parts.dependencies, dependency("a-aaaaaa", after(1ms)));
  keep(parts.dependencies, dependency("b-bbbbbb", aborting("[fake-b] broke late", 150ms)));
  keep(parts.dependencies, dependency("c-cccccc", aborting("[fake-c] broke early", 60ms)));
  parts.playbooks.push_back({playbook("seed"), true});
  keep(parts.components, component("api"));
  keep(parts.components, component("web"));
  auto m = match("m", std::move(parts));

  EXPECT_EQ(abort_of(m->start()), "[fake-b] broke late");
  // An abort skips the phase's end event and the later phases, and the teardown that follows adds
  // no events of its own.
  EXPECT_THAT(messages(match_events()),
              ElementsAre("starting", "starting dependencies", "dependency started"));
  EXPECT_THAT(match_events()[2], ::testing::HasSubstr("dependency=a-aaaaaa"));
  // The failed ones are dropped when their start aborts; the teardown stops every component (never started),
  // last to first, then the dependency that started.
  EXPECT_THAT(journal(), ElementsAre("start a-aaaaaa", "start b-bbbbbb", "start c-cccccc",
                                     "start a-aaaaaa done", "start c-cccccc aborts", "drop c-cccccc",
                                     "start b-bbbbbb aborts", "drop b-bbbbbb", "stop web", "stop web done",
                                     "stop api", "stop api done", "stop a-aaaaaa", "stop a-aaaaaa done"));
  EXPECT_FALSE(m->started());
  // The match now holds fewer dependencies than it was configured with. The components stay, as
  // none of them was asked to start.
  EXPECT_THAT(ids(m->dependencies()), ElementsAre("a-aaaaaa"));
  EXPECT_THAT(names(m->components()), ElementsAre("api", "web"));
  EXPECT_THAT(m->active_playbooks(), IsEmpty());
  // The discarded abort is logged, not lost.
  EXPECT_THAT(
      warnings("kelvo::matches"),
      ElementsAre(
          "abort discarded | match_name=m, item=dependency c-cccccc, error=\"[fake-c] broke early\""));
}

// Playbooks run in parallel and the abort of one does not cancel the others: "one" needs 5ms and
// is still applied, reported and then released by the teardown.
TEST_F(MatchStart, PlaybookAbortDropsTheAppliedOnesInTheTeardown) {
  Parts parts;
  keep(parts.dependencies, dependency("db-aaaaaa"));
  parts.playbooks.push_back({playbook("one", "db-aaaaaa", after(5ms)), true});
  parts.playbooks.push_back({playbook("two", "db-missing"), true});  // aborts: its dependency is missing
  parts.playbooks.push_back({playbook("three", "db-aaaaaa"), true});
  keep(parts.components, component("api"));
  auto m = match("m", std::move(parts));

  EXPECT_EQ(abort_of(m->start()), "[fake-two] dependency db-missing not found");
  EXPECT_THAT(messages(match_events()),
              ElementsAre("starting", "starting dependencies", "dependency started", "dependencies started",
                          "running playbooks in parallel", "playbook applied", "playbook applied"));
  // The count covers the playbooks that are attempted, including the one that aborts.
  EXPECT_THAT(match_events()[4], ::testing::HasSubstr("playbook_count=3u"));
  // "one" is reported before "three" although it has the longer delay: these events follow the
  // configuration order too.
  EXPECT_THAT(match_events()[5], ::testing::HasSubstr("playbook=one"));
  EXPECT_THAT(match_events()[6], ::testing::HasSubstr("playbook=three"));
  // No component starts; the teardown stops the component, drops one and three in order, stops the
  // dependency.
  EXPECT_THAT(journal("start "), ElementsAre("start db-aaaaaa", "start db-aaaaaa done"));
  // The entries of the parallel runs are cut away so that the comparison begins with the first
  // teardown step. If "stop api" were missing, the range would be empty and the check would fail.
  auto all = journal();
  auto after_runs = std::vector<std::string>(std::find(all.begin(), all.end(), "stop api"), all.end());
  // Playbooks are released first to last, while a teardown stops components and dependencies last
  // to first.
  EXPECT_THAT(after_runs, ElementsAre("stop api", "stop api done", "release one", "release one done",
                                      "drop one", "release three", "release three done", "drop three",
                                      "stop db-aaaaaa", "stop db-aaaaaa done"));
  EXPECT_THAT(m->active_playbooks(), IsEmpty());
  EXPECT_FALSE(m->started());
}

// c1 aborts after 1ms, c2 starts after 2ms and c0 after 3ms. The teardown stops c2 before c0, so
// it reverses the configuration order; reversing the order in which they finished would put c0
// first.
TEST_F(MatchStart, ComponentAbortTearsDownInReverse) {
  Parts parts;
  keep(parts.dependencies, dependency("a-aaaaaa"));
  keep(parts.dependencies, dependency("b-bbbbbb"));
  parts.playbooks.push_back({playbook("seed"), true});
  keep(parts.components, component("c0", after(3ms)));
  keep(parts.components, component("c1", aborting("c1: no luck", 1ms)));
  keep(parts.components, component("c2", after(2ms)));
  auto m = match("m", std::move(parts));

  EXPECT_EQ(abort_of(m->start()), "c1: no luck");
  auto lines = match_events();
  EXPECT_THAT(
      messages(lines),
      ElementsAre("starting", "starting dependencies", "dependency started", "dependency started",
                  "dependencies started", "running playbooks in parallel", "playbook applied",
                  "playbooks complete", "starting components", "component started", "component started"));
  // component_index is the position in the configuration: c2 reports 2 although it is second in
  // the list once c1 has been dropped.
  EXPECT_THAT(lines[9], ::testing::HasSubstr("component_index=0u"));
  EXPECT_THAT(lines[10], ::testing::HasSubstr("component_index=2u"));
  auto all = journal();
  auto teardown = std::vector<std::string>(std::find(all.begin(), all.end(), "stop c2"), all.end());
  EXPECT_THAT(teardown, ElementsAre("stop c2", "stop c2 done", "stop c0", "stop c0 done", "release seed",
                                    "release seed done", "drop seed", "stop b-bbbbbb", "stop b-bbbbbb done",
                                    "stop a-aaaaaa", "stop a-aaaaaa done"));
  EXPECT_THAT(names(m->components()), ElementsAre("c0", "c2"));
  EXPECT_FALSE(m->started());
}

// A teardown that aborts ends the start with its own abort; the items' aborts are logged.
TEST_F(MatchStart, TeardownAbortReplacesTheItemAbort) {
  Parts parts;
  // The empty braces stand in the place of the start script, so a starts normally and aborts in
  // its stop, which the teardown reaches because b fails to start.
  keep(parts.dependencies, dependency("a-aaaaaa", {}, aborting("[fake-a] stop failed")));
  keep(parts.dependencies, dependency("b-bbbbbb", aborting("[fake-b] start failed")));
  auto m = match("m", std::move(parts));
  EXPECT_EQ(abort_of(m->start()), "[fake-a] stop failed");
  EXPECT_THAT(
      warnings("kelvo::matches"),
      ElementsAre(
          "abort discarded | match_name=m, item=dependency b-bbbbbb, error=\"[fake-b] start failed\""));
}

// Without a start, stop comes down to the teardown: no events, and one item after another, last to
// first. Items are stopped here without having been started, so they have to accept that. On a
// started match the stops of a phase overlap and begin in configuration order.
TEST_F(MatchStop, NotStartedOnlyTearsDown) {
  Parts parts;
  keep(parts.dependencies, dependency("a-aaaaaa"));
  keep(parts.dependencies, dependency("b-bbbbbb"));
  keep(parts.components, component("c0"));
  keep(parts.components, component("c1"));
  auto m = match("m", std::move(parts));
  run(m->stop());
  EXPECT_THAT(match_events(), IsEmpty());
  EXPECT_THAT(journal(), ElementsAre("stop c1", "stop c1 done", "stop c0", "stop c0 done", "stop b-bbbbbb",
                                     "stop b-bbbbbb done", "stop a-aaaaaa", "stop a-aaaaaa done"));
  EXPECT_FALSE(m->started());
}

// The first stop clears the started state, so the second takes the same path as on a match that
// was not started, and stops the dependency again.
TEST_F(MatchStop, SecondStopIsASilentTeardown) {
  Parts parts;
  keep(parts.dependencies, dependency("a-aaaaaa"));
  auto m = match("m", std::move(parts));
  run(m->start());
  run(m->stop());
  capture_.clear();
  context_.journal->clear();
  run(m->stop());
  EXPECT_THAT(match_events(), IsEmpty());
  EXPECT_THAT(journal(), ElementsAre("stop a-aaaaaa", "stop a-aaaaaa done"));
}

TEST_F(MatchStop, PhasesWithoutItemsAreSilent) {
  struct Case {
    const char* name;
    bool dependency;
    bool component;
    std::vector<std::string> expected;
  } cases[] = {
      {"nothing", false, false, {"stopping", "stopped"}},
      {"no components",
       true,
       false,
       {"stopping", "stopping dependencies", "dependency stopped", "dependencies stopped", "stopped"}},
      {"no dependencies",
       false,
       true,
       {"stopping", "stopping components", "component stopped", "components stopped", "stopped"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parts parts;
    if (c.dependency) keep(parts.dependencies, dependency("db-aaaaaa"));
    if (c.component) keep(parts.components, component("api"));
    // Active in all three cases, yet none of the expected lists names it: dropping a playbook
    // shows in the journal, not in the events.
    parts.playbooks.push_back({playbook("seed"), true});
    auto m = match("m", std::move(parts));
    run(m->start());
    capture_.clear();
    context_.journal->clear();
    run(m->stop());
    EXPECT_EQ(messages(match_events()), c.expected);
    // The active playbook is dropped between the two phases.
    auto j = journal();
    EXPECT_THAT(j, ::testing::Contains("release seed"));
    EXPECT_THAT(m->active_playbooks(), IsEmpty());
  }
}

// Start reports items in configuration order, stop as they finish: delays of 100ms, 250ms and 1ms
// give c2, c0, c1. The component list itself keeps the configuration order.
TEST_F(MatchStop, ComponentEventsComeInCompletionOrder) {
  Parts parts;
  keep(parts.components, component("c0", {}, after(100ms)));
  keep(parts.components, component("c1", {}, after(250ms)));
  keep(parts.components, component("c2", {}, after(1ms)));
  auto m = match("m", std::move(parts));
  run(m->start());
  capture_.clear();
  run(m->stop());
  std::vector<std::string> indexes;
  // The prefix "component stopped" leaves out the phase's "components stopped" line. That line
  // carries no component_index, so find would return npos and substr would throw.
  for (const auto& l : match_events())
    if (l.starts_with("component stopped")) indexes.push_back(l.substr(l.find("component_index=")));
  EXPECT_THAT(indexes, ElementsAre(::testing::StartsWith("component_index=2u"),
                                   ::testing::StartsWith("component_index=0u"),
                                   ::testing::StartsWith("component_index=1u")));
  EXPECT_THAT(names(m->components()), ElementsAre("c0", "c1", "c2"));
  EXPECT_THAT(match_events().back(), ::testing::StartsWith("stopped"));
}

// Children start before their parent in the order they were added, and stop after it in reverse.
// The match's own list holds the parent alone, so three stopped components yield one "component
// stopped" event.
TEST_F(MatchStop, ChildrenStopInsideTheirParent) {
  Parts parts;
  auto parent = component("parent");
  parent->add_child(component("child-a"));
  parent->add_child(component("child-b"));
  keep(parts.components, std::move(parent));
  auto m = match("m", std::move(parts));
  run(m->start());
  EXPECT_THAT(journal("start "), ElementsAre("start child-a", "start child-a done", "start child-b",
                                             "start child-b done", "start parent", "start parent done"));
  capture_.clear();
  context_.journal->clear();
  run(m->stop());
  EXPECT_THAT(journal(), ElementsAre("stop parent", "stop parent done", "stop child-b", "stop child-b done",
                                     "stop child-a", "stop child-a done"));
  auto lines = match_events();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("component stopped"); }),
            1);
}

// A stop does not wait for the other dependencies as a start does: c is done at 1ms, b aborts at
// 100ms, and a, due at 1000ms, is interrupted.
TEST_F(MatchStop, DependencyStopAbortEndsTheStopAtOnce) {
  Parts parts;
  keep(parts.dependencies, dependency("a-aaaaaa", {}, after(1000ms)));
  keep(parts.dependencies, dependency("b-bbbbbb", {}, aborting("[fake-b] cannot stop", 100ms)));
  keep(parts.dependencies, dependency("c-cccccc", {}, after(1ms)));
  keep(parts.components, component("api"));
  auto m = match("m", std::move(parts));
  run(m->start());
  capture_.clear();
  context_.journal->clear();
  // This measures real time, not the fixture's clock. The 600ms bound lies between b's abort at
  // 100ms and a's end at 1000ms, with slack on both sides for a slow machine.
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(abort_of(m->stop()), "[fake-b] cannot stop");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 600ms);  // a's slow stop is not waited for
  EXPECT_THAT(messages(match_events()),
              ElementsAre("stopping", "stopping components", "component stopped", "components stopped",
                          "stopping dependencies", "dependency stopped"));
  EXPECT_THAT(match_events().back(), ::testing::HasSubstr("dependency=c-cccccc"));
  auto j = journal();
  EXPECT_THAT(j, ::testing::Contains("stop a-aaaaaa interrupted"));
  EXPECT_THAT(j, ::testing::Not(::testing::Contains("stop a-aaaaaa done")));
  // The phase's dependencies went with the operation; the match stays started.
  EXPECT_THAT(m->dependencies(), IsEmpty());
  // The component phase had finished before the abort, so the match still holds api.
  EXPECT_THAT(names(m->components()), ElementsAre("api"));
  // As the match still counts as started, a further stop takes the full path with its events, not
  // the silent teardown.
  EXPECT_TRUE(m->started());
  // The three are destroyed in no fixed order, so the check is unordered.
  EXPECT_THAT(journal("drop "),
              ::testing::UnorderedElementsAre("drop a-aaaaaa", "drop b-bbbbbb", "drop c-cccccc"));
}

// An abort in the component phase ends the stop before it reaches the playbooks and dependencies,
// so seed stays applied and a stays listed. The components are lost with their phase, just as the
// dependencies are when one of their stops aborts.
TEST_F(MatchStop, ComponentStopAbortLeavesPlaybooksAndDependencies) {
  Parts parts;
  keep(parts.dependencies, dependency("a-aaaaaa"));
  parts.playbooks.push_back({playbook("seed"), true});
  keep(parts.components, component("api", {}, aborting("api: stuck")));
  auto m = match("m", std::move(parts));
  run(m->start());
  capture_.clear();
  EXPECT_EQ(abort_of(m->stop()), "api: stuck");
  EXPECT_THAT(messages(match_events()), ElementsAre("stopping", "stopping components"));
  EXPECT_EQ(m->active_playbooks().size(), 1u);
  EXPECT_THAT(ids(m->dependencies()), ElementsAre("a-aaaaaa"));
  EXPECT_THAT(m->components(), IsEmpty());
  EXPECT_TRUE(m->started());
}

// The first abort is kept and raised after the last release; the second is logged as discarded.
// The stop then ends before the dependency phase, so a is not stopped and the match stays started.
TEST_F(MatchStop, PlaybookDropAbortStillDropsTheRest) {
  Parts parts;
  keep(parts.dependencies, dependency("a-aaaaaa"));
  auto one = playbook("one");
  // Set while the test still owns the playbook. It takes effect when the handle from its run is
  // released, so the start itself succeeds.
  one->release_abort = "[fake-one] clean-up failed";
  auto two = playbook("two");
  two->release_abort = "[fake-two] clean-up failed";
  parts.playbooks.push_back({std::move(one), true});
  parts.playbooks.push_back({std::move(two), true});
  parts.playbooks.push_back({playbook("three"), true});
  auto m = match("m", std::move(parts));
  run(m->start());
  capture_.clear();
  context_.journal->clear();
  EXPECT_EQ(abort_of(m->stop()), "[fake-one] clean-up failed");
  EXPECT_THAT(journal(), ElementsAre("release one", "release one aborts", "drop one", "release two",
                                     "release two aborts", "drop two", "release three", "release three done",
                                     "drop three"));
  EXPECT_THAT(messages(match_events()), ElementsAre("stopping"));
  EXPECT_THAT(
      warnings("kelvo::matches"),
      ElementsAre("abort discarded | match_name=m, item=playbook two, error=\"[fake-two] clean-up failed\""));
  EXPECT_TRUE(m->started());
  EXPECT_THAT(ids(m->dependencies()), ElementsAre("a-aaaaaa"));
}

// The end event repeats the number of items its phase began with: dependency_count is 2 in both
// lines, even after the two have stopped.
TEST_F(MatchStop, DependencyCountIsReadAfterThePlaybooks) {
  Parts parts;
  keep(parts.dependencies, dependency("a-aaaaaa"));
  keep(parts.dependencies, dependency("b-bbbbbb"));
  keep(parts.components, component("c0"));
  auto m = match("m", std::move(parts));
  run(m->start());
  capture_.clear();
  run(m->stop());
  auto lines = match_events();
  EXPECT_THAT(lines,
              ::testing::Contains(::testing::HasSubstr("component_count=1u, phase=\"components_stop_end\"")));
  EXPECT_THAT(lines, ::testing::Contains(
                         ::testing::HasSubstr("dependency_count=2u, phase=\"dependencies_stop_begin\"")));
  EXPECT_THAT(lines, ::testing::Contains(
                         ::testing::HasSubstr("dependency_count=2u, phase=\"dependencies_stop_end\"")));
}

// A stop leaves the items in the match, so the same objects go through a full second start without
// a rebuild.
TEST_F(MatchStop, StartAgainAfterStop) {
  Parts parts;
  keep(parts.dependencies, dependency("a-aaaaaa"));
  keep(parts.components, component("c0"));
  auto m = match("m", std::move(parts));
  run(m->start());
  run(m->stop());
  context_.journal->clear();
  run(m->start());
  EXPECT_TRUE(m->started());
  EXPECT_THAT(journal("start "),
              ElementsAre("start a-aaaaaa", "start a-aaaaaa done", "start c0", "start c0 done"));
}

// Teardown neither asks whether the match was started nor remembers an earlier teardown: the
// second call stops the same items again. With no items it does nothing.
TEST_F(MatchTeardown, EmptyTwiceAndRepeated) {
  auto empty = match("empty", {});
  run(empty->teardown());
  EXPECT_THAT(journal(), IsEmpty());

  Parts parts;
  keep(parts.dependencies, dependency("a-aaaaaa"));
  keep(parts.components, component("c0"));
  auto m = match("m", std::move(parts));
  run(m->teardown());
  run(m->teardown());
  EXPECT_THAT(journal(), ElementsAre("stop c0", "stop c0 done", "stop a-aaaaaa", "stop a-aaaaaa done",
                                     "stop c0", "stop c0 done", "stop a-aaaaaa", "stop a-aaaaaa done"));
  // This list is not filtered by target, so nothing at all was logged.
  EXPECT_THAT(capture_.events(), IsEmpty());
  EXPECT_FALSE(m->started());
}

// The abort of "one" is held back until "two" has been released as well, and is raised before the
// dependency stops would begin.
TEST_F(MatchTeardown, AbortEndsItButPlaybooksAreAllDropped) {
  Parts parts;
  keep(parts.dependencies, dependency("a-aaaaaa"));
  keep(parts.dependencies, dependency("b-bbbbbb"));
  keep(parts.components, component("c0", {}, {}));
  auto one = playbook("one");
  one->release_abort = "one failed";
  parts.playbooks.push_back({std::move(one), true});
  parts.playbooks.push_back({playbook("two"), true});
  auto m = match("m", std::move(parts));
  run(m->start());
  context_.journal->clear();
  EXPECT_EQ(abort_of(m->teardown()), "one failed");
  // The dependencies are not stopped after the abort.
  EXPECT_THAT(journal(), ElementsAre("stop c0", "stop c0 done", "release one", "release one aborts",
                                     "drop one", "release two", "release two done", "drop two"));
}

TEST_F(MatchRunPlaybook, ByIdentifier) {
  Parts parts;
  keep(parts.dependencies, dependency("db-aaaaaa"));
  // Two playbooks share the identifier seed, the first unmarked and the second marked. Start runs
  // the second and run_playbook the first, so the run counts tell which of the two was picked.
  auto first = playbook("seed", "db-aaaaaa");
  auto* first_raw = first.get();
  auto second = playbook("seed", "db-aaaaaa");
  auto* second_raw = second.get();
  auto failing = playbook("broken", "db-gone");
  parts.playbooks.push_back({std::move(first), false});
  parts.playbooks.push_back({std::move(second), true});
  parts.playbooks.push_back({std::move(failing), false});
  auto m = match("m", std::move(parts));
  run(m->start());
  ASSERT_EQ(m->active_playbooks().size(), 1u);
  // The address is kept rather than the id: both playbooks are called seed, so an id could not
  // show that the handle applied at start had been replaced.
  const ActivePlaybook* at_start = m->active_playbooks()[0].get();
  capture_.clear();

  // The first entry with the identifier runs, whatever its flag; every run yields a new handle.
  auto a = run(m->run_playbook("seed"));
  auto b = run(m->run_playbook("seed"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(first_raw->runs(), 2);
  EXPECT_EQ(second_raw->runs(), 1);  // only the run at start
  EXPECT_THAT(first_raw->last_dependencies(), ElementsAre("db-aaaaaa"));
  EXPECT_EQ(m->active_playbooks().size(), 1u);
  EXPECT_EQ(m->active_playbooks()[0].get(), at_start);

  // An unknown identifier is not an abort but a null result, which the caller has to check. The
  // comparison is case-sensitive.
  EXPECT_EQ(run(m->run_playbook("nope")), nullptr);
  EXPECT_EQ(run(m->run_playbook("Seed")), nullptr);
  // run_playbook yields a handle where an awaitable<void> is wanted, so a small coroutine discards
  // it. Its captures live in the temporary lambda, so it has to finish within this expression;
  // keeping it to run later would leave it with dangling references.
  EXPECT_EQ(abort_of([&]() -> awaitable<void> { co_await m->run_playbook("broken"); }()),
            "[fake-broken] dependency db-gone not found");
  // run_playbook writes no event, neither for a success nor for an unknown identifier or an abort.
  EXPECT_THAT(capture_.events(), IsEmpty());

  // A run playbook belongs to its caller: stop drops only the one applied at start.
  context_.journal->clear();
  run(m->stop());
  EXPECT_THAT(journal("release "), ElementsAre("release seed", "release seed done"));
  // Both handles are held past the stop, so the single release checked above belongs to the
  // playbook applied at start.
  a.reset();
  b.reset();
}

// Neither a start nor the mark is needed to run a playbook by identifier, and doing so does not
// make the match count as started.
TEST_F(MatchRunPlaybook, WorksBeforeStart) {
  Parts parts;
  parts.playbooks.push_back({playbook("seed"), false});
  auto m = match("m", std::move(parts));
  auto handle = run(m->run_playbook("seed"));
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->id(), "seed");
  EXPECT_FALSE(m->started());
}

// Destroying a match stops nothing: the journal shows drops but no stops, so an orderly end needs
// stop or teardown first. Dependencies go before components here, the opposite of the order in a
// stop. The test uses a context of its own instead of the fixture's.
TEST(MatchDrop, ReleasesFieldsInOrder) {
  kt::FakeContext context;
  std::vector<std::unique_ptr<Dependency>> deps;
  deps.push_back(std::make_unique<kt::FakeDependency>("d0", context));
  deps.push_back(std::make_unique<kt::FakeDependency>("d1", context));
  std::vector<std::unique_ptr<Component>> comps;
  comps.push_back(std::make_unique<kt::FakeComponent>("c0", context));
  comps.push_back(std::make_unique<kt::FakeComponent>("c1", context));
  { Match m("m", std::move(deps), std::move(comps), {}); }
  // The inner block ends the match's life before this line, so its drops are already in the
  // journal.
  EXPECT_THAT(context.journal->entries(), ElementsAre("drop d0", "drop d1", "drop c0", "drop c1"));
}

}  // namespace
}  // namespace kelvo::core_tests
