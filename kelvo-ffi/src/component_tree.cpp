/*
 * Builds a component tree depth first: a node's own component is made before its children, which
 * follow one after another, and each is added to its parent once its own subtree is complete. The
 * recursion passes the same context and builders down and raises depth by one per level. An error
 * result ends the walk and is returned upward as it is.
 */
#include <utility>

#include "components.hpp"
#include "dependency/factory.hpp"
#include "kelvo/containerized_component/from_config.hpp"
#include "kelvo/executable_component/from_config.hpp"
#include "kelvo/platform/awaitable.hpp"

namespace kelvo::ffi {

const ComponentBuilders& ComponentBuilders::standard() {
  // Made on the first call and kept until exit, so a suspended walk can go on holding the returned
  // reference.
  static const ComponentBuilders builders{
      [](components::ExecutableComponentBuilder b) {
        return components::build_executable_component(std::move(b));
      },
      [](const config::ComponentConfig::Container& c, const BuildContext& b) {
        return components::build_containerized_component(c, b);
      }};
  return builders;
}

awaitable<Result<ComponentBox>> build_component_tree(const config::ComponentNode& node,
                                                     const BuildContext& context, std::uint32_t depth,
                                                     const ComponentBuilders& builders) {
  if (depth >= kMaxNestingDepth) {
    co_return make_error("component children nesting exceeds max depth of " +
                         std::to_string(kMaxNestingDepth));
  }
  // A placeholder for both branches to assign; neither reaches the check below without replacing
  // it or returning.
  Result<ComponentBox> parent = make_error("");
  if (const auto* exec = std::get_if<config::ComponentConfig::Exec>(&node.config.value)) {
    auto builder = components::executable_builder(*exec);
    if (!builder) co_return make_error(builder.error());
    parent = co_await builders.exec(std::move(*builder));
  } else {
    // Container is the only alternative expected besides Exec; std::get throws for another one.
    parent =
        co_await builders.container(std::get<config::ComponentConfig::Container>(node.config.value), context);
  }
  if (!parent) co_return parent;
  for (const auto& child_node : node.children) {
    // Each child is its own heap-allocated coroutine, finished with its subtree before the next begins.
    auto child = co_await build_component_tree(child_node, context, depth + 1, builders);
    if (!child) co_return child;  // the parent goes, and with it every child added so far
    (*parent)->add_child(std::move(*child));
  }
  co_return parent;
}

// Not a coroutine itself: it hands back the walk's awaitable. The walk keeps references to node
// and context, so both must live until it has finished.
awaitable<Result<ComponentBox>> build_component_tree(const config::ComponentNode& node,
                                                     const BuildContext& context, std::uint32_t depth) {
  return build_component_tree(node, context, depth, ComponentBuilders::standard());
}

}  // namespace kelvo::ffi
