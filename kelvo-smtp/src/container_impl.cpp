// The Mailpit container: started through the managed container; it waits for nothing inside, the
// dependency's probe decides when the server is ready.
#include "kelvo/smtp/container_impl.hpp"

#include <fmt/format.h>
#include "kelvo/platform/awaitable.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_smtp::smtp_dependency::container_impl";
}

namespace kelvo::smtp {

namespace asio = boost::asio;
namespace dk = kelvo::docker;

// Only assembles the request; nothing reaches Docker here. A null `tls` gives a plain server with
// neither TLS variables nor files, otherwise the PEM texts are copied in, so the request does not
// depend on `tls` afterwards.
dk::ContainerRequest smtp_container_request(std::uint16_t smtp_port, std::uint16_t ui_port,
                                            std::string_view image, std::string_view tag,
                                            std::string_view container_name, const SmtpTlsSettings* tls) {
  dk::ContainerRequest req;
  req.image_name = std::string(image);
  req.image_tag = std::string(tag);
  req.exposed_ports = {dk::ContainerPort{kSmtpContainerPort}, dk::ContainerPort{kUiContainerPort}};
  req.name = std::string(container_name);
  // A host port of 0 leaves the choice to the daemon, so the port in use is known only from the
  // lookup in start().
  req.port_bindings.push_back(dk::PortBinding{dk::ContainerPort{kSmtpContainerPort}, smtp_port, {}});
  req.port_bindings.push_back(dk::PortBinding{dk::ContainerPort{kUiContainerPort}, ui_port, {}});
  // Each variable names the very path its file is copied to; change the two together, or the
  // server looks for a file that is not there.
  if (tls) {
    req.env.emplace_back("MP_SMTP_TLS_CERT", std::string(kTlsCertPath));
    req.files.push_back(dk::FileToCopy{std::string(kTlsCertPath), tls->cert_pem, 0644});
    req.env.emplace_back("MP_SMTP_TLS_KEY", std::string(kTlsKeyPath));
    // Readable by whichever user the image runs its server as; the key is made for this dependency alone.
    req.files.push_back(dk::FileToCopy{std::string(kTlsKeyPath), tls->key_pem, 0644});
    // Certificate and key alone leave STARTTLS optional, so plain clients are still served. This
    // variable makes the server expect TLS from the first byte.
    if (tls->require_tls) req.env.emplace_back("MP_SMTP_REQUIRE_TLS", "true");
  }
  return req;
}

SmtpContainerImpl::SmtpContainerImpl(std::shared_ptr<dk::DockerContext> docker,
                                     std::optional<std::string> network, std::string dependency)
    : container_(std::move(docker), std::move(network),
                 // a stop with no container held says nothing and only gives back a share still held
                 {KELVO_CONTAINER_LAYER_SITE(), "smtp_container", std::move(dependency), false}) {}
SmtpContainerImpl::~SmtpContainerImpl() = default;

awaitable<void> SmtpContainerImpl::start(std::uint16_t smtp_port, std::uint16_t ui_port,
                                         std::string_view image, std::string_view tag,
                                         std::string_view container_name, const SmtpTlsSettings* tls) {
  // The order matters: the endpoint callback below reads the SMTP port as ports[0] and the UI port
  // as ports[1].
  const std::vector<container::PortLookup> ports{{kSmtpContainerPort, "Failed to get smtp port"},
                                                 {kUiContainerPort, "Failed to get ui port"}};
  co_await container_.start_layer(smtp_container_request(smtp_port, ui_port, image, tag, container_name, tls),
                                  "start smtp container", ports,
                                  [this](const container::LayerEndpoint& endpoint) {
                                    smtp_address_ = fmt::format("{}:{}", endpoint.host, endpoint.ports[0]);
                                    ui_url_ = fmt::format("http://{}:{}", endpoint.host, endpoint.ports[1]);
                                  });
}

awaitable<void> SmtpContainerImpl::stop() {
  // Clearing both addresses makes smtp_address() empty again, so nobody is handed the port of a
  // container that is gone.
  co_await container_.stop_layer([this] {
    smtp_address_.reset();
    ui_url_.reset();
  });
}

}  // namespace kelvo::smtp
