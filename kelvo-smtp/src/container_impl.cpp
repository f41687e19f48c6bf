// The Mailpit container: started through the managed container; it waits for nothing inside, the
// dependency's probe decides when the server is ready.
#include "kelvo/smtp/container_impl.hpp"

#include <fmt/format.h>

#include "kelvo/container/container.hpp"
#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/events.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_smtp::smtp_dependency::container_impl";
}

namespace kelvo::smtp {

namespace asio = boost::asio;
namespace ev = kelvo::events;
namespace dk = kelvo::docker;

dk::ContainerRequest smtp_container_request(std::uint16_t smtp_port, std::uint16_t ui_port,
                                            std::string_view image, std::string_view tag,
                                            std::string_view container_name, const SmtpTlsSettings* tls) {
  dk::ContainerRequest req;
  req.image_name = std::string(image);
  req.image_tag = std::string(tag);
  req.exposed_ports = {dk::ContainerPort{kSmtpContainerPort}, dk::ContainerPort{kUiContainerPort}};
  req.name = std::string(container_name);
  req.platform = kelvo::container::docker_platform();
  req.port_bindings.push_back(dk::PortBinding{dk::ContainerPort{kSmtpContainerPort}, smtp_port, {}});
  req.port_bindings.push_back(dk::PortBinding{dk::ContainerPort{kUiContainerPort}, ui_port, {}});
  if (tls) {
    req.env.emplace_back("MP_SMTP_TLS_CERT", std::string(kTlsCertPath));
    req.files.push_back(dk::FileToCopy{std::string(kTlsCertPath), tls->cert_pem, 0644});
    req.env.emplace_back("MP_SMTP_TLS_KEY", std::string(kTlsKeyPath));
    // Readable by whichever user the image runs its server as; the key is made for this dependency alone.
    req.files.push_back(dk::FileToCopy{std::string(kTlsKeyPath), tls->key_pem, 0644});
    if (tls->require_tls) req.env.emplace_back("MP_SMTP_REQUIRE_TLS", "true");
  }
  return req;
}

SmtpContainerImpl::SmtpContainerImpl(std::shared_ptr<dk::DockerContext> docker,
                                     std::optional<std::string> network, std::string dependency)
    : container_(std::move(docker), std::move(network)), dependency_(std::move(dependency)) {}
SmtpContainerImpl::~SmtpContainerImpl() = default;

asio::awaitable<void> SmtpContainerImpl::start(std::uint16_t smtp_port, std::uint16_t ui_port,
                                               std::string_view image, std::string_view tag,
                                               std::string_view container_name, const SmtpTlsSettings* tls) {
  if (container_.holds_container()) co_return;
  auto endpoint = co_await container_.start(
      smtp_container_request(smtp_port, ui_port, image, tag, container_name, tls), "start smtp container");
  auto smtp = endpoint.port(kSmtpContainerPort);
  auto ui = endpoint.port(kUiContainerPort);
  std::optional<std::string> failure;
  if (!smtp) {
    failure = "Failed to get smtp port: " + smtp.error();
  } else if (!ui) {
    failure = "Failed to get ui port: " + ui.error();
  }
  if (failure) {
    // The container is of no use without its address; the share of the network goes back with the stop
    // that follows.
    co_await container_.remove();
    throw Abort(*failure);
  }
  smtp_address_ = fmt::format("{}:{}", endpoint.host, *smtp);
  ui_url_ = fmt::format("http://{}:{}", endpoint.host, *ui);
  KELVO_DEBUG(ev::field("layer", "smtp_container"), ev::field("phase", "container_started"),
              ev::field("dependency", dependency_));
}

asio::awaitable<void> SmtpContainerImpl::stop() {
  if (container_.holds_container()) {
    const std::string name = container_.container_name();
    if (auto failure = co_await container_.remove()) {
      KELVO_WARN(ev::field("container", name), ev::field("error", *failure),
                 ev::field("dependency", dependency_), ev::message("container removal failed"));
    }
    smtp_address_.reset();
    ui_url_.reset();
    KELVO_DEBUG(ev::field("layer", "smtp_container"), ev::field("phase", "container_stopped"),
                ev::field("dependency", dependency_));
  }
  co_await container_.leave_network();
}

}  // namespace kelvo::smtp
