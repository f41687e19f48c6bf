// The WireMock container: created through the container toolkit, ready once WireMock prints its port.
#include "kelvo/http/container_impl.hpp"

#include <fmt/format.h>

#include "kelvo/container/container.hpp"
#include "kelvo/container/network.hpp"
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

struct WireMockContainer::Held {
  dk::ContainerHandle handle;
};

// The network share lives beside the container: it is taken at start and given back only by the stop that
// follows, so a stop without a start never gives back another user's share.
struct NetworkShareBox {
  kelvo::container::NetworkShare share;
};

WireMockContainer::WireMockContainer(Options options) : options_(std::move(options)) {}
WireMockContainer::~WireMockContainer() = default;

std::optional<std::string> WireMockContainer::admin_url() const {
  const std::optional<std::string>* base = &base_url_;
  if (options_.http_listener_disabled && https_base_url_) base = &https_base_url_;
  if (!*base) return std::nullopt;
  return **base + "/__admin";
}

asio::awaitable<void> WireMockContainer::start(std::uint16_t port, std::string_view image,
                                               std::string_view tag, std::string_view container_name) {
  if (container_) co_return;
  co_await kelvo::container::remove_existing_container(container_name);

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
  if (options_.network) {
    if (!network_)
      network_ = std::make_unique<NetworkShareBox>(
          NetworkShareBox{kelvo::container::NetworkShare(options_.network)});
    co_await network_->share.acquire();
    req.network = *options_.network;
  }
  req.cmd = options_.arguments;

  dk::ContainerHandle handle;
  try {
    handle = co_await dk::start_container(std::move(req));
  } catch (const std::exception& e) {
    throw Abort(fmt::format("start http dependency: {}", e.what()));
  }
  auto host_result = handle.host();
  if (!host_result) throw Abort(fmt::format("Failed to get host: {}", host_result.error()));
  const std::string host = std::move(*host_result);
  if (!options_.http_listener_disabled) {
    auto p = handle.host_port(kHttpPort);
    if (!p) throw Abort(fmt::format("Failed to get port: {}", p.error()));
    base_url_ = fmt::format("http://{}:{}", host, *p);
  }
  if (options_.https_container_port) {
    auto p = handle.host_port(*options_.https_container_port);
    if (!p) throw Abort(fmt::format("Failed to get https port: {}", p.error()));
    https_base_url_ = fmt::format("https://{}:{}", host, *p);
    if (options_.http_listener_disabled) base_url_ = https_base_url_;
  }
  container_ = std::make_unique<Held>(Held{std::move(handle)});
  KELVO_DEBUG(ev::field("layer", "http_stub_container"), ev::field("phase", "dependency_started"));
}

asio::awaitable<void> WireMockContainer::stop() {
  if (auto held = std::move(container_)) {
    try {
      co_await held->handle.remove();
    } catch (const std::exception& e) {
      KELVO_DEBUG(ev::field("error", ev::display(e.what())),
                  ev::message("http stub container removal failed"));
    }
  }
  base_url_.reset();
  https_base_url_.reset();
  KELVO_DEBUG(ev::field("layer", "http_stub_container"), ev::field("phase", "dependency_stopped"));
  if (network_) co_await network_->share.release();
}

}  // namespace kelvo::http
