// The container layers of the Kafka dependency: one broker in KRaft mode (broker and controller in one
// process) or with ZooKeeper in the same container. Each layer starts its container, stops it, and tells
// where Kafka clients reach the broker from this machine.
//
// With a match network the broker also advertises a DOCKER listener, <container name>:29092, that the other
// containers on the network reach.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kelvo/container/managed_container.hpp"
#include "kelvo/platform/docker/container.hpp"
#include "kelvo/platform/docker/context.hpp"
#include "kelvo/platform/runtime.hpp"

namespace kelvo::kafka {

// Container port of the listener that other containers on the match network use.
inline constexpr std::uint16_t docker_listener_port = 29092;

class KafkaContainer {
 public:
  virtual ~KafkaContainer() = default;
  // Starts the broker and waits until it runs; a no-op while a container is held. Aborts with
  // "start kafka container: <error>", "Failed to get host: <error>" or "Failed to get port: <error>".
  virtual rt::awaitable<void> start(std::uint16_t host_port, std::string image_name, std::string image_tag,
                                    std::string container_name) = 0;
  // Removes the container (when there is one) and gives back the network share; never fails.
  virtual rt::awaitable<void> stop() = 0;
  // "<host>:<port>" of the running broker; none before a start and after a stop.
  virtual std::optional<std::string> bootstrap_servers() const = 0;
};

enum class KafkaFlavor { ApacheNative, Confluent };

// The layers on the toolkit. `network`: the match's network, joined at start and given back at stop.
class DockerKafkaContainer : public KafkaContainer {
 public:
  rt::awaitable<void> start(std::uint16_t host_port, std::string image_name, std::string image_tag,
                            std::string container_name) override;
  rt::awaitable<void> stop() override;
  std::optional<std::string> bootstrap_servers() const override { return bootstrap_servers_; }

  const std::optional<std::string>& network() const noexcept { return container_.network(); }
  // The container request a start sends (the network is named by the start itself).
  virtual docker::ContainerRequest request(std::uint16_t host_port, const std::string& image_name,
                                           const std::string& image_tag,
                                           const std::string& container_name) const = 0;
  // The broker's client port inside the container.
  virtual std::uint16_t client_port() const noexcept = 0;

 protected:
  DockerKafkaContainer(std::shared_ptr<docker::DockerContext> docker, std::optional<std::string> network,
                       std::string dependency)
      : container_(std::move(docker), std::move(network)), dependency_(std::move(dependency)) {}

 private:
  container::ManagedContainer container_;
  std::string dependency_;  // the id of the dependency it serves, named in its events
  std::optional<std::string> bootstrap_servers_;
};

// KRaft: client listener 9092. The container waits for its start script, which is written once the host
// port is known (under a temporary name, then renamed into place, so a half-written script never runs).
class ApacheKafkaContainer final : public DockerKafkaContainer {
 public:
  ApacheKafkaContainer(std::shared_ptr<docker::DockerContext> docker, std::optional<std::string> network,
                       std::string dependency = {})
      : DockerKafkaContainer(std::move(docker), std::move(network), std::move(dependency)) {}
  docker::ContainerRequest request(std::uint16_t host_port, const std::string& image_name,
                                   const std::string& image_tag,
                                   const std::string& container_name) const override;
  std::uint16_t client_port() const noexcept override { return 9092; }
};

// ZooKeeper mode: client listener 9093, inter-broker 9092. After the start the broker is told to advertise
// 127.0.0.1:<host port> (and, with a network, its DOCKER listener).
class ConfluentKafkaContainer final : public DockerKafkaContainer {
 public:
  ConfluentKafkaContainer(std::shared_ptr<docker::DockerContext> docker, std::optional<std::string> network,
                          std::string dependency = {})
      : DockerKafkaContainer(std::move(docker), std::move(network), std::move(dependency)) {}
  docker::ContainerRequest request(std::uint16_t host_port, const std::string& image_name,
                                   const std::string& image_tag,
                                   const std::string& container_name) const override;
  std::uint16_t client_port() const noexcept override { return 9093; }
};

std::unique_ptr<KafkaContainer> make_kafka_container(KafkaFlavor flavor,
                                                     std::shared_ptr<docker::DockerContext> docker,
                                                     std::optional<std::string> network,
                                                     std::string dependency = {});

}  // namespace kelvo::kafka
