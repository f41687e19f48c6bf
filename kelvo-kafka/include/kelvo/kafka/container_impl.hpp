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
#include <string_view>

#include "kelvo/container/managed_container.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/docker/container.hpp"
#include "kelvo/platform/docker/context.hpp"
#include "kelvo/platform/docker/port_access.hpp"
#include "kelvo/platform/result.hpp"
#include "kelvo/platform/runtime.hpp"

namespace kelvo::kafka {

// Container port of the listener that other containers on the match network use.
inline constexpr std::uint16_t docker_listener_port = 29092;

class KafkaContainer {
 public:
  virtual ~KafkaContainer() = default;
  // Starts the broker and waits until it runs; a no-op while a container is held. Aborts with
  // "start kafka container: <error>", "Failed to get host: <error>" or "Failed to get port: <error>".
  virtual awaitable<void> start(std::uint16_t host_port, std::string image_name, std::string image_tag,
                                std::string container_name) = 0;
  // Removes the container (when there is one) and gives back the network share; never fails.
  virtual awaitable<void> stop() = 0;
  // "<host>:<port>" of the running broker; none before a start and after a stop.
  virtual std::optional<std::string> bootstrap_servers() const = 0;
};

enum class KafkaFlavor { ApacheNative, Confluent };

// The host the broker announces for its client listener: where this process reaches the published port
// (the port access of the Docker context), so that a client sent on by the broker's metadata reaches it
// too. Loopback access is announced as "127.0.0.1"; the bridge gateway or a TCP daemon's host as it is.
// An error when that host cannot be a listener's host (anything but a name or an address).
Result<std::string> advertised_host(const docker::PortAccess& access);

// The layers on the toolkit. `network`: the match's network, joined at start and given back at stop.
class DockerKafkaContainer : public KafkaContainer {
 public:
  awaitable<void> start(std::uint16_t host_port, std::string image_name, std::string image_tag,
                        std::string container_name) override;
  awaitable<void> stop() override;
  std::optional<std::string> bootstrap_servers() const override { return bootstrap_servers_; }

  const std::optional<std::string>& network() const noexcept { return container_.network(); }
  // The container request a start sends (the network and the platform are named by the start itself).
  // `advertised_host`: the host of the client listener the broker announces (advertised_host()).
  virtual docker::ContainerRequest request(std::uint16_t host_port, const std::string& image_name,
                                           const std::string& image_tag, const std::string& container_name,
                                           const std::string& advertised_host) const = 0;
  // The broker's client port inside the container.
  virtual std::uint16_t client_port() const noexcept = 0;

 protected:
  DockerKafkaContainer(std::shared_ptr<docker::DockerContext> docker, std::optional<std::string> network,
                       std::string dependency);

 private:
  container::ManagedContainer container_;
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
                                   const std::string& image_tag, const std::string& container_name,
                                   const std::string& advertised_host) const override;
  std::uint16_t client_port() const noexcept override { return 9092; }
};

// The Confluent Platform images (cp-kafka): client listener 9093, inter-broker 9092, in one of two modes by
// the image tag (confluent_runs_kraft):
//   - 8 and later (Confluent Platform 8 has no ZooKeeper): one combined KRaft node (controller on 9094)
//     configured through the image's KAFKA_* environment and CLUSTER_ID. As for the KRaft flavour, the
//     container waits for a start script that is written once the host port is known; it exports the
//     advertised listeners <advertised host>:<host port> (and, with a network, the DOCKER listener) and runs
//     the image's own start.
//   - before 8: ZooKeeper in the same container. After the start the broker is told to advertise
//     <advertised host>:<host port> (and, with a network, its DOCKER listener); the start waits until the
//     broker reports the change applied.
class ConfluentKafkaContainer final : public DockerKafkaContainer {
 public:
  ConfluentKafkaContainer(std::shared_ptr<docker::DockerContext> docker, std::optional<std::string> network,
                          std::string dependency = {})
      : DockerKafkaContainer(std::move(docker), std::move(network), std::move(dependency)) {}
  docker::ContainerRequest request(std::uint16_t host_port, const std::string& image_name,
                                   const std::string& image_tag, const std::string& container_name,
                                   const std::string& advertised_host) const override;
  std::uint16_t client_port() const noexcept override { return 9093; }

 private:
  docker::ContainerRequest kraft_request(std::uint16_t host_port, const std::string& image_name,
                                         const std::string& image_tag, const std::string& container_name,
                                         const std::string& advertised_host) const;
};

// The first Confluent Platform major version without ZooKeeper.
inline constexpr unsigned confluent_kraft_major = 8;
// Whether a cp-kafka image of that tag runs in KRaft mode: a major version of 8 or more, or a tag that is no
// version ("latest", empty). "7.9.1", "7.9.1-1-ubi8" run ZooKeeper; "8.2.2", "10.0.0", "latest" KRaft.
bool confluent_runs_kraft(std::string_view image_tag) noexcept;
// The cluster id of the KRaft node (22 characters of base64url for 16 bytes), and the start script the
// container waits for.
inline constexpr std::string_view confluent_kraft_cluster_id = "3Q2d7zMrC-tEMoH--G91yz";
inline constexpr std::string_view confluent_kraft_start_script = "/tmp/kelvo_start_broker.sh";

std::unique_ptr<KafkaContainer> make_kafka_container(KafkaFlavor flavor,
                                                     std::shared_ptr<docker::DockerContext> docker,
                                                     std::optional<std::string> network,
                                                     std::string dependency = {});

}  // namespace kelvo::kafka
