// Stand-ins for the component kind builders until the component modules are part of the library; each
// module defines its function instead and deletes the stand-in here.
#include "components.hpp"

namespace kelvo::ffi {

rt::awaitable<Result<ComponentBox>> build_containerized_component(
    const config::ComponentConfig::Container& config) {
  co_return make_error("containerized component '" + config.identifier +
                       "': containerized components are not available in this build of the library");
}

}  // namespace kelvo::ffi
