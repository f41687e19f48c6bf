/*
 * Describes the SQL Server container and turns its published endpoint into connection strings.
 * Starting builds the request, hands it to the container layer and, in the callback, stores an
 * admin string, a string for the configured database and the published port. Stopping clears all
 * three, so an empty value means that no started container stands behind this object.
 */
#include "kelvo/mssql/mssql_container.hpp"

#include "kelvo/container/image.hpp"
#include "kelvo/mssql/connection.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/url.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_mssql::mssql_dependency::mssql_container_impl";
}

namespace kelvo::mssql {

MssqlContainerImpl::MssqlContainerImpl(std::shared_ptr<docker::DockerContext> docker,
                                       std::optional<std::string> network, bool encryption,
                                       std::string dependency)
    : container_(std::move(docker), std::move(network),
                 {KELVO_CONTAINER_LAYER_SITE(), "mssql_container", std::move(dependency)}),
      encryption_(encryption) {}

docker::ContainerRequest MssqlContainerImpl::request(std::uint16_t port, const std::string& password,
                                                     const std::string& image, const std::string& tag,
                                                     const std::string& container_name) {
  auto definition = std::make_shared<container::MssqlImage>(password);
  definition->accept_license();
  definition->env()["MSSQL_PID"] = "Developer";
  auto req = docker::ContainerRequest::from_image(std::move(definition));
  req.image_name = image;
  req.image_tag = tag;
  req.name = container_name;
  req.secrets = {password};
  // The server listens on 1433 inside the container; `port` is the host side of the binding.
  req.port_bindings.push_back(docker::PortBinding{docker::ContainerPort{1433, "tcp"}, port, ""});
  return req;
}

awaitable<void> MssqlContainerImpl::start(std::uint16_t port, std::string database, std::string user,
                                          std::string password, std::string image, std::string tag,
                                          std::string container_name) {
  const std::vector<container::PortLookup> ports{{1433, "Failed to get port"}};
  // The callback captures the parameters by reference, which holds because this coroutine's frame
  // stays alive until the awaited call ends.
  co_await container_.start_layer(
      request(port, password, image, tag, container_name), "start mssql container", ports,
      [&](const container::LayerEndpoint& endpoint) {
        const std::string host = url_host(endpoint.host);
        // Index 0 belongs to the single entry of `ports`; keep the two in step when adding
        // lookups.
        const std::uint16_t published = endpoint.ports[0];
        // The two strings differ only in the database. `master` exists as soon as the server is
        // up, while the configured database may still have to be created through it.
        admin_connection_string_ =
            build_ado_connection_string(host, published, "master", user, password, encryption_);
        connection_string_ =
            build_ado_connection_string(host, published, database, user, password, encryption_);
        published_port_ = published;
      });
}

awaitable<void> MssqlContainerImpl::stop() {
  co_await container_.stop_layer([this] {
    connection_string_.reset();
    admin_connection_string_.reset();
    published_port_.reset();
  });
}

}  // namespace kelvo::mssql
