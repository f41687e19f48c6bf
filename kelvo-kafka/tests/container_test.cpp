// The Kafka container layers' requests without Docker: the step each flavour runs after the start, to the
// letter (the command and the log line it waits for), with and without a match network.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kelvo/kafka/container_impl.hpp"

namespace kelvo::kafka {
namespace {
using ::testing::ElementsAre;

// The key has the form "9092/tcp", container port and protocol, and must match the port the layer
// looks up.
docker::ContainerState state_with_port(const std::string& key, std::uint16_t host_port) {
  docker::ContainerInfo info;
  info.id = "abc";
  info.ports[key] = {docker::PortMapping{"0.0.0.0", host_port}};
  return docker::ContainerState(std::move(info));
}

struct Step {
  std::vector<std::string> command;
  std::string awaited;  // what the step waits for
};

// Asks the layer for its request and feeds it two made-up container states. The first maps an
// unrelated port and must give an error; the second maps the client port to host port 32768, the
// number expected later in the advertised address.
Step after_start(const DockerKafkaContainer& layer, const std::string& tag, std::uint16_t client_port) {
  const auto req = layer.request(0, "image", tag, "kafka-1", "192.168.1.5");
  EXPECT_FALSE(req.commands_after_start(state_with_port("1/tcp", 1)).ok()) << "no script without the port";
  auto steps = req.commands_after_start(state_with_port(std::to_string(client_port) + "/tcp", 32768));
  EXPECT_TRUE(steps.ok());
  // EXPECT does not stop the function, and a fatal ASSERT cannot be used where a value is
  // returned, so this guard keeps the indexing below in range. The empty Step it returns then
  // fails the caller's comparison.
  if (!steps.ok() || steps->size() != 1 || (*steps)[0].conditions.size() != 1) return {};
  return {(*steps)[0].command, (*steps)[0].conditions[0].describe()};
}

// Runs every flavour with and without a network. The layers get a null Docker context because only
// requests are built and nothing is started.
TEST(KafkaContainerLayers, EachFlavourRunsItsOwnStepAfterTheStart) {
  for (const bool on_network : {false, true}) {
    const std::optional<std::string> network = on_network ? std::optional<std::string>("net") : std::nullopt;
    // Goes into the two Confluent expectations only; the Apache command is expected to be the same
    // with and without a network.
    const std::string docker_entry = on_network ? ",DOCKER://kafka-1:29092" : "";

    ApacheKafkaContainer kraft(nullptr, network);
    const Step k = after_start(kraft, "4.3.1", 9092);
    // The script is written under a .partial name and then renamed, so its final path never holds
    // a half-written file, and a failed write skips the rename. Clients connect on 9092 here and
    // the broker listener uses 9093; for Confluent the two are swapped.
    EXPECT_THAT(k.command,
                ElementsAre("sh", "-c",
                            "echo '#!/usr/bin/env bash\nexport KAFKA_ADVERTISED_LISTENERS=PLAINTEXT://"
                            "192.168.1.5:32768,BROKER://localhost:9093\n/etc/kafka/docker/run \n' > "
                            "/opt/kafka/start_broker.sh.partial && mv /opt/kafka/start_broker.sh.partial "
                            "/opt/kafka/start_broker.sh"))
        << on_network;
    EXPECT_EQ(k.awaited, "log message \"Kafka Server started\" on stdout (1 time)");

    ConfluentKafkaContainer confluent(nullptr, network);
    const Step c8 = after_start(confluent, "8.2.2", 9093);
    EXPECT_THAT(
        c8.command,
        ElementsAre("sh", "-c",
                    "printf '%s\\n' '#!/usr/bin/env bash' 'export KAFKA_ADVERTISED_LISTENERS=PLAINTEXT://"
                    "192.168.1.5:32768,BROKER://localhost:9092" +
                        docker_entry +
                        "' 'exec /etc/confluent/docker/run' > /tmp/kelvo_start_broker.sh.partial && mv "
                        "/tmp/kelvo_start_broker.sh.partial /tmp/kelvo_start_broker.sh"))
        << on_network;
    EXPECT_EQ(c8.awaited, "log message \"Kafka Server started\" on stdout (1 time)");

    // The same layer object serves both versions, so the tag passed with the request decides the
    // step: 8.2.2 writes a start script, 7.9.1 changes the listeners of a running broker. The
    // square brackets keep the comma-separated listeners together as one value for kafka-configs.
    const Step c7 = after_start(confluent, "7.9.1", 9093);
    EXPECT_THAT(c7.command,
                ElementsAre("kafka-configs", "--alter", "--bootstrap-server", "0.0.0.0:9092", "--entity-type",
                            "brokers", "--entity-name", "1", "--add-config",
                            "advertised.listeners=[PLAINTEXT://192.168.1.5:32768,BROKER://localhost:9092" +
                                docker_entry + "]"))
        << on_network;
    // The broker is already running at this step, so the wait is for the log line that shows the
    // override being applied to broker 1, the entity named in the command.
    EXPECT_EQ(c7.awaited, "log message \"Processing override for entityPath: brokers/1\" on stdout (1 time)");
  }
}

}  // namespace
}  // namespace kelvo::kafka
