// The default readiness probe of PostgreSQL dependencies: connects and runs "SELECT 1" until that works or
// the time is up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kelvo/core/readiness.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/result.hpp"

namespace kelvo::postgres {

class PostgresReadinessProbe final : public ReadinessProbe {
 public:
  // Runs the readiness loop on a thread of its own and waits for it without blocking the runtime.
  awaitable<Result<void>> check(std::string identifier, std::string target,
                                std::uint64_t timeout_ms) const override;
};

// The readiness loop itself, blocking the calling thread: attempts every 100 ms until one connects and
// answers, or the budget has run out when a new attempt would begin. Each attempt's handshake is bounded by
// the time left (at most 10 s).
Result<void> wait_until_ready(const std::string& identifier, const std::string& target,
                              std::uint64_t timeout_ms);

// A connection string with its password replaced by "***": the user-info password of a URI, and the value
// of every password key (URI query parameter or key=value text).
std::string mask_connection_string(std::string_view connection_string);

// A budget in milliseconds written as 30s, 1.5s, 250ms or 0ns.
std::string format_budget_ms(std::uint64_t ms);

}  // namespace kelvo::postgres
