#include "kelvo/mssql/mssql_container.hpp"

#include "kelvo/container/container.hpp"
#include "kelvo/container/image.hpp"
#include "kelvo/mssql/connection.hpp"
#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/events.hpp"
#include "kelvo/platform/url.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_mssql::mssql_dependency::mssql_container_impl";
}

namespace kelvo::mssql {
namespace ev = kelvo::events;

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
  req.port_bindings.push_back(docker::PortBinding{docker::ContainerPort{1433, "tcp"}, port, ""});
  req.platform = container::docker_platform();
  return req;
}

rt::awaitable<void> MssqlContainerImpl::start(std::uint16_t port, std::string database, std::string user,
                                              std::string password, std::string image, std::string tag,
                                              std::string container_name) {
  if (container_.holds_container()) co_return;
  auto endpoint =
      co_await container_.start(request(port, password, image, tag, container_name), "start mssql container");
  auto published = endpoint.port(1433);
  if (!published) {
    co_await container_.remove();
    throw Abort("Failed to get port: " + published.error());
  }
  const std::string host = url_host(endpoint.host);
  admin_connection_string_ =
      build_ado_connection_string(host, *published, "master", user, password, encryption_);
  connection_string_ = build_ado_connection_string(host, *published, database, user, password, encryption_);
  published_port_ = *published;
  KELVO_DEBUG(ev::field("layer", "mssql_container"), ev::field("phase", "container_started"),
              ev::field("dependency", dependency_));
}

rt::awaitable<void> MssqlContainerImpl::stop() {
  if (container_.holds_container()) {
    const std::string name = container_.container_name();
    if (auto failure = co_await container_.remove()) {
      KELVO_WARN(ev::field("container", name), ev::field("error", *failure),
                 ev::field("dependency", dependency_), ev::message("container removal failed"));
    }
  }
  connection_string_.reset();
  admin_connection_string_.reset();
  published_port_.reset();
  KELVO_DEBUG(ev::field("layer", "mssql_container"), ev::field("phase", "container_stopped"),
              ev::field("dependency", dependency_));
  // Only the share this layer took is given back.
  co_await container_.leave_network();
}

}  // namespace kelvo::mssql
