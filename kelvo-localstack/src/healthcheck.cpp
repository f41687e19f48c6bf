/*
 * Decides whether a LocalStack emulator is ready by polling its health endpoint. The check derives
 * the URL once, then sends one GET per attempt and lets judge_health turn status and body into
 * success or an error text. Each failed attempt replaces the remembered error, and the last one
 * ends up in the timeout message.
 */
#include "kelvo/localstack/healthcheck.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <exception>
#include <optional>

#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/events.hpp"
#include "kelvo/platform/http/client.hpp"
#include "kelvo/platform/runtime.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_localstack::localstack_dependency::healthcheck";
}

namespace kelvo::localstack {
namespace ev = kelvo::events;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// "disabled" counts as ready, so a service that is switched off does not hold up the wait when all
// services are judged.
bool ready_state(std::string_view state) {
  return state == "available" || state == "running" || state == "disabled";
}

// A state that is not a JSON string becomes an empty text, which ready_state rejects.
std::string state_of(const json::value& v) {
  return v.is_string() ? std::string(v.get_string()) : std::string();
}

}  // namespace

std::string health_url(std::string_view target) {
  while (!target.empty() && target.back() == '/') target.remove_suffix(1);
  return std::string(target) + "/_localstack/health";
}

// With names in `services` only those are judged, in list order, and one the body does not mention
// is an error. With an empty list every service the body reports has to be ready.
Result<void> judge_health(unsigned status, std::string_view body, const std::vector<std::string>& services) {
  if (status < 200 || status > 299) {
    const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
    // Beast's own placeholder for a code without a standard phrase is not this system's text.
    const bool known = !reason.empty() && reason != "<unknown-status>";
    // 503 reads "503 Service Unavailable", while 599, which has no standard phrase, reads "599
    // <unknown status code>".
    return make_error(
        fmt::format("health endpoint returned {} {}", status,
                    known ? std::string_view(reason) : std::string_view("<unknown status code>")));
  }
  boost::system::error_code ec;
  json::value doc = json::parse(json::string_view(body.data(), body.size()), ec);
  if (ec) return make_error("health body decode failed: " + ec.message());
  const json::object* root = doc.if_object();
  const json::value* member = root ? root->if_contains("services") : nullptr;
  const json::object* states = member ? member->if_object() : nullptr;
  if (!states) return make_error("health body missing 'services' object");
  if (!services.empty()) {
    for (const auto& name : services) {
      const json::value* state = states->if_contains(name);
      if (!state) return make_error(fmt::format("health body missing service '{}'", name));
      if (auto s = state_of(*state); !ready_state(s)) {
        return make_error(fmt::format("service {} is in state '{}'", name, s));
      }
    }
    return {};
  }
  std::vector<std::pair<std::string, std::string>> all;
  for (const auto& kv : *states) all.emplace_back(std::string(kv.key()), state_of(kv.value()));
  // Sorting by name makes the error name the same service whatever order the body lists them in.
  std::sort(all.begin(), all.end());
  for (const auto& [name, state] : all) {
    if (!ready_state(state)) return make_error(fmt::format("service {} is in state '{}'", name, state));
  }
  return {};
}

awaitable<Result<void>> LocalstackHealthCheck::check(std::string identifier, std::string target,
                                                     std::uint64_t timeout_ms) const {
  const auto budget = readiness_budget(timeout_ms);
  const std::string url = health_url(target);
  auto parsed = net::parse_target(url);
  // Waiting cannot mend a malformed URL, so this returns before the retry loop.
  if (!parsed) co_return make_error("building the health HTTP client failed: " + parsed.error());
  std::string last = "no attempts made";
  // Yields true to end the retries and nullopt to ask for another one. It works on `parsed` and
  // `last` by reference; both live in this coroutine's frame, which outlasts the loop.
  auto attempt = [&](rt::Clock::duration) -> awaitable<std::optional<bool>> {
    Result<void> outcome;
    try {
      net::Request request;
      request.method = "GET";
      request.origin = parsed->origin;
      request.host = parsed->authority;
      request.path = parsed->path;
      request.connect_timeout = 3s;
      request.timeout = 5s;
      auto response = co_await net::send(std::move(request));
      if (response.body_failure) {
        // The answer came, but its body was not read whole.
        outcome = make_error(std::string("health body decode failed: ") + response.body_failure->what());
      } else {
        outcome = judge_health(response.status, response.body, services_);
      }
    } catch (const net::Failure& e) {
      // Only net::Failure counts as a failed attempt; another exception type leaves the check at
      // once.
      outcome = make_error(std::string("health request failed: ") + e.what());
    }
    if (outcome) {
      KELVO_DEBUG(ev::field("identifier", identifier), ev::field("dependency", identifier),
                  ev::message("localstack health endpoint reports scoped services ready"));
      co_return true;
    }
    KELVO_DEBUG(ev::field("identifier", identifier), ev::field("error", outcome.error()),
                ev::field("dependency", identifier), ev::message("readiness probe failed (will retry)"));
    last = outcome.error();
    co_return std::nullopt;
  };
  if (co_await rt::retry_until(budget, 100ms, attempt)) co_return Result<void>{};
  // The text names the timeout the caller passed, not the budget derived from it. "no attempts
  // made" remains only if no attempt came to a failed outcome.
  co_return make_error(
      fmt::format("localstack healthcheck timed out after {}ms (last error: {})", timeout_ms, last));
}

}  // namespace kelvo::localstack
