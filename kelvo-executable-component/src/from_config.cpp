/*
 * Turns an exec configuration into an ExecutableComponentBuilder, and runs such a builder to get
 * the finished component. executable_builder copies paths, variables and arguments, translates the
 * build tool and chooses the readiness probes; a build tool name it does not know makes the whole
 * call return an error. build_executable_component is the later step: it takes over the filled
 * builder and awaits its build on a blocking worker.
 */
#include "kelvo/executable_component/from_config.hpp"

#include <type_traits>
#include <utility>

#include "kelvo/container/identifier.hpp"
#include "kelvo/executable_component/executable_component.hpp"
#include "kelvo/executable_component/healthcheck.hpp"
#include "kelvo/platform/awaitable.hpp"

namespace kelvo::components {

namespace {

// Names are compared exactly, case and spaces included: "make" gives Kind::Make, while "Make"
// matches no row and ends in the error. A named tool carries an empty command and no arguments;
// those two are filled for a custom tool.
Result<BuildTool> map_build_tool(const config::BuildToolConfig& configured) {
  if (const auto* custom = std::get_if<config::BuildToolConfig::Custom>(&configured.value)) {
    return BuildTool::custom(custom->command, custom->args);
  }
  const auto& name = std::get<config::BuildToolConfig::Named>(configured.value).name;
  using Kind = BuildTool::Kind;
  static const std::pair<const char*, Kind> kNamed[] = {
      {"cargo", Kind::Cargo},   {"maven", Kind::Maven}, {"gradle", Kind::Gradle},
      {"dotnet", Kind::Dotnet}, {"make", Kind::Make},   {"cmake", Kind::Cmake},
  };
  for (const auto& [text, kind] : kNamed) {
    if (name == text) return BuildTool{kind, {}, {}};
  }
  return make_error("unknown build_tool '" + name + "'");
}

}  // namespace

ReadinessCheck readiness_check(const config::ReadinessCheckConfig& configured) {
  return std::visit(
      [](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        std::unique_ptr<ReadinessProbe> probe;
        // Whatever is not Tcp lands in the else branch, so a further kind of check would compile
        // and get an HTTP probe unless it has its own branch here.
        if constexpr (std::is_same_v<C, config::ReadinessCheckConfig::Tcp>) {
          probe = std::make_unique<TcpHealthCheck>();
        } else {
          probe = std::make_unique<HttpHealthCheck>();
        }
        return ReadinessCheck{c.target, std::move(probe), c.timeout_ms};
      },
      configured.value);
}

Result<ExecutableComponentBuilder> executable_builder(const config::ComponentConfig::Exec& config) {
  ExecutableComponentBuilder s(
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
  // An empty list counts as no list, so the single URL still applies. One listed check is enough
  // for the URL to be ignored. The list order is kept, and run_readiness_checks awaits the checks
  // in that order.
  if (config.readiness_checks && !config.readiness_checks->empty()) {
    for (const auto& check : *config.readiness_checks) s.readiness_checks.push_back(readiness_check(check));
  } else if (config.readiness_check_url) {
    s.readiness_checks.push_back(ReadinessCheck{*config.readiness_check_url,
                                                std::make_unique<HttpHealthCheck>(),
                                                config::DEFAULT_READINESS_TIMEOUT_MS});
  }
  return s;
}

awaitable<Result<std::unique_ptr<Component>>> build_executable_component(ExecutableComponentBuilder builder) {
  // The lambda below captures just this pointer, so copying the lambda does not copy the builder,
  // which lives until the last holder is gone.
  auto held = std::make_shared<ExecutableComponentBuilder>(std::move(builder));
  // The build runs the build tool to its end: keep it off the runtime's workers. (The work is named before
  // the co_await: g++ 12 destroys a capturing lambda temporary inside a co_await expression twice.)
  auto work = [held] { return std::move(*held).build(); };
  std::unique_ptr<ExecutableComponent> component = co_await rt::run_blocking(std::move(work));
  co_return std::unique_ptr<Component>(std::move(component));
}

}  // namespace kelvo::components
