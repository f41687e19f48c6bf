// The container layer of a SQL Server dependency: the operations the dependency needs of it, so that another
// implementation can be injected, and the Docker one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kelvo/container/managed_container.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/docker/container.hpp"
#include "kelvo/platform/docker/context.hpp"
#include "kelvo/platform/runtime.hpp"

namespace kelvo::mssql {

class MssqlContainer {
 public:
  virtual ~MssqlContainer() = default;
  // Runs the server with the login's password, its port 1433 published on host port `port` (0: the daemon
  // picks one), from image `image`:`tag`, in a container named `container_name`. Does nothing while a
  // container is held. Aborts on failure.
  virtual awaitable<void> start(std::uint16_t port, std::string database, std::string user,
                                std::string password, std::string image, std::string tag,
                                std::string container_name) = 0;
  // Removes the container, when one is held; never fails.
  virtual awaitable<void> stop() = 0;
  // The application database's connection string and the same for "master": after a start, until the next
  // stop.
  virtual std::optional<std::string> connection_string() const = 0;
  virtual std::optional<std::string> admin_connection_string() const = 0;
  // The host port the server is published on, while a container is held (none when the layer cannot say).
  virtual std::optional<std::uint16_t> published_port() const { return std::nullopt; }
};

class MssqlContainerImpl final : public MssqlContainer {
 public:
  // `network`: the match's shared Docker network, joined at start and left at stop. `encryption`: the
  // connection strings ask for an encrypted connection.
  MssqlContainerImpl(std::shared_ptr<docker::DockerContext> docker, std::optional<std::string> network,
                     bool encryption, std::string dependency = {});
  ~MssqlContainerImpl() override = default;  // a held container is removed when the layer goes

  awaitable<void> start(std::uint16_t port, std::string database, std::string user, std::string password,
                        std::string image, std::string tag, std::string container_name) override;
  awaitable<void> stop() override;
  std::optional<std::string> connection_string() const override { return connection_string_; }
  std::optional<std::string> admin_connection_string() const override { return admin_connection_string_; }
  std::optional<std::uint16_t> published_port() const override { return published_port_; }

  bool encryption() const noexcept { return encryption_; }
  const std::optional<std::string>& network() const noexcept { return container_.network(); }

  // The container request a start sends (without the network, which start joins first, and the platform,
  // the host's unless a request names one).
  static docker::ContainerRequest request(std::uint16_t port, const std::string& password,
                                          const std::string& image, const std::string& tag,
                                          const std::string& container_name);

 private:
  container::ManagedContainer container_;
  bool encryption_;
  std::optional<std::string> connection_string_;
  std::optional<std::string> admin_connection_string_;
  std::optional<std::uint16_t> published_port_;
};

}  // namespace kelvo::mssql
