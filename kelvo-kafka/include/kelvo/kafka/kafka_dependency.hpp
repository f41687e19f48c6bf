// A throw-away Kafka broker for a match: a broker container of one of two flavours, a readiness wait that
// writes a record and reads it back, the configured topics created after every start and hard reset, a soft
// reset that empties every partition of those topics, a hard reset that restarts the container.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/core/contracts.hpp"
#include "kelvo/core/dependency_base.hpp"
#include "kelvo/core/readiness.hpp"
#include "kelvo/kafka/container_impl.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/docker/context.hpp"

namespace kelvo::kafka {

// How long start and hard reset wait for the broker.
inline constexpr std::chrono::milliseconds kafka_readiness_budget{30000};

struct FlavorDefaults {
  std::string_view image_name;
  std::string_view image_tag;
  std::uint16_t port;
};
FlavorDefaults flavor_defaults(KafkaFlavor flavor) noexcept;

class KafkaDependency;

// Filled field by field; every field but the identifier is optional and `build` applies the defaults.
struct KafkaDependencyBuilder {
  std::string identifier;
  KafkaFlavor flavor = KafkaFlavor::ApacheNative;
  std::optional<std::string> image_name;
  std::optional<std::string> image_tag;
  std::optional<std::uint16_t> port;
  std::optional<std::string> container_name;
  std::vector<std::string> topics;
  std::optional<std::string> network_name;
  // What the default container layer talks to Docker through; needed unless `container` is given.
  std::shared_ptr<docker::DockerContext> docker;
  std::unique_ptr<KafkaContainer> container;        // default: the flavour's layer
  std::unique_ptr<ReadinessProbe> readiness_probe;  // default: KafkaHealthCheck

  explicit KafkaDependencyBuilder(std::string id) : identifier(std::move(id)) {}
  // Aborts when neither a container layer nor a Docker context is given.
  std::unique_ptr<KafkaDependency> build() &&;
};

class KafkaDependency final : public DependencyBase {
 public:
  ~KafkaDependency() override;

  // Empties every partition of each configured topic. A topic that could not be emptied (or a broker that
  // could not be reached) is logged and the other topics are still tried; then the reset aborts with
  // "[Kafka-<id>] soft reset failed: <first failure>".
  awaitable<void> soft_reset() override;

  std::optional<std::string> bootstrap_servers() const { return container_->bootstrap_servers(); }
  const std::string& image_name() const noexcept { return image_name_; }
  const std::string& image_tag() const noexcept { return image_tag_; }
  std::uint16_t port() const noexcept { return port_; }
  const std::vector<std::string>& topics() const noexcept { return topics_; }
  const std::optional<std::string>& configured_container_name() const noexcept { return container_name_; }
  // The configured container name, else the slug of the id.
  std::string effective_container_name() const;
  const KafkaContainer& container() const noexcept { return *container_; }

 private:
  friend struct KafkaDependencyBuilder;
  explicit KafkaDependency(std::string id);

  awaitable<void> start_container() override;
  awaitable<void> stop_container() override;
  awaitable<void> wait_ready() override;
  // Creates the configured topics.
  awaitable<void> after_ready(bool at_start) override;
  std::string prefix() const;

  std::string image_name_;
  std::string image_tag_;
  std::vector<std::string> topics_;
  std::optional<std::string> container_name_;
  std::unique_ptr<KafkaContainer> container_;
  std::unique_ptr<ReadinessProbe> readiness_probe_;
  std::uint16_t port_ = 0;
};

}  // namespace kelvo::kafka
