#include "kelvo/mssql/healthcheck.hpp"

#include <limits>

#include "kelvo/mssql/connection.hpp"
#include "kelvo/platform/events.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_mssql::mssql_dependency::healthcheck";
}

namespace kelvo::mssql {
namespace ev = kelvo::events;
using namespace std::chrono_literals;

Result<void> ping(const std::string& target, std::optional<std::chrono::milliseconds> attempt_budget) {
  auto config = parse_ado_connection_string(target);
  if (!config) return make_error("parse ADO connection string: " + config.error());
  const auto began = std::chrono::steady_clock::now();
  auto r = connect_mssql(*config, attempt_budget);
  if (auto* e = std::get_if<ConnectError>(&r)) {
    if (attempt_budget && (e->timed_out || std::chrono::steady_clock::now() - began >= *attempt_budget)) {
      return make_error("attempt exceeded " + format_duration_ms(*attempt_budget));
    }
    return make_error("mssql connect failed: " + e->text);
  }
  try {
    std::get<Client>(r).execute("SELECT 1", attempt_budget ? std::optional<std::chrono::seconds>(
                                                                 std::max<long long>(1, (attempt_budget->count() + 999) / 1000))
                                                           : std::nullopt);
  } catch (const ClientError& e) {
    if (e.timed_out() && attempt_budget) return make_error("attempt exceeded " + format_duration_ms(*attempt_budget));
    return make_error(std::string("mssql ping query failed: ") + e.what());
  }
  return {};
}

rt::awaitable<Result<void>> MssqlReadinessProbe::check(std::string identifier, std::string target,
                                                       std::uint64_t timeout_ms) const {
  const auto overall = std::chrono::milliseconds(timeout_ms);
  const std::string overall_text = format_duration_ms(overall);
  const std::string budget_text =
      attempt_budget_ ? "Some(" + format_duration_ms(*attempt_budget_) + ")" : std::string("None");
  KELVO_INFO(ev::field("subsystem", "mssql"), ev::field("dependency", identifier),
             ev::field("overall", ev::display(overall_text)), ev::field("attempt_budget", ev::display(budget_text)),
             ev::message("readiness probe loop starting"));
  const auto loop_start = std::chrono::steady_clock::now();
  std::uint64_t attempts = 0;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    const auto elapsed = now > loop_start ? now - loop_start : std::chrono::steady_clock::duration::zero();
    if (elapsed >= overall) {
      co_return make_error("[MssqlDependency-" + identifier + "] mssql did not become ready within " + overall_text +
                           ". connection_string=" + mask_connection_string(target) +
                           ", attempts=" + std::to_string(attempts));
    }
    if (attempts < std::numeric_limits<std::uint64_t>::max()) ++attempts;
    const auto attempt_start = std::chrono::steady_clock::now();
    auto attempt = [target, budget = attempt_budget_] { return ping(target, budget); };
    Result<void> result = co_await rt::run_blocking(std::move(attempt));
    if (result) {
      KELVO_INFO(ev::field("subsystem", "mssql"), ev::field("dependency", identifier),
                 ev::field("attempts", attempts),
                 ev::field("elapsed_total", ev::elapsed<std::chrono::steady_clock>(loop_start, std::chrono::steady_clock::now())),
                 ev::message("readiness probe succeeded"));
      co_return Result<void>{};
    }
    KELVO_INFO(ev::field("subsystem", "mssql"), ev::field("dependency", identifier), ev::field("attempt", attempts),
               ev::field("elapsed", ev::elapsed<std::chrono::steady_clock>(attempt_start, std::chrono::steady_clock::now())),
               ev::field("error", result.error()), ev::message("readiness probe failed (will retry)"));
    co_await rt::sleep_for(250ms);
  }
}

}  // namespace kelvo::mssql
