// The WireMock container: started through the managed container, ready once WireMock prints its port.
#include "kelvo/http/container_impl.hpp"

#include <fmt/format.h>

#include "kelvo/container/container.hpp"
#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/docker/container.hpp"
#include "kelvo/platform/events.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_http::http_dependency::container_impl";
}

namespace kelvo::http {

namespace asio = boost::asio;
namespace ev = kelvo::events;
namespace dk = kelvo::docker;

namespace {
constexpr std::uint16_t kHttpPort = 8080;
}

WireMockContainer::WireMockContainer(std::shared_ptr<dk::DockerContext> docker, Options options)
    : options_(std::move(options)), container_(std::move(docker), options_.network) {}
WireMockContainer::~WireMockContainer() = default;

std::optional<std::string> WireMockContainer::admin_url() const {
  const std::optional<std::string>* base = &base_url_;
  if (options_.http_listener_disabled && https_base_url_) base = &https_base_url_;
  if (!*base) return std::nullopt;
  return **base + "/__admin";
}

asio::awaitable<void> WireMockContainer::start(std::uint16_t port, std::string_view image,
                                               std::string_view tag, std::string_view container_name) {
  if (container_.holds_container()) co_return;

  dk::ContainerRequest req;
  req.image_name = std::string(image);
  req.image_tag = std::string(tag);
  req.wait_conditions.push_back(dk::WaitCondition::stdout_message("port:"));
  if (!options_.http_listener_disabled) req.exposed_ports.push_back(dk::ContainerPort{kHttpPort});
  if (options_.https_container_port)
    req.exposed_ports.push_back(dk::ContainerPort{*options_.https_container_port});
  req.name = std::string(container_name);
  req.platform = kelvo::container::docker_platform();
  if (!options_.http_listener_disabled && port != 0) {
    req.port_bindings.push_back(dk::PortBinding{dk::ContainerPort{kHttpPort}, port, {}});
  }
  if (options_.https_container_port) {
    if (options_.https_host_port) {
      req.port_bindings.push_back(
          dk::PortBinding{dk::ContainerPort{*options_.https_container_port}, *options_.https_host_port, {}});
    } else if (options_.http_listener_disabled && port != 0) {
      req.port_bindings.push_back(
          dk::PortBinding{dk::ContainerPort{*options_.https_container_port}, port, {}});
    }
  }
  req.cmd = options_.arguments;

  auto endpoint = co_await container_.start(std::move(req), "start http dependency");
  const std::string host = std::move(endpoint.host);
  std::optional<std::string> failure;
  if (!options_.http_listener_disabled) {
    auto p = endpoint.port(kHttpPort);
    if (p) {
      base_url_ = fmt::format("http://{}:{}", host, *p);
    } else {
      failure = fmt::format("Failed to get port: {}", p.error());
    }
  }
  if (!failure && options_.https_container_port) {
    auto p = endpoint.port(*options_.https_container_port);
    if (p) {
      https_base_url_ = fmt::format("https://{}:{}", host, *p);
      if (options_.http_listener_disabled) base_url_ = https_base_url_;
    } else {
      failure = fmt::format("Failed to get https port: {}", p.error());
    }
  }
  if (failure) {
    co_await container_.remove();
    throw Abort(*failure);
  }
  KELVO_DEBUG(ev::field("layer", "http_stub_container"), ev::field("phase", "dependency_started"),
              ev::field("dependency", options_.dependency));
}

asio::awaitable<void> WireMockContainer::stop() {
  const std::string name = container_.container_name();
  if (auto failure = co_await container_.remove()) {
    KELVO_WARN(ev::field("container", name), ev::field("error", *failure),
               ev::field("dependency", options_.dependency), ev::message("container removal failed"));
  }
  base_url_.reset();
  https_base_url_.reset();
  KELVO_DEBUG(ev::field("layer", "http_stub_container"), ev::field("phase", "dependency_stopped"),
              ev::field("dependency", options_.dependency));
  co_await container_.leave_network();
}

}  // namespace kelvo::http
