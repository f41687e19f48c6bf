// The component trees of a match: build_component_tree walks one configured node and its children, building
// each node's own component through the builder of its kind.
//
// The two kind builders are the components' own: components::build_executable_component (given the builder
// components::executable_builder fills from an `exec` configuration) and
// components::build_containerized_component (given the `container` configuration).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvo/config/records.hpp"
#include "kelvo/core/contracts.hpp"
#include "kelvo/executable_component/builder.hpp"
#include "kelvo/kinds/kind.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/result.hpp"
#include "kelvo/platform/runtime.hpp"

namespace kelvo::ffi {

using ComponentBox = std::unique_ptr<Component>;

// The kind builders a tree walk uses; the components' two unless a test puts others in their place. Both
// may abort (a failed build, a missing source tree); refused configuration is an error text.
struct ComponentBuilders {
  std::function<awaitable<Result<ComponentBox>>(components::ExecutableComponentBuilder)> exec;
  std::function<awaitable<Result<ComponentBox>>(const config::ComponentConfig::Container&,
                                                const BuildContext&)>
      container;
  static const ComponentBuilders& standard();
};

awaitable<Result<ComponentBox>> build_component_tree(const config::ComponentNode& node,
                                                     const BuildContext& context, std::uint32_t depth);
awaitable<Result<ComponentBox>> build_component_tree(const config::ComponentNode& node,
                                                     const BuildContext& context, std::uint32_t depth,
                                                     const ComponentBuilders& builders);

}  // namespace kelvo::ffi
