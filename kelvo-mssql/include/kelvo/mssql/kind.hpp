// The SQL Server kind as the host interface finds it: configuration to dependency, managed playbooks, and the
// verification of its playbooks.
#pragma once

#include "kelvo/config/records.hpp"
#include "kelvo/kinds/kind.hpp"

namespace kelvo::mssql {

const KindDescriptor& kind_descriptor();

// The dependency of one "mssql" configuration node: unset keys take the kind's defaults. Refuses a login
// other than "sa" (the only login the container creates) and a password or database name the driver
// cannot be given.
Result<std::unique_ptr<Dependency>> build_dependency(const config::DependencyConfig::Mssql& config,
                                                     const BuildContext& context);

}  // namespace kelvo::mssql
