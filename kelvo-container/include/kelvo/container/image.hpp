// The image definitions of the dependency containers, and the image pull of containerized components.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "kelvo/platform/awaitable.hpp"

#include "kelvo/platform/docker/client.hpp"
#include "kelvo/platform/docker/container.hpp"

namespace kelvo::container {

using kelvo::docker::ContainerImage;
using kelvo::docker::ContainerState;
using kelvo::docker::LogChannel;
using kelvo::docker::StartedContainerCommand;
using kelvo::docker::WaitCondition;

// Name to value; each entry becomes one NAME=value of the container's environment.
using EnvironmentMap = std::map<std::string, std::string>;

// Environment as the toolkit takes it.
std::vector<std::pair<std::string, std::string>> environment_list(const EnvironmentMap& env);

// What a request runs after its container's start (ContainerRequest::commands_after_start): `step` made for
// the host port published for `container_port`; an error when that port is not published.
std::function<Result<std::vector<StartedContainerCommand>>(const ContainerState&)> after_start_on_port(
    std::uint16_t container_port, std::function<StartedContainerCommand(std::uint16_t)> step);

// A step after a Kafka broker's start that writes its start script: `print` (a shell command that prints the
// script) into `script`, done once the broker logs "Kafka Server started". With `renamed_into_place` the
// script is written as "<script>.partial" and then renamed, so that a loop waiting for the file only ever
// sees the whole script.
StartedContainerCommand kafka_start_script_step(const std::string& print, std::string_view script,
                                                bool renamed_into_place);

// Kafka in KRaft mode (broker and controller in one process). The container waits for a start script that
// is written once the host port of 9092 is known; it then advertises 127.0.0.1:<that port>.
class ApacheKafkaImage : public ContainerImage {
 public:
  static constexpr std::string_view kDefaultName = "apache/kafka-native";
  static constexpr std::string_view kTag = "3.8.0";
  static constexpr std::string_view kStartScript = "/opt/kafka/start_broker.sh";

  ApacheKafkaImage();
  ApacheKafkaImage& with_name(std::string name);
  // The step after the start (kafka_start_script_step into kStartScript): the script advertises
  // PLAINTEXT://<host>:<port> and BROKER://localhost:9093, then runs the image's own start.
  static StartedContainerCommand start_script_step(std::string_view host, std::uint16_t port,
                                                   bool renamed_into_place);
  EnvironmentMap& env() noexcept { return env_; }
  const EnvironmentMap& env() const noexcept { return env_; }

  std::string repository_name() const override { return name_; }
  std::string repository_tag() const override { return std::string(kTag); }
  std::vector<std::pair<std::string, std::string>> environment() const override;
  std::optional<std::string> entry_point() const override { return "bash"; }
  std::vector<std::string> command_arguments() const override;
  Result<std::vector<StartedContainerCommand>> commands_after_start(
      const ContainerState& state) const override;

 private:
  EnvironmentMap env_;
  std::string name_;
};

// Kafka with an embedded ZooKeeper; after start the broker is told to advertise 127.0.0.1:<host port of
// 9093>, and the start waits until the broker has applied that.
class ConfluentKafkaImage : public ContainerImage {
 public:
  static constexpr std::string_view kName = "confluentinc/cp-kafka";
  static constexpr std::string_view kTag = "6.1.1";
  // What the broker writes when it applies a change of its own settings, such as the advertised listeners
  // set after the start. (The controller's leader-balancing line is no sign of a change: it comes on a
  // timer, a few seconds after the controller started and then every five minutes.)
  static constexpr std::string_view kSettingsApplied = "Processing override for entityPath: brokers/1";

  ConfluentKafkaImage();
  // The step after the start: the broker is told to advertise PLAINTEXT://<host>:<port>,
  // BROKER://localhost:9092 and then `more_listeners` (each led by a comma); done once it has applied that.
  static StartedContainerCommand advertise_step(std::string_view host, std::uint16_t port,
                                                std::string_view more_listeners = {});
  EnvironmentMap& env() noexcept { return env_; }
  const EnvironmentMap& env() const noexcept { return env_; }

