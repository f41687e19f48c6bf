// What every dependency kind shares: its id and children, the three flags (running, container started,
// children started), children-first start and reverse stop, hard reset as stop + start + ready, the timing
// events under the kind's own target, and the forced stop of a dependency dropped while any part of it runs.
// A kind supplies its own steps through the hooks below.
//
//   start       children in list order (each to its end), then start_container(), wait_ready() and
//               after_ready(true). Events: "starting" (phase start_begin), "container start finished",
//               "readiness wait finished" (each with `elapsed`; left out when the kind has no step timings),
//               and the kind's started event (log_started). A running dependency is left alone.
//   stop        stop_container() always; then, when running, "stopping" (phase stop_begin), the children in
//               reverse order and the kind's stopped event (log_stopped); when only the children were
//               started, just them.
//   hard reset  when running: the kind's restart message (phase hard_reset), then either stop_container(),
//               start_container(), wait_ready(), after_ready(false) with the children left as they are, or
//               (HardReset::stop_then_start) this stop and this start in full, children and events included.
//
// Every event carries `dependency` (the id) first. A kind's destructor calls stop_on_drop() first thing,
// while its own parts still exist.
#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/core/contracts.hpp"
#include "kelvo/platform/events.hpp"

namespace kelvo {

class DependencyBase : public Dependency {
 public:
  enum class HardReset {
    restart_container,  // the kind's own container (or server) restarted; children left alone
    stop_then_start,    // the whole stop, then the whole start, with their events and the children
  };

  // The texts that make the shared events the kind's own.
  struct Texts {
    // Target (and module path) of the events, e.g. "kelvo_postgres::postgres_dependency"; a literal.
    std::string_view target;
    // The last event of a start, e.g. "started and ready".
    std::string_view started;
    // The first event of a hard reset, e.g. "restarting postgres container".
    std::string_view restarting;
    // The warning of a dependency dropped while it runs.
    std::string_view drop_while_running = "drop while running; forcing stop";
    // Whether a start reports the time of its container start and of its readiness wait.
    bool step_timings = true;
    HardReset hard_reset = HardReset::restart_container;
  };

  ~DependencyBase() override = default;
  DependencyBase(const DependencyBase&) = delete;
  DependencyBase& operator=(const DependencyBase&) = delete;

  std::string_view id() const final { return id_; }
  awaitable<void> start() final;
  awaitable<void> stop() final;
  awaitable<void> hard_reset() final;
  void add_child(std::unique_ptr<Dependency> child) final;
  std::vector<const Dependency*> children() const final;
  std::vector<Dependency*> children_mut() final;

  bool running() const noexcept { return running_; }
  // A hard reset's restart failed: the dependency is down, not stopped, and the text says why. The next
  // reset starts it again first (restart_if_down) or fails with that restart's text.
  const std::optional<std::string>& restart_failure() const noexcept { return restart_failure_; }
  // Starts the container again after a failed restart (as a hard reset does); nothing when none failed.
  awaitable<void> restart_if_down();

 protected:
  using Clock = std::chrono::steady_clock;

  DependencyBase(Texts texts, std::string id,
                 std::optional<std::vector<std::unique_ptr<Dependency>>> children = std::nullopt);

  // The kind's steps. start_container brings its container up (aborting on failure), stop_container takes it
  // down (never failing; also called when nothing was started), wait_ready waits until the server answers,
  // after_ready prepares it for use (at_start false during a hard reset).
  virtual awaitable<void> start_container() = 0;
  virtual awaitable<void> stop_container() = 0;
  virtual awaitable<void> wait_ready() = 0;
  virtual awaitable<void> after_ready(bool at_start);

  // Emits "<message>" with `elapsed` since `since` under the kind's target, at debug.
  void log_elapsed(std::string_view message, Clock::time_point since) const;

  // Emits `message` under the kind's target with `dependency` (the id) and then `fields`.
  void log_event(events::Level level, std::string_view message,
                 std::initializer_list<events::Field> fields) const;

  // The last event of a start (the kind's started message with the whole `elapsed` since `since`) and the
  // last of a stop ("stopped" with `elapsed` since "stopping"); a kind whose events carry other fields
  // replaces them.
  virtual void log_started(Clock::time_point since) const;
  virtual void log_stopped(Clock::time_point since) const;

  // For the kind's destructor: a dependency dropped while it runs warns with the kind's drop text;
  // one of which any part was started is stopped to completion on a fresh thread (a failure is logged as
  // "forced stop failed" with its `error`).
  void stop_on_drop() noexcept;

 private:
  void log_phase(std::string_view phase, std::string_view message) const;
  void log_drop_while_running() const;
  void log_forced_stop_failed(const std::string& error) const;
  awaitable<void> stop_children();

  Texts texts_;
  std::string id_;
  std::optional<std::vector<std::unique_ptr<Dependency>>> children_;
  bool running_ = false;
  bool container_started_ = false;
  bool children_started_ = false;
  std::optional<std::string> restart_failure_;
  awaitable<void> restart();
};

}  // namespace kelvo
