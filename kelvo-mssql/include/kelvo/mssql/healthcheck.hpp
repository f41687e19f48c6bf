// The default readiness probe of SQL Server dependencies: logs in to "master" and runs "SELECT 1" until that
// works or the time is up.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "kelvo/core/readiness.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/result.hpp"

namespace kelvo::mssql {

class MssqlReadinessProbe final : public ReadinessProbe {
 public:
  // `attempt_budget`: the time one attempt, login and query together, may take (none: unbounded). The driver
  // counts its timeouts in whole seconds, so the probe keeps the attempt's deadline itself and leaves a ping
  // that overruns it to end on its own. A driver that cannot be loaded ends the check at once with
  // "[MssqlDependency-<identifier>] mssql connect failed: <driver manager's text>".
  explicit MssqlReadinessProbe(
      std::optional<std::chrono::milliseconds> attempt_budget = std::chrono::seconds(2))
      : attempt_budget_(attempt_budget) {}
  awaitable<Result<void>> check(std::string identifier, std::string target,
                                std::uint64_t timeout_ms) const override;
  const std::optional<std::chrono::milliseconds>& attempt_budget() const noexcept { return attempt_budget_; }

 private:
  std::optional<std::chrono::milliseconds> attempt_budget_;
};

// One ping, blocking: connect once to the target and run "SELECT 1" with what the login left of the budget.
// The error text on failure.
Result<void> ping(const std::string& target, std::optional<std::chrono::milliseconds> attempt_budget);

}  // namespace kelvo::mssql
