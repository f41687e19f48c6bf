/*
 * Turns a container configuration into a built component. It first refuses a configuration that
 * does not name exactly one image source, then copies the optional settings that are present into
 * a builder, and last awaits the builder's build with the Docker client of the context. The two
 * refusals come back as error results; whatever the build throws passes through to the caller.
 */
#include "kelvo/containerized_component/from_config.hpp"

#include "kelvo/containerized_component/containerized_component.hpp"
#include "kelvo/executable_component/from_config.hpp"
#include "kelvo/platform/awaitable.hpp"

namespace kelvo::components {

// Both parameters are references used across the co_await or after suspension, so they must
// outlive the awaited call.
awaitable<Result<std::unique_ptr<Component>>> build_containerized_component(
    const config::ComponentConfig::Container& config, const BuildContext& context) {
  if (!config.containerfile && !config.image) {
    co_return make_error(config.identifier + ": one of containerfile or image is required");
  }
  if (config.containerfile && config.image) {
    co_return make_error(config.identifier + ": specify either containerfile or image, not both");
  }
  // Exactly one source is set by now, so the dereference in the chosen branch is valid.
  auto builder = config.image ? ContainerizedComponentBuilder::from_image(config.identifier, *config.image)
                              : ContainerizedComponentBuilder::from_containerfile(config.identifier,
                                                                                  *config.containerfile);
  // Each with_ call consumes the builder and its result is assigned back, which lets every step be
  // conditional.
  if (config.platform) builder = std::move(builder).with_platform(*config.platform);
  // The build context and the image tag are passed on even when image is set; the build then
  // aborts.
  if (config.build_context) builder = std::move(builder).with_build_context(*config.build_context);
  if (config.image_tag) builder = std::move(builder).with_image_tag(*config.image_tag);
  if (config.network) builder = std::move(builder).with_network(*config.network);
  if (config.env_vars) {
    for (const auto& [key, value] : *config.env_vars) builder = std::move(builder).with_env(key, value);
  }
  if (config.runtime_args) {
    for (const auto& a : *config.runtime_args) builder = std::move(builder).with_runtime_arg(a.name, a.value);
  }
  if (config.port_mappings) {
    for (const auto& p : *config.port_mappings) {
      builder = std::move(builder).with_port_mapping(p.host_port, p.container_port);
    }
  }
  if (config.host_mappings) {
    for (const auto& h : *config.host_mappings) builder = std::move(builder).with_host_mapping(h);
  }
  if (config.volume_mappings) {
    for (const auto& v : *config.volume_mappings) {
      builder = std::move(builder).with_volume_mapping(v.host_path, v.container_path);
    }
  }
  if (config.readiness_checks) {
    for (const auto& r : *config.readiness_checks)
      builder = std::move(builder).with_readiness_check(readiness_check(r));
  }
  auto component = co_await std::move(builder).build(context.docker);
  co_return std::unique_ptr<Component>(std::move(component));
}

}  // namespace kelvo::components
