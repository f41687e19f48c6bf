// The Kafka dependency's own steps over a recording container layer and probe (no Docker): flags and their
// order, the readiness wait's single probe call, topic creation and the soft reset against an address where
// no broker answers, and what the factory builds from a configuration.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "kelvo/core/testing/event_capture.hpp"
#include "kelvo/kafka/healthcheck.hpp"
#include "kelvo/kafka/kafka_dependency.hpp"
#include "kelvo/kafka/kind.hpp"
#include "kelvo/platform/awaitable.hpp"

namespace kelvo::kafka {
namespace {
using kelvo::testing::EventCapture;
using ::testing::ElementsAre;
using ::testing::StartsWith;

constexpr char target[] = "kelvo_kafka::kafka_dependency";
// A loopback port where nothing listens.
constexpr char nowhere[] = "127.0.0.1:1";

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

struct Record {
  std::vector<std::string> calls;
};

class FakeLayer final : public KafkaContainer {
 public:
  explicit FakeLayer(std::shared_ptr<Record> r) : r_(std::move(r)) {}
  awaitable<void> start(std::uint16_t port, std::string image, std::string tag, std::string name) override {
    r_->calls.push_back("start " + std::to_string(port) + " " + image + ":" + tag + " " + name);
    servers_ = nowhere;
    co_return;
  }
  awaitable<void> stop() override {
    r_->calls.push_back("stop");
    servers_.reset();
    co_return;
  }
  std::optional<std::string> bootstrap_servers() const override { return servers_; }

 private:
  std::shared_ptr<Record> r_;
  std::optional<std::string> servers_;
};

class FakeProbe final : public ReadinessProbe {
 public:
  FakeProbe(std::shared_ptr<Record> r, Result<void> answer) : r_(std::move(r)), answer_(std::move(answer)) {}
  awaitable<Result<void>> check(std::string identifier, std::string servers,
                                std::uint64_t left) const override {
    r_->calls.push_back("check " + identifier + " " + servers +
                        (left > 29000 && left <= 30000 ? " ~30s" : " ?"));
    co_return answer_;
  }

