// Container-layer operations that need no Docker engine: health check, platform, image definitions, and the
// behaviour of the network and stale-container operations when no daemon can be reached.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo/container/container.hpp"
#include "kelvo/container/image.hpp"
#include "kelvo/container/network.hpp"
#include "kelvo/platform/abort.hpp"
#include "support.hpp"

namespace kc = kelvo::container;
using kc::testing::abort_text;
using kc::testing::docker;
using kc::testing::EventLog;
using kc::testing::run;
using kc::testing::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// A flat form of a wait condition, whose defaulted comparison lets a whole expected list be
// checked at once.
struct LogCondition {
  kelvo::docker::LogChannel channel;
  std::string text;
  std::uint32_t count;
  bool operator==(const LogCondition&) const = default;
};

// The log conditions of a list (a delay shows up as the text "delay <ms>").
std::vector<LogCondition> log_conditions(const std::vector<kelvo::docker::WaitCondition>& conditions) {
  // Keeps the order of the conditions, so the tests pin the order as well as the content.
  std::vector<LogCondition> out;
  for (const auto& c : conditions) {
    if (const auto* log = std::get_if<kelvo::docker::LogMessageCondition>(&c.kind)) {
      out.push_back({log->channel, log->text, log->count});
    } else if (const auto* delay = std::get_if<kelvo::docker::DelayCondition>(&c.kind)) {
      out.push_back({kelvo::docker::LogChannel::Both, "delay " + std::to_string(delay->duration.count()), 0});
    } else {
      // Other kinds keep a place in the list, so an unexpected condition makes the comparison fail
      // instead of vanishing.
      out.push_back({kelvo::docker::LogChannel::Both, "other", 0});
    }
  }
  return out;
}

// Builds the state of a started container with a single published port, so commands_after_start
// can be tested without a daemon. The key has Docker's port and protocol form, as in "9092/tcp".
kc::ContainerState state_with_port(const std::string& key, std::uint16_t host_port) {
  kelvo::docker::ContainerInfo info;
  info.id = "abc";
  info.ports[key] = {kelvo::docker::PortMapping{"0.0.0.0", host_port}};
  return kc::ContainerState(std::move(info));
}

class ContainerTest : public ::testing::Test {
 protected:
  // The event log is one shared instance, so events of an earlier test would otherwise be counted
  // in this one.
  void SetUp() override { EventLog::instance().clear(); }
};

constexpr auto kStdout = kelvo::docker::LogChannel::Stdout;
constexpr auto kStderr = kelvo::docker::LogChannel::Stderr;

}  // namespace

