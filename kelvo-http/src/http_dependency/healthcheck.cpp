/*
 * Polls the admin interface's mappings endpoint until it answers with success or the time limit
 * runs out. One client is built per check and shared by all attempts. A transport error and an
 * unsuccessful status are both only logged at debug level and lead to another attempt, and running
 * out of time comes back as an error result, not as an exception.
 */
#include "kelvo/http/healthcheck.hpp"

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "kelvo/http/admin_client.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/events.hpp"
#include "kelvo/platform/runtime.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_http::http_dependency::healthcheck";
}

namespace kelvo::http {

namespace asio = boost::asio;
namespace ev = kelvo::events;

awaitable<Result<void>> HttpReadinessProbe::check(std::string identifier, std::string target,
                                                  std::uint64_t timeout_ms) const {
  const auto limit = readiness_budget(timeout_ms);
  const AdminClient client = build_admin_client(target, admin_ca_pem_);
  const std::string url = target + "/mappings";
  // Each attempt may take what is left of the time limit, rounded up to a whole millisecond.
  auto attempt = [&](rt::Clock::duration left) -> awaitable<std::optional<bool>> {
    // Rounding up matters near the end of the limit: 0.4 ms left becomes a timeout of 1 ms, where
    // truncation would give 0.
    auto resp = co_await client.get(url, std::chrono::ceil<std::chrono::milliseconds>(left));
    if (!resp) {
      KELVO_DEBUG(ev::field("identifier", identifier), ev::field("error", ev::display(resp.error())),
                  ev::field("dependency", identifier), ev::message("readiness probe failed (will retry)"));
    } else if (resp->success()) {
      co_return true;
    } else {
      KELVO_DEBUG(
          ev::field("identifier", identifier), ev::field("status", ev::display(status_text(resp->status))),
          ev::field("dependency", identifier), ev::message("admin mappings endpoint not successful yet"));
    }
    // An empty optional tells retry_until to go on; the true returned above ends the wait.
    co_return std::nullopt;
  };
  if (co_await rt::retry_until(limit, std::chrono::milliseconds(100), attempt)) co_return Result<void>{};
  co_return make_error(
      fmt::format("readiness timed out identifier={} deadline={}", identifier, ev::format_duration(limit)));
}

}  // namespace kelvo::http
