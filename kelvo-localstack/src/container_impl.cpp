/*
 * Runs the LocalStack emulator in a Docker container and builds the request that describes it. A
 * start turns port, image, name and services into a request, hands it to the managed container
 * and, once the port is published, keeps the endpoint URL and a fresh generation token; a stop
 * drops both. The Docker socket matters only when the "lambda" service is asked for, and a missing
 * socket then fails the start with the text from docker_socket_path.
 */
#include "kelvo/localstack/container_impl.hpp"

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
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/url.hpp"
#include "kelvo/platform/utf8.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_localstack::localstack_dependency::container_impl";
}

namespace kelvo::localstack {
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
      : container_(std::move(docker), std::move(network),
                   {KELVO_CONTAINER_LAYER_SITE(), "localstack_container", std::move(dependency)}) {}

  awaitable<void> start(std::uint16_t port, std::string image_name, std::string image_tag,
                        std::string container_name, std::vector<std::string> services) override {
    // A coroutine lambda keeps its captures in the closure, not in its own frame, so make_request
    // has to stay a named local that lives until start_layer has finished.
    auto make_request = [&]() -> awaitable<docker::ContainerRequest> {
      // The socket is checked before anything is created; only a stale container of the name goes first.
      auto request = localstack_request(port, image_name, image_tag, container_name, services);
      if (!request) {
        co_await container_.remove_stale(container_name);
        throw Abort(request.error());
      }
      co_return std::move(*request);
    };
    const std::vector<container::PortLookup> ports{{emulator_port, "Failed to get port"}};
    co_await container_.start_layer(
        make_request, "start localstack container", ports, [this](const container::LayerEndpoint& published) {
          // Index 0 is the port published for emulator_port, the single entry of the lookup list
          // above.
          endpoint_ = fmt::format("http://{}:{}", url_host(published.host), published.ports[0]);
          // Only the lifetime of this object counts, not its value: weak pointers from
          // generation() expire when a stop resets it or a later start replaces it.
          generation_ = std::make_shared<int>(0);
        });
  }

  awaitable<void> stop() override {
    co_await container_.stop_layer([this] {
      endpoint_.reset();
      generation_.reset();
    });
  }

  std::optional<std::string> endpoint() const override { return endpoint_; }
  std::weak_ptr<const void> generation() const override { return generation_; }

 private:
  container::ManagedContainer container_;
  std::optional<std::string> endpoint_;
  std::shared_ptr<const void> generation_;
};

}  // namespace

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
        if (!v) return std::nullopt;
        return std::string(v);
      },
      [](const std::string& path) {
        std::error_code ec;
        // The error_code overload turns a failed lookup, such as a denied permission, into false
        // instead of an exception.
        return std::filesystem::exists(std::filesystem::path(path), ec);
      });
}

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
  hc.test = {"CMD-SHELL", "bash -lc 'echo > /dev/tcp/127.0.0.1/4566'"};
  hc.interval = 250ms;
  hc.timeout = 1s;
  // 48 probes spaced 250 ms apart give the port about 12 s, plus the time the probes themselves
  // take, before Docker marks the container unhealthy.
  hc.retries = 48;
  req.healthcheck = std::move(hc);
  req.env.emplace_back("LS_LOG", "error");
  req.env.emplace_back("DEBUG", "0");
  req.env.emplace_back("PERSISTENCE", "0");
  // An empty list leaves SERVICES out of the environment; {"sqs", "lambda"} becomes "sqs,lambda".
  if (!services.empty()) {
    std::string joined;
    for (const auto& s : services) {
      if (!joined.empty()) joined += ',';
      joined += s;
    }
    req.env.emplace_back("SERVICES", std::move(joined));
  }
  // LocalStack runs Lambda functions in containers of their own through the Docker socket, so the
  // host's socket is mounted for that service alone.
  if (std::find(services.begin(), services.end(), "lambda") != services.end()) {
    auto socket = docker_socket_path();
    if (!socket) return make_error(socket.error());
    req.binds.push_back(*socket + ":" + std::string(container_socket_path));
  }
  return req;
}

std::unique_ptr<LocalstackContainer> make_localstack_container(std::shared_ptr<docker::DockerContext> docker,
                                                               std::optional<std::string> network,
                                                               std::string dependency) {
  return std::make_unique<LocalstackContainerImpl>(std::move(docker), std::move(network),
                                                   std::move(dependency));
}

}  // namespace kelvo::localstack