  std::string repository_name() const override { return std::string(kName); }
  std::string repository_tag() const override { return std::string(kTag); }
  std::vector<WaitCondition> readiness_conditions() const override;
  std::vector<std::pair<std::string, std::string>> environment() const override;
  std::vector<std::string> command_arguments() const override;
  Result<std::vector<StartedContainerCommand>> commands_after_start(
      const ContainerState& state) const override;

 private:
  EnvironmentMap env_;
};

// SQL Server. The administrator password is a setting; its default is the SQL Server dependency's.
class MssqlImage : public ContainerImage {
 public:
  static constexpr std::string_view kName = "mcr.microsoft.com/mssql/server";
  static constexpr std::string_view kTag = "2022-CU14-ubuntu-22.04";
  static constexpr std::string_view kDefaultSaPassword = "mauvePelican#7Tundra9";

  explicit MssqlImage(std::string sa_password = std::string(kDefaultSaPassword));
  // Adds ACCEPT_EULA=Y.
  MssqlImage& accept_license();
  MssqlImage& with_sa_password(std::string password);
  EnvironmentMap& env() noexcept { return env_; }
  const EnvironmentMap& env() const noexcept { return env_; }

  std::string repository_name() const override { return std::string(kName); }
  std::string repository_tag() const override { return std::string(kTag); }
  std::vector<WaitCondition> readiness_conditions() const override;
  std::vector<std::pair<std::string, std::string>> environment() const override;

 private:
  EnvironmentMap env_;
};

// PostgreSQL, started with "-c fsync=off" unless fsync is enabled. Database, user and password are settings
// that the PostgreSQL dependency replaces before every start.
class PostgresImage : public ContainerImage {
 public:
  static constexpr std::string_view kName = "postgres";
  static constexpr std::string_view kTag = "11-alpine";
  static constexpr std::string_view kDefaultDatabase = "postgres";
  static constexpr std::string_view kDefaultUser = "postgres";
  static constexpr std::string_view kDefaultPassword = "postgres";

  PostgresImage();
  PostgresImage& with_db_name(std::string name);
  PostgresImage& with_user(std::string user);
  PostgresImage& with_password(std::string password);
  PostgresImage& with_fsync_enabled(bool enabled = true);
  EnvironmentMap& env() noexcept { return env_; }
  const EnvironmentMap& env() const noexcept { return env_; }
  bool fsync_enabled() const noexcept { return fsync_enabled_; }

  std::string repository_name() const override { return std::string(kName); }
  std::string repository_tag() const override { return std::string(kTag); }
  // "database system is ready to accept connections" on stderr, then on stdout, once each.
  std::vector<WaitCondition> readiness_conditions() const override;
  std::vector<std::pair<std::string, std::string>> environment() const override;
  std::vector<std::string> command_arguments() const override;

 private:
  EnvironmentMap env_;
  bool fsync_enabled_ = false;
};

// LocalStack: ready 3 seconds after "Ready." on stdout.
class LocalstackImage : public ContainerImage {
 public:
  static constexpr std::string_view kName = "localstack/localstack";
  static constexpr std::string_view kTag = "4.5";

  std::string repository_name() const override { return std::string(kName); }
  std::string repository_tag() const override { return std::string(kTag); }
  std::vector<WaitCondition> readiness_conditions() const override;
};

// Pulls an image for a component through the daemon (POST /images/create with the reference and the
// platform), logging the progress lines at debug under kelvo_container::image. A reference with neither tag
// nor digest is pulled as ":latest". Aborts (kelvo::Abort) with "<component>: image pull failed: <error>".
awaitable<void> pull_image(kelvo::docker::DockerClient& client, std::string_view component,
                           std::string_view reference, std::string_view platform);

// The text with trailing Unicode white space (line breaks included) removed.
std::string trim_trailing_whitespace(std::string_view text);

}  // namespace kelvo::container
