// The HTTP stub kind's dependency builder: configuration keys, defaults and the container layer it gets.
#include <gtest/gtest.h>

#include "kelvo/http/container_impl.hpp"
#include "kelvo/http/http_dependency.hpp"
#include "kelvo/http/kind.hpp"

namespace {

TEST(HttpFactoryBranch, DefaultsAndConfiguredKeys) {
  struct Case {
    kelvo::config::DependencyConfig::Http config;
    std::optional<std::string> network;
    const char* image;
    const char* tag;
    std::uint16_t port;
    std::optional<std::string> container_name;
  };
  // The first row configures only "stub", so the rest of its expectations are the defaults. The
  // second row sets each key and shows that none is replaced by a default.
  const Case cases[] = {
      {{"stub"}, std::nullopt, "wiremock/wiremock", "3.13.2-alpine", 0, std::nullopt},
      {{"stub", "local/wm", "1", 8089, "wm-box"}, "net-a", "local/wm", "1", 8089, "wm-box"},
  };
  for (const auto& c : cases) {
    // The network is not part of the configuration entry; it travels beside it with the Docker
    // context and must arrive in the container options.
    auto built =
        kelvo::http::build_dependency(c.config, {c.network, kelvo::docker::DockerContext::from_env()});
    ASSERT_TRUE(built.ok()) << built.error();
    // The result has a more general type, so the cast both checks the kind that was built and
    // opens up its getters.
    auto* dep = dynamic_cast<kelvo::http::HttpDependency*>(built->get());
    ASSERT_NE(dep, nullptr);
    EXPECT_TRUE(std::string((*built)->id()).starts_with("kelvo-http-stub-")) << (*built)->id();
    EXPECT_EQ(dep->image_name(), c.image);
    EXPECT_EQ(dep->image_tag(), c.tag);
    EXPECT_EQ(dep->port(), c.port);
    EXPECT_EQ(dep->container_name(), c.container_name);
    EXPECT_FALSE(dep->admin_ca_pem());
    EXPECT_FALSE(dep->running());
    const auto* layer = dynamic_cast<const kelvo::http::WireMockContainer*>(&dep->container());
    ASSERT_NE(layer, nullptr);
    // These configuration rows set nothing about HTTPS, so the container gets no extra arguments
    // and keeps its HTTP listener.
    EXPECT_TRUE(layer->options().arguments.empty());
    EXPECT_FALSE(layer->options().https_container_port);
    EXPECT_FALSE(layer->options().http_listener_disabled);
    EXPECT_EQ(layer->options().network, c.network);
  }
}

}  // namespace
