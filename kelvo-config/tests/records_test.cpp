// The records are plain values: defaults as the configuration documents define them.
#include <gtest/gtest.h>

#include <type_traits>

#include "kelvo/config/read.hpp"

namespace kelvo::config {
namespace {

// Every record can be made empty and filled in field by field.
static_assert(std::is_default_constructible_v<ExpectSpec> &&
              std::is_default_constructible_v<ReadinessCheckConfig> &&
              std::is_default_constructible_v<DependencyConfig> &&
              std::is_default_constructible_v<ComponentConfig> &&
              std::is_default_constructible_v<ManagedPlaybookConfig> &&
              std::is_default_constructible_v<MatchConfig> &&
              std::is_default_constructible_v<EventRuleTargetConfig> &&
              std::is_default_constructible_v<BuildToolConfig>);

TEST(Records, DefaultsOfDefaultedFields) {
  EXPECT_EQ(ResponseSpec{}.status, 200);
  EXPECT_FALSE(QueueSpecConfig{}.fifo);
  EXPECT_TRUE(ManagedPlaybookConfig{}.exec_on_dependency_start);
  EXPECT_EQ(ReadinessCheckConfig::Tcp{}.timeout_ms, 10000u);
  EXPECT_EQ(MatchConfig{}, MatchConfig{});
}

TEST(Records, IdentifierOfEveryKind) {
  DependencyConfig d{DependencyConfig::Smtp{.identifier = "mail"}};
  EXPECT_EQ(d.identifier(), "mail");
  ComponentConfig c{ComponentConfig::Container{.identifier = "svc"}};
  EXPECT_EQ(c.identifier(), "svc");
  ManagedPlaybookKind k{ManagedPlaybookKind::Postgres{.dependency_identifier = "db"}};
  EXPECT_EQ(k.dependency_identifier(), "db");
}

}  // namespace
}  // namespace kelvo::config
