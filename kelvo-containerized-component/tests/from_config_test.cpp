// The containerized component of a `container` configuration: refusals made before any Docker contact.
#include "kelvo/containerized_component/from_config.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kelvo/platform/runtime.hpp"

namespace cfg = kelvo::config;

namespace {
// Runs the coroutine to its end on a runtime of its own and gives the error text, or a fixed text
// if a component was built.
std::string build_error(const cfg::ComponentConfig::Container& c) {
  kelvo::rt::Runtime rt;
  // The context is left empty: both refusals return before its Docker client is used.
  auto r = kelvo::rt::block_on(rt, kelvo::components::build_containerized_component(c, {}));
  return r.ok() ? "<built>" : r.error();
}

}  // namespace

TEST(ContainerizedComponentConfig, ImageSourceMustBeExactlyOneWithoutDockerContact) {
  cfg::ComponentConfig::Container neither;
  neither.identifier = "api";
  EXPECT_EQ(build_error(neither), "api: one of containerfile or image is required");
  // Copied from neither, so the identifier api that starts the expected message is kept.
  cfg::ComponentConfig::Container both = neither;
  both.image = "x:1";
  both.containerfile = "FROM x";
  EXPECT_EQ(build_error(both), "api: specify either containerfile or image, not both");
}
