// The component tree walk and the assembly of executable components from their configuration.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>
#include <vector>

#include "components.hpp"
#include "healthcheck.hpp"

namespace {

namespace asio = boost::asio;
namespace config = kelvo::config;
using kelvo::ffi::ComponentBox;
using Kind = kelvo::components::BuildTool::Kind;

int g_alive = 0;

class FakeComponent final : public kelvo::Component {
 public:
  explicit FakeComponent(std::string name) : name_(std::move(name)) { ++g_alive; }
  ~FakeComponent() override { --g_alive; }
  kelvo::awaitable<void> start() override { co_return; }
  kelvo::awaitable<void> stop() override { co_return; }
  void add_child(std::unique_ptr<Component> child) override { children.push_back(std::move(child)); }
  std::string name_;
  std::vector<std::unique_ptr<Component>> children;
};

template <class T>
T run(kelvo::rt::awaitable<T> op) {
  asio::io_context io;
  std::optional<T> out;
  auto f = asio::co_spawn(
      io, [&]() -> kelvo::rt::awaitable<void> { out.emplace(co_await std::move(op)); }, asio::use_future);
  io.run();
  f.get();
  return std::move(*out);
}

config::ComponentConfig::Exec exec(std::string identifier) {
  config::ComponentConfig::Exec e;
  e.identifier = std::move(identifier);
  e.executable_path = "bin/service";
  return e;
}

config::ComponentNode exec_node(std::string identifier, std::vector<config::ComponentNode> children = {}) {
  return config::ComponentNode{{exec(std::move(identifier))}, std::move(children)};
}

config::ComponentNode container_node(std::string identifier,
                                     std::vector<config::ComponentNode> children = {}) {
  config::ComponentConfig::Container c;
  c.identifier = std::move(identifier);
  return config::ComponentNode{{std::move(c)}, std::move(children)};
}

// Builds fakes, recording the order; names beginning with "kelvo-executable-component-refuse" or container
// identifiers beginning with "refuse" are refused.
struct RecordingBuilders {
  std::vector<std::string> asked;
  kelvo::ffi::ComponentBuilders get() {
    return {[this](kelvo::components::ExecutableComponentBuilder b)
                -> kelvo::rt::awaitable<kelvo::Result<ComponentBox>> {
              asked.push_back(b.name);
              if (b.name.rfind("kelvo-executable-component-refuse", 0) == 0)
                co_return kelvo::make_error("refused " + b.name);
              co_return ComponentBox(std::make_unique<FakeComponent>(b.name));
            },
            [this](const config::ComponentConfig::Container& c,
                   const kelvo::BuildContext&) -> kelvo::rt::awaitable<kelvo::Result<ComponentBox>> {
              asked.push_back(c.identifier);
              if (c.identifier.rfind("refuse", 0) == 0)
                co_return kelvo::make_error("refused " + c.identifier);
              co_return ComponentBox(std::make_unique<FakeComponent>(c.identifier));
            }};
  }
};

config::ComponentNode chain(int levels) {
  config::ComponentNode n = container_node("level-" + std::to_string(levels - 1));
  for (int i = levels - 2; i >= 0; --i) n = container_node("level-" + std::to_string(i), {std::move(n)});
  return n;
}

TEST(ComponentTree, ThirtyTwoLevelsBuildAndThirtyThreeAreRefused) {
  for (int levels : {1, 32, 33}) {
    RecordingBuilders b;
    auto builders = b.get();
    auto built = run(kelvo::ffi::build_component_tree(chain(levels), {}, 0, builders));
    if (levels <= 32) {
      ASSERT_TRUE(built.ok()) << levels;
      EXPECT_EQ(g_alive, levels);
    } else {
      ASSERT_FALSE(built.ok());
      EXPECT_EQ(built.error(), "component children nesting exceeds max depth of 32");
      EXPECT_EQ(b.asked.size(), 32u);
      EXPECT_EQ(g_alive, 0);
    }
  }
  EXPECT_EQ(g_alive, 0);
}

TEST(ComponentTree, AFailingChildEndsTheWalkWithItsOwnText) {
  RecordingBuilders b;
  auto builders = b.get();
  auto tree = container_node("root", {exec_node("one"), exec_node("refuse-two"), container_node("three")});
  auto built = run(kelvo::ffi::build_component_tree(tree, {}, 0, builders));
  ASSERT_FALSE(built.ok());
  ASSERT_EQ(b.asked.size(), 3u);
  EXPECT_EQ(b.asked[0], "root");
  EXPECT_EQ(b.asked[1].rfind("kelvo-executable-component-one-", 0), 0u) << b.asked[1];
  EXPECT_EQ(built.error(), "refused " + b.asked[2]);
  EXPECT_EQ(g_alive, 0) << "the parent and its first child are released";
}

TEST(ComponentTree, ChildrenAreAddedInOrder) {
  RecordingBuilders b;
  auto builders = b.get();
  auto built = run(kelvo::ffi::build_component_tree(
      container_node("root", {container_node("a", {container_node("a1")}), container_node("b")}), {}, 0,
      builders));
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(b.asked, (std::vector<std::string>{"root", "a", "a1", "b"}));
  auto& root = dynamic_cast<FakeComponent&>(**built);
  ASSERT_EQ(root.children.size(), 2u);
  EXPECT_EQ(dynamic_cast<FakeComponent&>(*root.children[0]).name_, "a");
  EXPECT_EQ(dynamic_cast<FakeComponent&>(*root.children[1]).name_, "b");
}

TEST(ComponentTree, ContainerComponentsGoThroughTheirBuilder) {
  // the builder's refusal of a configuration without an image source comes back unchanged
  auto built = run(kelvo::ffi::build_component_tree(container_node("web"), {}, 0));
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error(), "web: one of containerfile or image is required");
}

