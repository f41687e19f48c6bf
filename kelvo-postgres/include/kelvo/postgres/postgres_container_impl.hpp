// The Docker container layer of a PostgreSQL dependency.
#pragma once

#include <optional>
#include <string>

#include "kelvo/container/network.hpp"
#include "kelvo/platform/docker/container.hpp"
#include "kelvo/postgres/postgres_container.hpp"

namespace kelvo::postgres {

class PostgresContainerImpl final : public PostgresContainer {
 public:
  // `network`: the match's shared Docker network, joined at start and released at stop.
  explicit PostgresContainerImpl(std::optional<std::string> network) : network_(std::move(network)) {}
  ~PostgresContainerImpl() override = default;  // a held container is removed by its handle

  rt::awaitable<void> start(std::uint16_t port, std::string database, std::string user, std::string password,
                            std::string image, std::string tag, std::string container_name) override;
  rt::awaitable<void> stop() override;
  std::optional<std::string> connection_string() const override { return connection_string_; }

  const std::optional<std::string>& network() const noexcept { return network_.network(); }

  // The container request a start sends (without the network, which start joins first).
  static docker::ContainerRequest request(std::uint16_t port, const std::string& database,
                                          const std::string& user, const std::string& password,
                                          const std::string& image, const std::string& tag,
                                          const std::string& container_name);

 private:
  // Declared first so it goes last: the container is removed before the network is given back.
  container::NetworkShare network_;
  std::optional<std::string> connection_string_;
  std::optional<docker::ContainerHandle> container_;
};

}  // namespace kelvo::postgres
