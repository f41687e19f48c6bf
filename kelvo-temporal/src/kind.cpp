/*
 * Turns a "temporal" configuration node into a dependency: the descriptor carries
 * `build_from_node`, which unpacks the node's variant and hands it to `build_dependency`, where a
 * builder takes the values that are set.
 */
#include "kelvo/temporal/kind.hpp"

#include "kelvo/temporal/temporal_dependency.hpp"

namespace kelvo::temporal {

Result<std::unique_ptr<Dependency>> build_dependency(const config::DependencyConfig::Temporal& config,
                                                     const BuildContext& context) {
  TemporalDependencyBuilder builder(config.identifier);
  if (config.image_name) builder.image_name(*config.image_name);
  // `image` carries the tag, not the name: "1.8.0-slow" with no `image_name` keeps the builder's
  // default name and changes the tag alone.
  if (config.image) builder.image_tag(*config.image);
  if (config.port) builder.grpc_port(*config.port);
  if (config.ui_port) builder.ui_port(*config.ui_port);
  if (config.container_name) builder.container_name(*config.container_name);
  if (context.network) builder.network_name(*context.network);
  builder.docker(context.docker);
  return std::unique_ptr<Dependency>(builder.build());
}

namespace {

Result<std::unique_ptr<Dependency>> build_from_node(const config::DependencyConfig& config,
                                                    const BuildContext& context) {
  // Throws `std::bad_variant_access` when the node holds another kind's configuration.
  return build_dependency(std::get<config::DependencyConfig::Temporal>(config.value), context);
}

}  // namespace

const KindDescriptor& kind_descriptor() {
  static const KindDescriptor descriptor{"temporal", build_from_node, nullptr, std::nullopt};
  return descriptor;
}

}  // namespace kelvo::temporal