TEST(ExecutableBuilder, BuildToolNamesAreExact) {
  struct Case {
    config::BuildToolConfig tool;
    bool ok;
    Kind kind;
    const char* error;
  };
  const Case cases[] = {
      {{config::BuildToolConfig::Named{"cargo"}}, true, Kind::Cargo, nullptr},
      {{config::BuildToolConfig::Named{"maven"}}, true, Kind::Maven, nullptr},
      {{config::BuildToolConfig::Named{"gradle"}}, true, Kind::Gradle, nullptr},
      {{config::BuildToolConfig::Named{"dotnet"}}, true, Kind::Dotnet, nullptr},
      {{config::BuildToolConfig::Named{"make"}}, true, Kind::Make, nullptr},
      {{config::BuildToolConfig::Named{"cmake"}}, true, Kind::Cmake, nullptr},
      {{config::BuildToolConfig::Named{"Cargo"}}, false, Kind::Custom, "unknown build_tool 'Cargo'"},
      {{config::BuildToolConfig::Named{"make "}}, false, Kind::Custom, "unknown build_tool 'make '"},
      {{config::BuildToolConfig::Named{"npm"}}, false, Kind::Custom, "unknown build_tool 'npm'"},
      {{config::BuildToolConfig::Custom{"./build.sh", {"--release", "x"}}}, true, Kind::Custom, nullptr},
  };
  for (const auto& c : cases) {
    auto e = exec("svc");
    e.build_tool = c.tool;
    auto built = kelvo::ffi::executable_builder(e);
    ASSERT_EQ(built.ok(), c.ok) << (c.error ? c.error : "");
    if (!c.ok) {
      EXPECT_EQ(built.error(), c.error);
      continue;
    }
    ASSERT_TRUE(built->build_tool.has_value());
    EXPECT_EQ(built->build_tool->kind, c.kind);
    if (c.kind == Kind::Custom) {
      EXPECT_EQ(built->build_tool->command, "./build.sh");
      EXPECT_EQ(built->build_tool->args, (std::vector<std::string>{"--release", "x"}));
    }
  }
}

