// The lifecycle, reset and playbook exports over handles opened on recording fakes: aborts inside the work of
// every export reach the host as the export's text and status, and the Kelvo lock orders the calls.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "handles.hpp"
#include "kelvo.h"
#include "kelvo/core/testing/event_capture.hpp"
#include "kelvo/core/testing/fakes.hpp"
#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo_handle.hpp"
#include "matches.hpp"

namespace {

namespace config = kelvo::config;
using kelvo::awaitable;
namespace testing_ = kelvo::testing;
using namespace std::chrono_literals;

// Takes a text the library returned and releases it.
std::string take(char*& text) {
  // A null text becomes "(null)", so a comparison with an expected text fails readably instead of
  // building a string from a null pointer.
  std::string out = text ? text : "(null)";
  // The copy above has to come first, because the buffer is gone after this call. Clearing the
  // caller's pointer lets the same variable serve the next export, and a second take gives
  // "(null)" instead of releasing the buffer twice.
  kelvo_free_string(text);
  text = nullptr;
  return out;
}

// A dependency whose resets throw what the test asks for, payloads without a text included.
class ThrowingDependency final : public kelvo::Dependency {
 public:
  // The "throwing" rows of the reset test use this type. It writes nothing to the journal, so its
  // resets show up there neither as begun nor as done.
  explicit ThrowingDependency(std::string id) : id_(std::move(id)) {}
  std::string_view id() const override { return id_; }
  awaitable<void> start() override { co_return; }
  awaitable<void> stop() override { co_return; }
  void add_child(std::unique_ptr<Dependency>) override {}
  std::vector<const Dependency*> children() const override { return {}; }
  std::vector<Dependency*> children_mut() override { return {}; }
  awaitable<void> soft_reset() override {
    // The unreachable co_return below keeps this function a coroutine, so the exception travels
    // through the awaitable. Without it this would be a plain function that throws out of the call
    // itself.
    throw 42;  // not a text
    co_return;
  }
  awaitable<void> hard_reset() override {
    // The abort text the host sees is taken from what(): this one arrives as "panic in kelvo
    // reset: index 7 out of range", while the int above arrives as "unknown panic payload".
    throw std::out_of_range("index 7 out of range");  // any standard exception carries its text
    co_return;
  }

 private:
  // id() returns a view into this string, so such a view must not outlive the dependency.
  std::string id_;
};

// Scripted parts by name: a dependency or component of that identifier gets these steps, a playbook these
// aborts.
struct Script {
  // The keys are dependency identifiers. The builders look them up while a Kelvo is being opened,
  // so a test has to fill the script before it calls open.
  std::map<std::string, testing_::Step> start, stop, soft_reset, hard_reset;
  std::map<std::string, std::string> run_abort, release_abort;
  std::map<std::string, std::string> refuse;  // identifier -> builder error text
};

// Fixture that opens real handles over fakes. A test fills the script, opens a Kelvo through the
// builders, calls the C exports, and then checks three things: the returned status and text, the
// captured events, and the journal in the context. The fakes share that one context, so the
// journal gives a single order of starts, resets, runs, releases and stops across a whole tree.
class Exports : public ::testing::Test {
 protected:
  testing_::FakeContext context;
  Script script;
  testing_::EventCapture events;
  kelvo::ffi::MatchBuilders builders;

