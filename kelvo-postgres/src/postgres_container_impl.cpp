#include "kelvo/postgres/postgres_container_impl.hpp"

#include <chrono>

#include "kelvo/container/image.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/postgres/postgres_dependency.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_postgres::postgres_dependency::postgres_container_impl";
}

namespace kelvo::postgres {
using namespace std::chrono_literals;

PostgresContainerImpl::PostgresContainerImpl(std::shared_ptr<docker::DockerContext> docker,
                                             std::optional<std::string> network, std::string dependency)
    : container_(std::move(docker), std::move(network),
                 {KELVO_CONTAINER_LAYER_SITE(), "postgres_container", std::move(dependency)}) {}

std::unique_ptr<PostgresContainer> make_postgres_container(std::shared_ptr<docker::DockerContext> docker,
                                                           std::optional<std::string> network,
                                                           std::string dependency) {
  return std::make_unique<PostgresContainerImpl>(std::move(docker), std::move(network),
                                                 std::move(dependency));
}

docker::ContainerRequest PostgresContainerImpl::request(std::uint16_t port, const std::string& database,
                                                        const std::string& user, const std::string& password,
                                                        const std::string& image, const std::string& tag,
                                                        const std::string& container_name) {
  auto definition = std::make_shared<container::PostgresImage>();
  definition->with_db_name(database).with_user(user).with_password(password);
  auto req = docker::ContainerRequest::from_image(std::move(definition));
  req.image_name = image;
  req.image_tag = tag;
  req.name = container_name;
  req.secrets = {password};
  req.port_bindings.push_back(docker::PortBinding{docker::ContainerPort{5432, "tcp"}, port, ""});
  docker::Healthcheck hc;
  hc.test = {"CMD-SHELL", pg_isready_command(user, database)};
  hc.interval = 250ms;
  hc.timeout = 1s;
  hc.retries = 40;
  req.healthcheck = std::move(hc);
  return req;
}

awaitable<void> PostgresContainerImpl::start(std::uint16_t port, std::string database, std::string user,
                                             std::string password, std::string image, std::string tag,
                                             std::string container_name) {
  const std::vector<container::PortLookup> ports{{5432, "Failed to get port"}};
  co_await container_.start_layer(
      request(port, database, user, password, image, tag, container_name), "start postgres container", ports,
      [&](const container::LayerEndpoint& endpoint) {
        connection_string_ =
            postgres_connection_string(user, password, endpoint.host, endpoint.ports[0], database);
      });
}

awaitable<void> PostgresContainerImpl::stop() {
  co_await container_.stop_layer([this] { connection_string_.reset(); });
}

}  // namespace kelvo::postgres