TEST(ExecutableBuilder, ReadinessChecksAndTheSingleUrl) {
  using RC = config::ReadinessCheckConfig;
  struct Case {
    const char* name;
    std::optional<std::vector<RC>> checks;
    std::optional<std::string> url;
    std::vector<std::tuple<std::string, bool /*tcp*/, std::uint64_t>> expected;
  };
  const Case cases[] = {
      {"nothing", std::nullopt, std::nullopt, {}},
      {"only the url",
       std::nullopt,
       "http://127.0.0.1:8080/ready",
       {{"http://127.0.0.1:8080/ready", false, 10000}}},
      {"an empty list and the url", std::vector<RC>{}, "http://h/ready", {{"http://h/ready", false, 10000}}},
      {"a listed check wins over the url",
       std::vector<RC>{{RC::Tcp{"127.0.0.1:5000", 2500}}},
       "http://h/ready",
       {{"127.0.0.1:5000", true, 2500}}},
      {"listed checks in order",
       std::vector<RC>{{RC::Http{"http://a/", 10000}}, {RC::Tcp{"b:1", 7}}},
       std::nullopt,
       {{"http://a/", false, 10000}, {"b:1", true, 7}}},
  };
  for (const auto& c : cases) {
    auto e = exec("svc");
    e.readiness_checks = c.checks;
    e.readiness_check_url = c.url;
    auto built = kelvo::ffi::executable_builder(e);
    ASSERT_TRUE(built.ok()) << c.name;
    ASSERT_EQ(built->readiness_checks.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      const auto& got = built->readiness_checks[i];
      EXPECT_EQ(got.target, std::get<0>(c.expected[i])) << c.name;
      EXPECT_EQ(got.timeout_ms, std::get<2>(c.expected[i])) << c.name;
      if (std::get<1>(c.expected[i])) {
        EXPECT_NE(dynamic_cast<const kelvo::ffi::TcpHealthCheck*>(got.probe.get()), nullptr) << c.name;
      } else {
        EXPECT_NE(dynamic_cast<const kelvo::ffi::HttpHealthCheck*>(got.probe.get()), nullptr) << c.name;
      }
    }
  }
}

TEST(ExecutableBuilder, CopiesPathsArgumentsAndEnvironment) {
  auto e = exec("Orders API");
  e.source_path = "services/orders";
  e.runtime_args =
      std::vector<config::RuntimeArgConfig>{{"port", "--port=8080"}, {"mode", "fast"}, {"x", ""}};
  e.env_vars = config::StringMap{{"B", "2"}, {"A", "1"}};
  auto built = kelvo::ffi::executable_builder(e);
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(built->executable_path, "bin/service");
  EXPECT_EQ(built->source_path, "services/orders");
  EXPECT_FALSE(built->build_tool.has_value());
  using NV = kelvo::components::NameValue;
  EXPECT_EQ(built->runtime_args, (std::vector<NV>{{"port", "--port=8080"}, {"mode", "fast"}, {"x", ""}}));
  auto env = built->env_vars;
  std::sort(env.begin(), env.end());
  EXPECT_EQ(env, (std::vector<NV>{{"A", "1"}, {"B", "2"}}));
  EXPECT_EQ(built->name.rfind("kelvo-executable-component-orders-api-", 0), 0u) << built->name;
}

TEST(ExecutableBuilder, NamesAreUniqueUnlessTheIdentifierCarriesASuffix) {
  auto a = kelvo::ffi::executable_builder(exec("api"));
  auto b = kelvo::ffi::executable_builder(exec("api"));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->name, b->name);
  auto kept = kelvo::ffi::executable_builder(exec("api-x9f2ka"));
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->name, "api-x9f2ka");

  // The name is made before the build tool is checked.
  auto bad = exec("api");
  bad.build_tool = config::BuildToolConfig{config::BuildToolConfig::Named{"ant"}};
  EXPECT_FALSE(kelvo::ffi::executable_builder(bad).ok());
}

}  // namespace