  void SetUp() override {
    // The lambdas capture the fixture itself, so they see whatever the test put in the script
    // after SetUp ran.
    builders.dependency = [this](const config::DependencyConfig& c,
                                 const kelvo::BuildContext&) -> kelvo::Result<kelvo::ffi::DependencyBox> {
      const std::string& id = c.identifier();
      // Refusal is checked before anything is constructed, so a refused identifier leaves no entry
      // of its own in the journal.
      if (auto it = script.refuse.find(id); it != script.refuse.end()) return kelvo::make_error(it->second);
      // rfind with start position 0 can match only at the beginning, so this is a prefix test:
      // "throwing" and "throwing-2" both get the throwing type, "not-throwing" does not.
      if (id.rfind("throwing", 0) == 0)
        return kelvo::ffi::DependencyBox(std::make_unique<ThrowingDependency>(id));
      auto d = std::make_unique<testing_::FakeDependency>(id, context);
      // The step is copied into the fake. A change to the script after the open therefore has no
      // effect on a Kelvo that is already open. An identifier without an entry keeps the fake's
      // default behaviour.
      if (auto it = script.start.find(id); it != script.start.end()) d->on_start = it->second;
      if (auto it = script.stop.find(id); it != script.stop.end()) d->on_stop = it->second;
      if (auto it = script.soft_reset.find(id); it != script.soft_reset.end()) d->on_soft_reset = it->second;
      if (auto it = script.hard_reset.find(id); it != script.hard_reset.end()) d->on_hard_reset = it->second;
      return kelvo::ffi::DependencyBox(std::move(d));
    };
    builders.components.container =
        [this](const config::ComponentConfig::Container& c,
               const kelvo::BuildContext&) -> awaitable<kelvo::Result<kelvo::ffi::ComponentBox>> {
      co_return kelvo::ffi::ComponentBox(std::make_unique<testing_::FakeComponent>(c.identifier, context));
    };
    builders.components.exec = kelvo::ffi::ComponentBuilders::standard().exec;
    builders.playbook =
        [this](const config::ManagedPlaybookConfig& c) -> std::unique_ptr<kelvo::ManagedPlaybook> {
      // The dependency identifier comes from the playbook's kind, which is where the playbook()
      // helper below puts it.
      auto p = std::make_unique<testing_::FakeManagedPlaybook>(c.identifier, c.kind.dependency_identifier(),
                                                               context);
      if (auto it = script.run_abort.find(c.identifier); it != script.run_abort.end())
        p->on_run.abort = it->second;
      if (auto it = script.release_abort.find(c.identifier); it != script.release_abort.end()) {
        p->release_abort = it->second;
      }
      return p;
    };
  }

  // Every node is configured as Postgres, but the fixture's builder looks only at the identifier,
  // so the kind does not decide which fake is made.
  static config::DependencyNode dep(std::string id, std::vector<config::DependencyNode> children = {}) {
    config::DependencyNode n;
    n.config.value = config::DependencyConfig::Postgres{std::move(id)};
    n.children = std::move(children);
    return n;
  }
  // The identifier is also the key into run_abort and release_abort, and the name under which the
  // host asks for the run.
  static config::ManagedPlaybookConfig playbook(std::string id, std::string dependency, bool at_start) {
    config::ManagedPlaybookConfig p;
    p.identifier = std::move(id);
    p.exec_on_dependency_start = at_start;
    p.kind.value = config::ManagedPlaybookKind::Postgres{std::move(dependency)};
    return p;
  }

  // Goes through the open function that accepts builders, so no container is involved. The result
  // is null on failure, with the reason in out_error when the caller passed a slot.
  KelvoHandle* open(config::MatchConfig cfg, char** out_error = nullptr) {
    return kelvo::ffi::open_kelvo_handle("fake", std::move(cfg), out_error, builders);
  }

  // A Kelvo with one tree (db with child cache) and two playbooks, neither run at start.
  KelvoHandle* open_standard() {
    config::MatchConfig cfg;
    // Two roots: "db" with its child "cache", and "throwing", which the builder turns into a
    // ThrowingDependency because of its prefix.
    cfg.dependencies = std::vector<config::DependencyNode>{dep("db", {dep("cache")}), dep("throwing")};
    cfg.playbooks = std::vector<config::ManagedPlaybookConfig>{playbook("seed", "db", false),
                                                               playbook("broken", "db", false)};
    char* err = nullptr;
    KelvoHandle* h = open(std::move(cfg), &err);
    // The message operand is evaluated only when the check fails, and then err is not null, so
    // streaming it is fine.
    EXPECT_EQ(err, nullptr) << err;
    return h;
  }

