/*
 * Assembles a match from its configuration and opens a Kelvo over it. Data runs from the
 * configuration through the builders into three lists, dependencies, components and playbooks,
 * which are moved into one Match. Failures of the tree builders come back as results, and the
 * match is handed to Kelvo::open only once it is complete.
 */
#include "matches.hpp"

#include <utility>
#include <vector>

#include "managed_playbook.hpp"

namespace kelvo::ffi {

const MatchBuilders& MatchBuilders::standard() {
  // Built on the first call and shared afterwards. The values follow the member order of
  // MatchBuilders, so the closing true is reclaim_orphans.
  static const MatchBuilders builders{
      [](const config::DependencyConfig& c, const BuildContext& b) { return build_dependency(c, b); },
      ComponentBuilders::standard(),
      [](const config::ManagedPlaybookConfig& c) { return make_managed_playbook(c); }, true};
  return builders;
}

awaitable<Result<std::unique_ptr<MatchRunner>>> build_match(const config::MatchConfig& config,
                                                            const MatchBuilders& builders,
                                                            std::shared_ptr<docker::DockerContext> docker) {
  const BuildContext context{config.network, std::move(docker)};
  std::string name = config.match_name.value_or("kelvo-match");

  // Declared before the components so that, when this coroutine's frame unwinds, locals go in
  // reverse order and components are released ahead of the dependencies.
  std::vector<std::unique_ptr<Dependency>> dependencies;
  if (config.dependencies) {
    for (const auto& node : *config.dependencies) {
      auto root = build_dependency_tree(node, context, 0, builders.dependency);
      if (!root) co_return make_error(root.error());  // the roots kept so far go with `dependencies`
      dependencies.push_back(std::move(*root));
    }
  }

  std::vector<std::unique_ptr<Component>> components;
  if (config.components) {
    for (const auto& node : *config.components) {
      auto root = co_await build_component_tree(node, context, 0, builders.components);
      if (!root) {
        components.clear();  // component roots first, then the dependency roots
        co_return make_error(root.error());
      }
      components.push_back(std::move(*root));
    }
  }

  std::vector<MatchPlaybook> playbooks;
  // An absent list leaves the vector empty, just as for the two lists above.
  if (config.playbooks) {
    for (const auto& declared : *config.playbooks) {
      playbooks.push_back(MatchPlaybook{builders.playbook(declared), declared.exec_on_dependency_start});
    }
  }

  co_return std::unique_ptr<MatchRunner>(std::make_unique<Match>(
      std::move(name), std::move(dependencies), std::move(components), std::move(playbooks)));
}

// The name and configuration are taken by value and live in this coroutine's frame, which keeps
// the reference given to build_match valid across its suspensions. The builders are only
// referenced, so the caller must keep them alive until the awaitable finishes.
awaitable<Result<std::unique_ptr<Kelvo>>> open_from_config(std::string name, config::MatchConfig config,
                                                           const MatchBuilders& builders,
                                                           std::shared_ptr<docker::DockerContext> docker) {
  auto match = co_await build_match(config, builders, std::move(docker));
  if (!match) co_return make_error(match.error());
  MatchList matches;
  matches.push_back(std::move(*match));
  co_return co_await Kelvo::open(std::move(name), std::move(matches));
}

}  // namespace kelvo::ffi
