// The container layer of the LocalStack dependency: the emulator's container with its one published port
// (4566), the emulator settings, the configured service list and, with the lambda service, the host's Docker
// socket mounted in.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/docker/container.hpp"
#include "kelvo/platform/docker/context.hpp"
#include "kelvo/platform/result.hpp"
#include "kelvo/platform/runtime.hpp"

namespace kelvo::localstack {

inline constexpr std::uint16_t emulator_port = 4566;
inline constexpr std::string_view container_socket_path = "/var/run/docker.sock";
inline constexpr std::string_view default_host_socket_path = "/var/run/docker.sock";
inline constexpr std::string_view socket_message =
    "Localstack with the lambda service needs a bind-mountable Docker socket on the host. Set "
    "KELVO_DOCKER_SOCKET_PATH to that path, or set DOCKER_HOST=unix:///path/to/docker.sock. On Windows with "
    "Docker Desktop (Linux engine), the client normally accepts //var/run/docker.sock; if yours does not, "
    "set "
    "KELVO_DOCKER_SOCKET_PATH explicitly.";

class LocalstackContainer {
 public:
  virtual ~LocalstackContainer() = default;
  // Starts the emulator unless it runs; aborts on failure.
  virtual awaitable<void> start(std::uint16_t port, std::string image_name, std::string image_tag,
                                std::string container_name, std::vector<std::string> services) = 0;
  // Stops it; safe when nothing runs.
  virtual awaitable<void> stop() = 0;
  // "http://<host>:<port>" while the emulator runs.
  virtual std::optional<std::string> endpoint() const = 0;
  // Lives exactly as long as the current container: what outlives a container (a playbook) tells by it
  // whether the container it saw still runs.
  virtual std::weak_ptr<const void> generation() const = 0;
};

// The host path of the Docker socket to mount: KELVO_DOCKER_SOCKET_PATH (trimmed, when not blank), else the
// path of a DOCKER_HOST "unix://<path>", else /var/run/docker.sock. The chosen path must exist; otherwise the
// socket message, naming the path that was tried. `getenv` and `exists` are the process's by default.
Result<std::string> docker_socket_path(const std::function<std::optional<std::string>(const char*)>& getenv,
                                       const std::function<bool(const std::string&)>& exists);
Result<std::string> docker_socket_path();

// The container request of a start (no network attached yet).
Result<docker::ContainerRequest> localstack_request(std::uint16_t port, const std::string& image_name,
                                                    const std::string& image_tag,
                                                    const std::string& container_name,
                                                    const std::vector<std::string>& services);

// The default layer, through `docker`, joining `network` when given.
std::unique_ptr<LocalstackContainer> make_localstack_container(std::shared_ptr<docker::DockerContext> docker,
                                                               std::optional<std::string> network,
                                                               std::string dependency = {});

}  // namespace kelvo::localstack