 private:
  std::shared_ptr<Record> r_;
  Result<void> answer_;
};

std::unique_ptr<KafkaDependency> make(std::shared_ptr<Record> r, std::vector<std::string> topics,
                                      Result<void> answer = Result<void>{}) {
  KafkaDependencyBuilder b("orders-x7k2p9");
  b.topics = std::move(topics);
  b.container = std::make_unique<FakeLayer>(r);
  b.readiness_probe = std::make_unique<FakeProbe>(r, std::move(answer));
  return std::move(b).build();
}

TEST(KafkaDependency, StartWithoutTopicsThenASecondStartAndStop) {
  auto r = std::make_shared<Record>();
  auto dep = make(r, {});
  EXPECT_EQ(dep->id(), "orders-x7k2p9");
  EventCapture events;
  run_sync(dep->start());
  EXPECT_TRUE(dep->running());
  EXPECT_THAT(r->calls, ElementsAre("start 9092 apache/kafka:4.3.1 orders-x7k2p9",
                                    "check orders-x7k2p9 127.0.0.1:1 ~30s"));
  EXPECT_THAT(events.messages(target),
              ElementsAre("starting", "container start finished", "readiness wait finished", "started"));
  EventCapture again;
  run_sync(dep->start());
  EXPECT_EQ(r->calls.size(), 2u);
  EXPECT_TRUE(again.messages(target).empty());
  run_sync(dep->stop());
  EXPECT_FALSE(dep->running());
  EXPECT_EQ(r->calls.back(), "stop");
}

TEST(KafkaDependency, AStopBeforeAnyStartStopsTheLayerOnceWithoutEvents) {
  auto r = std::make_shared<Record>();
  auto dep = make(r, {"orders"});
  EventCapture events;
  run_sync(dep->stop());
  EXPECT_THAT(r->calls, ElementsAre("stop"));
  EXPECT_TRUE(events.messages(target).empty());
  // Resets of a dependency that is not started do nothing.
  run_sync(dep->soft_reset());
  run_sync(dep->hard_reset());
  EXPECT_THAT(r->calls, ElementsAre("stop"));
}

TEST(KafkaDependency, AProbeErrorAbortsAtOnceAfterOneCall) {
  auto r = std::make_shared<Record>();
  auto dep = make(r, {"orders"}, make_error("kafka healthcheck timed out (topic=t)"));
  EXPECT_EQ(abort_text(dep->start()),
            "[Kafka-orders-x7k2p9] readiness check failed: kafka healthcheck timed out (topic=t)");
  EXPECT_EQ(std::count_if(r->calls.begin(), r->calls.end(), [](auto& c) { return c.rfind("check", 0) == 0; }),
            1);
  EXPECT_FALSE(dep->running());
  // The layer was started, so the drop (or a stop) still stops it.
  run_sync(dep->stop());
  EXPECT_EQ(r->calls.back(), "stop");
}

TEST(KafkaDependency, TopicCreationAgainstNoBrokerAbortsWithTheConnectText) {
  auto r = std::make_shared<Record>();
  auto dep = make(r, {"orders"});
  EXPECT_THAT(abort_text(dep->start()),
              StartsWith("[Kafka-orders-x7k2p9] connect failed: create kafka client failed: "));
  EXPECT_FALSE(dep->running());
  run_sync(dep->stop());
}

TEST(KafkaDependency, ASoftResetThatCannotConnectWarnsAndThenFails) {
  auto r = std::make_shared<Record>();
  auto dep = make(r, {});  // no topics: the start opens no connection
  run_sync(dep->start());
  EventCapture events;
  EXPECT_THAT(abort_text(dep->soft_reset()),
              StartsWith("[Kafka-orders-x7k2p9] soft reset failed: create kafka client failed: "));
  auto warned = events.with_message("soft reset: kafka connect failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("dependency"), "orders-x7k2p9");
  EXPECT_THAT(*warned[0].field("error"), StartsWith("create kafka client failed: "));
  EXPECT_TRUE(dep->running());
  run_sync(dep->stop());
}

TEST(KafkaDependency, AHardResetRestartsTheLayerWithTheSameArguments) {
  auto r = std::make_shared<Record>();
  KafkaDependencyBuilder b("orders-x7k2p9");
  b.flavor = KafkaFlavor::Confluent;
  b.container_name = "my-broker";
  b.container = std::make_unique<FakeLayer>(r);
  b.readiness_probe = std::make_unique<FakeProbe>(r, Result<void>{});
  auto dep = std::move(b).build();
  run_sync(dep->start());
  EventCapture events;
  run_sync(dep->hard_reset());
  EXPECT_THAT(r->calls, ElementsAre("start 9093 confluentinc/cp-kafka:8.2.2 my-broker",
                                    "check orders-x7k2p9 127.0.0.1:1 ~30s", "stop",
                                    "start 9093 confluentinc/cp-kafka:8.2.2 my-broker",
                                    "check orders-x7k2p9 127.0.0.1:1 ~30s"));
  EXPECT_THAT(events.messages(target), ElementsAre("restarting kafka container"));
  EXPECT_TRUE(dep->running());
  run_sync(dep->stop());
}

// The client listener is announced where this process reaches the published port; loopback as before. A host
// that is no name or address is refused: it would go into the start script and the listener list.
TEST(KafkaAdvertisedHost, FollowsThePortAccessAndRefusesWhatCannotBeAHost) {
  struct Case {
    std::string access_host;
    std::optional<std::string> announced;  // none: refused
  } cases[] = {
      {"localhost", "127.0.0.1"},
      {"172.17.0.1", "172.17.0.1"},
      {"[fd00::1]", "[fd00::1]"},
      {"docker-host.example", "docker-host.example"},
      {"", std::nullopt},
      {"host name", std::nullopt},
      {"a,PLAINTEXT://evil", std::nullopt},
      {"x';touch /tmp/p;'", std::nullopt},
      {"$(id)", std::nullopt},
      {"[fd00::1", std::nullopt},
      {"fd00::1]", std::nullopt},
      {"a[b]", std::nullopt},
  };
  for (const auto& c : cases) {
    auto announced = advertised_host(docker::PortAccess{c.access_host, "0.0.0.0", false, {}});
    if (c.announced) {
      ASSERT_TRUE(announced) << c.access_host << ": " << announced.error();
      EXPECT_EQ(*announced, *c.announced);
    } else {
      ASSERT_FALSE(announced) << c.access_host;
      EXPECT_THAT(announced.error(), ::testing::HasSubstr("\"" + c.access_host + "\""));
    }
  }
}

// Confluent Platform 8 removed ZooKeeper: a cp-kafka tag of major version 8 or more, or one that is no
// version, starts in KRaft mode; an older one in ZooKeeper mode.
TEST(KafkaConfluentMode, TheImageTagDecidesBetweenKRaftAndZooKeeper) {
  struct Case {
    const char* tag;
    bool kraft;
  } cases[] = {
      {"8.2.2", true},  {"8", true},      {"8.0.0-1-ubi8", true}, {"10.0.0", true}, {"latest", true},
      {"", true},       {"v7.9.1", true}, {"7.9.1", false},       {"7", false},     {"7.9.1-1-ubi8", false},
      {"6.1.1", false}, {"07.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(confluent_runs_kraft(c.tag), c.kraft) << c.tag;
}

// The readiness check's topic is "kelvo_healthcheck_" and the id: an identifier that makes it longer than
// Kafka's 249 characters is refused when the dependency is built, naming the cause. An identifier that
// already ends in a suffix is the id itself; any other gets "kelvo-kafka-" before and "-<6 characters>" after
// it.
TEST(KafkaKind, AnIdentifierTooLongForTheHealthCheckTopicIsRefused) {
  BuildContext context;
  context.docker = docker::DockerContext::from_env();
  struct Case {
    std::string identifier;
    bool built;
  } cases[] = {
      {std::string(212, 'a'), true},   // 18 + 12 + 212 + 7 = 249
      {std::string(213, 'a'), false},  // 250
      {std::string(106, 'a') + std::string(106, 'B'), true},
      {std::string(224, 'a') + "-x7k2p9", true},  // the id as given: 18 + 231 = 249
      {std::string(225, 'a') + "-x7k2p9", false},
      {std::string(300, '!') + "orders", true},  // the slug is short
  };
  for (const auto& c : cases) {
    config::DependencyConfig::Kafka k;
    k.identifier = c.identifier;
    auto dep = build_dependency(k, context);
    EXPECT_EQ(static_cast<bool>(dep), c.built) << c.identifier.size();
    if (dep) {
      auto* kafka = dynamic_cast<KafkaDependency*>(dep->get());
      ASSERT_NE(kafka, nullptr);
      EXPECT_LE(healthcheck_topic(kafka->id()).size(), kafka_topic_max_length);
    } else {
      EXPECT_EQ(dep.error(), "kafka identifier is too long (" + std::to_string(c.identifier.size()) +
                                 " characters): the readiness check's topic named after it would have 250 "
                                 "characters, and Kafka allows at most 249");
    }
  }
}

TEST(KafkaKind, TheFactoryDefaultsAndRefusals) {
  BuildContext context;
  context.docker = docker::DockerContext::from_env();
  struct Case {
    std::optional<std::string> flavor;
    std::optional<std::string> image_name;
    std::string image, tag;
  } built[] = {
      {std::nullopt, std::nullopt, "apache/kafka", "4.3.1"},
      {"apache_native", std::nullopt, "apache/kafka", "4.3.1"},
      {"confluent", std::nullopt, "confluentinc/cp-kafka", "8.2.2"},
      {"confluent", "kelvo-test/kafka-late", "kelvo-test/kafka-late", "8.2.2"},
  };
  for (const auto& c : built) {
    config::DependencyConfig::Kafka k;
    k.identifier = "Main Broker!";
    k.flavor = c.flavor;
    k.image_name = c.image_name;
    auto dep = build_dependency(k, context);
    ASSERT_TRUE(dep) << dep.error();
    auto* kafka = dynamic_cast<KafkaDependency*>(dep->get());
    ASSERT_NE(kafka, nullptr);
    EXPECT_EQ(kafka->image_name(), c.image);
    EXPECT_EQ(kafka->image_tag(), c.tag);
    EXPECT_EQ(kafka->port(), 9092);  // the factory's default for both flavours
    EXPECT_TRUE(kafka->topics().empty());
    EXPECT_THAT(std::string(kafka->id()), ::testing::MatchesRegex("kelvo-kafka-main-broker-[0-9a-z]{6}"));
    EXPECT_EQ(kafka->effective_container_name(), std::string(kafka->id()));
  }
  for (const char* flavor : {"Confluent", "confluent ", "", "kraft"}) {
    config::DependencyConfig::Kafka k;
    k.identifier = "Main Broker!";
    k.flavor = flavor;
    auto dep = build_dependency(k, context);
    ASSERT_FALSE(dep);
    EXPECT_EQ(dep.error(), "unknown kafka flavor '" + std::string(flavor) + "'");
  }
}

}  // namespace
}  // namespace kelvo::kafka
