// The default readiness probe of the Kafka dependency: a broker is ready once a record written to it can be
// read back. The check makes a topic of its own, publishes one record, consumes it and removes the topic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kelvo/core/readiness.hpp"
#include "kelvo/platform/awaitable.hpp"

namespace kelvo::kafka {

// "kelvo_healthcheck_" and the slug of the identifier with every "-" made "_".
std::string healthcheck_topic(std::string_view identifier);

// The longest topic name a Kafka broker accepts.
inline constexpr std::size_t kafka_topic_max_length = 249;

class KafkaHealthCheck final : public ReadinessProbe {
 public:
  // The budget counts from the topic's creation on; attempts repeat 50 ms apart until it is spent.
  awaitable<Result<void>> check(std::string identifier, std::string target,
                                std::uint64_t timeout_ms) const override;
};

}  // namespace kelvo::kafka
