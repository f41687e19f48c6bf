// The `exec` branch of the component tree builder: an executable component from its settings.
#include <memory>

#include "components.hpp"
#include "kelvo/executable_component/executable_component.hpp"

namespace kelvo::ffi {

namespace {
components::BuildTool to_build_tool(const BuildTool& t) {
  using K = BuildTool::Kind;
  using CK = components::BuildTool::Kind;
  switch (t.kind) {
    case K::Cargo: return {CK::Cargo};
    case K::Maven: return {CK::Maven};
    case K::Gradle: return {CK::Gradle};
    case K::Dotnet: return {CK::Dotnet};
    case K::Make: return {CK::Make};
    case K::Cmake: return {CK::Cmake};
    case K::Custom: break;
  }
  return components::BuildTool::custom(t.command, t.args);
}
}  // namespace

rt::awaitable<Result<ComponentBox>> build_executable_component(ExecutableComponentSettings settings) {
  auto builder = std::make_shared<components::ExecutableComponentBuilder>(std::move(settings.name));
  builder->env_vars = std::move(settings.env_vars);
  builder->runtime_args = std::move(settings.runtime_args);
  builder->readiness_checks = std::move(settings.readiness_checks);
  builder->source_path = std::move(settings.source_path);
  builder->executable_path = std::move(settings.executable_path);
  if (settings.build_tool) *builder = std::move(*builder).with_build_tool(to_build_tool(*settings.build_tool));
  // The build runs the build tool to its end: keep it off the runtime's workers.
  std::unique_ptr<components::ExecutableComponent> component =
      co_await rt::run_blocking([builder] { return std::move(*builder).build(); });
  co_return ComponentBox(std::move(component));
}

}  // namespace kelvo::ffi
