#include "kelvo/kafka/kafka_container.hpp"

#include "kelvo/container/container.hpp"
#include "kelvo/container/image.hpp"
#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/events.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_kafka::kafka_dependency::container_impl";
}

namespace kelvo::kafka {
namespace ev = kelvo::events;

namespace {

// Used only with a network, where other containers reach the broker by its container name. The
// port must agree with the 29092 in the KAFKA_LISTENERS strings.
std::string docker_listener(const std::string& container_name) {
  return "DOCKER://" + container_name + ":" + std::to_string(docker_listener_port);
}

// Called after the request is built from its image definition, so that the caller's name and tag
// replace those of the definition.
void finish_request(docker::ContainerRequest& req, std::uint16_t client_port, std::uint16_t host_port,
                    const std::string& image_name, const std::string& image_tag,
                    const std::string& container_name) {
  req.image_name = image_name;
  req.image_tag = image_tag;
  req.name = container_name;
  req.port_bindings.push_back(docker::PortBinding{docker::ContainerPort{client_port, "tcp"}, host_port, ""});
  req.platform = container::docker_platform();
  req.healthcheck = container::tcp_port_healthcheck(client_port);
}

}  // namespace

std::unique_ptr<KafkaContainer> make_kafka_container(KafkaFlavor flavor,
                                                     std::shared_ptr<docker::DockerContext> docker,
                                                     std::optional<std::string> network,
                                                     std::string dependency) {
  if (flavor == KafkaFlavor::Confluent) {
    return std::make_unique<ConfluentKafkaContainer>(std::move(docker), std::move(network),
                                                     std::move(dependency));
  }
  return std::make_unique<ApacheKafkaContainer>(std::move(docker), std::move(network), std::move(dependency));
}

// Only a container on a network needs its own command and environment, to add the DOCKER listener;
// otherwise the definition's are kept.
docker::ContainerRequest ApacheKafkaContainer::request(std::uint16_t host_port, const std::string& image_name,
                                                       const std::string& image_tag,
                                                       const std::string& container_name) const {
  auto definition = std::make_shared<container::ApacheKafkaImage>();
  const std::string script(container::ApacheKafkaImage::kStartScript);
  const bool on_network = network().has_value();
  if (on_network) {
    definition->env()["KAFKA_LISTENER_SECURITY_PROTOCOL_MAP"] =
        "CONTROLLER:PLAINTEXT,PLAINTEXT:PLAINTEXT,BROKER:PLAINTEXT,DOCKER:PLAINTEXT";
    definition->env()["KAFKA_LISTENERS"] =
        "PLAINTEXT://0.0.0.0:9092,BROKER://0.0.0.0:9093,CONTROLLER://0.0.0.0:9094,DOCKER://0.0.0.0:29092";
  }
  auto req = docker::ContainerRequest::from_image(definition);
  if (on_network) {
    req.cmd = {"-c", "while [ ! -f " + script +
                         " ]; do sleep 0.1; done; sed -i "
                         "'s|KAFKA_ADVERTISED_LISTENERS=\\(.*\\)|KAFKA_ADVERTISED_LISTENERS=\\1," +
                         docker_listener(container_name) + "|' " + script + "; chmod 755 " + script + " && " +
                         script};
  }
  // The script is written under a temporary name and renamed into place: the container's loop only ever
  // sees the whole script. It is written by the container's own user, who then runs it.
  req.commands_after_start =
      [script](const docker::ContainerState& state) -> Result<std::vector<docker::StartedContainerCommand>> {
    // Must be the same container port that finish_request publishes through client_port(), or
    // there is no host port to find.
    auto port = state.host_port(9092);
    if (!port) return make_error(port.error());
    // The partial file sits in the same directory as the script, so mv is a rename and not a copy
    // that could be seen half done.
    const std::string partial = script + ".partial";
    docker::StartedContainerCommand write_script;
    // The newlines are real characters inside the single quotes, so echo need not interpret
    // escapes. The && keeps a failed write from being moved into place.
    write_script.command = {
        "sh", "-c",
        "echo '#!/usr/bin/env bash\nexport KAFKA_ADVERTISED_LISTENERS=PLAINTEXT://127.0.0.1:" +
            std::to_string(*port) + ",BROKER://localhost:9093\n/etc/kafka/docker/run \n' > " + partial +
            " && mv " + partial + " " + script};
    // The broker is started by this very script, so the line can appear only after the command has
    // done its work.
    write_script.conditions = {
        docker::WaitCondition::log_message(docker::LogChannel::Stdout, "Kafka Server started", 1)};
    return std::vector<docker::StartedContainerCommand>{std::move(write_script)};
  };
  finish_request(req, client_port(), host_port, image_name, image_tag, container_name);
  return req;
}

// Clients use 9093 and the broker itself 9092, the reverse of the Apache layout. The broker does
// not wait for the host port: it comes up first, and its advertised listeners are altered while it
// runs.
docker::ContainerRequest ConfluentKafkaContainer::request(std::uint16_t host_port,
                                                          const std::string& image_name,
                                                          const std::string& image_tag,
                                                          const std::string& container_name) const {
  auto definition = std::make_shared<container::ConfluentKafkaImage>();
  const bool on_network = network().has_value();
  if (on_network) {
    definition->env()["KAFKA_LISTENER_SECURITY_PROTOCOL_MAP"] =
        "PLAINTEXT:PLAINTEXT,BROKER:PLAINTEXT,DOCKER:PLAINTEXT";
    definition->env()["KAFKA_LISTENERS"] =
        "PLAINTEXT://0.0.0.0:9093,BROKER://0.0.0.0:9092,DOCKER://0.0.0.0:29092";
    // Holds only until the command below replaces the list; host_port is the requested port, not
    // one read from the container.
    definition->env()["KAFKA_ADVERTISED_LISTENERS"] = "PLAINTEXT://localhost:" + std::to_string(host_port) +
                                                      ",BROKER://localhost:9092," +
                                                      docker_listener(container_name);
  }
  auto req = docker::ContainerRequest::from_image(definition);
  // The advertised listeners set after the start replace the whole list: with a network the DOCKER listener
  // is kept in it, so that the containers on the network still reach the broker.
  std::string keep = on_network ? "," + docker_listener(container_name) : std::string();
  req.commands_after_start =
      [keep](const docker::ContainerState& state) -> Result<std::vector<docker::StartedContainerCommand>> {
    auto port = state.host_port(9093);
    if (!port) return make_error(port.error());
    docker::StartedContainerCommand configure;
    // Runs inside the container and so connects through 9092, whose advertised address
    // localhost:9092 is valid there. The square brackets keep the commas within one setting;
    // without them kafka-configs would take each listener for a separate one. The entity name 1
    // has to be the broker's id.
    configure.command = {"kafka-configs",
                         "--alter",
                         "--bootstrap-server",
                         "0.0.0.0:9092",
                         "--entity-type",
                         "brokers",
                         "--entity-name",
                         "1",
                         "--add-config",
                         "advertised.listeners=[PLAINTEXT://127.0.0.1:" + std::to_string(*port) +
                             ",BROKER://localhost:9092" + keep + "]"};
    configure.conditions = {docker::WaitCondition::log_message(
        docker::LogChannel::Stdout, "Checking need to trigger auto leader balancing", 1)};
    return std::vector<docker::StartedContainerCommand>{std::move(configure)};
  };
  finish_request(req, client_port(), host_port, image_name, image_tag, container_name);
  return req;
}

// The container is started first and its port looked up afterwards, so a failed lookup has to undo
// the start.
rt::awaitable<void> DockerKafkaContainer::start(std::uint16_t host_port, std::string image_name,
                                                std::string image_tag, std::string container_name) {
  // A second start while a container is held does nothing, which leaves the first container and
  // its address in place.
  if (container_.holds_container()) co_return;
  auto endpoint = co_await container_.start(request(host_port, image_name, image_tag, container_name),
                                            "start kafka container");
  auto published = endpoint.port(client_port());
  if (!published) {
    // Without a port there is no address to offer, so the container is taken away before the abort
    // instead of being left running.
    co_await container_.remove();
    throw Abort("Failed to get port: " + published.error());
  }
  bootstrap_servers_ = endpoint.host + ":" + std::to_string(*published);
  KELVO_DEBUG(ev::field("layer", "kafka_container"), ev::field("phase", "container_started"),
              ev::field("dependency", dependency_));
}

// Can be called with no container held, in which case only the address and the network share are
// given up. The container goes before the network, because Docker refuses to remove a network that
// still has containers attached.
rt::awaitable<void> DockerKafkaContainer::stop() {
  if (container_.holds_container()) {
    // Copied before the removal, so the warning can still name the container.
    const std::string name = container_.container_name();
    // A failed removal is logged and not thrown, so the address is still cleared and the network
    // still left.
    if (auto failure = co_await container_.remove()) {
      KELVO_WARN(ev::field("container", name), ev::field("error", *failure),
                 ev::field("dependency", dependency_), ev::message("container removal failed"));
    }
  }
  bootstrap_servers_.reset();
  KELVO_DEBUG(ev::field("layer", "kafka_container"), ev::field("phase", "container_stopped"),
              ev::field("dependency", dependency_));
  // Only a share this layer took is given back.
  co_await container_.leave_network();
}

}  // namespace kelvo::kafka
