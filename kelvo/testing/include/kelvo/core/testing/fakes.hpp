// Recording fakes of the core's contracts (Dependency, Component, ManagedPlaybook, ActivePlaybook) for tests:
// every call lands in one shared journal, in the order it happens; each operation can be given a delay (real
// time, which orders concurrent items), a reading of a manual clock to move to when it ends, and an abort.
//
// Journal entries: "<op> <name>" when an operation begins, then "<op> <name> done", "<op> <name> aborts" or
// "<op> <name> interrupted" (cancelled while it waited); "drop <name>" from a destructor. Ops: start, stop,
// soft_reset, hard_reset (dependencies, components), run (managed playbooks), release (active playbooks).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kelvo/core/contracts.hpp"
#include "kelvo/core/match.hpp"

namespace kelvo::testing {

class Journal {
 public:
  void add(std::string entry);
  std::vector<std::string> entries() const;
  // The entries that begin with prefix ("start ", "stop " ...).
  std::vector<std::string> entries_starting(std::string_view prefix) const;
  void clear();

 private:
  mutable std::mutex m_;
  std::vector<std::string> entries_;
};

// A monotonic clock that moves only when told to, and never backwards.
class ManualClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr TimePoint epoch() { return TimePoint(std::chrono::hours(1)); }
  TimePoint now() const { return epoch() + std::chrono::nanoseconds(since_epoch_.load()); }
  // Moves to epoch + offset unless the clock is already later.
  void advance_to(std::chrono::nanoseconds offset);
  void advance_by(std::chrono::nanoseconds d) { since_epoch_ += d.count(); }
  // A MonotonicClock reading this clock; this clock must outlive its uses.
  MonotonicClock reader() {
    return [this] { return now(); };
  }

 private:
  std::atomic<std::int64_t> since_epoch_{0};
};

// What one operation does, in this order: wait `delay` on a timer of the caller's executor, move the clock
// (when given) to `clock_at_end`, then abort with `abort` as the text (when set) or complete.
struct Step {
  std::chrono::milliseconds delay{0};
  std::optional<std::chrono::nanoseconds> clock_at_end;
  std::optional<std::string> abort;
};

struct FakeContext {
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  ManualClock* clock = nullptr;
};

class FakeDependency : public Dependency {
 public:
  FakeDependency(std::string id, FakeContext context);
  ~FakeDependency() override;

  std::string_view id() const override { return id_; }
  // Children in list order, then itself.
  awaitable<void> start() override;
  // Itself, then the children in reverse order.
  awaitable<void> stop() override;
  void add_child(std::unique_ptr<Dependency> child) override;
  std::vector<const Dependency*> children() const override;
  std::vector<Dependency*> children_mut() override;
  awaitable<void> soft_reset() override;
  awaitable<void> hard_reset() override;

  Step on_start, on_stop, on_soft_reset, on_hard_reset;
  bool running() const noexcept { return running_; }

 private:
  std::string id_;
  FakeContext context_;
  std::vector<std::unique_ptr<Dependency>> children_;
  bool running_ = false;
};

class FakeComponent : public Component {
 public:
  FakeComponent(std::string name, FakeContext context);
  ~FakeComponent() override;

  awaitable<void> start() override;
  awaitable<void> stop() override;
  void add_child(std::unique_ptr<Component> child) override;

  const std::string& name() const noexcept { return name_; }
  Step on_start, on_stop;
  bool running() const noexcept { return running_; }

 private:
  std::string name_;
  FakeContext context_;
  std::vector<std::unique_ptr<Component>> children_;
  bool running_ = false;
};

class FakeActivePlaybook : public ActivePlaybook {
 public:
  FakeActivePlaybook(std::string id, FakeContext context, std::optional<std::string> release_abort);
  ~FakeActivePlaybook() override;
  std::string_view id() const override { return id_; }
  void release() override;

 private:
  std::string id_;
  FakeContext context_;
  std::optional<std::string> release_abort_;
  bool released_ = false;
};

// Looks its dependency up among the dependencies it is given (aborting when it is missing), performs
// `on_run`, and yields a FakeActivePlaybook named like itself whose release aborts with `release_abort`.
class FakeManagedPlaybook : public ManagedPlaybook {
 public:
  FakeManagedPlaybook(std::string id, std::string dependency_identifier, FakeContext context);
  ~FakeManagedPlaybook() override;
  std::string_view id() const override { return id_; }
  awaitable<std::unique_ptr<ActivePlaybook>> run(std::span<Dependency* const> dependencies) override;

  Step on_run;
  std::optional<std::string> release_abort;
  int runs() const noexcept { return runs_; }
  // The ids of the dependencies the last run was given.
  const std::vector<std::string>& last_dependencies() const noexcept { return last_dependencies_; }

 private:
  std::string id_;
  std::string dependency_identifier_;
  FakeContext context_;
  int runs_ = 0;
  std::vector<std::string> last_dependencies_;
};

}  // namespace kelvo::testing
