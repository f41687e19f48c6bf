// The LocalStack kind as the host interface finds it: configuration to dependency, and managed playbooks.
#pragma once

#include "kelvo/config/records.hpp"
#include "kelvo/kinds/kind.hpp"

namespace kelvo::localstack {

const KindDescriptor& kind_descriptor();

// The dependency of one "localstack" configuration node; refuses a lambda whose source directory is not a
// directory ("localstack lambda '<name>': source_dir '<dir>' does not exist or is not a directory").
Result<std::unique_ptr<Dependency>> build_dependency(const config::DependencyConfig::Localstack& config,
                                                     const BuildContext& context);

}  // namespace kelvo::localstack
