// A throw-away SQL Server for a match: a container from the SQL Server image, a readiness wait that logs in
// and runs a query, provisioning after every start and hard reset (the database created when missing, the
// startup scripts, a snapshot of the user tables), soft reset by dropping and recreating the database.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvo/core/contracts.hpp"
#include "kelvo/core/dependency_base.hpp"
#include "kelvo/core/readiness.hpp"
#include "kelvo/mssql/mssql_container.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/docker/context.hpp"

namespace kelvo::mssql {

// The login's password when none is configured: $KELVO_MSSQL_DEFAULT_PASSWORD when set and not empty, else
// the built-in administrator password (21 characters, meeting the server's password policy). Never logged.
std::string default_mssql_password();

inline constexpr std::string_view default_mssql_database = "kelvo_db";
inline constexpr std::string_view default_mssql_user = "sa";
inline constexpr std::string_view default_mssql_image = "mcr.microsoft.com/mssql/server";
inline constexpr std::string_view default_mssql_tag = "2025-CU7-ubuntu-24.04";
inline constexpr std::uint16_t default_mssql_port = 1433;
inline constexpr std::chrono::milliseconds default_connect_timeout{3000};
// How long start and hard reset wait for the server to answer.
inline constexpr std::uint64_t mssql_readiness_budget_ms = 60000;

using TableRef = std::pair<std::string, std::string>;  // schema, table

class MssqlDependency;

struct MssqlDependencyBuilder {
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
  // Unset: 3 s. Set to none: one attempt without a time bound.
  std::optional<std::optional<std::chrono::milliseconds>> connect_timeout;
  std::shared_ptr<docker::DockerContext> docker;    // needed unless `container` is given
  std::unique_ptr<MssqlContainer> container;        // default: the Docker container layer
  std::unique_ptr<ReadinessProbe> readiness_probe;  // default: MssqlReadinessProbe (2 s per attempt)
  std::optional<std::uint16_t> port;
  bool encryption = false;

  explicit MssqlDependencyBuilder(std::string id) : identifier(std::move(id)) {}
  MssqlDependencyBuilder with_startup_sql_scripts(std::vector<std::string> scripts) &&;
  // Aborts when neither a container layer nor a Docker context is given.
  std::unique_ptr<MssqlDependency> build() &&;
};

class MssqlDependency final : public DependencyBase {
 public:
  ~MssqlDependency() override;

  awaitable<void> soft_reset() override;

  std::optional<std::string> connection_string() const { return container_->connection_string(); }
  std::optional<std::string> admin_connection_string() const { return container_->admin_connection_string(); }
  const std::vector<TableRef>& managed_tables() const noexcept { return managed_tables_; }

  const std::string& database_name() const noexcept { return database_name_; }
  const std::string& database_username() const noexcept { return database_username_; }
  const std::string& image_name() const noexcept { return image_name_; }
  const std::string& image_tag() const noexcept { return image_tag_; }
  std::uint16_t port() const noexcept { return port_; }
  const std::optional<std::chrono::milliseconds>& connect_timeout() const noexcept {
    return connect_timeout_;
  }
  const std::optional<std::vector<std::string>>& startup_sql_scripts() const noexcept { return scripts_; }
  std::string effective_container_name() const;
  const MssqlContainer& container() const noexcept { return *container_; }

 private:
  friend struct MssqlDependencyBuilder;
  MssqlDependency(std::string id, std::optional<std::vector<std::unique_ptr<Dependency>>> children);

  awaitable<void> start_container() override;
  awaitable<void> stop_container() override;
  awaitable<void> wait_ready() override;
  awaitable<void> after_ready(bool at_start) override;

  awaitable<void> ensure_database_exists();
  awaitable<void> run_startup_scripts(std::vector<std::string> scripts);
  awaitable<void> snapshot_managed_tables();

  std::string database_name_;
  std::string database_username_;
  std::string database_password_;
  std::string image_name_;
  std::string image_tag_;
  std::vector<TableRef> managed_tables_;
  std::optional<std::vector<std::string>> scripts_;
  std::optional<std::string> container_name_;
  std::optional<std::chrono::milliseconds> connect_timeout_;
  std::unique_ptr<MssqlContainer> container_;
  std::unique_ptr<ReadinessProbe> readiness_probe_;
  std::uint16_t port_ = default_mssql_port;
  // With a configured port of 0: the port the daemon chose at the first start, asked for again by a hard
  // reset so that connection strings handed out stay valid.
  std::optional<std::uint16_t> chosen_port_;
};

// The batches provisioning and the soft reset send, the name quoted as identifier and as N'' literal.
std::string ensure_database_batch(std::string_view database);

// The statements of the soft reset's drop and recreate, for one database.
struct RecreateStatements {
  std::string exists;    // one row: DB_ID of the database (NULL when there is none)
  std::string enter;     // USE the database
  std::string take;      // SINGLE_USER WITH ROLLBACK IMMEDIATE, sent from inside: this session keeps the slot
  std::string drop;      // back to master and DROP, in one batch
  std::string sessions;  // the other user sessions in the database
  std::string open;      // MULTI_USER WITH ROLLBACK IMMEDIATE
  std::string access;    // one row: the database's user access (no row when there is none)
  std::string create;    // CREATE DATABASE
};
RecreateStatements recreate_statements(std::string_view database);

// How often the soft reset tries to take the database from the sessions in it, and how often it tries to
// open a database it could not drop to every user again; each of the two stops retrying after
// recreate_retry_budget, or when no connection to master can be made any more.
inline constexpr int recreate_attempts = 50;
inline constexpr std::chrono::seconds recreate_retry_budget{20};

// Drops and recreates the database over a connection to master, ending every session that holds the
// database or takes it while this runs (a connection pool reconnecting is the common case). Up to
// recreate_attempts tries within recreate_retry_budget; before each retry the sessions in the database are
// killed and it is opened to every user. When the drop does not succeed the database is opened to every
// user again before the error goes back. Error texts: "connect to master: <e>" or "drop/recreate
// database: <first error seen>". Blocking.
Result<void> recreate_database(const std::string& admin_connection_string, const std::string& database,
                               std::optional<std::chrono::milliseconds> connect_timeout);

inline constexpr std::string_view user_tables_query =
    "SELECT s.name AS schema_name, t.name AS table_name FROM sys.tables t INNER JOIN sys.schemas s ON "
    "t.schema_id = s.schema_id WHERE t.is_ms_shipped = 0 ORDER BY s.name, t.name;";

// Runs the scripts in order over one connection, each as one batch; blocking. An error text on failure.
Result<void> execute_startup_scripts(const std::string& id, const std::string& connection_string,
                                     const std::vector<std::string>& scripts,
                                     std::optional<std::chrono::milliseconds> connect_timeout);

// The debug form of a table list: [("dbo", "a"), ("s", "b")].
std::string tables_debug(const std::vector<TableRef>& tables);

}  // namespace kelvo::mssql
