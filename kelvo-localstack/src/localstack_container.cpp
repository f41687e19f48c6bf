/*
 * Starts and stops the LocalStack container step by step and builds the Docker request for it. A
 * start validates the request, runs the container, looks up the published port and only then sets
 * the endpoint and the generation token, which therefore exist only for a container that came up
 * completely. A stop removes the container, clears both and leaves the network last. The request
 * depends on the host's Docker socket only if the "lambda" service is listed.
 */
#include "kelvo/localstack/localstack_container.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "kelvo/container/container.hpp"
#include "kelvo/container/image.hpp"
#include "kelvo/container/managed_container.hpp"
#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/events.hpp"
#include "kelvo/platform/url.hpp"
#include "kelvo/platform/utf8.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_localstack::localstack_dependency::container_impl";
}

namespace kelvo::localstack {
namespace ev = kelvo::events;
using namespace std::chrono_literals;

namespace {

std::string trim(std::string_view s) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

class LocalstackContainerImpl final : public LocalstackContainer {
 public:
  LocalstackContainerImpl(std::shared_ptr<docker::DockerContext> docker, std::optional<std::string> network,
                          std::string dependency)
      : container_(std::move(docker), std::move(network)), dependency_(std::move(dependency)) {}

  rt::awaitable<void> start(std::uint16_t port, std::string image_name, std::string image_tag,
                            std::string container_name, std::vector<std::string> services) override {
    // A second start while a container is held does nothing: endpoint and generation stay, and the
    // new arguments are ignored.
    if (container_.holds_container()) co_return;
    // The socket is checked before anything is created; only a stale container of the name goes first.
    auto request = localstack_request(port, image_name, image_tag, container_name, services);
    if (!request) {
      co_await container_.remove_stale(container_name);
      throw Abort(request.error());
    }
    // The request is moved from here, so nothing below may read it.
    auto published = co_await container_.start(std::move(*request), "start localstack container");
    auto mapped = published.port(emulator_port);
    if (!mapped) {
      // The container already runs at this point. It is removed before the abort, since without a
      // known port there is no endpoint to reach it by.
      co_await container_.remove();
      throw Abort("Failed to get port: " + mapped.error());
    }
    endpoint_ = fmt::format("http://{}:{}", url_host(published.host), *mapped);
    // Each start makes a new object, so a weak pointer taken during one run does not come back to
    // life in the next. The number in it has no meaning.
    generation_ = std::make_shared<int>(0);
    KELVO_DEBUG(ev::field("layer", "localstack_container"), ev::field("phase", "container_started"),
                ev::field("dependency", dependency_));
  }

  // Can be called without a container: the removal is skipped and the rest still runs. A failed
  // removal is logged as a warning and does not stop the clean-up after it.
  rt::awaitable<void> stop() override {
    if (container_.holds_container()) {
      // Copied before the removal so that the warning can still name the container.
      const std::string name = container_.container_name();
      if (auto failure = co_await container_.remove()) {
        KELVO_WARN(ev::field("container", name), ev::field("error", *failure),
                   ev::field("dependency", dependency_), ev::message("container removal failed"));
      }
    }
    // Cleared even after a failed removal, so from here on endpoint() is empty and the weak
    // pointers handed out expire.
    endpoint_.reset();
    generation_.reset();
    KELVO_DEBUG(ev::field("layer", "localstack_container"), ev::field("phase", "container_stopped"),
                ev::field("dependency", dependency_));
    // Only the share this layer took is given back.
    co_await container_.leave_network();
  }

  std::optional<std::string> endpoint() const override { return endpoint_; }
  std::weak_ptr<const void> generation() const override { return generation_; }

 private:
  container::ManagedContainer container_;
  std::string dependency_;  // the id of the dependency it serves, named in its events
  std::optional<std::string> endpoint_;
  std::shared_ptr<const void> generation_;
};

}  // namespace

// Environment lookup and file test come in as functions, so the order of choice can be exercised
// without touching the process environment. A first variable that is unset, not valid UTF-8 or
// blank gives way to DOCKER_HOST, and that to the default path.
Result<std::string> docker_socket_path(const std::function<std::optional<std::string>(const char*)>& getenv,
                                       const std::function<bool(const std::string&)>& exists) {
  std::string chosen;
  if (auto v = getenv("KELVO_DOCKER_SOCKET_PATH"); v && utf8::is_valid(*v)) {
    chosen = trim(*v);
  }
  if (chosen.empty()) {
    if (auto host = getenv("DOCKER_HOST")) {
      const std::string h = trim(*host);
      if (h.size() > 6 && h.starts_with("unix://")) chosen = trim(std::string_view(h).substr(7));
    }
  }
  if (chosen.empty()) chosen = std::string(default_host_socket_path);
  if (!exists(chosen)) {
    return make_error(fmt::format("{} (the socket path {} does not exist)", socket_message, chosen));
  }
  return chosen;
}

Result<std::string> docker_socket_path() {
  return docker_socket_path(
      [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        // Constructing a std::string from a null pointer is undefined, so an unset variable has to
        // become nullopt first.
        if (!v) return std::nullopt;
        return std::string(v);
      },
      [](const std::string& path) {
        std::error_code ec;
        return std::filesystem::exists(std::filesystem::path(path), ec);
      });
}

// Starts from the image's own request and sets the configured values on top. The only error it can
// return is a missing Docker socket, and only when "lambda" is among the services.
Result<docker::ContainerRequest> localstack_request(std::uint16_t port, const std::string& image_name,
                                                    const std::string& image_tag,
                                                    const std::string& container_name,
                                                    const std::vector<std::string>& services) {
  auto req = docker::ContainerRequest::from_image(std::make_shared<container::LocalstackImage>());
  req.image_name = image_name;
  req.image_tag = image_tag;
  req.name = container_name;
  req.port_bindings.push_back(docker::PortBinding{docker::ContainerPort{emulator_port, "tcp"}, port, ""});
  req.platform = container::docker_platform();
  docker::Healthcheck hc;
  // Opening /dev/tcp is a feature of bash, not of every shell, so the command calls bash by name.
  // The redirect fails until something listens on the port.
  hc.test = {"CMD-SHELL", "bash -lc 'echo > /dev/tcp/127.0.0.1/4566'"};
  hc.interval = 250ms;
  hc.timeout = 1s;
  hc.retries = 48;
  req.healthcheck = std::move(hc);
  req.env.emplace_back("LS_LOG", "error");
  req.env.emplace_back("DEBUG", "0");
  req.env.emplace_back("PERSISTENCE", "0");
  if (!services.empty()) {
    std::string joined;
    // The comma goes before each name but the first, so no trailing comma is left: {"sqs",
    // "events"} gives "sqs,events".
    for (const auto& s : services) {
      if (!joined.empty()) joined += ',';
      joined += s;
    }
    req.env.emplace_back("SERVICES", std::move(joined));
  }
  if (std::find(services.begin(), services.end(), "lambda") != services.end()) {
    auto socket = docker_socket_path();
    if (!socket) return make_error(socket.error());
    // A bind is written as host path, colon, container path; the host side is the path that was
    // just found to exist.
    req.binds.push_back(*socket + ":" + std::string(container_socket_path));
  }
  return req;
}

// Hands out the interface only; the implementing class stays private to its anonymous namespace.
std::unique_ptr<LocalstackContainer> make_localstack_container(std::shared_ptr<docker::DockerContext> docker,
                                                               std::optional<std::string> network,
                                                               std::string dependency) {
  return std::make_unique<LocalstackContainerImpl>(std::move(docker), std::move(network),
                                                   std::move(dependency));
}

}  // namespace kelvo::localstack
