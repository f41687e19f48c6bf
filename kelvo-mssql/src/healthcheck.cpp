/*
 * Decides whether a SQL Server is ready by connecting and running SELECT 1, once through ping or
 * repeatedly through MssqlReadinessProbe::check. Both rest on ping_once, which blocks, so check
 * runs it on another thread and waits for it in a coroutine. With an attempt budget the result
 * travels through a shared PingSlot that check polls until its own deadline; without one, check
 * waits for the ping to return. Ordinary failures are logged and retried within the overall
 * budget, while an unavailable driver ends the loop at once.
 */
#include "kelvo/mssql/healthcheck.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>

#include "kelvo/mssql/connection.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/events.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_mssql::mssql_dependency::healthcheck";
}

namespace kelvo::mssql {
namespace ev = kelvo::events;
using namespace std::chrono_literals;

namespace {

struct PingOutcome {
  Result<void> result;
  bool permanent = false;  // the driver cannot be loaded: no later attempt can do better
};

// Connects and queries under one shared budget, turning each ClientError into an error result.
// Only an unavailable driver is marked permanent; a target that does not parse counts as an
// ordinary failure. With no budget, neither step is given a timeout.
PingOutcome ping_once(const std::string& target, std::optional<std::chrono::milliseconds> attempt_budget) {
  auto config = parse_ado_connection_string(target);
  if (!config) return {make_error("parse ADO connection string: " + config.error())};
  const auto began = std::chrono::steady_clock::now();
  // Dereferences attempt_budget, so it may be called only where a budget is known to be set.
  auto exceeded = [&] { return make_error("attempt exceeded " + format_duration_ms(*attempt_budget)); };
  std::optional<Client> client;
  try {
    client.emplace(connect_mssql(*config, attempt_budget));
  } catch (const ClientError& e) {
    if (e.driver_unavailable()) return {make_error("mssql connect failed: " + std::string(e.what())), true};
    // A connect error that arrives once the budget is used up is also reported as exceeded, even
    // if the driver did not call it a timeout.
    if (attempt_budget && (e.timed_out() || std::chrono::steady_clock::now() - began >= *attempt_budget)) {
      return {exceeded()};
    }
    return {make_error("mssql connect failed: " + std::string(e.what()))};
  }
  // The query gets what is left of the attempt's budget, not a budget of its own.
  std::optional<std::chrono::seconds> query_timeout;
  if (attempt_budget) {
    const auto left = *attempt_budget - std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - began);
    if (left <= std::chrono::milliseconds::zero()) return {exceeded()};
    // Rounds up to whole seconds, so a short remainder does not become 0. With a 1500 ms budget
    // and 200 ms spent connecting, 1300 ms are left and the query gets 2 s.
    query_timeout = std::chrono::seconds(std::max<long long>(1, (left.count() + 999) / 1000));
  }
  try {
    client->execute("SELECT 1", query_timeout);
  } catch (const ClientError& e) {
    if (e.timed_out() && attempt_budget) return {exceeded()};
    return {make_error(std::string("mssql ping query failed: ") + e.what())};
  }
  return {Result<void>{}};
}

// Where a ping that runs on the blocking pool leaves its outcome; the probe stops waiting for it at the
// attempt's deadline, and a ping left behind ends on its own (the driver's timers bound it) and closes its
// connection.
struct PingSlot {
  // Guards outcome, which the pool thread writes while the probe's coroutine reads it.
  std::mutex mu;
  std::optional<PingOutcome> outcome;
};

}  // namespace

// Runs on the calling thread and blocks it. The permanent flag is dropped, so a caller sees a
// missing driver as a plain error.
Result<void> ping(const std::string& target, std::optional<std::chrono::milliseconds> attempt_budget) {
  return ping_once(target, attempt_budget).result;
}

