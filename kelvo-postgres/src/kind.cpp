#include "kelvo/postgres/kind.hpp"

#include "kelvo/postgres/managed_playbook.hpp"
#include "kelvo/postgres/playbook.hpp"
#include "kelvo/postgres/postgres_dependency.hpp"

namespace kelvo::postgres {

Result<std::unique_ptr<Dependency>> build_dependency(const config::DependencyConfig::Postgres& config,
                                                     const BuildContext& context) {
  PostgresDependencyBuilder builder(config.identifier);
  builder.database_name = config.database_name.value_or(std::string(default_postgres_database));
  builder.database_username = config.database_username.value_or(std::string(default_postgres_user));
  builder.database_password =
      config.database_password ? *config.database_password : default_postgres_password();
  builder.port = config.port.value_or(default_postgres_port);
  if (config.image) builder.image_tag = *config.image;
  if (config.image_name) builder.image_name = *config.image_name;
  // Always a list, so that start runs the script step and a soft reset recreates the schema.
  builder = std::move(builder).with_startup_sql_scripts(
      config.startup_sql_scripts.value_or(std::vector<std::string>{}));
  if (context.network) builder.network_name = *context.network;
  builder.docker = context.docker;
  if (config.container_name) builder.container_name = *config.container_name;
  return std::unique_ptr<Dependency>(std::move(builder).build());
}

namespace {

Result<std::unique_ptr<Dependency>> build_from_node(const config::DependencyConfig& config,
                                                    const BuildContext& context) {
  return build_dependency(std::get<config::DependencyConfig::Postgres>(config.value), context);
}

std::unique_ptr<ManagedPlaybook> make_managed_playbook(const config::ManagedPlaybookConfig& config) {
  return std::make_unique<ManagedPostgresPlaybook>(
      config.identifier,
      std::get<config::ManagedPlaybookKind::Postgres>(config.kind.value).dependency_identifier);
}

bool is_postgres_playbook(const ActivePlaybook& playbook) {
  return dynamic_cast<const PostgresPlaybook*>(&playbook) != nullptr;
}

awaitable<std::int32_t> verify_query(ActivePlaybook& playbook, std::string query) {
  return dynamic_cast<const PostgresPlaybook&>(playbook).verify(std::move(query));
}

}  // namespace

const KindDescriptor& kind_descriptor() {
  static const KindDescriptor descriptor{"postgres", build_from_node, make_managed_playbook,
                                         SqlVerifier{is_postgres_playbook, verify_query}};
  return descriptor;
}

}  // namespace kelvo::postgres
