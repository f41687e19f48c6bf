// The postgres kind's dependency builder: defaults, configured values and the container layer it gets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "kelvo/postgres/kind.hpp"
#include "kelvo/postgres/postgres_container_impl.hpp"
#include "kelvo/postgres/postgres_dependency.hpp"

namespace {
using kelvo::config::DependencyConfig;
using kelvo::postgres::PostgresDependency;
using ::testing::MatchesRegex;

std::unique_ptr<PostgresDependency> build(DependencyConfig::Postgres config,
                                          std::optional<std::string> network = {}) {
  auto built = kelvo::postgres::build_dependency(config, {network, kelvo::docker::DockerContext::from_env()});
  EXPECT_TRUE(built.ok());
  auto* p = dynamic_cast<PostgresDependency*>(built.value().get());
  EXPECT_NE(p, nullptr);
  built.value().release();
  return std::unique_ptr<PostgresDependency>(p);
}

TEST(PostgresFactory, OnlyAnIdentifierTakesEveryDefault) {
  unsetenv("KELVO_POSTGRES_DEFAULT_PASSWORD");
  auto d = build({.identifier = "Orders DB"});
  EXPECT_THAT(std::string(d->id()), MatchesRegex("kelvo-postgres-orders-db-[0-9a-z]{6}"));
  EXPECT_EQ(d->database_name(), "kelvo_db");
  EXPECT_EQ(d->database_username(), "kelvo_user");
  EXPECT_EQ(d->image_name(), "postgres");
  EXPECT_EQ(d->image_tag(), "18-bookworm");
  EXPECT_EQ(d->port(), 5432);
  EXPECT_FALSE(d->configured_container_name());
  ASSERT_TRUE(d->startup_sql_scripts());  // always a list, empty here
  EXPECT_TRUE(d->startup_sql_scripts()->empty());
  auto* layer = dynamic_cast<const kelvo::postgres::PostgresContainerImpl*>(&d->container());
  ASSERT_NE(layer, nullptr);
  EXPECT_FALSE(layer->network());
  EXPECT_FALSE(d->connection_string());
}

TEST(PostgresFactory, ConfiguredValuesAreTakenVerbatim) {
  auto d = build({.identifier = "db-abc123",
                  .image_name = "registry.local/pg",
                  .image = "15",
                  .port = 0,
                  .database_name = "Shop DB",
                  .database_username = "o'neil",
                  .database_password = "p@ss;word",
                  .container_name = "my-pg",
                  .startup_sql_scripts = std::vector<std::string>{"CREATE TABLE a (id int)", "SELECT 1"}},
                 std::string("match-net"));
  EXPECT_EQ(d->id(), "db-abc123");
  EXPECT_EQ(d->image_name(), "registry.local/pg");
  EXPECT_EQ(d->image_tag(), "15");
  EXPECT_EQ(d->port(), 0);
  EXPECT_EQ(d->database_name(), "Shop DB");
  EXPECT_EQ(d->database_username(), "o'neil");
  EXPECT_EQ(d->configured_container_name(), "my-pg");
  EXPECT_EQ(d->effective_container_name(), "my-pg");
  EXPECT_EQ(d->startup_sql_scripts(), (std::vector<std::string>{"CREATE TABLE a (id int)", "SELECT 1"}));
  auto* layer = dynamic_cast<const kelvo::postgres::PostgresContainerImpl*>(&d->container());
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(layer->network(), "match-net");
}

TEST(PostgresFactory, TwoDependenciesWithoutPortBothGetTheFixedDefault) {
  auto a = build({.identifier = "a"});
  auto b = build({.identifier = "a"});
  EXPECT_EQ(a->port(), 5432);
  EXPECT_EQ(b->port(), 5432);
  EXPECT_NE(a->id(), b->id());
}

}  // namespace
