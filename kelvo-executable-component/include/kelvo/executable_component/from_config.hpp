// Components from their configuration records: the readiness checks both component kinds configure, and the
// executable component of an `exec` configuration.
#pragma once

#include <memory>

#include "kelvo/config/records.hpp"
#include "kelvo/core/contracts.hpp"
#include "kelvo/core/readiness.hpp"
#include "kelvo/executable_component/builder.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/result.hpp"
#include "kelvo/platform/runtime.hpp"

namespace kelvo::components {

// One configured readiness check with the probe of its kind.
ReadinessCheck readiness_check(const config::ReadinessCheckConfig& configured);

// The executable component builder of an `exec` configuration: the unique name first (so the name counter
// advances even when a later check fails), then the rest. Error: "unknown build_tool '<text>'".
Result<ExecutableComponentBuilder> executable_builder(const config::ComponentConfig::Exec& config);

// Builds the component of a filled builder; may abort (a failed build, a missing source tree).
awaitable<Result<std::unique_ptr<Component>>> build_executable_component(ExecutableComponentBuilder builder);

}  // namespace kelvo::components
