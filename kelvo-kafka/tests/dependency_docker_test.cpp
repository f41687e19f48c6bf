// The Kafka dependency of both flavours against the Docker engine and the stand-in broker images (the
// confluent flavour in both of its modes: KRaft for Confluent Platform 8, ZooKeeper for 7): start with topics
// (records through the published port and from a container on the match network), soft reset, hard reset,
// failures of the broker, and nothing left after the stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <optional>
#include <ostream>
#include <random>
#include <string>

#include "kelvo/kafka/client.hpp"
#include "kelvo/kafka/healthcheck.hpp"
#include "kelvo/kafka/kafka_dependency.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/docker/port_access.hpp"

namespace kelvo::kafka {
namespace {
using ::testing::HasSubstr;
using ::testing::StartsWith;

void run_sync(awaitable<void> op) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.run();
  f.get();
}

std::string abort_text(awaitable<void> op) {
  try {
    run_sync(std::move(op));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no abort>";
}

std::string suffix() {
  static std::mt19937_64 rng(std::random_device{}());
  static const char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s;
  for (int i = 0; i < 6; ++i) s += alphabet[rng() % 36];
  return s;
}

// Runs a command of the test's own making (names it generated, fixed record texts).
std::string shell(const std::string& cmd) {
  std::array<char, 512> buf{};
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  while (f && fgets(buf.data(), buf.size(), f)) out += buf.data();
  if (f) pclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

bool container_exists(const std::string& name) {
  return !shell("docker ps -aq --filter name=^/" + name + "$").empty();
}
bool network_exists(const std::string& name) {
  return !shell("docker network ls -q --filter name=^" + name + "$").empty();
}

struct Cleanup {
  std::vector<std::string> containers, networks;
  ~Cleanup() {
    for (auto& c : containers) shell("docker rm -f " + c + " >/dev/null 2>&1");
    for (auto& n : networks) shell("docker network rm " + n + " >/dev/null 2>&1");
  }
};

// Records of a topic read from its beginning through the published port, one per line.
std::string consume(const std::string& servers, const std::string& topic) {
  return shell("kcat -C -b " + servers + " -t " + topic + " -o beginning -e -q -m 5 2>/dev/null");
}
void produce(const std::string& servers, const std::string& topic, const std::string& value) {
  shell("echo " + value + " | kcat -P -b " + servers + " -t " + topic + " -p 0 2>&1");
}

struct Flavour {
  KafkaFlavor flavor;
  const char* name;
  const char* tag;
};

void PrintTo(const Flavour& f, std::ostream* os) {
  *os << f.name;
}

class KafkaDependencyDockerTest : public ::testing::TestWithParam<Flavour> {
 protected:
  std::unique_ptr<KafkaDependency> make(const std::string& container, std::optional<std::string> network,
                                        std::vector<std::string> topics,
                                        std::optional<std::string> image = std::nullopt,
                                        std::shared_ptr<docker::DockerContext> docker = nullptr) {
    KafkaDependencyBuilder b("kafka-test");
    b.flavor = GetParam().flavor;
    b.image_tag = GetParam().tag;
    b.port = 0;
    b.container_name = container;
    b.topics = std::move(topics);
    b.network_name = std::move(network);
    b.image_name = std::move(image);
    b.docker = docker ? std::move(docker) : docker::DockerContext::from_env();
    return std::move(b).build();
  }
};

template <class T>
T run_value(awaitable<T> op) {
  std::optional<T> out;
  run_sync([&]() -> awaitable<void> { out.emplace(co_await std::move(op)); }());
  return std::move(*out);
}

// The gateway of the daemon's bridge network: an address of the daemon's machine that its containers reach,
// where the library publishes ports when it runs in a container beside the daemon.
std::string bridge_gateway(docker::DockerClient& client) {
  const auto bridge = run_value(client.inspect_network(docker::bridge_network_name)).raw;
  auto gateway =
      docker::network_gateway(bridge, docker::interface_addresses(docker::bridge_interface_name(bridge)));
  return gateway ? *gateway : std::string();
}

// Ports published on the bridge gateway, as for a library in a container beside the daemon (the port access
// fixed to the gateway): the broker announces the gateway, so that the library's own readiness check and an
// independent client sent on by the broker's metadata (here and in a container on the bridge) reach it, at
// the start and after a hard reset.
TEST_P(KafkaDependencyDockerTest, TheBrokerAnnouncesTheAddressWhereItsPortIsReached) {
  auto client = *docker::DockerContext::from_env()->client();
  const std::string gateway = bridge_gateway(*client);
  ASSERT_FALSE(gateway.empty());
  auto context = docker::DockerContext::over(client, docker::PortAccess{gateway, gateway, true, {}});
  const std::string name = "kelvo-kafkatest-" + suffix();
  Cleanup cleanup{{name}, {}};
  auto dep = make(name, std::nullopt, {"orders"}, std::nullopt, context);
  run_sync(dep->start());
  const std::string servers = *dep->bootstrap_servers();
  EXPECT_THAT(servers, StartsWith(gateway + ":"));
  EXPECT_THAT(shell("kcat -L -b " + servers + " 2>/dev/null"), HasSubstr("broker 1 at " + servers));
  // The same from a container on the daemon's default bridge, where such a library would run.
  EXPECT_THAT(shell("docker run --rm kelvo-test/kcat:1 -L -b " + servers + " 2>/dev/null"),
              HasSubstr("broker 1 at " + servers));
  produce(servers, "orders", "through-the-gateway");
  EXPECT_EQ(consume(servers, "orders"), "through-the-gateway");
  run_sync(dep->hard_reset());
  EXPECT_THAT(shell("kcat -L -b " + *dep->bootstrap_servers() + " 2>/dev/null"),
              HasSubstr("broker 1 at " + *dep->bootstrap_servers()));
  run_sync(dep->stop());
  EXPECT_FALSE(container_exists(name));
}

TEST_P(KafkaDependencyDockerTest, TopicsOnBothListenersSoftAndHardResetAndNothingLeftAfterTheStop) {
  const std::string name = "kelvo-kafkatest-" + suffix();
  const std::string network = "kelvo-kafkatest-net-" + suffix();
  Cleanup cleanup{{name}, {network}};
  auto dep = make(name, network, {"orders", "audit"});
  run_sync(dep->start());
  ASSERT_TRUE(dep->running());
  const std::string servers = *dep->bootstrap_servers();
  EXPECT_THAT(servers, ::testing::MatchesRegex("localhost:[1-9][0-9]*"));

  // The configured topics exist; the health check's topic is gone again.
  const std::string listing = shell("kcat -L -b " + servers + " 2>/dev/null");
  EXPECT_THAT(listing, HasSubstr("topic \"orders\""));
  EXPECT_THAT(listing, HasSubstr("topic \"audit\""));
  EXPECT_THAT(listing, ::testing::Not(HasSubstr("kelvo_healthcheck_")));

  produce(servers, "orders", "from-host");
  // A container on the match network reaches the broker through its DOCKER listener.
  shell("echo from-network | docker run --rm -i --network " + network + " kelvo-test/kcat:1 -P -b " + name +
        ":29092 -t audit -p 0 2>&1");
  EXPECT_EQ(consume(servers, "orders"), "from-host");
  EXPECT_EQ(consume(servers, "audit"), "from-network");
  EXPECT_EQ(shell("docker run --rm --network " + network + " kelvo-test/kcat:1 -C -b " + name +
                  ":29092 -t orders -o beginning -e -q 2>/dev/null"),
            "from-host");

  run_sync(dep->soft_reset());
  EXPECT_EQ(consume(servers, "orders"), "");
  EXPECT_EQ(consume(servers, "audit"), "");
  produce(servers, "orders", "after-reset");
  EXPECT_EQ(consume(servers, "orders"), "after-reset");

  run_sync(dep->hard_reset());
  ASSERT_TRUE(dep->running());
  const std::string again = *dep->bootstrap_servers();
  EXPECT_THAT(shell("kcat -L -b " + again + " 2>/dev/null"), HasSubstr("topic \"orders\""));
  EXPECT_EQ(consume(again, "orders"), "");

  run_sync(dep->stop());
  EXPECT_FALSE(dep->running());
  EXPECT_FALSE(dep->bootstrap_servers());
  EXPECT_FALSE(container_exists(name));
  EXPECT_FALSE(network_exists(network));
}

TEST_P(KafkaDependencyDockerTest, WithoutANetworkThereIsNoDockerListenerAndNoTopicsMeansNoCreation) {
  const std::string name = "kelvo-kafkatest-" + suffix();
  Cleanup cleanup{{name}, {}};
  auto dep = make(name, std::nullopt, {});
  run_sync(dep->start());
  const std::string servers = *dep->bootstrap_servers();
  const std::string listing = shell("kcat -L -b " + servers + " 2>/dev/null");
  EXPECT_THAT(listing, HasSubstr("0 topics"));
  EXPECT_THAT(shell("docker inspect --format '{{range .Config.Env}}{{println .}}{{end}}' " + name),
              ::testing::Not(HasSubstr("DOCKER://")));
  run_sync(dep->soft_reset());  // nothing to empty
  run_sync(dep->stop());
  EXPECT_FALSE(container_exists(name));
}

TEST_P(KafkaDependencyDockerTest, ASoftResetThatCannotEmptyATopicFailsAfterTryingEveryTopic) {
  const std::string name = "kelvo-kafkatest-" + suffix();
  Cleanup cleanup{{name}, {}};
  auto dep = make(name, std::nullopt, {"first", "second"}, "kelvo-test/kafka-clearfail");
  run_sync(dep->start());
  const std::string id(dep->id());
  EXPECT_THAT(abort_text(dep->soft_reset()),
              StartsWith("[Kafka-" + id + "] soft reset failed: kafka delete_records failed: "));
  run_sync(dep->stop());
  EXPECT_FALSE(container_exists(name));
}

// The client listener opens a second after the last log line the start waits for: the readiness wait
// still finds the broker, and the topics are made.
TEST_P(KafkaDependencyDockerTest, AListenerThatOpensLateIsWaitedFor) {
  const std::string name = "kelvo-kafkatest-" + suffix();
  Cleanup cleanup{{name}, {}};
  auto dep = make(name, std::nullopt, {"orders"}, "kelvo-test/kafka-late");
  run_sync(dep->start());
  EXPECT_THAT(shell("kcat -L -b " + *dep->bootstrap_servers() + " 2>/dev/null"),
              HasSubstr("topic \"orders\""));
  run_sync(dep->stop());
  EXPECT_FALSE(container_exists(name));
}

TEST_P(KafkaDependencyDockerTest, BrokerFailuresAbortTheStartAndTheStopStillRemovesTheContainer) {
  struct Case {
    std::string image;
    std::vector<std::string> topics;
    std::string text;
  } cases[] = {
      {"kelvo-test/kafka-createfail", {"orders"}, "readiness check failed: kafka topic create failed: "},
      {"kelvo-test/kafka-crash", {}, "start kafka container: "},
  };
  for (const auto& c : cases) {
    const std::string name = "kelvo-kafkatest-" + suffix();
    Cleanup cleanup{{name}, {}};
    auto dep = make(name, std::nullopt, c.topics, c.image);
    EXPECT_THAT(abort_text(dep->start()), HasSubstr(c.text)) << c.image;
    EXPECT_FALSE(dep->running());
    run_sync(dep->stop());
    EXPECT_FALSE(container_exists(name)) << c.image;
  }
}

// A broker that acknowledges records and keeps none: the check spends its budget, then removes its topic.
// The same broker shows the two policies for a topic it does not know.
TEST(KafkaHealthCheckDocker, ABrokerThatNeverReturnsTheRecordTimesOutAndTheTopicIsRemoved) {
  const std::string name = "kelvo-kafkatest-" + suffix();
  Cleanup cleanup{{name}, {}};
  ApacheKafkaContainer layer(docker::DockerContext::from_env(), std::nullopt);
  run_sync(layer.start(0, "kelvo-test/kafka-blackhole", "4.3.1", name));
  const std::string servers = *layer.bootstrap_servers();

  const auto begin = std::chrono::steady_clock::now();
  auto result = run_value(KafkaHealthCheck().check("Orders-X7K2P9", servers, 300));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "kafka healthcheck timed out (topic=kelvo_healthcheck_orders_x7k2p9)");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
  EXPECT_THAT(shell("kcat -L -b " + servers + " 2>/dev/null"), HasSubstr("0 topics"));

  auto client = run_value(connect_kafka(servers));
  ASSERT_TRUE(client) << client.error();
  const auto t0 = std::chrono::steady_clock::now();
  auto at_once = run_value(topic_partitions(*client, "nowhere", UnknownTopic::FailAtOnce));
  const auto t1 = std::chrono::steady_clock::now();
  auto waited = run_value(topic_partitions(*client, "nowhere", UnknownTopic::Retry));
  const auto t2 = std::chrono::steady_clock::now();
  ASSERT_FALSE(at_once);
  ASSERT_FALSE(waited);
  EXPECT_THAT(at_once.error(), StartsWith("create kafka partition client failed for topic nowhere: "));
  EXPECT_LT(t1 - t0, std::chrono::milliseconds(1000));
  EXPECT_GE(t2 - t1, std::chrono::milliseconds(1500));
  // Nothing asked the broker to make it.
  EXPECT_THAT(shell("kcat -L -b " + servers + " 2>/dev/null"), HasSubstr("0 topics"));
  // A topic made twice is made once.
  EXPECT_TRUE(run_value(create_topic(*client, "twice")));
  EXPECT_TRUE(run_value(create_topic(*client, "twice")));
  auto illegal = run_value(create_topic(*client, "no spaces"));
  ASSERT_FALSE(illegal);
  EXPECT_THAT(illegal.error(), StartsWith("kafka topic create failed: "));
  run_sync(release(std::move(*client)));
  run_sync(layer.stop());
  EXPECT_FALSE(container_exists(name));
}

// ZooKeeper mode: the controller's leader-balancing check runs on a timer (first a few seconds after it
// became controller, then every five minutes), so one that is not due during the start must not hold it up:
// the start waits for the broker to apply its new listeners instead.
TEST(KafkaConfluentZooKeeperDocker, TheStartDoesNotWaitForTheControllersTimer) {
  const std::string name = "kelvo-kafkatest-" + suffix();
  Cleanup cleanup{{name}, {}};
  KafkaDependencyBuilder b("kafka-test");
  b.flavor = KafkaFlavor::Confluent;
  b.image_name = "kelvo-test/kafka-nobalance";
  b.image_tag = "7.9.1";
  b.port = 0;
  b.container_name = name;
  b.topics = {"orders"};
  b.docker = docker::DockerContext::from_env();
  auto dep = std::move(b).build();
  const auto begin = std::chrono::steady_clock::now();
  run_sync(dep->start());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(45));
  EXPECT_THAT(shell("kcat -L -b " + *dep->bootstrap_servers() + " 2>/dev/null"),
              HasSubstr("topic \"orders\""));
  EXPECT_THAT(shell("docker logs " + name + " 2>/dev/null"),
              ::testing::Not(HasSubstr("Checking need to trigger auto leader balancing")));
  run_sync(dep->stop());
  EXPECT_FALSE(container_exists(name));
}

INSTANTIATE_TEST_SUITE_P(Flavours, KafkaDependencyDockerTest,
                         ::testing::Values(Flavour{KafkaFlavor::ApacheNative, "kraft", "4.3.1"},
                                           Flavour{KafkaFlavor::Confluent, "confluent_kraft", "8.2.2"},
                                           Flavour{KafkaFlavor::Confluent, "confluent_zookeeper", "7.9.1"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvo::kafka
