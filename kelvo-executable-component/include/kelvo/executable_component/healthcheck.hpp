// The readiness probes of components: keep trying a TCP or HTTP target every 100 ms until it answers or the
// budget is used up. Each attempt is bounded by the time left in the budget, so a peer that accepts and never
// answers cannot hold a check past its budget. Both component kinds use them; their events keep the target
// kelvo_ffi::healthcheck, which hosts filter by.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "kelvo/core/readiness.hpp"
#include "kelvo/platform/awaitable.hpp"

namespace kelvo::components {

class TcpHealthCheck final : public ReadinessProbe {
 public:
  awaitable<Result<void>> check(std::string identifier, std::string target,
                                std::uint64_t timeout_ms) const override;
};

class HttpHealthCheck final : public ReadinessProbe {
 public:
  awaitable<Result<void>> check(std::string identifier, std::string target,
                                std::uint64_t timeout_ms) const override;
};

// The budget as the timeout texts write it: 10s, 1.5s, 250ms, 0ns.
std::string format_budget(std::chrono::milliseconds budget);

namespace detail {
// One attempt of each probe, bounded by `limit`: std::nullopt when the target answered, else the attempt's
// error text.
awaitable<std::optional<std::string>> tcp_attempt(std::string target, std::chrono::milliseconds limit);
awaitable<std::optional<std::string>> http_attempt(std::string target, std::chrono::milliseconds limit);

// The parts of an http:// or https:// URL an attempt needs.
struct HttpUrl {
  bool tls = false;
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;
  std::string target;     // path and query, "/" when the URL has no path
  std::string authority;  // the Host header value
};
std::optional<HttpUrl> parse_http_url(const std::string& url);
}  // namespace detail

}  // namespace kelvo::components
