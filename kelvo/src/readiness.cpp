#include "kelvo/core/readiness.hpp"

#include <fmt/format.h>

#include <utility>

#include "kelvo/platform/abort.hpp"

namespace kelvo {

rt::awaitable<void> wait_until_probe_passes(const ReadinessProbe& probe, std::string identifier,
                                            std::function<std::optional<std::string>()> target,
                                            std::function<void()> not_yet, std::string prefix,
                                            std::string timeout_text, rt::Clock::duration budget,
                                            rt::Clock::duration interval) {
  auto attempt = [&](rt::Clock::duration left) -> rt::awaitable<std::optional<bool>> {
    auto address = target();
    if (!address) {
      not_yet();
      co_return std::nullopt;
    }
    const auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(left);
    if (left_ms.count() <= 0) co_return std::nullopt;
    auto result = co_await probe.check(identifier, std::move(*address), static_cast<std::uint64_t>(left_ms.count()));
    if (!result) throw Abort(fmt::format("{} readiness check failed: {}", prefix, result.error()));
    co_return true;
  };
  if (!co_await rt::retry_until(budget, interval, attempt)) throw Abort(std::move(timeout_text));
}

}  // namespace kelvo
