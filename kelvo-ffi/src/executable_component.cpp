// The `exec` branch of the component tree builder: an executable component from its builder.
#include <memory>

#include "components.hpp"
#include "kelvo/executable_component/executable_component.hpp"

namespace kelvo::ffi {

rt::awaitable<Result<ComponentBox>> build_executable_component(
    components::ExecutableComponentBuilder builder) {
  auto held = std::make_shared<components::ExecutableComponentBuilder>(std::move(builder));
  // The build runs the build tool to its end: keep it off the runtime's workers. (The work is named before
  // the co_await: g++ 12 destroys a capturing lambda temporary inside a co_await expression twice.)
  auto work = [held] { return std::move(*held).build(); };
  std::unique_ptr<components::ExecutableComponent> component = co_await rt::run_blocking(std::move(work));
  co_return ComponentBox(std::move(component));
}

}  // namespace kelvo::ffi
