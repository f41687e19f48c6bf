// The container layer of a PostgreSQL dependency: the operations the dependency needs of it, so that another
// implementation can be injected, and the texts it builds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/runtime.hpp"

namespace kelvo::postgres {

class PostgresContainer {
 public:
  virtual ~PostgresContainer() = default;
  // Runs the server with the database, user and password given, its port 5432 published on host port
  // `port`, from image `image`:`tag`, in a container named `container_name`. Does nothing while a container
  // is held. Aborts on failure.
  virtual awaitable<void> start(std::uint16_t port, std::string database, std::string user,
                                std::string password, std::string image, std::string tag,
                                std::string container_name) = 0;
  // Removes the container, when one is held; never fails.
  virtual awaitable<void> stop() = 0;
  // Where the server is reached, after a start and until the next stop.
  virtual std::optional<std::string> connection_string() const = 0;
};

// postgres://user:password@host:port/database, with user, password and database percent-encoded.
std::string postgres_connection_string(std::string_view user, std::string_view password,
                                       std::string_view host, std::uint16_t port, std::string_view database);

// The text as one word of a POSIX shell: in single quotes, each quote inside written as '\''.
std::string shell_word(std::string_view text);

// The container's health-check command: pg_isready against the server inside the container.
std::string pg_isready_command(std::string_view user, std::string_view database);

}  // namespace kelvo::postgres
