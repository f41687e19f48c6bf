// The Temporal kind as the host interface finds it: configuration to dependency.
#pragma once

#include "kelvo/config/records.hpp"
#include "kelvo/kinds/kind.hpp"

namespace kelvo::temporal {

const KindDescriptor& kind_descriptor();

// The dependency of one "temporal" configuration node. Never fails.
Result<std::unique_ptr<Dependency>> build_dependency(const config::DependencyConfig::Temporal& config,
                                                     const BuildContext& context);

}  // namespace kelvo::temporal
