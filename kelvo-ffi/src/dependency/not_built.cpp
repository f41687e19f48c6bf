// The branches of the dependency kinds that are not part of this build: each refuses with not_built_text.
#include "dependency/factory.hpp"

namespace kelvo::ffi {

Result<DependencyBox> build_mssql_dependency(const config::DependencyConfig::Mssql&, const Network&) {
  return make_error(not_built_text("mssql"));
}

Result<DependencyBox> build_kafka_dependency(const config::DependencyConfig::Kafka&, const Network&) {
  return make_error(not_built_text("kafka"));
}

Result<DependencyBox> build_localstack_dependency(const config::DependencyConfig::Localstack&,
                                                  const Network&) {
  return make_error(not_built_text("localstack"));
}

Result<DependencyBox> build_oauth_dependency(const config::DependencyConfig::Oauth&, const Network&) {
  return make_error(not_built_text("oauth"));
}

Result<DependencyBox> build_temporal_dependency(const config::DependencyConfig::Temporal&, const Network&) {
  return make_error(not_built_text("temporal"));
}

Result<DependencyBox> build_smtp_dependency(const config::DependencyConfig::Smtp&, const Network&) {
  return make_error(not_built_text("smtp"));
}

}  // namespace kelvo::ffi