awaitable<Result<void>> MssqlReadinessProbe::check(std::string identifier, std::string target,
                                                   std::uint64_t timeout_ms) const {
  const auto overall = readiness_budget(timeout_ms);
  const std::string overall_text = format_duration_ms(overall);
  const std::string budget_text =
      attempt_budget_ ? "Some(" + format_duration_ms(*attempt_budget_) + ")" : std::string("None");
  KELVO_INFO(ev::field("subsystem", "mssql"), ev::field("dependency", identifier),
             ev::field("overall", ev::display(overall_text)),
             ev::field("attempt_budget", ev::display(budget_text)),
             ev::message("readiness probe loop starting"));
  const auto loop_start = std::chrono::steady_clock::now();
  std::uint64_t attempts = 0;
  // A value ends the loop: success, or the failure of a driver that cannot be had.
  auto attempt = [&](rt::Clock::duration) -> awaitable<std::optional<Result<void>>> {
    if (attempts < std::numeric_limits<std::uint64_t>::max()) ++attempts;
    const auto attempt_start = std::chrono::steady_clock::now();
    // The success value is a placeholder; both branches below replace it before it is read.
    PingOutcome outcome{Result<void>{}};
    if (attempt_budget_) {
      // The driver counts its timeouts in whole seconds; the attempt's deadline is kept here, to the
      // millisecond.
      auto slot = std::make_shared<PingSlot>();
      // The task holds copies of the target and budget and shares ownership of the slot, so it can
      // still store its outcome after the probe has given up on it.
      rt::detail::run_detached_blocking([slot, target, budget = attempt_budget_] {
        auto o = ping_once(target, budget);
        std::lock_guard lock(slot->mu);
        slot->outcome = std::move(o);
      });
      const auto deadline = attempt_start + *attempt_budget_;
      for (;;) {
        {
          std::lock_guard lock(slot->mu);
          // The slot is checked before the deadline, so an outcome that is already there counts
          // even when time has run out. The lock's scope ends before the co_await below, so it is
          // not held while the coroutine is suspended.
          if (slot->outcome) {
            outcome = std::move(*slot->outcome);
            break;
          }
        }
        const auto now_ = std::chrono::steady_clock::now();
        if (now_ >= deadline) {
          outcome = {make_error("attempt exceeded " + format_duration_ms(*attempt_budget_))};
          break;
        }
        // Polls every 5 ms or so, with the last sleep cut short to end at the deadline.
        co_await rt::sleep_for(std::min<std::chrono::steady_clock::duration>(5ms, deadline - now_));
      }
    } else {
      auto ping = [target] { return ping_once(target, std::nullopt); };
      outcome = co_await rt::run_blocking(std::move(ping));
    }
    if (outcome.permanent) {
      KELVO_INFO(ev::field("subsystem", "mssql"), ev::field("dependency", identifier),
                 ev::field("attempt", attempts), ev::field("error", outcome.result.error()),
                 ev::message("readiness probe failed (driver unavailable)"));
      co_return make_error("[MssqlDependency-" + identifier + "] " + outcome.result.error());
    }
    Result<void> result = std::move(outcome.result);
    if (result) {
      KELVO_INFO(ev::field("subsystem", "mssql"), ev::field("dependency", identifier),
                 ev::field("attempts", attempts),
                 ev::field("elapsed_total", ev::elapsed<std::chrono::steady_clock>(
                                                loop_start, std::chrono::steady_clock::now())),
                 ev::message("readiness probe succeeded"));
      co_return Result<void>{};
    }
    KELVO_INFO(
        ev::field("subsystem", "mssql"), ev::field("dependency", identifier), ev::field("attempt", attempts),
        ev::field("elapsed",
                  ev::elapsed<std::chrono::steady_clock>(attempt_start, std::chrono::steady_clock::now())),
        ev::field("error", result.error()), ev::message("readiness probe failed (will retry)"));
    // An empty optional asks retry_until for another attempt, as opposed to the values returned
    // above.
    co_return std::nullopt;
  };
  // No value here means that the overall budget ran out. The target goes into the message only in
  // masked form, since it can hold the password.
  if (auto ended = co_await rt::retry_until(overall, 250ms, attempt)) co_return std::move(*ended);
  co_return make_error("[MssqlDependency-" + identifier + "] mssql did not become ready within " +
                       overall_text + ". connection_string=" + mask_connection_string(target) +
                       ", attempts=" + std::to_string(attempts));
}

}  // namespace kelvo::mssql
