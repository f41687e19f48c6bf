// The Temporal development server container: started through the managed container; it waits for nothing
// inside, the dependency's gRPC health probe decides when the server is ready.
#include "kelvo/temporal/container_impl.hpp"

#include <fmt/format.h>

#include "kelvo/container/container.hpp"
#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/events.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_temporal::temporal_dependency::container_impl";
}

namespace kelvo::temporal {

namespace asio = boost::asio;
namespace ev = kelvo::events;
namespace dk = kelvo::docker;

dk::ContainerRequest temporal_container_request(std::uint16_t grpc_port, std::uint16_t ui_port,
                                                std::string_view image, std::string_view tag,
                                                std::string_view container_name) {
  dk::ContainerRequest req;
  req.image_name = std::string(image);
  req.image_tag = std::string(tag);
  req.exposed_ports = {dk::ContainerPort{kGrpcContainerPort}, dk::ContainerPort{kUiContainerPort}};
  // No Docker health check: the server's image is built from scratch (its binary and CA certificates), with
  // no shell or tool a check inside could run, so one would only ever report the container unhealthy.
  // Readiness is the gRPC health probe from outside, within the dependency's budget.
  req.name = std::string(container_name);
  req.platform = kelvo::container::docker_platform();
  req.port_bindings.push_back(dk::PortBinding{dk::ContainerPort{kGrpcContainerPort}, grpc_port, {}});
  req.port_bindings.push_back(dk::PortBinding{dk::ContainerPort{kUiContainerPort}, ui_port, {}});
  req.cmd = {"server", "start-dev", "--ip", "0.0.0.0"};
  return req;
}

TemporalContainerImpl::TemporalContainerImpl(std::shared_ptr<dk::DockerContext> docker,
                                             std::optional<std::string> network, std::string dependency)
    : container_(std::move(docker), std::move(network)), dependency_(std::move(dependency)) {}
TemporalContainerImpl::~TemporalContainerImpl() = default;

asio::awaitable<void> TemporalContainerImpl::start(std::uint16_t grpc_port, std::uint16_t ui_port,
                                                   std::string_view image, std::string_view tag,
                                                   std::string_view container_name) {
  if (container_.holds_container()) co_return;
  auto endpoint = co_await container_.start(
      temporal_container_request(grpc_port, ui_port, image, tag, container_name), "start temporal container");
  auto grpc = endpoint.port(kGrpcContainerPort);
  auto ui = endpoint.port(kUiContainerPort);
  std::optional<std::string> failure;
  if (!grpc) {
    failure = "Failed to get grpc port: " + grpc.error();
  } else if (!ui) {
    failure = "Failed to get ui port: " + ui.error();
  }
  if (failure) {
    // The container is of no use without its address; the share of the network goes back with the stop
    // that follows.
    co_await container_.remove();
    throw Abort(*failure);
  }
  grpc_endpoint_ = fmt::format("{}:{}", endpoint.host, *grpc);
  ui_url_ = fmt::format("http://{}:{}", endpoint.host, *ui);
  KELVO_DEBUG(ev::field("layer", "temporal_container"), ev::field("phase", "container_started"),
              ev::field("dependency", dependency_));
}

asio::awaitable<void> TemporalContainerImpl::stop() {
  if (container_.holds_container()) {
    const std::string name = container_.container_name();
    if (auto failure = co_await container_.remove()) {
      KELVO_WARN(ev::field("container", name), ev::field("error", *failure),
                 ev::field("dependency", dependency_), ev::message("container removal failed"));
    }
    grpc_endpoint_.reset();
    ui_url_.reset();
    KELVO_DEBUG(ev::field("layer", "temporal_container"), ev::field("phase", "container_stopped"),
                ev::field("dependency", dependency_));
  }
  co_await container_.leave_network();
}

}  // namespace kelvo::temporal
