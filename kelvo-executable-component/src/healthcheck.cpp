/*
 * Probes a TCP or HTTP target repeatedly until one attempt succeeds or the time budget is spent.
 * Both check methods hand over to wait_ready, which gives rt::retry_until a coroutine that makes
 * one attempt within the time left. An attempt returns an empty optional for success and a text
 * for failure. Those texts go to trace events; the error returned in the end names the identifier,
 * the kind of check and the budget, not the last failure.
 */
#include "kelvo/executable_component/healthcheck.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/events.hpp"
#include "kelvo/platform/http/client.hpp"
#include "kelvo/platform/runtime.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_ffi::healthcheck";
}  // namespace

namespace kelvo::components {

namespace ev = kelvo::events;
using Clock = std::chrono::steady_clock;

constexpr auto kRetryInterval = std::chrono::milliseconds(100);

std::string format_budget(std::chrono::milliseconds budget) {
  return ev::format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(budget));
}

namespace detail {
namespace {

// host:port, [v6]:port or ip:port split into host and port; std::nullopt without a port.
std::optional<std::pair<std::string, std::uint16_t>> split_host_port(const std::string& target) {
  // The last colon is the one before the port, so "[::1]:80" splits into "[::1]" and "80". A
  // target that ends in its colon, such as "host:", has no port and is refused.
  auto colon = target.rfind(':');
  if (colon == std::string::npos || colon + 1 == target.size()) return std::nullopt;
  std::string host = target.substr(0, colon);
  std::string port = target.substr(colon + 1);
  // The length is tested before std::stoul runs, so at most five digits reach it and it cannot
  // overflow. 65535 passes, 65536 does not, and "00080" is read as 80.
  if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c) != 0; }) ||
      port.size() > 5 || std::stoul(port) > 65535) {
    return std::nullopt;
  }
  // Brackets mark where an IPv6 literal ends and are not part of the address: "[::1]" becomes
  // "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return std::nullopt;  // an IPv6 literal needs brackets when a port follows
  }
  return std::make_pair(std::move(host), static_cast<std::uint16_t>(std::stoul(port)));
}

constexpr std::string_view kOutOfTime = "attempt did not finish within the time left";

}  // namespace

// Flattens the parsed target into an HttpUrl with the port as text; std::nullopt means the URL did
// not parse. http_attempt works on the parsed target directly and does not pass through here.
std::optional<HttpUrl> parse_http_url(const std::string& url) {
  auto parsed = net::parse_target(url);
  if (!parsed) return std::nullopt;
  HttpUrl out;
  out.tls = parsed->origin.https;
  out.host = parsed->origin.host;
  out.port = std::to_string(parsed->origin.port);
  out.target = parsed->path;
  out.authority = parsed->authority;
  return out;
}

awaitable<std::optional<std::string>> tcp_attempt(std::string target, std::chrono::milliseconds limit) {
  auto hp = split_host_port(target);
  // A malformed target is an ordinary failed attempt, so wait_ready goes on retrying it until the
  // budget ends.
  if (!hp) co_return std::string("invalid socket address");
  const net::Origin origin{false, hp->first, hp->second};
  std::optional<std::string> failure;
  try {
    // Being able to connect is the whole test: no byte is sent, and the connection is closed at
    // once. The limit becomes a point in time here, counted from the start of this attempt.
    auto connection = co_await net::connect(origin, nullptr, Clock::now() + limit);
    connection->close();
  } catch (const net::Failure& f) {
    failure = f.timed_out() ? std::string(kOutOfTime) : std::string(f.what());
  }
  co_return failure;
}

awaitable<std::optional<std::string>> http_attempt(std::string target, std::chrono::milliseconds limit) {
  auto parsed = net::parse_target(target);
  if (!parsed) co_return "builder error: invalid URL '" + target + "'";
  net::Request r;
  r.origin = parsed->origin;
  r.path = parsed->path;
  r.host = parsed->authority;
  r.headers.push_back({"Accept", "*/*"});
  r.connect_timeout = limit;
  r.timeout = limit;
  r.read_body = false;  // any answer counts: the head is enough, and the connection is not kept
  std::optional<std::string> failure;
  try {
    // The response is dropped without a look at its status; a net::Failure is what makes the
    // attempt fail.
    co_await net::send(std::move(r));
  } catch (const net::Failure& f) {
    // The timeout is tested before the step, so running out of time gives the same text whether it
    // happened while sending or while reading the head.
    if (f.timed_out()) {
      failure = std::string(kOutOfTime);
    } else if (f.step() == net::Step::receive_head) {
      failure = std::string("error reading response: ") + f.what();
    } else {
      failure = std::string("error sending request: ") + f.what();
    }
  }
  co_return failure;
}

}  // namespace detail

namespace {

enum class Kind { Tcp, Http };

awaitable<Result<void>> wait_ready(Kind kind, std::string identifier, std::string target,
                                   std::uint64_t timeout_ms) {
  const auto budget = readiness_budget(timeout_ms);
  // Captures the coroutine's parameters and locals by reference. This holds because wait_ready
  // awaits the retries below, which keeps its frame alive while an attempt runs.
  auto attempt = [&](rt::Clock::duration left) -> awaitable<std::optional<bool>> {
    // The attempt may use what is left of the budget, rounded up to a whole millisecond.
    const auto limit = std::chrono::ceil<std::chrono::milliseconds>(left);
    std::optional<std::string> failure;
    if (kind == Kind::Tcp) {
      failure = co_await detail::tcp_attempt(target, limit);
    } else {
      failure = co_await detail::http_attempt(target, limit);
    }
    if (!failure) {
      if (kind == Kind::Tcp) {
        KELVO_INFO(ev::message("tcp readiness passed"), ev::field("identifier", ev::display(identifier)),
                   ev::field("target", ev::display(target)));
      } else {
        KELVO_INFO(ev::message("http readiness passed"), ev::field("identifier", ev::display(identifier)),
                   ev::field("target", ev::display(target)));
      }
      co_return true;
    }
    if (kind == Kind::Tcp) {
      KELVO_TRACE(ev::message("tcp readiness poll failed"), ev::field("identifier", ev::display(identifier)),
                  ev::field("target", ev::display(target)), ev::field("error", ev::display(*failure)));
    } else {
      KELVO_TRACE(ev::message("http readiness poll failed"), ev::field("identifier", ev::display(identifier)),
                  ev::field("target", ev::display(target)), ev::field("error", ev::display(*failure)));
    }
    // An empty optional asks retry_until for another attempt, while true ends the retries.
    co_return std::nullopt;
  };
  if (co_await rt::retry_until(budget, kRetryInterval, attempt)) co_return Result<void>{};
  // The duration in the text is the one readiness_budget returned, not the raw timeout_ms.
  co_return make_error("[" + identifier + "] " + (kind == Kind::Tcp ? "TCP" : "HTTP") +
                       " healthcheck timed out after " + format_budget(budget));
}

}  // namespace

// Not a coroutine itself: the arguments are moved into wait_ready, whose frame owns them, so the
// awaited work does not refer back to this probe object.
awaitable<Result<void>> TcpHealthCheck::check(std::string identifier, std::string target,
                                              std::uint64_t timeout_ms) const {
  return wait_ready(Kind::Tcp, std::move(identifier), std::move(target), timeout_ms);
}

awaitable<Result<void>> HttpHealthCheck::check(std::string identifier, std::string target,
                                               std::uint64_t timeout_ms) const {
  return wait_ready(Kind::Http, std::move(identifier), std::move(target), timeout_ms);
}

}  // namespace kelvo::components
