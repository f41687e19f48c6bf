// The postgres kind of the dependency factory and of the managed playbooks.
#include "dependency/factory.hpp"
#include "kelvo/postgres/managed_playbook.hpp"
#include "kelvo/postgres/postgres_dependency.hpp"
#include "managed_playbook.hpp"

namespace kelvo::ffi {

// An unset database name, user, password or port is replaced by the postgres default here, while
// an unset image, image name, network or container name leaves the builder's own value in place.
Result<DependencyBox> build_postgres_dependency(const config::DependencyConfig::Postgres& config,
                                                const BuildContext& context) {
  postgres::PostgresDependencyBuilder builder(config.identifier);
  builder.database_name = config.database_name.value_or(std::string(postgres::default_postgres_database));
  builder.database_username = config.database_username.value_or(std::string(postgres::default_postgres_user));
  // The conditional calls default_postgres_password only when no password is configured; value_or
  // would evaluate it each time.
  builder.database_password =
      config.database_password ? *config.database_password : postgres::default_postgres_password();
  builder.port = config.port.value_or(postgres::default_postgres_port);
  // The image key sets the tag only; the name comes from image_name, so either can be changed
  // without the other.
  if (config.image) builder.image_tag = *config.image;
  if (config.image_name) builder.image_name = *config.image_name;
  // Always a list, so that start runs the script step and a soft reset recreates the schema.
  builder = std::move(builder).with_startup_sql_scripts(
      config.startup_sql_scripts.value_or(std::vector<std::string>{}));
  if (context.network) builder.network_name = *context.network;
  builder.docker = context.docker;
  if (config.container_name) builder.container_name = *config.container_name;
  return DependencyBox(std::move(builder).build());
}

// Passes both identifiers on as they are. Nothing here checks that the dependency exists or is a
// postgres one.
std::unique_ptr<ManagedPlaybook> make_managed_postgres_playbook(std::string identifier,
                                                                std::string dependency_identifier) {
  return std::make_unique<postgres::ManagedPostgresPlaybook>(std::move(identifier),
                                                             std::move(dependency_identifier));
}

}  // namespace kelvo::ffi
