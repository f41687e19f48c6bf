#include "kelvo/postgres/postgres_container_impl.hpp"

#include <chrono>
#include <exception>

#include "kelvo/container/container.hpp"
#include "kelvo/container/image.hpp"
#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/events.hpp"
#include "kelvo/postgres/postgres_dependency.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_postgres::postgres_dependency::postgres_container_impl";
}

namespace kelvo::postgres {
namespace ev = kelvo::events;
using namespace std::chrono_literals;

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
  req.platform = container::docker_platform();
  return req;
}

rt::awaitable<void> PostgresContainerImpl::start(std::uint16_t port, std::string database, std::string user,
                                                 std::string password, std::string image, std::string tag,
                                                 std::string container_name) {
  if (container_.holds_container()) co_return;
  auto endpoint = co_await container_.start(
      request(port, database, user, password, image, tag, container_name), "start postgres container");
  auto published = endpoint.port(5432);
  if (!published) {
    co_await container_.remove();
    throw Abort("Failed to get port: " + published.error());
  }
  connection_string_ = postgres_connection_string(user, password, endpoint.host, *published, database);
  KELVO_DEBUG(ev::field("layer", "postgres_container"), ev::field("phase", "container_started"),
              ev::field("dependency", dependency_));
}

rt::awaitable<void> PostgresContainerImpl::stop() {
  if (container_.holds_container()) {
    const std::string name = container_.container_name();
    if (auto failure = co_await container_.remove()) {
      // The removal was tried once more as its handle went; stop itself does not fail.
      KELVO_WARN(ev::field("container", name), ev::field("error", *failure),
                 ev::field("dependency", dependency_), ev::message("container removal failed"));
    }
  }
  connection_string_.reset();
  KELVO_DEBUG(ev::field("layer", "postgres_container"), ev::field("phase", "container_stopped"),
              ev::field("dependency", dependency_));
  // Only a share this layer took is given back: a layer that never started leaves the count alone.
  co_await container_.leave_network();
}

}  // namespace kelvo::postgres
