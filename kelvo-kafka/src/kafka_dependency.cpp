/*
 * Builds and drives a Kafka broker that runs in a container. The builder settles image, port,
 * topics and container layer once, and the dependency then works only from those stored values.
 * Starting, waiting, creating topics and emptying them all go through the one container layer,
 * which hands out the bootstrap address once it has one, so the topic steps abort if they come
 * before that. Both topic steps open a client of their own and release it before they return or
 * abort over a topic. Failures leave as Abort exceptions, although the client calls report theirs
 * as results.
 */
#include "kelvo/kafka/kafka_dependency.hpp"

#include <chrono>

#include "kelvo/container/identifier.hpp"
#include "kelvo/kafka/client.hpp"
#include "kelvo/kafka/healthcheck.hpp"
#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/events.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_kafka::kafka_dependency";
}

namespace kelvo::kafka {
namespace ev = kelvo::events;
using namespace std::chrono_literals;

namespace {
constexpr auto poll_interval = 100ms;
const std::string not_available = "kafka bootstrap servers not available yet";
}  // namespace

// Any flavour other than Confluent falls through to the Apache image, so a new enum value would
// get that image until it has a branch here.
FlavorDefaults flavor_defaults(KafkaFlavor flavor) noexcept {
  if (flavor == KafkaFlavor::Confluent) return {"confluentinc/cp-kafka", "8.2.2", 9093};
  return {"apache/kafka", "4.3.1", 9092};
}

// Consumes the builder: its topics, names, container and probe are moved out, so it must not be
// built from twice.
std::unique_ptr<KafkaDependency> KafkaDependencyBuilder::build() && {
  std::string id = container::unique_container_name("kelvo-kafka", identifier);
  // A Docker context is needed only when no container layer was supplied. The check stands before
  // the first move, so the builder keeps its parts when it aborts.
  if (!container && !docker) throw Abort("[Kafka-" + id + "] no Docker context for its container layer");
  const auto defaults = flavor_defaults(flavor);
  std::unique_ptr<KafkaDependency> d(new KafkaDependency(std::move(id)));
  // An explicit setting wins over the flavour's default, each on its own: a Confluent builder with
  // only the tag set still gets the default image name and port 9093.
  d->image_name_ = image_name.value_or(std::string(defaults.image_name));
  d->image_tag_ = image_tag.value_or(std::string(defaults.image_tag));
  d->port_ = port.value_or(defaults.port);
  d->topics_ = std::move(topics);
  d->container_name_ = std::move(container_name);
  d->container_ = container ? std::move(container)
                            : make_kafka_container(flavor, std::move(docker), std::move(network_name),
                                                   std::string(d->id()));
  d->readiness_probe_ = readiness_probe ? std::move(readiness_probe) : std::make_unique<KafkaHealthCheck>();
  return d;
}

KafkaDependency::KafkaDependency(std::string id)
    : DependencyBase({kelvo_module_path, "started", "restarting kafka container"}, std::move(id)) {}

// The stop is requested here and not left to the base destructor: by then this class's members are
// destroyed and virtual calls no longer reach its functions.
KafkaDependency::~KafkaDependency() {
  stop_on_drop();
}

std::string KafkaDependency::prefix() const {
  return "[Kafka-" + std::string(id()) + "] ";
}

// A configured name is used exactly as given; only the fallback made from the id is slugified.
std::string KafkaDependency::effective_container_name() const {
  return container_name_ ? *container_name_ : container::slugify(id());
}

awaitable<void> KafkaDependency::start_container() {
  co_await container_->start(port_, image_name_, image_tag_, effective_container_name());
}

awaitable<void> KafkaDependency::stop_container() {
  co_await container_->stop();
}

awaitable<void> KafkaDependency::wait_ready() {
  ProbeWait wait(kelvo_module_path, std::string(id()), "Kafka", "kafka did not become ready",
                 "kafka bootstrap servers not ready yet", ev::field("reason", not_available),
                 kafka_readiness_budget, poll_interval);
  // The address goes in as a callable, so it is read when the wait asks for it and not fixed
  // beforehand. The lambda holds this, so the dependency must outlive the wait.
  co_await wait_until_probe_passes(
      *readiness_probe_, [this] { return container_->bootstrap_servers(); }, std::move(wait));
}

// Ignores its flag, so the topics are created whichever value is passed. The first failure ends
// the loop: with topics a, b and c and a refusal for b, a stays created and c is not tried.
awaitable<void> KafkaDependency::after_ready(bool) {
  if (topics_.empty()) co_return;
  auto servers = container_->bootstrap_servers();
  if (!servers) throw Abort("bootstrap for topic creation: \"" + not_available + "\"");
  auto client = co_await connect_kafka(std::move(*servers));
  if (!client) throw Abort(prefix() + "connect failed: " + client.error());
  for (const auto& topic : topics_) {
    if (auto created = co_await create_topic(*client, topic); !created) {
      // Releasing is itself awaited, which a destructor could not do, so this exit has to release
      // the client explicitly before it throws.
      co_await release(std::move(*client));
      throw Abort(prefix() + "topic create failed for " + topic + ": " + created.error());
    }
  }
  KELVO_DEBUG(ev::field("dependency", std::string(id())),
              ev::field("topic_count", static_cast<std::uint64_t>(topics_.size())),
              ev::message("topics created"));
  co_await release(std::move(*client));
}

// Does nothing when the dependency is not running. Unlike topic creation, one failing topic does
// not stop the rest: each failure is logged, and the Abort at the end carries only the first
// error.
awaitable<void> KafkaDependency::soft_reset() {
  if (!running()) co_return;
  auto servers = container_->bootstrap_servers();
  if (!servers) throw Abort("bootstrap for soft reset: \"" + not_available + "\"");
  const std::string dep(id());
  auto client = co_await connect_kafka(std::move(*servers));
  if (!client) {
    KELVO_WARN(ev::field("dependency", dep), ev::field("error", client.error()),
               ev::message("soft reset: kafka connect failed"));
    throw Abort(prefix() + "soft reset failed: " + client.error());
  }
  std::optional<std::string> first_failure;
  for (const auto& topic : topics_) {
    // Every partition the broker lists for the topic is emptied up to its high watermark.
    auto cleared = co_await [&]() -> awaitable<Result<void>> {
      auto partitions = co_await topic_partitions(*client, topic, UnknownTopic::FailAtOnce);
      // Leaves the inner coroutine only, so an error skips the remaining partitions of this topic
      // while the outer loop goes on to the next one.
      if (!partitions) co_return make_error(partitions.error());
      for (const std::int32_t partition : *partitions) {
        auto high = co_await latest_offset(*client, topic, partition);
        if (!high) co_return make_error(high.error());
        // The high watermark is the offset the next record will get. With records at 0, 1 and 2 it
        // is 3, and deleting everything before 3 empties the partition.
        if (auto deleted = co_await delete_records(*client, topic, partition, *high); !deleted)
          co_return deleted;
      }
      co_return Result<void>{};
    }();
    if (cleared) {
      KELVO_DEBUG(ev::field("dependency", dep), ev::field("topic", topic),
                  ev::message("soft reset: topic messages cleared"));
    } else {
      KELVO_WARN(ev::field("dependency", dep), ev::field("topic", topic), ev::field("error", cleared.error()),
                 ev::message("soft reset: topic clear failed"));
      if (!first_failure) first_failure = cleared.error();
    }
  }
  // Must come before the throw, or a failed reset would leave the client unreleased.
  co_await release(std::move(*client));
  if (first_failure) throw Abort(prefix() + "soft reset failed: " + *first_failure);
}

}  // namespace kelvo::kafka
