// The Kafka kind as the host interface finds it: configuration to dependency. It has no managed playbooks.
#pragma once

#include "kelvo/config/records.hpp"
#include "kelvo/kinds/kind.hpp"

namespace kelvo::kafka {

const KindDescriptor& kind_descriptor();

// The dependency of one "kafka" configuration node. Refuses a `flavor` other than "apache_native" or
// "confluent" (exactly) with "unknown kafka flavor '<value>'". Without `port` both flavours take 9092.
Result<std::unique_ptr<Dependency>> build_dependency(const config::DependencyConfig::Kafka& config,
                                                     const BuildContext& context);

}  // namespace kelvo::kafka
