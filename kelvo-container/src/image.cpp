/*
 * Describes how a set of service containers is configured and judged ready, and pulls images
 * through the Docker client. Each image object holds its settings in an environment map, which is
 * copied out when asked for. Both Kafka images must tell clients the host port, which is known
 * only once the container runs, so their last configuration step is built from the container's
 * state after the start. The pull is independent of the image objects: it reads the daemon's
 * progress stream to its end, logs status lines and turns a failure into an abort naming the
 * component.
 */
#include "kelvo/container/image.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/docker/protocol.hpp"
#include "kelvo/platform/events.hpp"
#include "kelvo/platform/utf8.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_container::image";
}

namespace kelvo::container {

namespace ev = kelvo::events;
std::vector<std::pair<std::string, std::string>> environment_list(const EnvironmentMap& env) {
  return {env.begin(), env.end()};
}

// Defers the port lookup: the returned callable owns the step and asks the container's state for
// the host port only when it is called, after the daemon has assigned one. The result is a list of
// exactly one command.
std::function<Result<std::vector<StartedContainerCommand>>(const ContainerState&)> after_start_on_port(
    std::uint16_t container_port, std::function<StartedContainerCommand(std::uint16_t)> step) {
  return [container_port, step = std::move(step)](
             const ContainerState& state) -> Result<std::vector<StartedContainerCommand>> {
    auto port = state.host_port(container_port);
    // Without a published host port the lookup's error is passed on and the step is never built.
    if (!port) return kelvo::make_error(port.error());
    return std::vector<StartedContainerCommand>{step(*port)};
  };
}

// Builds a shell command that writes a start script into the running container. The print command
// is pasted into the shell line as it stands, so its caller must do the quoting.
StartedContainerCommand kafka_start_script_step(const std::string& print, std::string_view script,
                                                bool renamed_into_place) {
  const std::string path(script);
  StartedContainerCommand step;
  if (renamed_into_place) {
    const std::string partial = path + ".partial";
    // The script is written under a neighbouring name and then renamed, so a process polling for
    // the final path finds it complete. With path "/x.sh" the text goes to "/x.sh.partial" first,
    // and the && keeps a failed write from being moved into place.
    step.command = {"sh", "-c", print + " > " + partial + " && mv " + partial + " " + path};
  } else {
    step.command = {"sh", "-c", print + " > " + path};
  }
  // The wait belongs to this step and not to the container's start, because a broker held back
  // until its script exists cannot log this line earlier.
  step.conditions = {WaitCondition::log_message(LogChannel::Stdout, "Kafka Server started", 1)};
  return step;
}

// --- ApacheKafkaImage ------------------------------------------------------------------------------------

ApacheKafkaImage::ApacheKafkaImage()
    : env_{
          {"KAFKA_LISTENERS", "PLAINTEXT://0.0.0.0:9092,BROKER://0.0.0.0:9093,CONTROLLER://0.0.0.0:9094"},
          {"CLUSTER_ID", "3Q2d7zMrC-tEMoH--G91yz"},
          {"KAFKA_PROCESS_ROLES", "broker,controller"},
          {"KAFKA_CONTROLLER_LISTENER_NAMES", "CONTROLLER"},
          {"KAFKA_LISTENER_SECURITY_PROTOCOL_MAP", "BROKER:PLAINTEXT,PLAINTEXT:PLAINTEXT,CONTROLLER:PLAINTEXT"},
          {"KAFKA_INTER_BROKER_LISTENER_NAME", "BROKER"},
          {"KAFKA_ADVERTISED_LISTENERS", "PLAINTEXT://localhost:9092,BROKER://localhost:9092"},
          {"KAFKA_BROKER_ID", "1"},
          {"KAFKA_OFFSETS_TOPIC_REPLICATION_FACTOR", "1"},
          {"KAFKA_CONTROLLER_QUORUM_VOTERS", "1@localhost:9094"},
      },
      name_(kDefaultName) {}

ApacheKafkaImage& ApacheKafkaImage::with_name(std::string name) {
  name_ = std::move(name);
  return *this;
}

std::vector<std::pair<std::string, std::string>> ApacheKafkaImage::environment() const {
  return environment_list(env_);
}

// The main process polls every 0.1 seconds until start_script_step has put the script in place,
// then makes it executable and runs it. This holds the broker back until its advertised host port
// is known. The path must be the one the step writes to, hence the shared kStartScript.
std::vector<std::string> ApacheKafkaImage::command_arguments() const {
  const std::string script(kStartScript);
  return {"-c", "while [ ! -f " + script + "  ]; do sleep 0.1; done; chmod 755 " + script + " && " + script};
}

StartedContainerCommand ApacheKafkaImage::start_script_step(std::string_view host, std::uint16_t port,
                                                            bool renamed_into_place) {
  return kafka_start_script_step("echo '#!/usr/bin/env bash\nexport KAFKA_ADVERTISED_LISTENERS=PLAINTEXT://" +
                                     std::string(host) + ":" + std::to_string(port) +
                                     ",BROKER://localhost:9093\n/etc/kafka/docker/run \n'",
                                 kStartScript, renamed_into_place);
}

Result<std::vector<StartedContainerCommand>> ApacheKafkaImage::commands_after_start(
    const ContainerState& state) const {
  // 9092 is the container side of the PLAINTEXT listener in KAFKA_LISTENERS; the two must change
  // together.
  return after_start_on_port(
      9092, [](std::uint16_t port) { return start_script_step("127.0.0.1", port, false); })(state);
}

// --- ConfluentKafkaImage ---------------------------------------------------------------------------------

ConfluentKafkaImage::ConfluentKafkaImage()
    : env_{
          {"KAFKA_ZOOKEEPER_CONNECT", "localhost:2181"},
          {"KAFKA_LISTENERS", "PLAINTEXT://0.0.0.0:9093,BROKER://0.0.0.0:9092"},
          {"KAFKA_LISTENER_SECURITY_PROTOCOL_MAP", "BROKER:PLAINTEXT,PLAINTEXT:PLAINTEXT"},
          {"KAFKA_INTER_BROKER_LISTENER_NAME", "BROKER"},
          {"KAFKA_ADVERTISED_LISTENERS", "PLAINTEXT://localhost:9093,BROKER://localhost:9092"},
          {"KAFKA_BROKER_ID", "1"},
          {"KAFKA_OFFSETS_TOPIC_REPLICATION_FACTOR", "1"},
          {"CLUSTER_ID", "3Q2d7zMrC-tEMoH--G91yz"},
      } {}

// This broker starts without waiting for a script, so its readiness can be seen before the
// listener change of advertise_step, which has a condition of its own.
std::vector<WaitCondition> ConfluentKafkaImage::readiness_conditions() const {
  return {WaitCondition::log_message(LogChannel::Stdout, "Creating new log file", 1)};
}

std::vector<std::pair<std::string, std::string>> ConfluentKafkaImage::environment() const {
  return environment_list(env_);
}

// ZooKeeper runs in the background on port 2181, matching KAFKA_ZOOKEEPER_CONNECT, while the same
// shell goes on to configure and launch the broker. The first echo truncates the properties file
// and the later ones append, so their order matters. The && chain stops before the launch if an
// earlier step of it fails.
std::vector<std::string> ConfluentKafkaImage::command_arguments() const {
  return {"/bin/bash", "-c",
          "\n"
          "echo 'clientPort=2181' > zookeeper.properties;\n"
          "echo 'dataDir=/var/lib/zookeeper/data' >> zookeeper.properties;\n"
          "echo 'dataLogDir=/var/lib/zookeeper/log' >> zookeeper.properties;\n"
          "zookeeper-server-start zookeeper.properties &\n"
          ". /etc/confluent/docker/bash-config &&\n"
          "/etc/confluent/docker/configure &&\n"
          "/etc/confluent/docker/launch"};
}

// Changes the listeners of a broker that is already running, reaching it through its BROKER
// listener on 9092. The entity name "1" has to equal KAFKA_BROKER_ID. Extra listeners are appended
// directly, so a non-empty value must begin with a comma.
StartedContainerCommand ConfluentKafkaImage::advertise_step(std::string_view host, std::uint16_t port,
                                                            std::string_view more_listeners) {
  StartedContainerCommand configure;
  configure.command = {"kafka-configs",
                       "--alter",
                       "--bootstrap-server",
                       "0.0.0.0:9092",
                       "--entity-type",
                       "brokers",
                       "--entity-name",
                       "1",
                       "--add-config",
                       "advertised.listeners=[PLAINTEXT://" + std::string(host) + ":" + std::to_string(port) +
                           ",BROKER://localhost:9092" + std::string(more_listeners) + "]"};
  // The broker reports the new listeners when it applies them, in answer to this change.
  configure.conditions = {WaitCondition::log_message(LogChannel::Stdout, std::string(kSettingsApplied), 1)};
  return configure;
}

Result<std::vector<StartedContainerCommand>> ConfluentKafkaImage::commands_after_start(
    const ContainerState& state) const {
  // Here PLAINTEXT listens on 9093 and BROKER on 9092, the reverse of ApacheKafkaImage.
  return after_start_on_port(9093,
                             [](std::uint16_t port) { return advertise_step("127.0.0.1", port); })(state);
}

// --- MssqlImage ------------------------------------------------------------------------------------------

MssqlImage::MssqlImage(std::string sa_password)
    : env_{{"MSSQL_SA_PASSWORD", std::move(sa_password)}, {"MSSQL_PID", "Developer"}} {}

// The constructor leaves ACCEPT_EULA unset, and the SQL Server image refuses to run without it, so
// acceptance stays an explicit call.
MssqlImage& MssqlImage::accept_license() {
  env_["ACCEPT_EULA"] = "Y";
  return *this;
}

MssqlImage& MssqlImage::with_sa_password(std::string password) {
  env_["MSSQL_SA_PASSWORD"] = std::move(password);
  return *this;
}

// Both lines are listed because SQL Server can accept connections while it is still recovering
// databases.
std::vector<WaitCondition> MssqlImage::readiness_conditions() const {
  return {WaitCondition::log_message(LogChannel::Stdout, "SQL Server is now ready for client connections", 1),
          WaitCondition::log_message(LogChannel::Stdout, "Recovery is complete", 1)};
}

std::vector<std::pair<std::string, std::string>> MssqlImage::environment() const {
  return environment_list(env_);
}

// --- PostgresImage ---------------------------------------------------------------------------------------

PostgresImage::PostgresImage()
    : env_{{"POSTGRES_DB", std::string(kDefaultDatabase)},
           {"POSTGRES_USER", std::string(kDefaultUser)},
           {"POSTGRES_PASSWORD", std::string(kDefaultPassword)}} {}

// Like the other environment setters, this overwrites the default under the same key, so a
// variable appears once. It affects only lists taken from environment() afterwards.
PostgresImage& PostgresImage::with_db_name(std::string name) {
  env_["POSTGRES_DB"] = std::move(name);
  return *this;
}
PostgresImage& PostgresImage::with_user(std::string user) {
  env_["POSTGRES_USER"] = std::move(user);
  return *this;
}
PostgresImage& PostgresImage::with_password(std::string password) {
  env_["POSTGRES_PASSWORD"] = std::move(password);
  return *this;
}
PostgresImage& PostgresImage::with_fsync_enabled(bool enabled) {
  fsync_enabled_ = enabled;
  return *this;
}

// The same text is expected on both channels; stdout alone would be satisfied by the temporary
// server, which shuts down before the real one starts.
std::vector<WaitCondition> PostgresImage::readiness_conditions() const {
  // The entrypoint's temporary server reports on stdout, the real one on stderr.
  return {
      WaitCondition::log_message(LogChannel::Stderr, "database system is ready to accept connections", 1),
      WaitCondition::log_message(LogChannel::Stdout, "database system is ready to accept connections", 1)};
}

std::vector<std::pair<std::string, std::string>> PostgresImage::environment() const {
  return environment_list(env_);
}

// An empty list leaves the server's default, which is fsync on. Turning it off trades durability
// after a crash for speed.
std::vector<std::string> PostgresImage::command_arguments() const {
  if (fsync_enabled_) return {};
  return {"-c", "fsync=off"};
}

// --- LocalstackImage -------------------------------------------------------------------------------------

std::vector<WaitCondition> LocalstackImage::readiness_conditions() const {
  return {WaitCondition::log_message(LogChannel::Stdout, "Ready.", 1),
          WaitCondition::delay(std::chrono::seconds(3))};
}

// --- pull ------------------------------------------------------------------------------------------------

std::string trim_trailing_whitespace(std::string_view text) {
  // Returns an owned copy, so the result does not depend on the buffer behind the view.
  return std::string(utf8::trim_trailing_white_space(text));
}

namespace {

// The pull events are emitted from plain functions because pull_image is a coroutine, which cannot
// hold an event site's static metadata.
void log_pull_begin(const std::string& component, const std::string& reference) {
  KELVO_EVENT_TO(ev::Level::Debug, "kelvo_container::image", ev::message("pulling container image"),
                 ev::field("phase", "image_pull_begin"), ev::field("component", component),
                 ev::field("image", reference));
}

void log_pull_line(const std::string& component, const std::string& text) {
  KELVO_EVENT_TO(ev::Level::Debug, "kelvo_container::image", ev::message("image pull output line"),
                 ev::field("phase", "image_pull_stream"), ev::field("component", component),
                 ev::field("text", text));
}

void log_pull_done(const std::string& component, const std::string& reference) {
  KELVO_EVENT_TO(ev::Level::Debug, "kelvo_container::image", ev::message("container image pulled"),
                 ev::field("phase", "image_pull_done"), ev::field("component", component),
                 ev::field("image", reference));
}

// Never returns an empty text: pull_image reads an empty error as "nothing failed", so a blank
// exception message would otherwise pass for the end of the stream.
std::string error_text(const std::exception& e) {
  std::string text = e.what();
  return text.empty() ? "unknown error" : text;
}

}  // namespace

awaitable<void> pull_image(kelvo::docker::DockerClient& client, std::string_view component_view,
                           std::string_view reference_view, std::string_view platform) {
  // Copied before the first suspension, since the viewed text may not outlive it.
  const std::string component(component_view);
  const std::string reference(reference_view);
  log_pull_begin(component, reference);

  const auto fail = [&](const std::string& error) {
    return kelvo::Abort(component + ": image pull failed: " + error);
  };

  std::optional<kelvo::docker::JsonMessageStream> stream;
  std::string error;
  try {
    // A reference without tag or digest is pulled as its "latest" tag, never as every tag of the repository.
    stream.emplace(co_await client.pull_image(reference, std::string(platform)));
  } catch (const std::exception& e) {
    error = error_text(e);
  }
  // The empty stream marks the failure here; the error only supplies its text.
  if (!stream) throw fail(error);

  // Reading to the end is what waits for the pull, as the daemon goes on reporting progress and
  // late failures after it has accepted the request.
  for (;;) {
    std::optional<boost::json::object> message;
    try {
      message = co_await stream->next();
    } catch (const std::exception& e) {
      error = error_text(e);
    }
    // Checked before the end of the stream, because a read that threw leaves the message empty
    // too.
    if (!error.empty()) throw fail(error);
    if (!message) break;
    // A failure during the pull arrives as an ordinary message, not as an exception from next().
    if (auto in_stream = kelvo::docker::stream_error_message(*message)) {
      throw fail(kelvo::docker::stream_error_text(*in_stream));
    }
    // Messages without a textual status are skipped, and a status that is blank after trimming is
    // not logged.
    if (const auto* status = message->if_contains("status"); status != nullptr && status->is_string()) {
      const auto& s = status->get_string();
      std::string line = trim_trailing_whitespace(std::string_view(s.data(), s.size()));
      if (!line.empty()) log_pull_line(component, line);
    }
  }
  // Reached only when the stream ended without an error.
  log_pull_done(component, reference);
}

}  // namespace kelvo::container
