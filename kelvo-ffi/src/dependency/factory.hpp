// The dependency trees of a match: build_dependency_tree walks one configured node and its children,
// build_dependency turns one node's configuration into the dependency object of its kind.
//
// Each kind's branch is a function of its own, build_<kind>_dependency, defined in dependency/<kind>.cpp by
// the kind's module. Kinds whose module is not built yet are defined in dependency/not_built.cpp and refuse
// with not_built_text(<kind>); a kind's module moves its function out of that file when it lands.
// A branch returns a refused configuration as a plain error text; it starts nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "build_context.hpp"
#include "kelvo/config/records.hpp"
#include "kelvo/core/contracts.hpp"
#include "kelvo/platform/result.hpp"

namespace kelvo::ffi {

using DependencyBox = std::unique_ptr<Dependency>;

// Levels 0 to 31 may be built; a node at depth 32 is refused.
inline constexpr std::uint32_t kMaxNestingDepth = 32;

// The builder of one node's own dependency; build_dependency unless a test puts another in its place.
using DependencyFactory =
    std::function<Result<DependencyBox>(const config::DependencyConfig&, const BuildContext&)>;

Result<DependencyBox> build_dependency(const config::DependencyConfig& config, const BuildContext& context);

Result<DependencyBox> build_dependency_tree(const config::DependencyNode& node, const BuildContext& context,
                                            std::uint32_t depth);
Result<DependencyBox> build_dependency_tree(const config::DependencyNode& node, const BuildContext& context,
                                            std::uint32_t depth, const DependencyFactory& factory);

// The refusal of a kind whose module is not part of this build yet.
std::string not_built_text(std::string_view kind);

// The per-kind branches.
Result<DependencyBox> build_postgres_dependency(const config::DependencyConfig::Postgres& config,
                                                const BuildContext& context);
Result<DependencyBox> build_mssql_dependency(const config::DependencyConfig::Mssql& config,
                                             const BuildContext& context);
Result<DependencyBox> build_kafka_dependency(const config::DependencyConfig::Kafka& config,
                                             const BuildContext& context);
Result<DependencyBox> build_http_dependency(const config::DependencyConfig::Http& config,
                                            const BuildContext& context);
Result<DependencyBox> build_localstack_dependency(const config::DependencyConfig::Localstack& config,
                                                  const BuildContext& context);
Result<DependencyBox> build_oauth_dependency(const config::DependencyConfig::Oauth& config,
                                             const BuildContext& context);
Result<DependencyBox> build_temporal_dependency(const config::DependencyConfig::Temporal& config,
                                                const BuildContext& context);
Result<DependencyBox> build_smtp_dependency(const config::DependencyConfig::Smtp& config,
                                            const BuildContext& context);

}  // namespace kelvo::ffi
