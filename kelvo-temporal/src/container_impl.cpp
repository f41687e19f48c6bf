// The Temporal development server container: started through the managed container; it waits for nothing
// inside, the dependency's gRPC health probe decides when the server is ready.
#include "kelvo/temporal/container_impl.hpp"

#include <fmt/format.h>
#include "kelvo/platform/awaitable.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_temporal::temporal_dependency::container_impl";
}

namespace kelvo::temporal {

namespace asio = boost::asio;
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
  req.port_bindings.push_back(dk::PortBinding{dk::ContainerPort{kGrpcContainerPort}, grpc_port, {}});
  req.port_bindings.push_back(dk::PortBinding{dk::ContainerPort{kUiContainerPort}, ui_port, {}});
  req.cmd = {"server", "start-dev", "--ip", "0.0.0.0"};
  return req;
}

TemporalContainerImpl::TemporalContainerImpl(std::shared_ptr<dk::DockerContext> docker,
                                             std::optional<std::string> network, std::string dependency)
    : container_(std::move(docker), std::move(network),
                 // a stop with no container held says nothing and only gives back a share still held
                 {KELVO_CONTAINER_LAYER_SITE(), "temporal_container", std::move(dependency), false}) {}
TemporalContainerImpl::~TemporalContainerImpl() = default;

awaitable<void> TemporalContainerImpl::start(std::uint16_t grpc_port, std::uint16_t ui_port,
                                             std::string_view image, std::string_view tag,
                                             std::string_view container_name) {
  const std::vector<container::PortLookup> ports{{kGrpcContainerPort, "Failed to get grpc port"},
                                                 {kUiContainerPort, "Failed to get ui port"}};
  co_await container_.start_layer(temporal_container_request(grpc_port, ui_port, image, tag, container_name),
                                  "start temporal container", ports,
                                  [this](const container::LayerEndpoint& endpoint) {
                                    grpc_endpoint_ = fmt::format("{}:{}", endpoint.host, endpoint.ports[0]);
                                    ui_url_ = fmt::format("http://{}:{}", endpoint.host, endpoint.ports[1]);
                                  });
}

awaitable<void> TemporalContainerImpl::stop() {
  co_await container_.stop_layer([this] {
    grpc_endpoint_.reset();
    ui_url_.reset();
  });
}

}  // namespace kelvo::temporal
