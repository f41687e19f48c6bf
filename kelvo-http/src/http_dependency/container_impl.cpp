// The WireMock container: started through the managed container, ready once WireMock prints its port.
#include "kelvo/http/container_impl.hpp"

#include <fmt/format.h>

#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/docker/container.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_http::http_dependency::container_impl";
}

namespace kelvo::http {

namespace asio = boost::asio;
namespace dk = kelvo::docker;

namespace {
constexpr std::uint16_t kHttpPort = 8080;
}

// The constructor argument is moved into options_ first, and container_ is then built from
// options_, not from the emptied argument. This needs options_ to be declared before container_ in
// the class, since members are initialised in declaration order.
WireMockContainer::WireMockContainer(std::shared_ptr<dk::DockerContext> docker, Options options)
    : options_(std::move(options)),
      container_(std::move(docker), options_.network,
                 {.site = KELVO_CONTAINER_LAYER_SITE(),
                  .layer = "http_stub_container",
                  .dependency = options_.dependency,
                  .started_phase = "dependency_started",
                  .stopped_phase = "dependency_stopped"}) {}
WireMockContainer::~WireMockContainer() = default;

// Returns nothing before a start has filled in the URLs and after stop has cleared them. HTTPS is
// chosen only when the HTTP listener is disabled, so with both listeners the admin interface is
// reached over HTTP.
std::optional<std::string> WireMockContainer::admin_url() const {
  const std::optional<std::string>* base = &base_url_;
  if (options_.http_listener_disabled && https_base_url_) base = &https_base_url_;
  if (!*base) return std::nullopt;
  return **base + "/__admin";
}

awaitable<void> WireMockContainer::start(std::uint16_t port, std::string_view image, std::string_view tag,
                                         std::string_view container_name) {
  dk::ContainerRequest req;
  req.image_name = std::string(image);
  req.image_tag = std::string(tag);
  req.wait_conditions.push_back(dk::WaitCondition::stdout_message("port:"));
  if (!options_.http_listener_disabled) req.exposed_ports.push_back(dk::ContainerPort{kHttpPort});
  if (options_.https_container_port)
    req.exposed_ports.push_back(dk::ContainerPort{*options_.https_container_port});
  req.name = std::string(container_name);
  // Port 0 means that no host port is asked for: the container port is still exposed, and its host
  // port is looked up after the start.
  if (!options_.http_listener_disabled && port != 0) {
    req.port_bindings.push_back(dk::PortBinding{dk::ContainerPort{kHttpPort}, port, {}});
  }
  if (options_.https_container_port) {
    // An explicit HTTPS host port wins. Otherwise the general port goes to HTTPS only if HTTP is
    // disabled and has not claimed it: port 9443 with HTTPS container port 8443 then binds 8443 to
    // host port 9443.
    if (options_.https_host_port) {
      req.port_bindings.push_back(
          dk::PortBinding{dk::ContainerPort{*options_.https_container_port}, *options_.https_host_port, {}});
    } else if (options_.http_listener_disabled && port != 0) {
      req.port_bindings.push_back(
          dk::PortBinding{dk::ContainerPort{*options_.https_container_port}, port, {}});
    }
  }
  req.cmd = options_.arguments;

  // The HTTP listener's port, then the HTTPS one, as configured.
  std::vector<kelvo::container::PortLookup> ports;
  // The order of these lookups is a contract with the callback below, which reads endpoint.ports
  // by position.
  if (!options_.http_listener_disabled) ports.push_back({kHttpPort, "Failed to get port"});
  if (options_.https_container_port)
    ports.push_back({*options_.https_container_port, "Failed to get https port"});
  co_await container_.start_layer(
      std::move(req), "start http dependency", std::move(ports),
      [this](const kelvo::container::LayerEndpoint& endpoint) {
        // Counts the ports consumed so far. With both listeners HTTP reads index 0 and HTTPS index
        // 1; with HTTP disabled next stays 0 and HTTPS reads index 0.
        std::size_t next = 0;
        if (!options_.http_listener_disabled) {
          base_url_ = fmt::format("http://{}:{}", endpoint.host, endpoint.ports[next++]);
        }
        if (options_.https_container_port) {
          https_base_url_ = fmt::format("https://{}:{}", endpoint.host, endpoint.ports[next]);
          // Keeps base_url_ filled when HTTPS is the only listener.
          if (options_.http_listener_disabled) base_url_ = https_base_url_;
        }
      });
}

awaitable<void> WireMockContainer::stop() {
  // Clearing both URLs makes admin_url report nothing for a stopped container, so no caller gets a
  // host port that the next start may not reuse.
  co_await container_.stop_layer([this] {
    base_url_.reset();
    https_base_url_.reset();
  });
}

}  // namespace kelvo::http
