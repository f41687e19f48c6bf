// The container toolkit: a container request (image, name, environment, command, ports, network, health
// check, files to copy in, wait conditions), its start (pull when missing, create, copy in, start, wait,
// commands after start) and the handle of the running container (host, mapped ports, exec, removal).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kelvo/platform/docker/client.hpp"
#include "kelvo/platform/docker/context.hpp"
#include "kelvo/platform/result.hpp"

namespace kelvo::docker {

// The label every container started by the toolkit carries.
inline constexpr std::string_view managed_by_label = "org.kelvo.managed-by";
inline constexpr std::string_view managed_by_value = "kelvo-docker";

// Which output of the container a log condition reads.
enum class LogChannel : std::uint8_t { Stdout = 0, Stderr = 1, Both = 2 };

struct LogMessageCondition {
  LogChannel channel = LogChannel::Stdout;
  std::string text;         // found anywhere in a line
  std::uint32_t count = 1;  // occurrences needed
};
struct DelayCondition {
  std::chrono::milliseconds duration{0};
};
struct HealthyCondition {};

// One condition a start waits for; conditions are awaited one after the other.
struct WaitCondition {
  std::variant<LogMessageCondition, DelayCondition, HealthyCondition> kind;

  static WaitCondition log_message(LogChannel channel, std::string text, std::uint32_t count = 1);
  static WaitCondition stdout_message(std::string text, std::uint32_t count = 1);
  static WaitCondition stderr_message(std::string text, std::uint32_t count = 1);
  static WaitCondition delay(std::chrono::milliseconds duration);
  static WaitCondition healthy();
  // "log message \"ready\" on stdout (1 time)", "delay of 3s", "health status healthy".
  std::string describe() const;
};

// Docker's health-check settings; unset members are left to the image.
struct Healthcheck {
  std::vector<std::string> test;  // {"CMD-SHELL", "..."} or {"CMD", prog, args...} or {"NONE"}
  std::optional<std::chrono::nanoseconds> interval;
  std::optional<std::chrono::nanoseconds> timeout;
  std::optional<std::uint32_t> retries;
  std::optional<std::chrono::nanoseconds> start_period;
  std::optional<std::chrono::nanoseconds> start_interval;
};

struct ContainerPort {
  std::uint16_t port = 0;
  std::string protocol = "tcp";
  // "5432/tcp"
  std::string key() const;
};

struct PortBinding {
  ContainerPort container;
  std::uint16_t host_port = 0;  // 0: a free port the daemon chooses
  // Empty: the daemon's PortAccess::binding_ip (port_access.hpp): 127.0.0.1 for a local daemon, 0.0.0.0 for a
  // remote one (whose loopback this machine cannot reach), the bridge gateway from inside a container.
  std::string host_ip;
};

// A file written into the container before it starts. Parent directories are created as needed.
struct FileToCopy {
  std::string container_path;  // absolute
  std::string contents;
  std::uint32_t mode = 0644;
};

struct ExecResult {
  std::int64_t exit_code = 0;
  std::string stdout_text;
  std::string stderr_text;
};

// A command run inside the started container, then conditions awaited on the container's log (only lines
// that arrive from the moment the command is run count).
struct StartedContainerCommand {
  std::vector<std::string> command;
  std::vector<WaitCondition> conditions;
};

// What commands_after_start sees of the started container.
class ContainerState {
 public:
  ContainerState() = default;
  explicit ContainerState(ContainerInfo info) : info_(std::move(info)) {}
  const ContainerInfo& info() const noexcept { return info_; }
  const std::string& id() const noexcept { return info_.id; }
  // The host port published for a container port; an error text when it is not published.
  Result<std::uint16_t> host_port(ContainerPort port) const;
  Result<std::uint16_t> host_port(std::uint16_t tcp_port) const { return host_port(ContainerPort{tcp_port}); }

 private:
  ContainerInfo info_;
};

// An image definition: the image and how a container of it is run and counted as ready.
class ContainerImage {
 public:
  virtual ~ContainerImage() = default;
  virtual std::string repository_name() const = 0;
  virtual std::string repository_tag() const = 0;
  virtual std::vector<WaitCondition> readiness_conditions() const { return {}; }
  virtual std::vector<std::pair<std::string, std::string>> environment() const { return {}; }
  virtual std::optional<std::string> entry_point() const { return std::nullopt; }
  // Empty: the image's own command.
  virtual std::vector<std::string> command_arguments() const { return {}; }
  virtual std::vector<ContainerPort> exposed_ports() const { return {}; }
  virtual Result<std::vector<StartedContainerCommand>> commands_after_start(const ContainerState&) const {
    return std::vector<StartedContainerCommand>{};
  }
};

struct ContainerRequest {
  std::string image_name;           // "postgres", "registry:5000/team/app"
  std::string image_tag;            // empty: "latest" (or a tag/digest written in image_name)
  std::optional<std::string> name;  // checked against Docker's name rule
  std::vector<std::pair<std::string, std::string>> env;  // NAME=value, in order
  std::vector<std::string> cmd;                          // empty: the image's own
  std::optional<std::vector<std::string>> entrypoint;    // none: the image's own
  std::vector<ContainerPort> exposed_ports;
  // Every exposed port without a binding of its own is published on a free host port too.
  std::vector<PortBinding> port_bindings;
  std::optional<std::string> network;
  std::vector<std::string> network_aliases;  // on `network`
  std::optional<Healthcheck> healthcheck;
  std::optional<std::string> platform;  // none: host_platform(); empty: none sent
  std::map<std::string, std::string> labels;
  // The toolkit's managed-by label beside `labels`; without it a request with no labels sends none.
  bool managed_by = true;
  std::vector<std::string> binds;        // "host:container[:ro]"
  std::vector<std::string> extra_hosts;  // "name:address"
  std::vector<FileToCopy> files;
  std::vector<WaitCondition> wait_conditions;
  // Configured secrets (passwords): masked (mask_secrets()) in every text the toolkit takes from the
  // container's output into its errors: log lines, health-check output, the output of commands run after
  // the start or through the handle's exec with conditions.
  std::vector<std::string> secrets;
  // Run after the wait conditions, with the started container's state; an error fails the start.
  std::function<Result<std::vector<StartedContainerCommand>>(const ContainerState&)> commands_after_start;
  std::chrono::milliseconds startup_timeout{std::chrono::seconds(60)};  // bounds all waiting of the start
  std::chrono::milliseconds health_poll_interval{100};
  // Removal when the handle goes: stop grace time before the kill (0: kill at once).
  std::chrono::seconds stop_timeout{0};

