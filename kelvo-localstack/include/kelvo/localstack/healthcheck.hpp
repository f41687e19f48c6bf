// The readiness probe of the LocalStack dependency: GET <endpoint>/_localstack/health until the services that
// matter report available, running or disabled, or the time is up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/core/readiness.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/result.hpp"

namespace kelvo::localstack {

// "<target without trailing slashes>/_localstack/health".
std::string health_url(std::string_view target);

// Judges one health answer: the status (with its reason phrase when it fails) and the body.
Result<void> judge_health(unsigned status, std::string_view body, const std::vector<std::string>& services);

class LocalstackHealthCheck final : public ReadinessProbe {
 public:
  explicit LocalstackHealthCheck(std::vector<std::string> services) : services_(std::move(services)) {}
  awaitable<Result<void>> check(std::string identifier, std::string target,
                                std::uint64_t timeout_ms) const override;

 private:
  std::vector<std::string> services_;
};

}  // namespace kelvo::localstack
