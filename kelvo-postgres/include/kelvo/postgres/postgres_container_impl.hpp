// The Docker container layer of a PostgreSQL dependency.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kelvo/container/managed_container.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/docker/container.hpp"
#include "kelvo/platform/docker/context.hpp"
#include "kelvo/postgres/postgres_container.hpp"

namespace kelvo::postgres {

class PostgresContainerImpl final : public PostgresContainer {
 public:
  // `docker`: what the layer talks to Docker through. `network`: the match's shared Docker network, joined at
  // start and released at stop. `dependency`: the id of the dependency it serves, named in its events.
  PostgresContainerImpl(std::shared_ptr<docker::DockerContext> docker, std::optional<std::string> network,
                        std::string dependency = {});
  ~PostgresContainerImpl() override = default;  // a held container is removed when the layer goes

  awaitable<void> start(std::uint16_t port, std::string database, std::string user, std::string password,
                        std::string image, std::string tag, std::string container_name) override;
  awaitable<void> stop() override;
  std::optional<std::string> connection_string() const override { return connection_string_; }

  const std::optional<std::string>& network() const noexcept { return container_.network(); }

  // The container request a start sends (without the network, which start joins first, and the platform,
  // the host's unless a request names one).
  static docker::ContainerRequest request(std::uint16_t port, const std::string& database,
                                          const std::string& user, const std::string& password,
                                          const std::string& image, const std::string& tag,
                                          const std::string& container_name);

 private:
  container::ManagedContainer container_;
  std::optional<std::string> connection_string_;
};

}  // namespace kelvo::postgres
