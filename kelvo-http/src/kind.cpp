#include "kelvo/http/kind.hpp"

#include "kelvo/http/conversion.hpp"
#include "kelvo/http/http_dependency.hpp"

namespace kelvo::http {

Result<std::unique_ptr<Dependency>> build_dependency(const config::DependencyConfig::Http& config,
                                                     const BuildContext& context) {
  HttpDependencyBuilder builder(config.identifier);
  if (config.image_name) builder.image_name(*config.image_name);
  if (config.image_tag) builder.image_tag(*config.image_tag);
  builder.port(config.port.value_or(0));
  if (config.container_name) builder.container_name(*config.container_name);
  if (context.network) builder.network_name(*context.network);
  builder.docker(context.docker);
  return std::unique_ptr<Dependency>(builder.build());
}

namespace {

Result<std::unique_ptr<Dependency>> build_from_node(const config::DependencyConfig& config,
                                                    const BuildContext& context) {
  return build_dependency(std::get<config::DependencyConfig::Http>(config.value), context);
}

std::unique_ptr<ManagedPlaybook> make_managed_playbook(const config::ManagedPlaybookConfig& config) {
  const auto& kind = std::get<config::ManagedPlaybookKind::Http>(config.kind.value);
  return make_managed_http_playbook(config.identifier, kind.dependency_identifier, kind.mappings);
}

}  // namespace

const KindDescriptor& kind_descriptor() {
  static const KindDescriptor descriptor{
      "http", build_from_node, make_managed_playbook, std::nullopt,
      HttpPlaybooks{is_http_dependency, prepare_open, is_http_playbook, prepare_verify}};
  return descriptor;
}

}  // namespace kelvo::http
