#include <type_traits>
#include <utility>

#include "components.hpp"
#include "dependency/factory.hpp"
#include "healthcheck.hpp"
#include "kelvo/container/identifier.hpp"

namespace kelvo::ffi {

const ComponentBuilders& ComponentBuilders::standard() {
  static const ComponentBuilders builders{
      [](components::ExecutableComponentBuilder b) { return build_executable_component(std::move(b)); },
      [](const config::ComponentConfig::Container& c, const BuildContext& b) {
        return build_containerized_component(c, b);
      }};
  return builders;
}

namespace {

Result<components::BuildTool> map_build_tool(const config::BuildToolConfig& configured) {
  if (const auto* custom = std::get_if<config::BuildToolConfig::Custom>(&configured.value)) {
    return components::BuildTool::custom(custom->command, custom->args);
  }
  const auto& name = std::get<config::BuildToolConfig::Named>(configured.value).name;
  using Kind = components::BuildTool::Kind;
  static const std::pair<const char*, Kind> kNamed[] = {
      {"cargo", Kind::Cargo},   {"maven", Kind::Maven}, {"gradle", Kind::Gradle},
      {"dotnet", Kind::Dotnet}, {"make", Kind::Make},   {"cmake", Kind::Cmake},
  };
  for (const auto& [text, kind] : kNamed) {
    if (name == text) return components::BuildTool{kind, {}, {}};
  }
  return make_error("unknown build_tool '" + name + "'");
}

}  // namespace

ReadinessCheck readiness_check(const config::ReadinessCheckConfig& configured) {
  return std::visit(
      [](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        std::unique_ptr<ReadinessProbe> probe;
        if constexpr (std::is_same_v<C, config::ReadinessCheckConfig::Tcp>) {
          probe = std::make_unique<TcpHealthCheck>();
        } else {
          probe = std::make_unique<HttpHealthCheck>();
        }
        return ReadinessCheck{c.target, std::move(probe), c.timeout_ms};
      },
      configured.value);
}

Result<components::ExecutableComponentBuilder> executable_builder(
    const config::ComponentConfig::Exec& config) {
  components::ExecutableComponentBuilder s(
      container::unique_container_name("kelvo-executable-component", config.identifier));
  s.executable_path = config.executable_path;
  s.source_path = config.source_path;
  if (config.build_tool) {
    auto tool = map_build_tool(*config.build_tool);
    if (!tool) return make_error(tool.error());
    s = std::move(s).with_build_tool(std::move(*tool));
  }
  if (config.env_vars) {
    for (const auto& [name, value] : *config.env_vars) s.env_vars.emplace_back(name, value);
  }
  if (config.runtime_args) {
    for (const auto& arg : *config.runtime_args) s.runtime_args.emplace_back(arg.name, arg.value);
  }
  if (config.readiness_checks && !config.readiness_checks->empty()) {
    for (const auto& check : *config.readiness_checks) s.readiness_checks.push_back(readiness_check(check));
  } else if (config.readiness_check_url) {
    s.readiness_checks.push_back(ReadinessCheck{*config.readiness_check_url,
                                                std::make_unique<HttpHealthCheck>(),
                                                config::DEFAULT_READINESS_TIMEOUT_MS});
  }
  return s;
}

rt::awaitable<Result<ComponentBox>> build_component_tree(const config::ComponentNode& node,
                                                         const BuildContext& context, std::uint32_t depth,
                                                         const ComponentBuilders& builders) {
  if (depth >= kMaxNestingDepth) {
    co_return make_error("component children nesting exceeds max depth of " +
                         std::to_string(kMaxNestingDepth));
  }
  Result<ComponentBox> parent = make_error("");
  if (const auto* exec = std::get_if<config::ComponentConfig::Exec>(&node.config.value)) {
    auto builder = executable_builder(*exec);
    if (!builder) co_return make_error(builder.error());
    parent = co_await builders.exec(std::move(*builder));
  } else {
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

rt::awaitable<Result<ComponentBox>> build_component_tree(const config::ComponentNode& node,
                                                         const BuildContext& context, std::uint32_t depth) {
  return build_component_tree(node, context, depth, ComponentBuilders::standard());
}

}  // namespace kelvo::ffi
