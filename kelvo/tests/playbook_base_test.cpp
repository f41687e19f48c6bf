// The playbook bases: an applied playbook's clean-up runs once (release throws its failure, the destructor
// logs it, neither while another exception unwinds), its thread's failures in one wording, and the typed
// lookup of a declared playbook's dependency with its failure text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "kelvo/core/playbook_base.hpp"
#include "kelvo/core/testing/event_capture.hpp"
#include "kelvo/core/testing/fakes.hpp"

namespace kelvo {
namespace {

constexpr std::string_view target = "kelvo_test::playbook";

// Records each clean-up and whether it ran while unwinding; fails with `failure` when set.
class RecordingPlaybook final : public PlaybookBase {
 public:
  RecordingPlaybook(std::optional<std::string> failure, std::vector<bool>& calls)
      : PlaybookBase(target, "dep-1"), failure_(std::move(failure)), calls_(calls) {}
  ~RecordingPlaybook() override { release_on_drop(); }
  std::string_view id() const override { return "pb-1"; }

 private:
  Result<void> cleanup(bool unwinding) override {
    calls_.push_back(unwinding);
    if (failure_) return make_error(*failure_);
    return {};
  }
  std::optional<std::string> failure_;
  std::vector<bool>& calls_;
};

// Whether a call aborts with exactly this text.
auto aborts_with(const std::string& text) {
  return ::testing::ThrowsMessage<Abort>(::testing::StrEq(text));
}

TEST(PlaybookBase, ReleaseRunsTheCleanUpOnceAndThrowsItsFailure) {
  testing::EventCapture events;
  std::vector<bool> calls;
  {
    RecordingPlaybook playbook("reset failed: gone", calls);
    EXPECT_THAT([&] { playbook.release(); }, aborts_with("reset failed: gone"));
    EXPECT_NO_THROW(playbook.release());  // later calls do nothing
  }
  EXPECT_EQ(calls, std::vector<bool>{false});  // nor does the destructor after a release
  EXPECT_TRUE(events.with_target(target).empty());
  {
    RecordingPlaybook playbook(std::nullopt, calls);
    EXPECT_NO_THROW(playbook.release());
  }
  EXPECT_EQ(calls, (std::vector<bool>{false, false}));
}

TEST(PlaybookBase, DestructorWithoutReleaseLogsTheFailureUnderTheKindsTarget) {
  testing::EventCapture events;
  std::vector<bool> calls;
  { RecordingPlaybook fine(std::nullopt, calls); }
  EXPECT_TRUE(events.with_target(target).empty());
  { RecordingPlaybook failing("reset failed: gone", calls); }
  EXPECT_EQ(calls, (std::vector<bool>{false, false}));
  const auto lines = events.lines(target);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "playbook cleanup failed | playbook_id=\"pb-1\", error=\"reset failed: gone\", "
            "dependency=\"dep-1\"");
  EXPECT_EQ(events.with_target(target)[0].level, events::Level::Warn);
}

TEST(PlaybookBase, WhileAnotherExceptionUnwindsNothingIsLoggedOrThrown) {
  testing::EventCapture events;
  std::vector<bool> calls;
  // Dropped by the unwinding itself.
  try {
    RecordingPlaybook playbook("reset failed: gone", calls);
    throw std::runtime_error("first");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "first");
  }
  // Released from a destructor that runs during the unwinding: the clean-up is told so.
  std::vector<bool> released;
  RecordingPlaybook later(std::nullopt, released);
  struct ReleaseOnUnwind {
    RecordingPlaybook& p;
    ~ReleaseOnUnwind() { p.release(); }
  };
  try {
    ReleaseOnUnwind guard{later};
    throw std::runtime_error("second");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "second");
  }
  EXPECT_EQ(calls, std::vector<bool>{true});
  EXPECT_EQ(released, std::vector<bool>{true});
  EXPECT_TRUE(events.with_target(target).empty());
}

