/*
 * Connects the mssql kind to the framework: kind_descriptor hands out the functions that build a
 * dependency, create a managed playbook and verify a query. build_dependency first rejects
 * settings that the container or the ODBC driver could not honour, then fills a
 * MssqlDependencyBuilder from the configuration, the defaults and the build context. The small
 * adapters behind the descriptor narrow general types to their mssql forms.
 */
#include "kelvo/mssql/kind.hpp"

#include <cctype>

#include "kelvo/mssql/connection.hpp"
#include "kelvo/mssql/managed_playbook.hpp"
#include "kelvo/mssql/mssql_dependency.hpp"
#include "kelvo/mssql/playbook.hpp"

namespace kelvo::mssql {

namespace {
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}
}  // namespace

// All checks come before the builder is touched, so a bad setting surfaces as a configuration
// error and not later as a failed connection.
Result<std::unique_ptr<Dependency>> build_dependency(const config::DependencyConfig::Mssql& config,
                                                     const BuildContext& context) {
  if (config.database_username && !equals_ignoring_case(*config.database_username, default_mssql_user)) {
    return make_error("mssql dependency '" + config.identifier + "': database_username '" +
                      *config.database_username +
                      "' is not supported: the SQL Server container creates only the login 'sa'");
  }
  // odbc_value is called only to learn whether the password can be written; its text is discarded.
  // a}b passes, while a}b;c is refused.
  if (config.database_password && !odbc_value(*config.database_password)) {
    return make_error(
        "mssql dependency '" + config.identifier +
        "': database_password cannot be passed to the ODBC driver: a password holding '}' must not "
        "also hold ';' or begin with '{' or white space");
  }
  // The name goes into every connection the driver opens to the database: one it cannot be given would
  // create the database and then fail each script connection.
  if (config.database_name && !odbc_value(*config.database_name)) {
    return make_error(
        "mssql dependency '" + config.identifier +
        "': database_name cannot be passed to the ODBC driver: a name holding '}' must not also hold "
        "';' or begin with '{' or white space");
  }
  MssqlDependencyBuilder builder(config.identifier);
  builder.database_name = config.database_name.value_or(std::string(default_mssql_database));
  // The configured spelling is kept, so SA passes the check above and stays SA.
  builder.database_username = config.database_username.value_or(std::string(default_mssql_user));
  builder.database_password = config.database_password ? *config.database_password : default_mssql_password();
  builder.port = config.port.value_or(default_mssql_port);
  if (config.image) builder.image_tag = *config.image;
  if (config.image_name) builder.image_name = *config.image_name;
  builder = std::move(builder).with_startup_sql_scripts(
      config.startup_sql_scripts.value_or(std::vector<std::string>{}));
  if (context.network) builder.network_name = *context.network;
  builder.docker = context.docker;
  if (config.container_name) builder.container_name = *config.container_name;
  builder.encryption = config.encryption == config::MssqlEncryption::On;
  return std::unique_ptr<Dependency>(std::move(builder).build());
}

namespace {

// std::get throws std::bad_variant_access if the configuration holds another kind, so the caller
// must pick this descriptor by the kind of the node.
Result<std::unique_ptr<Dependency>> build_from_node(const config::DependencyConfig& config,
                                                    const BuildContext& context) {
  return build_dependency(std::get<config::DependencyConfig::Mssql>(config.value), context);
}

std::unique_ptr<ManagedPlaybook> make_managed_playbook(const config::ManagedPlaybookConfig& config) {
  return std::make_unique<ManagedMssqlPlaybook>(
      config.identifier,
      std::get<config::ManagedPlaybookKind::Mssql>(config.kind.value).dependency_identifier);
}

// Tests the dynamic type through a pointer cast, which gives null on a mismatch instead of
// throwing.
bool is_mssql_playbook(const ActivePlaybook& playbook) {
  return dynamic_cast<const MssqlPlaybook*>(&playbook) != nullptr;
}

// The reference cast throws std::bad_cast for any other playbook, so is_mssql_playbook must have
// accepted it first. The playbook is passed by reference and must stay alive while the returned
// awaitable runs.
awaitable<std::int32_t> verify_query(ActivePlaybook& playbook, std::string query) {
  return dynamic_cast<const MssqlPlaybook&>(playbook).verify(std::move(query));
}

}  // namespace

// The descriptor is a function-local static: it is built on the first call, safely even with
// several threads, and each call returns the same object, so callers may keep the reference.
const KindDescriptor& kind_descriptor() {
  static const KindDescriptor descriptor{"mssql", build_from_node, make_managed_playbook,
                                         SqlVerifier{is_mssql_playbook, verify_query}};
  return descriptor;
}

}  // namespace kelvo::mssql
