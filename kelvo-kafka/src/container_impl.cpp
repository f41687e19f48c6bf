/*
 * Builds the Docker request for a single Kafka broker in its Apache or Confluent form, then starts
 * and stops the container through container_. The broker must announce a host port that is known
 * only once the container runs, so a request carries a callback that supplies the advertised
 * listeners after the start. start works out the host to announce, hands it to the flavour's
 * request, and stores the resulting address in bootstrap_servers_, which stop clears. A container
 * on a network gets an additional DOCKER listener, which has to appear in the protocol map, the
 * listener list and the advertised list alike.
 */
#include "kelvo/kafka/container_impl.hpp"

#include "kelvo/container/container.hpp"
#include "kelvo/container/image.hpp"
#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/awaitable.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_kafka::kafka_dependency::container_impl";
}

namespace kelvo::kafka {

namespace {

// The container's name serves as host name for its neighbours on the network, so this must be the
// name that finish_request puts in the request. docker_listener_port has to agree with the 29092
// written in the KAFKA_LISTENERS strings below, or the broker would announce a port on which it
// does not listen.
std::string docker_listener(const std::string& container_name) {
  return "DOCKER://" + container_name + ":" + std::to_string(docker_listener_port);
}

// Runs last in each builder, so the caller's image name, tag and container name win over what an
// image definition put in the request. The published port and the health check both use
// client_port, so a healthy container is one whose client listener accepts TCP connections.
void finish_request(docker::ContainerRequest& req, std::uint16_t client_port, std::uint16_t host_port,
                    const std::string& image_name, const std::string& image_tag,
                    const std::string& container_name) {
  req.image_name = image_name;
  req.image_tag = image_tag;
  req.name = container_name;
  req.port_bindings.push_back(docker::PortBinding{docker::ContainerPort{client_port, "tcp"}, host_port, ""});
  req.healthcheck = container::tcp_port_healthcheck(client_port);
}

// Plain ASCII ranges keep the answer independent of the locale. Quotes, spaces, commas and slashes
// fall outside the set, which matters because the host is later pasted between shell quotes and
// into a comma separated list.
bool host_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == ':' || c == '[' || c == ']';
}

}  // namespace

// Loopback is announced as an IPv4 address because localhost may resolve to ::1 on a client. Other
// hosts are returned unchanged or refused with an error; an empty one is refused because valid
// starts out false.
Result<std::string> advertised_host(const docker::PortAccess& access) {
  if (access.host == "localhost") return std::string("127.0.0.1");
  // The host goes into the start script and into the listener list: only a name or an address (an IPv6 one
  // in brackets) can be there.
  const std::string& host = access.host;
  const bool bracketed = !host.empty() && host.front() == '[';
  bool valid = !host.empty();
  for (std::size_t i = 0; valid && i < host.size(); ++i) {
    const char c = host[i];
    // An opening bracket may stand only at index 0, a closing one only at the end of a host that
    // began with a bracket. So [::1] passes, while a[b stops the loop at index 1 and ab] at index
    // 2.
    valid = host_character(c) && (c != '[' || i == 0) && (c != ']' || (bracketed && i + 1 == host.size()));
  }
  // The second test catches a host such as [::1, in which each character is allowed but the
  // closing bracket is absent.
  if (!valid || (bracketed && host.back() != ']')) {
    return make_error("the broker cannot announce \"" + host +
                      "\" as its address: not a host name or address");
  }
  return host;
}

DockerKafkaContainer::DockerKafkaContainer(std::shared_ptr<docker::DockerContext> docker,
                                           std::optional<std::string> network, std::string dependency)
    : container_(std::move(docker), std::move(network),
                 {KELVO_CONTAINER_LAYER_SITE(), "kafka_container", std::move(dependency)}) {}

// A flavor other than Confluent ends in the Apache container, so a new enum value needs its own
// branch here.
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

