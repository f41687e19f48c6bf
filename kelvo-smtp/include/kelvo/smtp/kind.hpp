// The SMTP kind as the host interface finds it: configuration to dependency.
#pragma once

#include "kelvo/config/records.hpp"
#include "kelvo/kinds/kind.hpp"

namespace kelvo::smtp {

const KindDescriptor& kind_descriptor();

// The dependency of one "smtp" configuration node; refuses an unknown `tls_mode`.
Result<std::unique_ptr<Dependency>> build_dependency(const config::DependencyConfig::Smtp& config,
                                                     const BuildContext& context);

}  // namespace kelvo::smtp
