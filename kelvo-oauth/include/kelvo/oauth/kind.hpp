// The OAuth server kind as the host interface finds it.
#pragma once

#include "kelvo/config/records.hpp"
#include "kelvo/kinds/kind.hpp"

namespace kelvo::oauth {

const KindDescriptor& kind_descriptor();

// The dependency of one "oauth" configuration node: an invalid listen_ip is the error text "oauth listen_ip:
// invalid IP: invalid IP address syntax"; key and certificate failures abort (the build's texts).
Result<std::unique_ptr<Dependency>> build_dependency(const config::DependencyConfig::Oauth& config,
                                                     const BuildContext& context);

}  // namespace kelvo::oauth
