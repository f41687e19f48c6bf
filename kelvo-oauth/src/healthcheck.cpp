/*
 * Polls a started server's metadata URL until it answers with a 2xx status or the time budget runs
 * out. The check prepares a client context that pins the server's certificate, if there is one,
 * and then hands an attempt coroutine to the retry loop. The attempts record their count and last
 * outcome in the frame of the check, from which the final error text is made. The pinned context
 * is kept in the probe, guarded by a mutex, so later checks skip its set-up.
 */
#include "kelvo/oauth/healthcheck.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/events.hpp"
#include "kelvo/platform/http/client.hpp"
#include "kelvo/platform/runtime.hpp"
#include "kelvo/platform/tls/context.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_oauth::oauth_server";
}  // namespace

namespace kelvo::oauth {

namespace bhttp = boost::beast::http;
namespace ev = kelvo::events;

namespace {

constexpr std::chrono::milliseconds kPollEvery{100};
constexpr std::chrono::milliseconds kMinAttempt{1000};

std::string status_text(unsigned status) {
  // Beast answers "<unknown-status>" for a code it has no name for, which is replaced here: 200
  // reads "200 OK", 299 reads "299 <unknown status code>".
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  return fmt::format(
      "{} {}", status,
      reason.empty() || reason == "<unknown-status>" ? "<unknown status code>" : std::string(reason));
}

// The outcome as Some("...") with backslash escapes, or None.
std::string debug_outcome(const std::optional<std::string>& outcome) {
  if (!outcome) return "None";
  std::string out = "Some(\"";
  // Reading the bytes as unsigned keeps those from 0x80 up out of the control character branch, so
  // UTF-8 text passes through unchanged.
  for (unsigned char c : *outcome) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\")";
}

}  // namespace

// The strings are taken by value so that the coroutine frame owns them across its suspensions,
// whatever happens to the caller's arguments.
awaitable<Result<void>> OAuthReadinessProbe::check(std::string identifier, std::string target,
                                                   std::uint64_t timeout_ms) const {
  const auto budget = readiness_budget(timeout_ms);
  const auto start = rt::Clock::now();
  const std::string url = target + "/.well-known/oauth-authorization-server";
  auto parsed = net::parse_target(url);
  if (!parsed)
    co_return make_error(fmt::format("[Oauth-{}] readiness: HTTP client: {}", identifier, parsed.error()));

  std::shared_ptr<tls::ClientContext> trust;
  if (certificate_pem_) {
    // The lock covers just the copy of the pointer and is released before any co_await. Two checks
    // that both find it empty each make a context; the one stored last stays, and both pin the
    // same certificate.
    std::lock_guard lock(trust_mutex_);
    trust = trust_;
  }
  if (certificate_pem_ && !trust) {
    // Exactly the server's own certificate is accepted, whatever names it holds: the probe reaches its own
    // listener by address. Made once and kept for the checks of later starts (the certificate never changes).
    auto certs = tls::read_pem_certificates(*certificate_pem_);
    if (certs.certificates.empty())
      co_return make_error(fmt::format("[Oauth-{}] readiness: HTTP client: {}", identifier, certs.reason));
    tls::ClientOptions client_options;
    // A PEM text may hold a chain, in which the server's own certificate comes first by
    // convention; that one is pinned.
    client_options.pinned = certs.certificates.front();
    auto made = tls::ClientContext::create(client_options);
    if (!made)
      co_return make_error(fmt::format("[Oauth-{}] readiness: HTTP client: {}", identifier, made.error()));
    trust = std::move(*made);
    std::lock_guard lock(trust_mutex_);
    trust_ = trust;
  }

  KELVO_DEBUG(ev::field("subsystem", "oauth"), ev::field("log_label", identifier),
              ev::field("dependency", identifier), ev::field("url", url),
              ev::field("overall", ev::duration(budget)), ev::field("poll_every", ev::duration(kPollEvery)),
              ev::message("readiness probe loop starting"));
  std::uint64_t attempts = 0;
  std::optional<std::string> last_outcome;
  // The captures are references into this frame, and each attempt reaches them through the lambda
  // object. Both stay alive because retry_until is awaited right here; the lambda must not be
  // handed to anything that outlives the check.
  auto attempt = [&](rt::Clock::duration left) -> awaitable<std::optional<bool>> {
    if (attempts != UINT64_MAX) ++attempts;
    const auto attempt_start = rt::Clock::now();
    // Every attempt is bounded by the time left (at least a second), so a stalled peer cannot hang start.
    net::Request request;
    request.origin = parsed->origin;
    request.path = parsed->path;
    request.host = parsed->authority;
    request.tls = trust;
    request.reuse = false;
    // With 5 s left the attempt gets 5 s; with 300 ms left it still gets 1000 ms, so that a late
    // attempt has a fair chance to finish.
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max<rt::Clock::duration>(left, kMinAttempt));
    request.connect_timeout = request.timeout;
    try {
      auto response = co_await net::send(std::move(request));
      // Redirects count as not ready, like any other status outside 200 to 299.
      if (response.status >= 200 && response.status <= 299) {
        KELVO_DEBUG(ev::field("subsystem", "oauth"), ev::field("log_label", identifier),
                    ev::field("dependency", identifier), ev::field("attempts", attempts),
                    ev::field("elapsed_total", ev::duration(rt::Clock::now() - start)),
                    ev::field("status", status_text(response.status)),
                    ev::message("readiness probe succeeded"));
        co_return true;
      }
      last_outcome = "http " + status_text(response.status);
      KELVO_ERROR(ev::field("subsystem", "oauth"), ev::field("log_label", identifier),
                  ev::field("dependency", identifier), ev::field("attempt", attempts),
                  ev::field("elapsed", ev::duration(rt::Clock::now() - attempt_start)),
                  ev::field("status", status_text(response.status)),
                  ev::message("readiness probe non-success (will retry)"));
    } catch (const net::Failure& failure) {
      // Only net::Failure is turned into a retry; an exception of another type leaves the attempt.
      last_outcome = std::string("send error: ") + failure.what();
      KELVO_ERROR(ev::field("subsystem", "oauth"), ev::field("log_label", identifier),
                  ev::field("dependency", identifier), ev::field("attempt", attempts),
                  ev::field("elapsed", ev::duration(rt::Clock::now() - attempt_start)),
                  ev::field("error", std::string(failure.what())),
                  ev::message("readiness probe send failed (will retry)"));
    }
    // An empty optional asks for another attempt, while a value ends the loop.
    co_return std::nullopt;
  };
  // The budget counts from the probe's start, the client's set-up included.
  if (co_await rt::retry_until(budget - (rt::Clock::now() - start), kPollEvery, attempt))
    co_return Result<void>{};
  // The last outcome reads, for example, Some("http 503 Service Unavailable"), or None when no
  // attempt has recorded a failure.
  co_return make_error(
      fmt::format("[Oauth-{}] did not become ready within {}. url={}, attempts={}, last_outcome={}",
                  identifier, ev::format_duration(budget), url, attempts, debug_outcome(last_outcome)));
}

}  // namespace kelvo::oauth