// The client listener is 9092 here, with 9093 for the broker and 9094 for the controller. Without
// a network the definition's own environment and command stay as they are.
docker::ContainerRequest ApacheKafkaContainer::request(std::uint16_t host_port, const std::string& image_name,
                                                       const std::string& image_tag,
                                                       const std::string& container_name,
                                                       const std::string& advertised_host) const {
  auto definition = std::make_shared<container::ApacheKafkaImage>();
  const std::string script(container::ApacheKafkaImage::kStartScript);
  const bool on_network = network().has_value();
  if (on_network) {
    // Kafka accepts listener names of one's own only if this map gives each a protocol, so a name
    // added to KAFKA_LISTENERS must be added here too.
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
  req.commands_after_start = container::after_start_on_port(9092, [advertised_host](std::uint16_t port) {
    // The host is captured by copy, since the callback is run after this function and its
    // reference parameters are gone.
    return container::ApacheKafkaImage::start_script_step(advertised_host, port, true);
  });
  // client_port() must be the 9092 used above, or the announced port would not be the published
  // one.
  finish_request(req, client_port(), host_port, image_name, image_tag, container_name);
  return req;
}

// Reads the leading digits of the tag as the major version: 7.4.0 gives 7. An empty tag, or one
// that starts with something else, such as latest, counts as KRaft.
bool confluent_runs_kraft(std::string_view image_tag) noexcept {
  if (image_tag.empty() || image_tag.front() < '0' || image_tag.front() > '9') return true;
  unsigned major = 0;
  for (char c : image_tag) {
    if (c < '0' || c > '9') break;
    major = major * 10 + static_cast<unsigned>(c - '0');
    // Leaving as soon as the threshold is reached also keeps a long run of digits from overflowing
    // major.
    if (major >= confluent_kraft_major) return true;
  }
  return major >= confluent_kraft_major;
}

// The ports are swapped compared with Apache: clients use 9093 and the broker itself 9092. Tags
// below the KRaft threshold start at once with a provisional list, which the callback replaces.
docker::ContainerRequest ConfluentKafkaContainer::request(std::uint16_t host_port,
                                                          const std::string& image_name,
                                                          const std::string& image_tag,
                                                          const std::string& container_name,
                                                          const std::string& advertised_host) const {
  if (confluent_runs_kraft(image_tag)) {
    return kraft_request(host_port, image_name, image_tag, container_name, advertised_host);
  }
  auto definition = std::make_shared<container::ConfluentKafkaImage>();
  const bool on_network = network().has_value();
  if (on_network) {
    definition->env()["KAFKA_LISTENER_SECURITY_PROTOCOL_MAP"] =
        "PLAINTEXT:PLAINTEXT,BROKER:PLAINTEXT,DOCKER:PLAINTEXT";
    definition->env()["KAFKA_LISTENERS"] =
        "PLAINTEXT://0.0.0.0:9093,BROKER://0.0.0.0:9092,DOCKER://0.0.0.0:29092";
    // Provisional: it holds the port that was asked for, and the callback later puts in the real
    // one.
    definition->env()["KAFKA_ADVERTISED_LISTENERS"] = "PLAINTEXT://localhost:" + std::to_string(host_port) +
                                                      ",BROKER://localhost:9092," +
                                                      docker_listener(container_name);
  }
  auto req = docker::ContainerRequest::from_image(definition);
  // The advertised listeners set after the start replace the whole list: with a network the DOCKER listener
  // is kept in it, so that the containers on the network still reach the broker.
  std::string keep = on_network ? "," + docker_listener(container_name) : std::string();
  req.commands_after_start =
      container::after_start_on_port(9093, [keep, advertised_host](std::uint16_t port) {
        return container::ConfluentKafkaImage::advertise_step(advertised_host, port, keep);
      });
  finish_request(req, client_port(), host_port, image_name, image_tag, container_name);
  return req;
}

// No image definition is used, so the environment and command set here are all the request
// carries.
docker::ContainerRequest ConfluentKafkaContainer::kraft_request(std::uint16_t host_port,
                                                                const std::string& image_name,
                                                                const std::string& image_tag,
                                                                const std::string& container_name,
                                                                const std::string& advertised_host) const {
  const bool on_network = network().has_value();
  const std::string docker_entry = on_network ? "," + docker_listener(container_name) : std::string();
  docker::ContainerRequest req;
  // The quorum voter must match the node id and the CONTROLLER port, as the node is its own only
  // voter. The replication settings are 1 because a single broker cannot hold the larger number of
  // replicas Kafka expects by default. KAFKA_ADVERTISED_LISTENERS is left out, since the start
  // script exports it.
  req.env = {
      {"CLUSTER_ID", std::string(confluent_kraft_cluster_id)},
      {"KAFKA_NODE_ID", "1"},
      {"KAFKA_PROCESS_ROLES", "broker,controller"},
      {"KAFKA_CONTROLLER_QUORUM_VOTERS", "1@localhost:9094"},
      {"KAFKA_LISTENERS", "PLAINTEXT://0.0.0.0:9093,BROKER://0.0.0.0:9092,CONTROLLER://0.0.0.0:9094" +
                              std::string(on_network ? ",DOCKER://0.0.0.0:29092" : "")},
      {"KAFKA_CONTROLLER_LISTENER_NAMES", "CONTROLLER"},
      {"KAFKA_LISTENER_SECURITY_PROTOCOL_MAP", "CONTROLLER:PLAINTEXT,PLAINTEXT:PLAINTEXT,BROKER:PLAINTEXT" +
                                                   std::string(on_network ? ",DOCKER:PLAINTEXT" : "")},
      {"KAFKA_INTER_BROKER_LISTENER_NAME", "BROKER"},
      {"KAFKA_OFFSETS_TOPIC_REPLICATION_FACTOR", "1"},
      {"KAFKA_TRANSACTION_STATE_LOG_REPLICATION_FACTOR", "1"},
      {"KAFKA_TRANSACTION_STATE_LOG_MIN_ISR", "1"},
  };
  // The advertised listeners need the host port, known only once the container runs: the container waits
  // for a start script that sets them and then runs the image's own start.
  const std::string script(confluent_kraft_start_script);
  // With exec the script takes the place of the waiting shell, so the signals Docker sends reach
  // it directly.
  req.cmd = {"/bin/bash", "-c",
             "while [ ! -f " + script + " ]; do sleep 0.1; done; chmod 755 " + script + " && exec " + script};
  req.commands_after_start =
      container::after_start_on_port(9093, [script, docker_entry, advertised_host](std::uint16_t port) {
        return container::kafka_start_script_step(
            "printf '%s\\n' '#!/usr/bin/env bash' 'export KAFKA_ADVERTISED_LISTENERS=PLAINTEXT://" +
                advertised_host + ":" + std::to_string(port) + ",BROKER://localhost:9092" + docker_entry +
                "' 'exec /etc/confluent/docker/run'",
            script, true);
      });
  finish_request(req, client_port(), host_port, image_name, image_tag, container_name);
  return req;
}

// The strings are taken by value because a coroutine may suspend and outlive its caller's
// arguments.
awaitable<void> DockerKafkaContainer::start(std::uint16_t host_port, std::string image_name,
                                            std::string image_tag, std::string container_name) {
  // Capturing by reference works because start stays suspended, with its frame alive, while
  // start_layer runs this.
  auto make_request = [&]() -> awaitable<docker::ContainerRequest> {
    // Where this process reaches the published port; when that cannot be told the toolkit's start fails
    // with "Failed to get host", and the broker keeps announcing loopback until then.
    std::string announced = "127.0.0.1";
    if (auto access = co_await container_.docker()->port_access()) {
      auto host = advertised_host(*access);
      // A host that cannot be announced aborts the start before a request exists.
      if (!host) throw Abort("start kafka container: " + host.error());
      announced = std::move(*host);
    }
    co_return request(host_port, image_name, image_tag, container_name, announced);
  };
  const std::vector<container::PortLookup> ports{{client_port(), "Failed to get port"}};
  co_await container_.start_layer(
      make_request, "start kafka container", ports, [this](const container::LayerEndpoint& endpoint) {
        // ports[0] belongs to client_port(), the single entry of the lookup list above; a new
        // lookup must go after it.
        bootstrap_servers_ = endpoint.host + ":" + std::to_string(endpoint.ports[0]);
      });
}

awaitable<void> DockerKafkaContainer::stop() {
  co_await container_.stop_layer([this] { bootstrap_servers_.reset(); });
}

}  // namespace kelvo::kafka
