// A throw-away PostgreSQL server for a match: a container from the PostgreSQL image, a readiness wait that
// runs a query, startup SQL scripts after every start and reset, soft reset by recreating the schema public,
// hard reset by restarting the container.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvo/core/contracts.hpp"
#include "kelvo/core/dependency_base.hpp"
#include "kelvo/core/readiness.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/docker/context.hpp"
#include "kelvo/postgres/postgres_container.hpp"

namespace kelvo::postgres {

// The password of the database user when none is configured: the value of the environment variable
// KELVO_POSTGRES_DEFAULT_PASSWORD when it is set and not empty, else a default of eight lower-case letters.
// The servers are throw-away test servers that only publish on the test machine.
std::string default_postgres_password();

inline constexpr std::string_view default_postgres_database = "kelvo_db";
inline constexpr std::string_view default_postgres_user = "kelvo_user";
inline constexpr std::string_view default_postgres_image = "postgres";
inline constexpr std::string_view default_postgres_tag = "18-bookworm";
inline constexpr std::uint16_t default_postgres_port = 5432;
// How long start and hard reset wait for the server to answer.
inline constexpr std::uint64_t postgres_readiness_budget_ms = 30000;

using TableRef = std::pair<std::string, std::string>;  // schema, table

class PostgresDependency;

// Filled field by field; every field but the identifier is optional and `build` applies the defaults.
struct PostgresDependencyBuilder {
  std::string identifier;
  std::optional<std::string> database_name;
  std::optional<std::string> database_username;
  std::optional<std::string> database_password;
  std::optional<std::vector<std::string>> startup_sql_scripts;
  std::optional<std::vector<std::unique_ptr<Dependency>>> children;
  std::optional<std::string> image_name;
  std::optional<std::string> image_tag;
  std::optional<std::string> container_name;
  std::optional<std::string> network_name;
  // What the default container layer talks to Docker through; needed unless `container` is given.
  std::shared_ptr<docker::DockerContext> docker;
  std::unique_ptr<PostgresContainer> container;     // default: the Docker container layer
  std::unique_ptr<ReadinessProbe> readiness_probe;  // default: PostgresReadinessProbe
  std::optional<std::uint16_t> port;

  explicit PostgresDependencyBuilder(std::string id) : identifier(std::move(id)) {}
  // Sets the script list (an empty list is still a list: the script step then runs with no script).
  PostgresDependencyBuilder with_startup_sql_scripts(std::vector<std::string> scripts) &&;
  // Aborts when neither a container layer nor a Docker context is given.
  std::unique_ptr<PostgresDependency> build() &&;
};

class PostgresDependency final : public DependencyBase {
 public:
  ~PostgresDependency() override;

  awaitable<void> soft_reset() override;

  // What playbooks use: where the server is reached (after a start, until the next stop) and the tables
  // they manage (empty: they discover the user tables themselves).
  std::optional<std::string> connection_string() const { return container_->connection_string(); }
  const std::vector<TableRef>& managed_tables() const noexcept { return managed_tables_; }

  const std::string& database_name() const noexcept { return database_name_; }
  const std::string& database_username() const noexcept { return database_username_; }
  const std::string& image_name() const noexcept { return image_name_; }
  const std::string& image_tag() const noexcept { return image_tag_; }
  std::uint16_t port() const noexcept { return port_; }
  const std::optional<std::string>& configured_container_name() const noexcept { return container_name_; }
  const std::optional<std::vector<std::string>>& startup_sql_scripts() const noexcept { return scripts_; }
  // The container name start and hard reset use: the configured one, else the slug of the id.
  std::string effective_container_name() const;
  const PostgresContainer& container() const noexcept { return *container_; }

 private:
  friend struct PostgresDependencyBuilder;
  PostgresDependency(std::string id, std::optional<std::vector<std::unique_ptr<Dependency>>> children);

  awaitable<void> start_container() override;
  awaitable<void> stop_container() override;
  awaitable<void> wait_ready() override;
  // The startup scripts, when a list is configured.
  awaitable<void> after_ready(bool at_start) override;

  std::string database_name_;
  std::string database_username_;
  std::string database_password_;
  std::string image_name_;
  std::string image_tag_;
  std::vector<TableRef> managed_tables_;
  std::optional<std::vector<std::string>> scripts_;
  std::optional<std::string> container_name_;
  std::unique_ptr<PostgresContainer> container_;
  std::unique_ptr<ReadinessProbe> readiness_probe_;
  std::uint16_t port_ = default_postgres_port;
};

// Runs the scripts in order over one connection, each as one batch; blocking. An empty list reports the
// step without connecting. `identifier` names the dependency in events and messages.
void execute_startup_scripts(const std::string& identifier, const std::string& connection_string,
                             const std::vector<std::string>& scripts);

// The startup-script step of start and hard reset: execute_startup_scripts on a worker thread.
awaitable<void> run_startup_scripts(const PostgresDependency& dependency, std::vector<std::string> scripts);

// Makes the default container layer (the Docker one, through `docker`), joining `network` when given.
std::unique_ptr<PostgresContainer> make_postgres_container(std::shared_ptr<docker::DockerContext> docker,
                                                           std::optional<std::string> network,
                                                           std::string dependency = {});

}  // namespace kelvo::postgres
