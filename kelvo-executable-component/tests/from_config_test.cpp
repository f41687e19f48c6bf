// The executable component builder of an `exec` configuration and the readiness checks it configures.
#include "kelvo/executable_component/from_config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "kelvo/executable_component/healthcheck.hpp"

namespace {

namespace config = kelvo::config;
using Kind = kelvo::components::BuildTool::Kind;

// The common base of the tests: an identifier and an executable path. Each test sets the other
// fields it needs on the copy it gets.
config::ComponentConfig::Exec exec(std::string identifier) {
  config::ComponentConfig::Exec e;
  e.identifier = std::move(identifier);
  e.executable_path = "bin/service";
  return e;
}

// Names must match byte for byte: "Cargo" fails on its capital and "make " on its trailing space,
// and the error quotes the name as it was written.
TEST(ExecutableBuilder, BuildToolNamesAreExact) {
  struct Case {
    config::BuildToolConfig tool;
    bool ok;
    // Read in rows where ok is true; in the failing rows Kind::Custom is just a filler.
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
    auto built = kelvo::components::executable_builder(e);
    // A mismatch ends the whole test, not just this row, because the code below reads either the
    // error or the value and the wrong one would not be there. The error is null in good rows, so
    // an empty text takes its place in the message.
    ASSERT_EQ(built.ok(), c.ok) << (c.error ? c.error : "");
    if (!c.ok) {
      EXPECT_EQ(built.error(), c.error);
      continue;
    }
    ASSERT_TRUE(built->build_tool.has_value());
    EXPECT_EQ(built->build_tool->kind, c.kind);
    // Command and arguments are compared for the custom tool alone, since map_build_tool leaves
    // both empty for a named one.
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
    // An absent list and an empty one are separate inputs with the same outcome: in both cases the
    // single URL is used if there is one.
    std::optional<std::vector<RC>> checks;
    std::optional<std::string> url;
    // Target, whether the probe is TCP, and timeout in milliseconds. The URL brings no timeout of
    // its own, so 10000 in the rows that use it is the configured default, while a listed check
    // keeps its own, such as 2500 or 7.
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
    auto built = kelvo::components::executable_builder(e);
    ASSERT_TRUE(built.ok()) << c.name;
    // Must hold before the loop below, which uses the index on both lists.
    ASSERT_EQ(built->readiness_checks.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      const auto& got = built->readiness_checks[i];
      EXPECT_EQ(got.target, std::get<0>(c.expected[i])) << c.name;
      EXPECT_EQ(got.timeout_ms, std::get<2>(c.expected[i])) << c.name;
      if (std::get<1>(c.expected[i])) {
        // A dynamic_cast of a pointer gives null when the object has another type, which shows
        // which probe was created for the check.
        EXPECT_NE(dynamic_cast<const kelvo::components::TcpHealthCheck*>(got.probe.get()), nullptr) << c.name;
      } else {
        EXPECT_NE(dynamic_cast<const kelvo::components::HttpHealthCheck*>(got.probe.get()), nullptr)
            << c.name;
      }
    }
  }
}

TEST(ExecutableBuilder, CopiesPathsArgumentsAndEnvironment) {
  auto e = exec("Orders API");
  e.source_path = "services/orders";
  // Values are copied as they stand: "--port=8080" is not taken apart, and the empty value of "x"
  // stays in the list as an entry of its own.
  e.runtime_args =
      std::vector<config::RuntimeArgConfig>{{"port", "--port=8080"}, {"mode", "fast"}, {"x", ""}};
  e.env_vars = config::StringMap{{"B", "2"}, {"A", "1"}};
  auto built = kelvo::components::executable_builder(e);
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(built->executable_path, "bin/service");
  EXPECT_EQ(built->source_path, "services/orders");
  EXPECT_FALSE(built->build_tool.has_value());
  using NV = kelvo::components::NameValue;
  EXPECT_EQ(built->runtime_args, (std::vector<NV>{{"port", "--port=8080"}, {"mode", "fast"}, {"x", ""}}));
  auto env = built->env_vars;
  // The test does not depend on the order in which the map yields its entries, so a copy is sorted
  // before the comparison.
  std::sort(env.begin(), env.end());
  EXPECT_EQ(env, (std::vector<NV>{{"A", "1"}, {"B", "2"}}));
  // "Orders API" appears as "orders-api" in the name. The part after the last dash differs from
  // call to call, so the test looks at the beginning alone: rfind with position 0 returns 0 just
  // when the name starts with this text.
  EXPECT_EQ(built->name.rfind("kelvo-executable-component-orders-api-", 0), 0u) << built->name;
}

TEST(ExecutableBuilder, NamesAreUniqueUnlessTheIdentifierCarriesASuffix) {
  auto a = kelvo::components::executable_builder(exec("api"));
  auto b = kelvo::components::executable_builder(exec("api"));
  ASSERT_TRUE(a.ok() && b.ok());
  // The identifiers are equal, so the difference can come from nothing but the generated suffix.
  EXPECT_NE(a->name, b->name);
  auto kept = kelvo::components::executable_builder(exec("api-x9f2ka"));
  ASSERT_TRUE(kept.ok());
  // This identifier already ends in a suffix, so it becomes the name unchanged, without the
  // "kelvo-executable-component" prefix or a second suffix.
  EXPECT_EQ(kept->name, "api-x9f2ka");

  // The name is made before the build tool is checked.
  auto bad = exec("api");
  bad.build_tool = config::BuildToolConfig{config::BuildToolConfig::Named{"ant"}};
  // An unknown tool fails the whole call: the caller gets the error and no partly filled builder.
  EXPECT_FALSE(kelvo::components::executable_builder(bad).ok());
}

}  // namespace
