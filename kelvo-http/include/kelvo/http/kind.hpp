// The HTTP stub kind as the host interface finds it: configuration to dependency and managed playbooks.
#pragma once

#include "kelvo/config/records.hpp"
#include "kelvo/kinds/kind.hpp"

namespace kelvo::http {

const KindDescriptor& kind_descriptor();

// The dependency of one "http" configuration node. No configuration key sets HTTPS options or an admin CA,
// so the stub serves plain HTTP with the image's own command line. Never fails.
Result<std::unique_ptr<Dependency>> build_dependency(const config::DependencyConfig::Http& config,
                                                     const BuildContext& context);

}  // namespace kelvo::http