  // image_name:image_tag as pulled and run.
  std::string image_reference() const;

  // A request filled from an image definition (image, environment, entry point, command, exposed ports,
  // readiness conditions, commands after start); the caller adjusts the rest.
  static ContainerRequest from_image(std::shared_ptr<const ContainerImage> image);
};

// A started container. Released with remove() (awaitable, reports failures) or by the destructor, which
// removes the container best-effort on a thread of its own and waits for it, never throwing.
class ContainerHandle {
 public:
  struct Impl;
  ContainerHandle();
  explicit ContainerHandle(std::unique_ptr<Impl> impl);
  ContainerHandle(ContainerHandle&&) noexcept;
  ContainerHandle& operator=(ContainerHandle&&) noexcept;  // removes the container held before
  ~ContainerHandle();

  explicit operator bool() const noexcept { return impl_ != nullptr; }
  const std::string& id() const;
  const std::string& name() const;  // the container's name (Docker's generated one when none was asked)
  const std::shared_ptr<DockerClient>& client() const;

  // Where published ports are reached (port_access.hpp): "localhost" for a daemon behind a local socket, the
  // daemon's host for one reached over the network (an IPv6 address in brackets), the gateway address of the
  // daemon's "bridge" network from inside a container with a network of its own. Chosen once before the
  // container was created; the error says why when it could not be.
  Result<std::string> host() const;
  // The host port published for a container port, as found right after the start.
  Result<std::uint16_t> host_port(ContainerPort port) const;
  Result<std::uint16_t> host_port(std::uint16_t tcp_port) const { return host_port(ContainerPort{tcp_port}); }
  const ContainerState& state() const;
  // Inspects again (ports, state, health).
  awaitable<ContainerInfo> inspect();

  // Runs a command inside and waits for it to end; its output and exit code.
  awaitable<ExecResult> exec(std::vector<std::string> command);
  // Runs a command inside, then waits for its conditions on the container's log (lines from now on).
  awaitable<ExecResult> exec(StartedContainerCommand command, std::chrono::milliseconds timeout);

  // Stops (with the request's stop timeout) and removes the container with its anonymous volumes. A container
  // already gone counts as removed. Idempotent; throws DockerError on other failures.
  awaitable<void> remove();
  // Gives up ownership: the container is left running.
  void release() noexcept;

 private:
  std::unique_ptr<Impl> impl_;
};

// The create-container body of a request, with only the members the request calls for, in this order:
// Image, Env, Cmd, Entrypoint, Labels, ExposedPorts, HostConfig (Binds, NetworkMode, PortBindings,
// ExtraHosts; an empty object when none applies), NetworkingConfig, Healthcheck. Bindings that name no host
// address are bound on `default_ip`; exposed ports without a binding of their own get a free host port there.
boost::json::object create_container_body(const ContainerRequest& request, std::string_view default_ip);

// Starts a container through the context's client: inspects the image and pulls it only when missing,
// creates the container (with the managed-by label), copies the files in, starts it, waits for the
// conditions in order, runs the commands after start with their conditions. Published ports are bound and
// reached where the context's port access says. A container that exits while awaited ends the wait at once
// with its exit code and its last log lines in the error. On any failure the container is removed before the
// error is thrown (a std::runtime_error; DockerError for failed requests; the context's text when it has no
// client).
awaitable<ContainerHandle> start_container(std::shared_ptr<DockerContext> docker, ContainerRequest request);
// The same with the caller's own work before the create (say, making room for the container's name), run at
// the same time as the image and port lookups; the create waits for all of them. A failure of that work is
// thrown as it is, before any failure of the start's own, and no container is then created.
awaitable<ContainerHandle> start_container(std::shared_ptr<DockerContext> docker, ContainerRequest request,
                                           awaitable<void> before_create);

// The text with every occurrence of each non-empty secret replaced by secret_mask: the secret as it is and as
// an SQL string literal holds it (each ' doubled, as a statement echoed by a database shows it), longer
// texts first.
std::string mask_secrets(std::string text, const std::vector<std::string>& secrets);
inline constexpr std::string_view secret_mask = "***";

// Only the create request of a container, with the query given and the request's body: no pull, no files,
// no start, no wait (bindings that name no host address go on 127.0.0.1 for a local daemon, on 0.0.0.0 for
// a remote one). The handle holds the created container, which the caller starts (client()->
// start_container(id())); it is removed when the handle goes unless it is released. Throws DockerError.
awaitable<ContainerHandle> create_container(std::shared_ptr<DockerClient> client,
                                            const ContainerRequest& request, ContainerCreateOptions options);

}  // namespace kelvo::docker
