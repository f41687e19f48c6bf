#include "kelvo/http/healthcheck.hpp"

#include <chrono>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kelvo/http/admin_client.hpp"
#include "kelvo/platform/events.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_http::http_dependency::healthcheck";
}

namespace kelvo::http {

namespace asio = boost::asio;
namespace ev = kelvo::events;

rt::awaitable<Result<void>> HttpReadinessProbe::check(std::string identifier, std::string target,
                                                      std::uint64_t timeout_ms) const {
  using Clock = std::chrono::steady_clock;
  const auto limit = std::chrono::milliseconds(timeout_ms);
  const auto begin = Clock::now();
  const AdminClient client = build_admin_client(target, admin_ca_pem_);
  const std::string url = target + "/mappings";
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    if (Clock::now() - begin >= limit) {
      co_return make_error(fmt::format("readiness timed out identifier={} deadline={}", identifier,
                                       ev::format_duration(limit)));
    }
    auto resp = co_await client.get(url);
    if (!resp) {
      KELVO_DEBUG(ev::field("identifier", identifier), ev::field("error", ev::display(resp.error())),
                  ev::message("readiness probe failed (will retry)"));
    } else if (resp->success()) {
      co_return Result<void>{};
    } else {
      KELVO_DEBUG(ev::field("identifier", identifier),
                  ev::field("status", ev::display(status_text(resp->status))),
                  ev::message("admin mappings endpoint not successful yet"));
    }
    asio::steady_timer timer(ex, std::chrono::milliseconds(100));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace kelvo::http
