// The `exec` branch of the component tree builder: an executable component from its builder.
#include <memory>

#include "components.hpp"
#include "kelvo/executable_component/executable_component.hpp"

namespace kelvo::ffi {

rt::awaitable<Result<ComponentBox>> build_executable_component(
    components::ExecutableComponentBuilder builder) {
  auto held = std::make_shared<components::ExecutableComponentBuilder>(std::move(builder));
  // The build runs the build tool to its end: keep it off the runtime's workers.
  std::unique_ptr<components::ExecutableComponent> component =
      co_await rt::run_blocking([held] { return std::move(*held).build(); });
  co_return ComponentBox(std::move(component));
}

}  // namespace kelvo::ffi
