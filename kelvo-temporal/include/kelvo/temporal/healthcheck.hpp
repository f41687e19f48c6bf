// The default readiness probe of the Temporal dependency: the standard gRPC health check of the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "kelvo/core/readiness.hpp"
#include "kelvo/platform/awaitable.hpp"

namespace kelvo::temporal {

class TemporalReadinessProbe final : public ReadinessProbe {
 public:
  // target: "<host>:<port>" (an "http://" in front is dropped). One attempt at once, then one every 100 ms
  // until one succeeds or the time is used up; each attempt is bounded by the time left. The error text is
  // "[Temporal-<identifier>] readiness probe against <target> did not succeed within <time>: <error>", the
  // error of the last attempt, or, when that one was only cut short by the end of the time, what the server
  // last answered itself.
  awaitable<Result<void>> check(std::string identifier, std::string target,
                                std::uint64_t timeout_ms) const override;
};

// One attempt, blocking, within `limit`: a new channel without TLS, connected, then
// grpc.health.v1.Health/Check for the whole server. Ready on any answer but NOT_SERVING (SERVING, UNKNOWN,
// SERVICE_UNKNOWN, an answer that does not decode), and when the server has no health service at all
// (UNIMPLEMENTED and other refusals of the call). Not ready, with the error text: "invalid URI" ("http://"
// and the target make no URL with a host and a port), "transport error" (no connection within the limit),
// "health status NOT_SERVING", "code: '<description>'[, message: \"<message>\"]" for UNAVAILABLE, and for
// the attempt's own deadline.
Result<void> temporal_health_check(const std::string& target, std::chrono::milliseconds limit);

// The status of a HealthCheckResponse (field 1, an enum); 0 (UNKNOWN) when the field is missing, none when
// the bytes do not parse.
std::optional<std::uint64_t> health_response_status(std::string_view bytes);

}  // namespace kelvo::temporal
