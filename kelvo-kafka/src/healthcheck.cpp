/*
 * Tests whether a Kafka broker can really be used, by sending a record to a topic of its own and
 * reading it back. The round trip is repeated until it succeeds or the time budget is spent. Once
 * a client is connected, both ways out delete the topic and release the client.
 */
#include "kelvo/kafka/healthcheck.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include "kelvo/container/identifier.hpp"
#include "kelvo/kafka/client.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/events.hpp"
#include "kelvo/platform/runtime.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_kafka::kafka_dependency::healthcheck";
}

namespace kelvo::kafka {
namespace ev = kelvo::events;
using namespace std::chrono_literals;

namespace {
constexpr auto attempt_pause = 50ms;

// A read that works but does not find the value is a failure too, so the caller tries again.
awaitable<Result<void>> one_attempt(const KafkaClient& client, const std::string& topic) {
  const std::string value = "kelvo-healthcheck-" + topic;
  if (auto published = co_await publish_record(client, topic, "healthcheck", value); !published) {
    co_return published;
  }
  auto seen = co_await consume_records(client, topic, value);
  if (!seen) co_return make_error(seen.error());
  if (!*seen) co_return make_error("kafka healthcheck did not observe published message");
  co_return Result<void>{};
}

// Failures are logged and dropped, so that cleanup cannot change the outcome of the check.
awaitable<void> remove_topic(const KafkaClient& client, const std::string& topic,
                             const std::string& identifier) {
  if (auto deleted = co_await delete_topic(client, topic); !deleted) {
    KELVO_DEBUG(ev::field("subsystem", "kafka"), ev::field("topic", topic),
                ev::field("error", deleted.error()), ev::field("dependency", identifier),
                ev::message("healthcheck topic cleanup failed (best effort)"));
  }
}
}  // namespace

// A slug orders-db gives kelvo_healthcheck_orders_db. Identifiers with the same slug share a
// topic.
std::string healthcheck_topic(std::string_view identifier) {
  std::string slug = container::slugify(identifier);
  std::replace(slug.begin(), slug.end(), '-', '_');
  return "kelvo_healthcheck_" + slug;
}

awaitable<Result<void>> KafkaHealthCheck::check(std::string identifier, std::string target,
                                                std::uint64_t timeout_ms) const {
  const auto budget = readiness_budget(timeout_ms);
  const std::string topic = healthcheck_topic(identifier);
  auto client = co_await connect_kafka(std::move(target));
  if (!client) co_return make_error(client.error());
  if (auto created = co_await create_topic(*client, topic); !created) {
    // A failed call does not prove that the broker made no topic, so removal is tried here as
    // well.
    co_await remove_topic(*client, topic, identifier);
    co_await release(std::move(*client));
    co_return created;
  }
  // An empty optional asks for another attempt; true ends the retries.
  auto attempt = [&](rt::Clock::duration) -> awaitable<std::optional<bool>> {
    auto outcome = co_await one_attempt(*client, topic);
    if (outcome) co_return true;
    KELVO_DEBUG(ev::field("subsystem", "kafka"), ev::field("error", outcome.error()),
                ev::field("dependency", identifier), ev::message("readiness probe failed (will retry)"));
    co_return std::nullopt;
  };
  Result<void> result;
  if (!co_await rt::retry_until(budget, attempt_pause, attempt))
    result = make_error("kafka healthcheck timed out (topic=" + topic + ")");
  // Removal needs the client, so it must come before the release that moves it away.
  co_await remove_topic(*client, topic, identifier);
  co_await release(std::move(*client));
  co_return result;
}

}  // namespace kelvo::kafka
