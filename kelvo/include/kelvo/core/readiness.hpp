// Readiness probes: one asynchronous check that keeps trying a target until it answers or the time is up.
// Components hold ReadinessCheck entries; every dependency kind has a default probe of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/events.hpp"
#include "kelvo/platform/result.hpp"
#include "kelvo/platform/runtime.hpp"

namespace kelvo {

class ReadinessProbe {
 public:
  virtual ~ReadinessProbe() = default;
  // identifier names the waiting instance in events and in the error text; the result is success or the
  // probe's error text (its timeout text when the time is used up).
  virtual awaitable<Result<void>> check(std::string identifier, std::string target,
                                        std::uint64_t timeout_ms) const = 0;
};

// The longest a readiness check waits: a larger timeout_ms (up to 2^64 - 1) means this long, so that the
// deadlines worked out from it stay within the clock's range.
inline constexpr std::chrono::milliseconds max_readiness_budget = std::chrono::hours(24 * 365 * 100);

// timeout_ms as the time a check may take, clamped to max_readiness_budget.
constexpr std::chrono::milliseconds readiness_budget(std::uint64_t timeout_ms) {
  return timeout_ms >= static_cast<std::uint64_t>(max_readiness_budget.count())
             ? max_readiness_budget
             : std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(timeout_ms));
}

// A dependency's wait for its readiness probe, for the kinds whose container tells the server's address only
// once it runs.
struct ProbeWait {
  std::string_view event_target;  // the kind's: the target of the "not yet" event
  std::string identifier;         // the dependency's id: the probe's identifier and the events' `dependency`
  std::string_view label;         // the kind in the failure texts: "[<label>-<identifier>] ..."
  std::string_view not_ready;     // the timeout text's words before "within <budget>"
  std::string_view not_yet;       // the event's message while the address is not known yet
  events::Field not_yet_field;    // the event's field after `dependency`
  rt::Clock::duration budget;
  rt::Clock::duration interval;
};

// Every `wait.interval` within `wait.budget`, the address `target()` yields is checked, each check bounded by
// the time left of the budget (in whole milliseconds; under one left, the poll waits for the budget's end).
// While `target()` yields none (the container does not tell its address yet) the "not yet" event is emitted
// at debug instead. A failed check aborts with "[<label>-<identifier>] readiness check failed: <error>", the
// budget used up with "[<label>-<identifier>] <not_ready> within <budget>".
awaitable<void> wait_until_probe_passes(const ReadinessProbe& probe,
                                        std::function<std::optional<std::string>()> target, ProbeWait wait);

struct ReadinessCheck {
  std::string target;
  std::unique_ptr<ReadinessProbe> probe;
  std::uint64_t timeout_ms = 0;
};

}  // namespace kelvo
