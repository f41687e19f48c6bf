#include "dependency/factory.hpp"

#include <type_traits>
#include <utility>

namespace kelvo::ffi {

std::string not_built_text(std::string_view kind) {
  return "dependency type '" + std::string(kind) + "' is not available in this build of the library";
}

Result<DependencyBox> build_dependency(const config::DependencyConfig& config, const BuildContext& context) {
  using C = config::DependencyConfig;
  return std::visit(
      [&](const auto& kind) -> Result<DependencyBox> {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, C::Postgres>) {
          return build_postgres_dependency(kind, context);
        } else if constexpr (std::is_same_v<K, C::Mssql>) {
          return build_mssql_dependency(kind, context);
        } else if constexpr (std::is_same_v<K, C::Kafka>) {
          return build_kafka_dependency(kind, context);
        } else if constexpr (std::is_same_v<K, C::Http>) {
          return build_http_dependency(kind, context);
        } else if constexpr (std::is_same_v<K, C::Localstack>) {
          return build_localstack_dependency(kind, context);
        } else if constexpr (std::is_same_v<K, C::Oauth>) {
          return build_oauth_dependency(kind, context);
        } else if constexpr (std::is_same_v<K, C::Temporal>) {
          return build_temporal_dependency(kind, context);
        } else {
          static_assert(std::is_same_v<K, C::Smtp>);
          return build_smtp_dependency(kind, context);
        }
      },
      config.value);
}

Result<DependencyBox> build_dependency_tree(const config::DependencyNode& node, const BuildContext& context,
                                            std::uint32_t depth, const DependencyFactory& factory) {
  if (depth >= kMaxNestingDepth) {
    return make_error("dependency children nesting exceeds max depth of " + std::to_string(kMaxNestingDepth));
  }
  auto parent = factory(node.config, context);
  if (!parent) return parent;
  for (const auto& child_node : node.children) {
    auto child = build_dependency_tree(child_node, context, depth + 1, factory);
    if (!child) return child;  // the parent goes, and with it every child added so far
    (*parent)->add_child(std::move(*child));
  }
  return parent;
}

Result<DependencyBox> build_dependency_tree(const config::DependencyNode& node, const BuildContext& context,
                                            std::uint32_t depth) {
  static const DependencyFactory factory = [](const config::DependencyConfig& c, const BuildContext& b) {
    return build_dependency(c, b);
  };
  return build_dependency_tree(node, context, depth, factory);
}

}  // namespace kelvo::ffi
