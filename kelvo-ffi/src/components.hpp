// The component trees of a match: build_component_tree walks one configured node and its children, building
// each node's own component through the builder of its kind.
//
// The two kind builders are functions of their own: build_executable_component (given the settings this file
// assembles from an `exec` configuration) and build_containerized_component (given the `container`
// configuration). Until the component modules land they refuse with a clear text (components_not_built.cpp);
// the component modules define them instead and delete the stand-ins.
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
#include "kelvo/core/readiness.hpp"
#include "kelvo/platform/result.hpp"
#include "kelvo/platform/runtime.hpp"

namespace kelvo::ffi {

using ComponentBox = std::unique_ptr<Component>;

// The build tool of an executable component's source tree.
struct BuildTool {
  enum class Kind { Cargo, Maven, Gradle, Dotnet, Make, Cmake, Custom };
  Kind kind = Kind::Custom;
  std::string command;            // Custom only
  std::vector<std::string> args;  // Custom only
  bool operator==(const BuildTool&) const = default;
};

// What an executable component is built from: its generated unique name and the copied configuration.
struct ExecutableComponentSettings {
  std::string name;
  std::optional<std::string> source_path;
  std::optional<std::string> executable_path;
  std::optional<BuildTool> build_tool;
  std::vector<std::pair<std::string, std::string>> env_vars;
  std::vector<std::pair<std::string, std::string>> runtime_args;
  std::vector<ReadinessCheck> readiness_checks;
};

// The kind builders. Both may abort (a failed build, a missing source tree); refused configuration is an
// error text.
rt::awaitable<Result<ComponentBox>> build_executable_component(ExecutableComponentSettings settings);
rt::awaitable<Result<ComponentBox>> build_containerized_component(
    const config::ComponentConfig::Container& config);

// The kind builders a tree walk uses; the two functions above unless a test puts others in their place.
struct ComponentBuilders {
  std::function<rt::awaitable<Result<ComponentBox>>(ExecutableComponentSettings)> exec;
  std::function<rt::awaitable<Result<ComponentBox>>(const config::ComponentConfig::Container&)> container;
  static const ComponentBuilders& standard();
};

// The settings of an `exec` configuration: the unique name first (so the name counter advances even when a
// later check fails), then the checks. Errors: "unknown build_tool '<text>'".
Result<ExecutableComponentSettings> executable_settings(const config::ComponentConfig::Exec& config);

rt::awaitable<Result<ComponentBox>> build_component_tree(const config::ComponentNode& node,
                                                         std::uint32_t depth);
rt::awaitable<Result<ComponentBox>> build_component_tree(const config::ComponentNode& node,
                                                         std::uint32_t depth,
                                                         const ComponentBuilders& builders);

}  // namespace kelvo::ffi
