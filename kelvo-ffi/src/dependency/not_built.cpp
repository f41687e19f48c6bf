// The branches of the dependency kinds whose modules are not part of the library yet. When a kind lands,
// its module defines build_<kind>_dependency in dependency/<kind>.cpp and deletes the function here.
#include "dependency/factory.hpp"

namespace kelvo::ffi {

Result<DependencyBox> build_mssql_dependency(const config::DependencyConfig::Mssql&, const BuildContext&) {
  return make_error(not_built_text("mssql"));
}

Result<DependencyBox> build_kafka_dependency(const config::DependencyConfig::Kafka&, const BuildContext&) {
  return make_error(not_built_text("kafka"));
}

Result<DependencyBox> build_localstack_dependency(const config::DependencyConfig::Localstack&,
                                                  const BuildContext&) {
  return make_error(not_built_text("localstack"));
}

Result<DependencyBox> build_oauth_dependency(const config::DependencyConfig::Oauth&, const BuildContext&) {
  return make_error(not_built_text("oauth"));
}

Result<DependencyBox> build_temporal_dependency(const config::DependencyConfig::Temporal&,
                                                const BuildContext&) {
  return make_error(not_built_text("temporal"));
}

Result<DependencyBox> build_smtp_dependency(const config::DependencyConfig::Smtp&, const BuildContext&) {
  return make_error(not_built_text("smtp"));
}

}  // namespace kelvo::ffi
