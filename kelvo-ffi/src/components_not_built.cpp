// The stand-in for the containerized component builder until its module is part of the library; that
// module defines the function instead and deletes this file.
#include "components.hpp"

namespace kelvo::ffi {

rt::awaitable<Result<ComponentBox>> build_containerized_component(
    const config::ComponentConfig::Container& config) {
  co_return make_error("containerized component '" + config.identifier +
                       "': containerized components are not available in this build of the library");
}

}  // namespace kelvo::ffi