  std::vector<std::string> lines(std::string_view target) { return events.lines(target); }
};

// Runs a table of resets against one open handle, so a later row also proves that the abort of an
// earlier one left the Kelvo usable.
TEST_F(Exports, ResetsFindTheDependencyAndReportEveryOutcome) {
  // Only the soft reset of "cache" is scripted to abort; its hard reset still succeeds, which
  // separates the two paths for one dependency.
  script.soft_reset["cache"] = testing_::Step{0ms, std::nullopt, "[fake-cache] reset failed: disk full"};
  KelvoHandle* h = open_standard();
  ASSERT_NE(h, nullptr);
  struct Case {
    const char* id;
    bool hard;
    KelvoStatus status;
    const char* text;  // null: no text
  };
  // The rows cover success on a root and on a nested child, an abort with a text, a payload
  // without a text, a standard exception, and a missing name. "Db" against "db" shows that the
  // lookup is case-sensitive.
  const Case cases[] = {
      {"db", false, KELVO_STATUS_OK, nullptr},
      {"db", true, KELVO_STATUS_OK, nullptr},
      {"cache", true, KELVO_STATUS_OK, nullptr},
      {"cache", false, KELVO_STATUS_ABORTED, "panic in kelvo reset: [fake-cache] reset failed: disk full"},
      {"throwing", false, KELVO_STATUS_ABORTED, "panic in kelvo reset: unknown panic payload"},
      {"throwing", true, KELVO_STATUS_ABORTED, "panic in kelvo reset: index 7 out of range"},
      {"Db", false, KELVO_STATUS_NOT_FOUND, "dependency 'Db' not found"},
  };
  for (const auto& c : cases) {
    char* err = nullptr;
    // Soft and hard resets share one abort prefix, "panic in kelvo reset", so the text alone does
    // not tell which of the two was called.
    KelvoStatus s = c.hard ? kelvo_hard_reset(h, c.id, &err) : kelvo_soft_reset(h, c.id, &err);
    EXPECT_EQ(s, c.status) << c.id;
    if (c.text == nullptr) {
      EXPECT_EQ(err, nullptr) << c.id;
    } else {
      EXPECT_EQ(take(err), c.text) << c.id;
    }
  }
  // The child was reset, not its parent; after the abort the Kelvo stays usable.
  auto resets = context.journal->entries_starting("hard_reset ");
  // Two hard resets of fakes succeeded, with two entries apiece, which makes four. A reset that
  // cascaded from parent to child would add "cache" entries right after "db".
  EXPECT_EQ(resets, (std::vector<std::string>{"hard_reset db", "hard_reset db done", "hard_reset cache",
                                              "hard_reset cache done"}));
  // A null error slot is accepted; the status still reports the outcome.
  EXPECT_EQ(kelvo_soft_reset(h, "db", nullptr), KELVO_STATUS_OK);

  auto aborts = lines("kelvo_ffi::dependency_reset");
  // Three aborts: "cache" soft, "throwing" soft and "throwing" hard. The row that was not found
  // adds no event under this target.
  ASSERT_EQ(aborts.size(), 3u);
  // Events keep the order of the calls, so the first one belongs to "cache". It carries the bare
  // abort text, without the prefix the host gets.
  EXPECT_EQ(aborts[0],
            "panic during dependency reset | panic_message=[fake-cache] reset failed: disk full, "
            "op=\"kelvo_reset\"");
  kelvo_close(h);
}

TEST_F(Exports, ResetsOnOneHandleAreServedInArrivalOrder) {
  // The durations make an overlap visible. Without the lock the hard reset would start at about
  // 100 ms and finish at about 110 ms, well inside the 300 ms soft reset, and its entries would
  // land between "soft_reset db" and "soft_reset db done".
  script.soft_reset["db"] = testing_::Step{300ms};
  script.hard_reset["db"] = testing_::Step{10ms};
  KelvoHandle* h = open_standard();
  ASSERT_NE(h, nullptr);
  auto soft = std::async(std::launch::async, [&] { return kelvo_soft_reset(h, "db", nullptr); });
  // Gives the soft reset time to take the lock first; two async calls started back to back have no
  // guaranteed order. The pause must stay well below the 300 ms of the step, or nothing would be
  // waiting.
  std::this_thread::sleep_for(100ms);
  auto hard = std::async(std::launch::async, [&] { return kelvo_hard_reset(h, "db", nullptr); });
  // Both futures are joined before the journal is read, so it is complete by then.
  EXPECT_EQ(soft.get(), KELVO_STATUS_OK);
  EXPECT_EQ(hard.get(), KELVO_STATUS_OK);
  auto order = context.journal->entries();
  std::vector<std::string> resets;
  for (const auto& e : order) {
    // The pattern matches the begin and done entries of both reset kinds for "db" and leaves out
    // its start entry.
    if (e.find("_reset db") != std::string::npos) resets.push_back(e);
  }
  EXPECT_EQ(resets, (std::vector<std::string>{"soft_reset db", "soft_reset db done", "hard_reset db",
                                              "hard_reset db done"}));
  kelvo_close(h);
}

TEST_F(Exports, CloseWaitsForAResetInProgressAndLaterCallsAreRefused) {
  script.soft_reset["db"] = testing_::Step{300ms};
  KelvoHandle* h = open_standard();
  ASSERT_NE(h, nullptr);
  auto reset = std::async(std::launch::async, [&] { return kelvo_soft_reset(h, "db", nullptr); });
  // The close has to arrive while the reset is running: after it began, and before its 300 ms are
  // over.
  std::this_thread::sleep_for(100ms);
  kelvo_close(h);
  EXPECT_EQ(reset.get(), KELVO_STATUS_OK);
  auto entries = context.journal->entries();
  // Gives the index of an entry in the journal, or the index past the last entry when it is not
  // there. A missing "soft_reset db done" thus fails the comparison below.
  auto pos = [&](const std::string& e) {
    return std::find(entries.begin(), entries.end(), e) - entries.begin();
  };
  EXPECT_LT(pos("soft_reset db done"), pos("stop db"));

  char* err = nullptr;
  // The handle value may still be passed after the close. The reset answers with a status and a
  // text; the playbook run, which returns a pointer, answers with null and a text.
  EXPECT_EQ(kelvo_soft_reset(h, "db", &err), KELVO_STATUS_FAILED);
  EXPECT_EQ(take(err), "reset: kelvo is already closed");
  EXPECT_EQ(kelvo_match_playbook_run(h, "seed", &err), nullptr);
  EXPECT_EQ(take(err), "kelvo_match_playbook_run: kelvo is already closed");
}

TEST_F(Exports, ManagedPlaybooksRunAndDrop) {
  // Affects only the drop of "broken"; its run still succeeds and gives a handle.
  script.release_abort["broken"] = "[fake-broken] cleanup failed";
  KelvoHandle* h = open_standard();
  ASSERT_NE(h, nullptr);

  char* err = nullptr;
  PlaybookHandle* first = kelvo_match_playbook_run(h, "seed", &err);
  ASSERT_NE(first, nullptr) << take(err);
  PlaybookHandle* second = kelvo_match_playbook_run(h, "seed", &err);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second) << "every run gives a handle of its own";
  // Two runs with two journal entries apiece give 4.
  EXPECT_EQ(context.journal->entries_starting("run seed").size(), 4u);