TEST_F(ContainerTest, TcpPortHealthcheck) {
  const auto check = kc::tcp_port_healthcheck(9092);
  // Bash opens /dev/tcp paths itself and the redirection fails when nobody listens, so the image
  // needs bash but no network tool.
  EXPECT_THAT(check.test, ElementsAre("CMD-SHELL", "bash -lc 'echo > /dev/tcp/127.0.0.1/9092'"));
  // 40 retries at 250 ms make about 10 s of pauses before the container counts as unhealthy;
  // probes that run into their 1 s timeout add up to 40 s more.
  EXPECT_EQ(check.retries, 40u);
  EXPECT_EQ(check.interval, std::chrono::nanoseconds(250'000'000));
  EXPECT_EQ(check.timeout, std::chrono::nanoseconds(1'000'000'000));
  EXPECT_FALSE(check.start_period.has_value());
  EXPECT_FALSE(check.start_interval.has_value());
}

// The expected text follows the architecture the test is compiled for, since Docker says amd64 and
// arm64 where the compiler says x86_64 and aarch64.
TEST_F(ContainerTest, PlatformIsTheHostArchitecture) {
#if defined(__x86_64__)
  EXPECT_EQ(kc::docker_platform(), "linux/amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(kc::docker_platform(), "linux/arm64");
#else
  EXPECT_THAT(kc::docker_platform(), StartsWith("linux/"));
#endif
}

TEST_F(ContainerTest, PostgresImage) {
  kc::PostgresImage image;
  EXPECT_EQ(image.repository_name(), "postgres");
  EXPECT_EQ(image.repository_tag(), "11-alpine");
  EXPECT_THAT(image.command_arguments(), ElementsAre("-c", "fsync=off"));
  // The image's entrypoint runs a temporary server while it initialises and the real one
  // afterwards. The ready line is therefore expected once on each stream, as the first one alone
  // would come too early.
  EXPECT_EQ(log_conditions(image.readiness_conditions()),
            (std::vector<LogCondition>{{kStderr, "database system is ready to accept connections", 1},
                                       {kStdout, "database system is ready to accept connections", 1}}));
  // Together with the names below, the count shows that no further variable is set by default.
  EXPECT_EQ(image.env().size(), 3u);
  for (const char* name : {"POSTGRES_DB", "POSTGRES_USER", "POSTGRES_PASSWORD"}) {
    EXPECT_TRUE(image.env().count(name)) << name;
  }

  // The blank and the special characters must arrive unchanged, since the values are passed as
  // data and not through a shell.
  image.with_db_name("kelvo_db").with_user("kelvo user").with_password("p@ss:word");
  EXPECT_THAT(
      image.environment(),
      ::testing::UnorderedElementsAre(std::pair<std::string, std::string>{"POSTGRES_DB", "kelvo_db"},
                                      std::pair<std::string, std::string>{"POSTGRES_USER", "kelvo user"},
                                      std::pair<std::string, std::string>{"POSTGRES_PASSWORD", "p@ss:word"}));
  image.with_fsync_enabled();
  // Enabling fsync drops the arguments instead of passing "on", which is the server's own default.
  EXPECT_TRUE(image.command_arguments().empty());
  EXPECT_FALSE(image.entry_point().has_value());
}

TEST_F(ContainerTest, MssqlImage) {
  kc::MssqlImage image;
  EXPECT_EQ(image.repository_tag(), "2022-CU14-ubuntu-22.04");
  EXPECT_EQ(image.env().at("MSSQL_PID"), "Developer");
  EXPECT_EQ(image.env().at("MSSQL_SA_PASSWORD"), kc::MssqlImage::kDefaultSaPassword);
  // The license is not accepted on the caller's behalf; the variable appears only after
  // accept_license.
  EXPECT_FALSE(image.env().count("ACCEPT_EULA"));
  image.accept_license().with_sa_password("Other#Pass1");
  EXPECT_EQ(image.env().at("ACCEPT_EULA"), "Y");
  EXPECT_EQ(image.env().at("MSSQL_SA_PASSWORD"), "Other#Pass1");
  // Both lines have to appear on stdout: accepting connections is not enough until recovery has
  // finished too.
  EXPECT_EQ(log_conditions(image.readiness_conditions()),
            (std::vector<LogCondition>{{kStdout, "SQL Server is now ready for client connections", 1},
                                       {kStdout, "Recovery is complete", 1}}));
  EXPECT_TRUE(image.command_arguments().empty());
}

TEST_F(ContainerTest, LocalstackImage) {
  kc::LocalstackImage image;
  EXPECT_EQ(image.repository_name(), "localstack/localstack");
  EXPECT_EQ(image.repository_tag(), "4.5");
  // The log line is followed by a fixed pause of 3000 ms, which log_conditions shows as text with
  // a count of 0.
  EXPECT_EQ(log_conditions(image.readiness_conditions()),
            (std::vector<LogCondition>{{kStdout, "Ready.", 1},
                                       {kelvo::docker::LogChannel::Both, "delay 3000", 0}}));
  EXPECT_TRUE(image.environment().empty());
}

TEST_F(ContainerTest, ApacheKafkaImage) {
  kc::ApacheKafkaImage image;
  EXPECT_EQ(image.repository_name(), "apache/kafka-native");
  EXPECT_EQ(image.repository_tag(), "3.8.0");
  EXPECT_EQ(image.with_name("apache/kafka").repository_name(), "apache/kafka");
  EXPECT_EQ(image.entry_point(), "bash");
  // The broker must advertise its host port, which is known only once the container runs. The
  // command therefore loops until the start script exists, and commands_after_start writes that
  // script.
  EXPECT_THAT(image.command_arguments(),
              ElementsAre("-c",
                          "while [ ! -f /opt/kafka/start_broker.sh  ]; do sleep 0.1; done; chmod 755 "
                          "/opt/kafka/start_broker.sh && /opt/kafka/start_broker.sh"));
  EXPECT_EQ(image.env().size(), 10u);
  EXPECT_EQ(image.env().at("KAFKA_CONTROLLER_QUORUM_VOTERS"), "1@localhost:9094");
  // Nothing can be awaited at the start, because the broker does not run before the script is
  // written. The wait belongs to the command that writes it.
  EXPECT_TRUE(image.readiness_conditions().empty());

  auto commands = image.commands_after_start(state_with_port("9092/tcp", 32768));
  ASSERT_TRUE(commands.ok()) << commands.error();
  ASSERT_EQ(commands->size(), 1u);
  EXPECT_THAT(
      (*commands)[0].command,
      ElementsAre("sh", "-c",
                  "echo '#!/usr/bin/env bash\nexport KAFKA_ADVERTISED_LISTENERS=PLAINTEXT://127.0.0.1:32768,"
                  "BROKER://localhost:9093\n/etc/kafka/docker/run \n' > /opt/kafka/start_broker.sh"));
  // The text is awaited on stdout after the script has been written, which is when the broker can
  // start.
  EXPECT_EQ(log_conditions((*commands)[0].conditions),
            (std::vector<LogCondition>{{kStdout, "Kafka Server started", 1}}));

  // Without a host port for 9092 there is no script to write.
  EXPECT_FALSE(image.commands_after_start(state_with_port("9093/tcp", 32768)).ok());
}

TEST_F(ContainerTest, ConfluentKafkaImage) {
  kc::ConfluentKafkaImage image;
  EXPECT_EQ(image.repository_name(), "confluentinc/cp-kafka");
  EXPECT_EQ(image.repository_tag(), "6.1.1");
  EXPECT_EQ(image.env().size(), 8u);
  EXPECT_EQ(log_conditions(image.readiness_conditions()),
            (std::vector<LogCondition>{{kStdout, "Creating new log file", 1}}));
  const auto args = image.command_arguments();
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[0], "/bin/bash");
  EXPECT_EQ(args[1], "-c");
  // Pinned word for word, as the order matters: the properties file is written first, then
  // ZooKeeper goes to the background with a single "&" so that the shell can go on to configure
  // and launch the broker.
  EXPECT_EQ(args[2],
            "\necho 'clientPort=2181' > zookeeper.properties;\n"
            "echo 'dataDir=/var/lib/zookeeper/data' >> zookeeper.properties;\n"
            "echo 'dataLogDir=/var/lib/zookeeper/log' >> zookeeper.properties;\n"
            "zookeeper-server-start zookeeper.properties &\n"
            ". /etc/confluent/docker/bash-config &&\n"
            "/etc/confluent/docker/configure &&\n"
            "/etc/confluent/docker/launch");

  // The ports are the other way round from the Apache image: here 9093 is the one for clients on
  // the host and 9092 the one inside.
  auto commands = image.commands_after_start(state_with_port("9093/tcp", 32768));
  ASSERT_TRUE(commands.ok()) << commands.error();
  ASSERT_EQ(commands->size(), 1u);
  const auto& cmd = (*commands)[0].command;
  ASSERT_EQ(cmd.size(), 10u);
  EXPECT_EQ(cmd.front(), "kafka-configs");
  // The broker already runs at this point, so its advertised listeners are changed by a
  // configuration command instead of a start script.
  EXPECT_EQ(cmd.back(), "advertised.listeners=[PLAINTEXT://127.0.0.1:32768,BROKER://localhost:9092]");
  EXPECT_EQ(log_conditions((*commands)[0].conditions),
            (std::vector<LogCondition>{{kStdout, "Processing override for entityPath: brokers/1", 1}}));
  // With just 9092 published, the host port of 9093 is unknown and there is no address to
  // advertise.
  EXPECT_FALSE(image.commands_after_start(state_with_port("9092/tcp", 32768)).ok());
}

TEST_F(ContainerTest, TrimTrailingWhitespace) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The input is UTF-8, so a blank of several bytes has to go as a whole: "nbsp" loses both C2 and
  // A0, while a lone A0 stays. Leading blanks stay as well, and text made only of blanks becomes
  // empty.
  const std::vector<Case> cases = {
      {"Pulling fs layer", "Pulling fs layer"},
      {"Downloading \r\n", "Downloading"},
      {"  lead stays\t\t", "  lead stays"},
      {"nbsp\xC2\xA0", "nbsp"},                    // U+00A0
      {"ideographic\xE3\x80\x80", "ideographic"},  // U+3000
      {"line sep\xE2\x80\xA8\n", "line sep"},      // U+2028
      {"\xE2\x80\x8B", "\xE2\x80\x8B"},            // U+200B is no white space
      {"caf\xC3\xA9 ", "caf\xC3\xA9"},
      {" \n\t", ""},
      {"", ""},
      {"bad \xA0", "bad \xA0"},            // a stray continuation byte is no white space
      {"long \xC0\xA0", "long \xC0\xA0"},  // nor is an overlong form of a blank
  };
  for (const auto& c : cases) EXPECT_EQ(kc::trim_trailing_whitespace(c.in), c.want) << c.in;
}

// No client can be made for this scheme, so the failure comes before any network is looked up.
// Acquiring a network aborts, whereas removing a stale container just logs and returns.
TEST_F(ContainerTest, UnsupportedDockerHost) {
  ScopedEnv host("DOCKER_HOST", "ftp://example.invalid");
  EXPECT_EQ(abort_text(kc::acquire_network(docker(), "kelvo-test-unsupported")),
            "failed to connect to Docker daemon");
  // A failed acquisition must not leave a user counted, or a later release would act on a network
  // nobody got.
  EXPECT_EQ(kc::network_users("kelvo-test-unsupported"), 0u);

  run(kc::remove_existing_container(docker(), "kelvo-test-unsupported"));
  EXPECT_THAT(EventLog::instance().messages_about("container", "kelvo-test-unsupported"),
              ElementsAre("docker unavailable; skip container remove"));
}

// Here a client can be made but its requests fail, so the abort text names the creation of the
// network and not the connection.
TEST_F(ContainerTest, DaemonNotRunning) {
  ScopedEnv host("DOCKER_HOST", "tcp://127.0.0.1:1");
  const std::string name = "kelvo-test-no-daemon";
  EXPECT_THAT(abort_text(kc::acquire_network(docker(), name)),
              StartsWith("failed to create docker network '" + name + "': "));
  EXPECT_EQ(kc::network_users(name), 0u);
  // The failed lookup is taken for a missing network, and the creation attempted next is what
  // aborts.
  EXPECT_THAT(EventLog::instance().messages_about("network", name), ElementsAre("network missing, creating"));

  // A failed lookup counts as no container, so this returns normally with the daemon down.
  run(kc::remove_existing_container(docker(), name));
  EXPECT_THAT(EventLog::instance().messages_about("container", name),
              ElementsAre("no existing container to remove"));
}

TEST_F(ContainerTest, ReleaseOfANameNeverAcquiredDoesNothing) {
  ScopedEnv host("DOCKER_HOST", "tcp://127.0.0.1:1");
  run(kc::release_network(docker(), "kelvo-test-never-acquired"));
  // The second call shows that the first left no entry behind, such as a count below zero.
  run(kc::release_network(docker(), "kelvo-test-never-acquired"));
  // An attempted removal would have logged its failure, so an empty log shows that no request was
  // tried.
  EXPECT_TRUE(EventLog::instance().with_target("kelvo_container").empty());
  EXPECT_EQ(kc::network_users("kelvo-test-never-acquired"), 0u);
}

TEST_F(ContainerTest, NamesOutsideDockersRuleAreRefusedBeforeAnyRequest) {
  // The daemon is not reachable, so any request would give a different text.
  ScopedEnv host("DOCKER_HOST", "tcp://127.0.0.1:1");
  // Docker wants a letter or digit first and then at least one more letter, digit, underscore, dot
  // or hyphen. That rules out the empty name, the single "x", the leading hyphen, the blank, the
  // slash and the letter outside ASCII.
  for (const std::string name : {"", "x", "-leading-hyphen", "has space", "sl/ash", "\xC3\xA4rger-abc123"}) {
    const std::string text = abort_text(kc::acquire_network(docker(), name));
    EXPECT_THAT(text, HasSubstr("network")) << name;
    EXPECT_THAT(text, ::testing::Not(StartsWith("failed to create docker network"))) << name;
    EXPECT_EQ(kc::network_users(name), 0u);

    // Cleared in each round, because the check below expects exactly one event for the current
    // name.
    EventLog::instance().clear();
    run(kc::remove_existing_container(docker(), name));
    const auto events = EventLog::instance().with_target("kelvo_container::container");
    ASSERT_EQ(events.size(), 1u) << name;
    EXPECT_EQ(events[0].message(), "no existing container to remove");
    // The error field tells a refused name from a container that was simply not found, as the
    // message is the same.
    EXPECT_TRUE(events[0].has("error")) << name;
  }
}

TEST_F(ContainerTest, NetworkShareReleasesOnlyWhatItAcquired) {
  ScopedEnv host("DOCKER_HOST", "tcp://127.0.0.1:1");
  {
    // A share without a network accepts both calls and does nothing, so callers need no special
    // case.
    kc::NetworkShare none;  // no network configured
    run(none.acquire());
    EXPECT_FALSE(none.held());
    run(none.release());
  }
  kc::NetworkShare share(docker(), std::string("kelvo-test-share-failed"));
  EXPECT_THAT(abort_text(share.acquire()), StartsWith("failed to create docker network"));
  EXPECT_FALSE(share.held());
  // Drops the events of the failed acquisition, so that the check at the end sees only what the
  // releases log.
  EventLog::instance().clear();
  run(share.release());  // the failed acquisition counted nothing, so nothing is given back
  run(share.release());
  EXPECT_TRUE(EventLog::instance().with_target("kelvo_container::network").empty());
}
