// The component trees of a match: build_component_tree walks one configured node and its children, building
// each node's own component through the builder of its kind.
//
// The two kind builders are functions of their own: build_executable_component (given the executable
// component builder this file fills from an `exec` configuration) and build_containerized_component (given
// the `container` configuration).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvo/core/kind.hpp"
#include "kelvo/config/records.hpp"
#include "kelvo/core/contracts.hpp"
#include "kelvo/core/readiness.hpp"
#include "kelvo/executable_component/builder.hpp"
#include "kelvo/platform/result.hpp"
#include "kelvo/platform/runtime.hpp"

namespace kelvo::ffi {

using ComponentBox = std::unique_ptr<Component>;

// The kind builders. Both may abort (a failed build, a missing source tree); refused configuration is an
// error text. The containerized one talks to Docker through the context's Docker context.
rt::awaitable<Result<ComponentBox>> build_executable_component(
    components::ExecutableComponentBuilder builder);
rt::awaitable<Result<ComponentBox>> build_containerized_component(
    const config::ComponentConfig::Container& config, const BuildContext& context);

// The kind builders a tree walk uses; the two functions above unless a test puts others in their place.
struct ComponentBuilders {
  std::function<rt::awaitable<Result<ComponentBox>>(components::ExecutableComponentBuilder)> exec;
  std::function<rt::awaitable<Result<ComponentBox>>(const config::ComponentConfig::Container&,
                                                    const BuildContext&)>
      container;
  static const ComponentBuilders& standard();
};

// One configured readiness check with the probe of its kind.
ReadinessCheck readiness_check(const config::ReadinessCheckConfig& configured);

// The executable component builder of an `exec` configuration: the unique name first (so the name counter
// advances even when a later check fails), then the rest. Error: "unknown build_tool '<text>'".
Result<components::ExecutableComponentBuilder> executable_builder(
    const config::ComponentConfig::Exec& config);

rt::awaitable<Result<ComponentBox>> build_component_tree(const config::ComponentNode& node,
                                                         const BuildContext& context, std::uint32_t depth);
rt::awaitable<Result<ComponentBox>> build_component_tree(const config::ComponentNode& node,
                                                         const BuildContext& context, std::uint32_t depth,
                                                         const ComponentBuilders& builders);

}  // namespace kelvo::ffi