// A playbook whose clean-up runs `work` on the clean-up thread.
class ThreadedPlaybook final : public PlaybookBase {
 public:
  explicit ThreadedPlaybook(std::function<Result<void>()> work)
      : PlaybookBase(target, "dep-1"), work_(std::move(work)) {}
  ~ThreadedPlaybook() override { release_on_drop(); }
  std::string_view id() const override { return "pb-2"; }

 private:
  Result<void> cleanup(bool) override { return on_cleanup_thread(work_); }
  std::function<Result<void>()> work_;
};

TEST(PlaybookBase, CleanUpThreadResultsAndFailures) {
  const auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  ThreadedPlaybook ok([&]() -> Result<void> {
    ran_on = std::this_thread::get_id();
    return {};
  });
  EXPECT_NO_THROW(ok.release());
  EXPECT_NE(ran_on, caller);  // a thread of its own, waited for
  EXPECT_NE(ran_on, std::thread::id{});

  ThreadedPlaybook failed([]() -> Result<void> { return make_error("drop: connect failed: refused"); });
  EXPECT_THAT([&] { failed.release(); }, aborts_with("drop: connect failed: refused"));

  ThreadedPlaybook threw([]() -> Result<void> { throw std::logic_error("boom"); });
  EXPECT_THAT([&] { threw.release(); }, aborts_with("ActivePlaybook::drop: cleanup thread panicked"));
  EXPECT_EQ(cleanup_thread_panicked_text, "ActivePlaybook::drop: cleanup thread panicked");
  EXPECT_EQ(thread_spawn_failed_text("Resource temporarily unavailable"),
            "failed to spawn thread: Resource temporarily unavailable");
}

// Another kind of dependency, for the wrong-kind case.
class OtherDependency final : public testing::FakeDependency {
 public:
  using FakeDependency::FakeDependency;
};

class DeclaredPlaybook final : public ManagedPlaybookBase {
 public:
  DeclaredPlaybook(std::string identifier, std::string dependency_identifier)
      : ManagedPlaybookBase(std::move(identifier), std::move(dependency_identifier),
                            {"ManagedTestPlaybook", "an OtherDependency"}) {}
  awaitable<std::unique_ptr<ActivePlaybook>> run(std::span<Dependency* const>) override { co_return nullptr; }
  OtherDependency& lookup(std::span<Dependency* const> dependencies) const {
    return find_dependency<OtherDependency>(dependencies);
  }
};

TEST(ManagedPlaybookBase, FindsTheDependencyOfItsKindOrAbortsNamingBoth) {
  testing::FakeContext context;
  testing::FakeDependency root("root", context);
  auto child = std::make_unique<OtherDependency>("wanted", context);
  auto* child_raw = child.get();
  root.add_child(std::move(child));
  root.add_child(std::make_unique<testing::FakeDependency>("plain", context));
  testing::FakeDependency later("wanted", context);  // a later tree of the same name is not reached
  Dependency* const roots[] = {&root, &later};

  DeclaredPlaybook found("seed", "wanted");
  EXPECT_EQ(found.id(), "seed");
  EXPECT_EQ(found.identifier(), "seed");
  EXPECT_EQ(found.dependency_identifier(), "wanted");
  EXPECT_EQ(&found.lookup(roots), child_raw);

  for (const char* dependency : {"plain", "absent", "Wanted"}) {
    DeclaredPlaybook p("seed", dependency);
    EXPECT_THAT([&] { p.lookup(roots); },
                aborts_with(std::string("ManagedTestPlaybook 'seed': dependency '") + dependency +
                            "' not found or is not an OtherDependency"));
  }
  // The first match in tree order decides, even when it is of another kind.
  testing::FakeDependency first("wanted", context);
  Dependency* const shadowed[] = {&first, &root};
  EXPECT_THAT(
      [&] { found.lookup(shadowed); },
      aborts_with("ManagedTestPlaybook 'seed': dependency 'wanted' not found or is not an OtherDependency"));
}

}  // namespace
}  // namespace kelvo
