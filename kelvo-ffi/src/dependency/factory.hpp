// The dependency trees of a match: build_dependency_tree walks one configured node and its children,
// build_dependency turns one node's configuration into the dependency object of its kind, through the kind
// table (kinds.hpp). A refused configuration is a plain error text; it starts nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo/config/records.hpp"
#include "kelvo/core/contracts.hpp"
#include "kelvo/kinds/kind.hpp"
#include "kelvo/platform/result.hpp"

namespace kelvo::ffi {

using DependencyBox = std::unique_ptr<Dependency>;

// Levels 0 to 31 may be built; a node at depth 32 is refused.
inline constexpr std::uint32_t kMaxNestingDepth = 32;

// The builder of one node's own dependency; build_dependency unless a test puts another in its place.
using DependencyFactory =
    std::function<Result<DependencyBox>(const config::DependencyConfig&, const BuildContext&)>;

Result<DependencyBox> build_dependency(const config::DependencyConfig& config, const BuildContext& context);

Result<DependencyBox> build_dependency_tree(const config::DependencyNode& node, const BuildContext& context,
                                            std::uint32_t depth);
Result<DependencyBox> build_dependency_tree(const config::DependencyNode& node, const BuildContext& context,
                                            std::uint32_t depth, const DependencyFactory& factory);

}  // namespace kelvo::ffi
