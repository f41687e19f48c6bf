/*
 * Turns dependency configurations into dependency objects. A single node is looked up in the kind
 * table by its type name; the tree walk calls a factory for the node itself, then recurses one
 * level deeper for each child and hands the finished child to its parent. The first error ends the
 * walk and is returned as it is.
 */
#include "dependency/factory.hpp"

#include <utility>

#include "kinds.hpp"

namespace kelvo::ffi {

Result<DependencyBox> build_dependency(const config::DependencyConfig& config, const BuildContext& context) {
  const auto* kind = find_kind(config.type_name());
  // A kind can be in the table without a builder; that gives the same error as an unknown kind.
  if (kind == nullptr || kind->build_dependency == nullptr)
    return make_error(not_built_text(config.type_name()));
  return kind->build_dependency(config, context);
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
