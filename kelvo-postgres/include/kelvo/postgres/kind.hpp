// The PostgreSQL kind as the host interface finds it: configuration to dependency, managed playbooks, and
// the verification of its playbooks.
#pragma once

#include "kelvo/config/records.hpp"
#include "kelvo/kinds/kind.hpp"

namespace kelvo::postgres {

const KindDescriptor& kind_descriptor();

// The dependency of one "postgres" configuration node: unset keys take the kind's defaults. Never fails.
Result<std::unique_ptr<Dependency>> build_dependency(const config::DependencyConfig::Postgres& config,
                                                     const BuildContext& context);

}  // namespace kelvo::postgres
