// A match: one named set of dependency trees, managed playbooks and component trees, started and stopped in
// phases, and MatchRunner, the interface through which a Kelvo and the host interface drive it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/core/contracts.hpp"

namespace kelvo {

// Readings of a monotonic clock; the default reads std::chrono::steady_clock. Tests inject their own.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
MonotonicClock steady_monotonic_clock();

namespace matches {

class MatchRunner {
 public:
  virtual ~MatchRunner() = default;
  // Starts the match in its phases; aborts (after tearing down what it started) on failure.
  virtual awaitable<void> start() = 0;
  // Stops a started match in reverse phases, or only tears down one that is not started; aborts on failure.
  virtual awaitable<void> stop() = 0;
  virtual const Dependency* find_dependency(std::string_view id) const = 0;
  virtual Dependency* find_dependency_mut(std::string_view id) = 0;
  // Runs the registered playbook with that identifier and yields its applied playbook (owned by the caller,
  // never kept by the match), or null when no playbook has the identifier.
  virtual awaitable<std::unique_ptr<ActivePlaybook>> run_playbook(std::string id) = 0;
};

struct MatchPlaybook {
  std::unique_ptr<ManagedPlaybook> playbook;
  bool exec_on_dependency_start = false;
};

// Each awaitable operation holds the match exclusively (or shared, for run_playbook) until it completes; the
// caller provides the exclusion.
class Match final : public MatchRunner {
 public:
  Match(std::string name, std::vector<std::unique_ptr<Dependency>> dependencies,
        std::vector<std::unique_ptr<Component>> components, std::vector<MatchPlaybook> playbooks,
        MonotonicClock clock = {});
  // Releases name, dependencies (first to last), components, playbooks, then active playbooks (their
  // destructors do a best-effort clean-up). A running dependency or component stops itself as its kind does.
  ~Match() override;
  Match(const Match&) = delete;
  Match& operator=(const Match&) = delete;

  awaitable<void> start() override;
  awaitable<void> stop() override;
  const Dependency* find_dependency(std::string_view id) const override;
  Dependency* find_dependency_mut(std::string_view id) override;
  awaitable<std::unique_ptr<ActivePlaybook>> run_playbook(std::string id) override;

  // Stops every top-level component (last to first), drops the active playbooks (first to last), stops every
  // top-level dependency (last to first), one at a time; silent; leaves `started` alone. An abort ends it,
  // except that the remaining active playbooks are still dropped first.
  awaitable<void> teardown();

  const std::string& name() const noexcept { return name_; }
  std::span<const std::unique_ptr<Dependency>> dependencies() const noexcept { return dependencies_; }
  std::span<const std::unique_ptr<Component>> components() const noexcept { return components_; }
  std::span<const MatchPlaybook> playbooks() const noexcept { return playbooks_; }
  std::span<const std::unique_ptr<ActivePlaybook>> active_playbooks() const noexcept {
    return active_playbooks_;
  }
  bool started() const noexcept { return started_; }

 private:
  awaitable<void> drop_active_playbooks();

  std::string name_;
  std::vector<std::unique_ptr<Dependency>> dependencies_;
  std::vector<std::unique_ptr<Component>> components_;
  std::vector<MatchPlaybook> playbooks_;
  std::vector<std::unique_ptr<ActivePlaybook>> active_playbooks_;
  bool started_ = false;
  MonotonicClock clock_;
};

}  // namespace matches

using matches::Match;
using matches::MatchPlaybook;
using matches::MatchRunner;

}  // namespace kelvo