  EXPECT_EQ(kelvo_active_playbook_drop(first, &err), KELVO_STATUS_OK);
  EXPECT_EQ(err, nullptr);
  // Only the first handle was released, hence one pair of entries. The count stays at 2 until the
  // second handle is dropped at the end.
  EXPECT_EQ(context.journal->entries_starting("release seed").size(), 2u);

  PlaybookHandle* broken = kelvo_match_playbook_run(h, "broken", &err);
  ASSERT_NE(broken, nullptr);
  // A failing clean-up is an ordinary failure to the host: the status is FAILED, not ABORTED, and
  // the text has no "panic in" prefix.
  EXPECT_EQ(kelvo_active_playbook_drop(broken, &err), KELVO_STATUS_FAILED);
  EXPECT_EQ(take(err), "kelvo_active_playbook_drop: [fake-broken] cleanup failed");
  auto drop_lines = lines("kelvo_ffi::active_playbook");
  // Guards the back() call below, which needs at least one line.
  ASSERT_FALSE(drop_lines.empty());
  EXPECT_EQ(drop_lines.back(),
            "playbook drop failed | error=[fake-broken] cleanup failed, op=\"active_playbook_drop\"");

  // A handle outlives its Kelvo; the close does not release it, the drop does.
  kelvo_close(h);
  // Still the one pair from the first drop. Dropping the second handle after the close brings it
  // to 4.
  EXPECT_EQ(context.journal->entries_starting("release seed").size(), 2u);
  EXPECT_EQ(kelvo_active_playbook_drop(second, &err), KELVO_STATUS_OK);
  EXPECT_EQ(context.journal->entries_starting("release seed").size(), 4u);
}

