/*
 * Waits until a probe accepts a target or the time budget runs out. Each attempt asks target() for
 * the address afresh, so one that appears late is picked up. A probe error raises an Abort instead
 * of asking for another try, and running out of time raises one with its own text.
 */
#include "kelvo/core/readiness.hpp"

#include <fmt/format.h>

#include <utility>

#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/awaitable.hpp"

namespace kelvo {

namespace ev = kelvo::events;

awaitable<void> wait_until_probe_passes(const ReadinessProbe& probe,
                                        std::function<std::optional<std::string>()> target, ProbeWait wait) {
  const ev::Metadata not_yet_metadata{wait.event_target, wait.event_target, __FILE__, __LINE__,
                                      ev::Level::Debug};
  auto attempt = [&](rt::Clock::duration left) -> awaitable<std::optional<bool>> {
    auto address = target();
    if (!address) {
      if (ev::enabled(ev::Level::Debug)) {
        ev::emit(not_yet_metadata, {ev::field("dependency", wait.identifier), wait.not_yet_field,
                                    ev::message(std::string(wait.not_yet))});
      }
      co_return std::nullopt;
    }
    // Rounds down to whole milliseconds, so 0.9 ms left becomes 0 and the probe is not called with
    // a zero timeout.
    const auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(left);
    if (left_ms.count() <= 0) co_return std::nullopt;
    auto result = co_await probe.check(wait.identifier, std::move(*address),
                                       static_cast<std::uint64_t>(left_ms.count()));
    if (!result) {
      throw Abort(
          fmt::format("[{}-{}] readiness check failed: {}", wait.label, wait.identifier, result.error()));
    }
    co_return true;
  };
  // An empty result means that no attempt returned true within the budget.
  if (!co_await rt::retry_until(wait.budget, wait.interval, attempt)) {
    throw Abort(fmt::format("[{}-{}] {} within {}", wait.label, wait.identifier, wait.not_ready,
                            ev::format_duration(wait.budget)));
  }
}

}  // namespace kelvo
