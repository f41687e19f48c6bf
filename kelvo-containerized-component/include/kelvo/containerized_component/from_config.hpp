// The containerized component of a `container` configuration.
#pragma once

#include <memory>

#include "kelvo/config/records.hpp"
#include "kelvo/core/contracts.hpp"
#include "kelvo/kinds/kind.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/result.hpp"
#include "kelvo/platform/runtime.hpp"

namespace kelvo::components {

// Refused configuration (no image source, or both) is an error text and contacts nothing; the build talks to
// Docker through the context's Docker context and may abort.
awaitable<Result<std::unique_ptr<Component>>> build_containerized_component(
    const config::ComponentConfig::Container& config, const BuildContext& context);

}  // namespace kelvo::components