// A handle already dropped (or never returned) is refused by every export that takes one, without touching
// it; the clean-up of the first drop is not run again.
TEST_F(Exports, AStalePlaybookHandleIsRefusedWithAStatusAndAText) {
  KelvoHandle* h = open_standard();
  ASSERT_NE(h, nullptr);
  char* err = nullptr;
  PlaybookHandle* p = kelvo_match_playbook_run(h, "seed", &err);
  ASSERT_NE(p, nullptr) << take(err);
  ASSERT_EQ(kelvo_active_playbook_drop(p, &err), KELVO_STATUS_OK);
  // Baseline taken after the first, valid drop; the refused drop must leave this count unchanged.
  const auto released = context.journal->entries_starting("release seed").size();

  EXPECT_EQ(kelvo_active_playbook_drop(p, &err), KELVO_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(take(err), "kelvo_active_playbook_drop: handle is not a live playbook handle");
  EXPECT_EQ(context.journal->entries_starting("release seed").size(), released);
  // The spec is well formed, so the refusals below can come only from the handle and not from
  // parsing.
  const char* spec = R"({"query": "SELECT 1", "expected_value": 1})";
  EXPECT_EQ(kelvo_postgres_playbook_verify(p, spec, &err), KELVO_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(take(err), "kelvo_postgres_playbook_verify: handle is not a live playbook handle");
  EXPECT_EQ(kelvo_mssql_playbook_verify(p, spec, &err), KELVO_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(take(err), "kelvo_mssql_playbook_verify: handle is not a live playbook handle");
  EXPECT_EQ(kelvo_http_playbook_verify(p, R"({"method": "GET", "url_path": "/", "expected_count": 1})", &err),
            KELVO_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(take(err), "kelvo_http_playbook_verify: handle is not a live playbook handle");
  kelvo_close(h);
}

TEST_F(Exports, APlaybookRunThatAbortsReachesTheHost) {
  script.run_abort["seed"] = "[fake-seed] apply failed";
  KelvoHandle* h = open_standard();
  ASSERT_NE(h, nullptr);
  char* err = nullptr;
  // This export has no status to return, so null plus the text is the whole failure report.
  EXPECT_EQ(kelvo_match_playbook_run(h, "seed", &err), nullptr);
  EXPECT_EQ(take(err), "panic in kelvo_match_playbook_run: [fake-seed] apply failed");
  auto l = lines("kelvo_ffi::active_playbook");
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0],
            "panic during playbook run | panic_message=[fake-seed] apply failed, op=\"match_playbook_run\"");
  // The lock was released: the Kelvo is still usable.
  EXPECT_EQ(kelvo_soft_reset(h, "db", nullptr), KELVO_STATUS_OK);
  kelvo_close(h);
}

TEST_F(Exports, OpenReportsBuildErrorsAndStartAborts) {
  {
    // The tree is built in order: "first" is built, "second" is refused, "third" is not reached.
    // The journal must therefore hold "drop first" alone, with no start entry, since starting
    // comes after the whole build.
    script.refuse["second"] = "unknown kafka flavor 'Confluent'";
    config::MatchConfig cfg;
    cfg.dependencies = std::vector<config::DependencyNode>{dep("first"), dep("second"), dep("third")};
    char* err = nullptr;
    EXPECT_EQ(open(std::move(cfg), &err), nullptr);
    // A builder error reaches the host as it stands, while the start abort in the next block gets
    // the "panic in kelvo_open: " prefix.
    EXPECT_EQ(take(err), "unknown kafka flavor 'Confluent'");
    EXPECT_EQ(lines("kelvo_ffi::closed_kelvo"),
              (std::vector<std::string>{
                  "open failed | error=unknown kafka flavor 'Confluent', op=\"kelvo_open\""}));
    EXPECT_TRUE(lines("kelvo::kelvo").empty()) << "nothing was opened";
    EXPECT_TRUE(context.journal->entries_starting("start ").empty());
    EXPECT_EQ(context.journal->entries_starting("drop "), (std::vector<std::string>{"drop first"}));
  }
  // Clears both recorders so the second open is judged on its own events. The refusal left in the
  // script does no harm, as that configuration has no "second".
  events.clear();
  context.journal->clear();
  {
    script.start["db"] = testing_::Step{0ms, std::nullopt, "[fake-db] container did not start"};
    config::MatchConfig cfg;
    cfg.dependencies = std::vector<config::DependencyNode>{dep("db")};
    char* err = nullptr;
    EXPECT_EQ(open(std::move(cfg), &err), nullptr);
    EXPECT_EQ(take(err), "panic in kelvo_open: [fake-db] container did not start");
    EXPECT_EQ(
        lines("kelvo_ffi::closed_kelvo"),
        (std::vector<std::string>{"panic while opening kelvo | panic_message=[fake-db] container did not "
                                  "start, op=\"kelvo_open\""}));
  }
}

TEST_F(Exports, OpenOverTheDepthLimit) {
  // Starts from the deepest node and wraps it 32 times, giving a chain of 33 nodes from "level-0"
  // down to "level-32", one level past the limit.
  config::DependencyNode chain = dep("level-32");
  // The argument list is evaluated before the assignment, so the old chain has been moved into the
  // child list by the time chain receives its new parent.
  for (int i = 31; i >= 0; --i) chain = dep("level-" + std::to_string(i), {std::move(chain)});
  config::MatchConfig cfg;
  cfg.dependencies = std::vector<config::DependencyNode>{std::move(chain)};
  char* err = nullptr;
  EXPECT_EQ(open(std::move(cfg), &err), nullptr);
  EXPECT_EQ(take(err), "dependency children nesting exceeds max depth of 32");
  EXPECT_EQ(lines("kelvo_ffi::closed_kelvo").size(), 1u);
}

// kelvo_close returns nothing, so a stop that aborts can be seen only in the events. The second
// close then proves that the slot was emptied despite the abort.
TEST_F(Exports, ACloseThatAbortsStillReleasesTheHandle) {
  script.stop["db"] = testing_::Step{0ms, std::nullopt, "[fake-db] stop failed"};
  config::MatchConfig cfg;
  cfg.dependencies = std::vector<config::DependencyNode>{dep("db")};
  KelvoHandle* h = open(std::move(cfg));
  ASSERT_NE(h, nullptr);
  kelvo_close(h);
  auto l = lines("kelvo_ffi::open_kelvo");
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0], "panic while closing kelvo | panic_message=[fake-db] stop failed, op=\"kelvo_close\"");
  // Removes the abort event, so the check below sees only what the second close emits.
  events.clear();
  kelvo_close(h);  // the handle is gone: the empty-slot warning only
  EXPECT_EQ(
      lines("kelvo::ffi"),
      (std::vector<std::string>{"kelvo close skipped; kelvo slot empty (stale or duplicate close handle?) | "
                                "phase=\"kelvo_close_skip\""}));
}

TEST_F(Exports, WorkOnTheRuntimeOfAClosedKelvoIsRefusedNotHung) {
  KelvoHandle* h = open_standard();
  ASSERT_NE(h, nullptr);
  char* err = nullptr;
  PlaybookHandle* p = kelvo_match_playbook_run(h, "seed", &err);
  ASSERT_NE(p, nullptr);
  kelvo_close(h);
  // The lambda is called on the spot, so run receives an awaitable rather than a callable. The
  // playbook handle keeps its runtime handle past the close, which is why the work is answered
  // with an error here instead of waiting on a runtime that no longer serves it.
  auto refused = p->runtime_handle->run([]() -> awaitable<int> { co_return 1; }());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "kelvo is already closed");
  // The drop still succeeds after the close, even though new work is refused.
  EXPECT_EQ(kelvo_active_playbook_drop(p, nullptr), KELVO_STATUS_OK);
}

}  // namespace
