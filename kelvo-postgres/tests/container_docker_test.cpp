// The Docker container layer and the whole dependency against the Docker engine and the local image.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "kelvo/container/ownership.hpp"
#include "kelvo/core/testing/event_capture.hpp"
#include "kelvo/postgres/postgres_container_impl.hpp"
#include "kelvo/postgres/postgres_dependency.hpp"
#include "support/local_postgres.hpp"
#include "support/run_sync.hpp"

namespace kelvo::postgres {
namespace {
using kelvo::testing::EventCapture;
using ::testing::ElementsAre;
using testing::exec_sql;
using ::testing::MatchesRegex;
using testing::query_text;
using testing::run_sync;

constexpr char layer_target[] = "kelvo_postgres::postgres_dependency::postgres_container_impl";

std::string suffix() {
  static std::mt19937_64 rng(std::random_device{}());
  static const char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s;
  for (int i = 0; i < 6; ++i) s += alphabet[rng() % 36];
  return s;
}

std::string shell(const std::string& cmd) {
  std::array<char, 512> buf{};
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  while (f && fgets(buf.data(), buf.size(), f)) out += buf.data();
  if (f) pclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A context as a Kelvo makes it, from the environment.
std::shared_ptr<docker::DockerContext> docker() {
  return docker::DockerContext::from_env();
}

bool container_exists(const std::string& name) {
  return !shell("docker ps -aq --filter name=^/" + name + "$").empty();
}
bool network_exists(const std::string& name) {
  return !shell("docker network ls -q --filter name=^" + name + "$").empty();
}

// Removes what a failed test may have left.
struct Cleanup {
  std::vector<std::string> containers, networks;
  ~Cleanup() {
    for (auto& c : containers) shell("docker rm -f " + c + " 2>/dev/null");
    for (auto& n : networks) shell("docker network rm " + n + " 2>/dev/null");
  }
};

TEST(PostgresContainerImpl, StartConnectStop) {
  const std::string name = "kelvo-pgtest-" + suffix();
  Cleanup cleanup{{name}, {}};
  PostgresContainerImpl layer(docker(), std::nullopt);
  EXPECT_FALSE(layer.connection_string());
  EventCapture events;
  run_sync(layer.start(0, "kelvo_db", "kelvo_user", "p@ss:w/rd%", "postgres", "18-bookworm", name));
  auto cs = layer.connection_string();
  ASSERT_TRUE(cs);
  // the port the daemon published, never the 0 asked for
  EXPECT_THAT(*cs, MatchesRegex("postgres://kelvo_user:p%40ss%3Aw%2Frd%25@localhost:[1-9][0-9]*/kelvo_db"));
  EXPECT_TRUE(container_exists(name));
  EXPECT_EQ(query_text(*cs, "SELECT current_user"), "kelvo_user");
  EXPECT_EQ(query_text(*cs, "SHOW fsync"), "off");
  auto started = events.with_target(layer_target);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].message, "");
  EXPECT_EQ(started[0].field("layer"), "postgres_container");
  EXPECT_EQ(started[0].field("phase"), "container_started");

  EventCapture again;
  run_sync(layer.start(0, "other", "other", "other", "postgres", "18-bookworm", name));  // held: nothing
  EXPECT_EQ(layer.connection_string(), cs);
  EXPECT_TRUE(again.with_target(layer_target).empty());

  EventCapture stopping;
  run_sync(layer.stop());
  EXPECT_FALSE(layer.connection_string());
  EXPECT_FALSE(container_exists(name));
  run_sync(layer.stop());  // idle: still reports
  auto stopped = stopping.with_target(layer_target);
  ASSERT_EQ(stopped.size(), 2u);
  for (const auto& e : stopped) EXPECT_EQ(e.field("phase"), "container_stopped");
}

TEST(PostgresContainerImpl, HealthCheckTreatsOddNamesAsOneWord) {
  const std::string name = "kelvo-pgtest-" + suffix();
  Cleanup cleanup{{name}, {}};
  PostgresContainerImpl layer(docker(), std::nullopt);
  run_sync(layer.start(0, "it's db", "kelvo user", "pw", "postgres", "18-bookworm", name));
  std::string status;
  for (int i = 0; i < 100 && status != "healthy"; ++i) {
    status = shell("docker inspect --format '{{.State.Health.Status}}' " + name);
    if (status != "healthy") std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(status, "healthy");
  EXPECT_EQ(query_text(*layer.connection_string(), "SELECT current_database()"), "it's db");
  run_sync(layer.stop());
}

TEST(PostgresContainerImpl, AStaleContainerOfTheNameIsReplaced) {
  const std::string name = "kelvo-pgtest-" + suffix();
  Cleanup cleanup{{name}, {}};
  // Ours, left by this process (an earlier Kelvo of it): one that any other process's open would leave alone
  // (a gone owner's could be reclaimed by a test opening meanwhile).
  std::string labels;
  for (const auto& [key, value] : kelvo::container::ownership_labels())
    labels += " --label '" + key + "=" + value + "'";
  shell("docker create --name " + name + labels + " postgres:18-bookworm");
  ASSERT_TRUE(container_exists(name));
  PostgresContainerImpl layer(docker(), std::nullopt);
  run_sync(layer.start(0, "kelvo_db", "kelvo_user", "pw", "postgres", "18-bookworm", name));
  EXPECT_EQ(query_text(*layer.connection_string(), "SELECT 1"), "1");
  run_sync(layer.stop());
}

TEST(PostgresContainerImpl, FailedStartNamesTheStep) {
  const std::string name = "kelvo-pgtest-" + suffix();
  Cleanup cleanup{{name}, {}};
  PostgresContainerImpl layer(docker(), std::nullopt);
  try {
    run_sync(layer.start(0, "kelvo_db", "kelvo_user", "pw", "kelvo-test/no-such-image", "none", name));
    FAIL() << "no abort";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("start postgres container: "));
  }
  EXPECT_FALSE(layer.connection_string());
  EXPECT_FALSE(container_exists(name));
}

TEST(PostgresContainerImpl, TwoLayersShareTheNetworkAndTheLastStopRemovesIt) {
  const std::string s = suffix();
  const std::string net = "kelvo-pgtest-net-" + s;
  const std::string a = "kelvo-pgtest-a-" + s, b = "kelvo-pgtest-b-" + s;
  Cleanup cleanup{{a, b}, {net}};
  PostgresContainerImpl first(docker(), net), second(docker(), net), never_started(docker(), net);
  run_sync(first.start(0, "kelvo_db", "kelvo_user", "pw", "postgres", "18-bookworm", a));
  EXPECT_TRUE(network_exists(net));
  run_sync(second.start(0, "kelvo_db", "kelvo_user", "pw", "postgres", "18-bookworm", b));
  run_sync(never_started.stop());  // took no share: gives none back
  run_sync(first.stop());
  EXPECT_TRUE(network_exists(net));
  EXPECT_EQ(query_text(*second.connection_string(), "SELECT 1"), "1");
  run_sync(second.stop());
  EXPECT_FALSE(network_exists(net));
}

TEST(PostgresDependencyOnDocker, StartResetsAndDrop) {
  const std::string s = suffix();
  const std::string net = "kelvo-pgtest-net-" + s;
  const std::string id = "kelvo-pgtest-" + s;
  Cleanup cleanup{{id}, {net}};
  PostgresDependencyBuilder b(id);
  b.docker = docker();
  b.port = 0;
  b.network_name = net;
  b.database_password = "it's;a@secret";
  auto d = std::move(b)
               .with_startup_sql_scripts({"CREATE TABLE items (id int); INSERT INTO items VALUES (1), (2);"})
               .build();
  EXPECT_EQ(d->id(), id);
  run_sync(d->start());
  EXPECT_EQ(query_text(*d->connection_string(), "SELECT count(*) FROM items"), "2");
  EXPECT_TRUE(container_exists(id));

  exec_sql(*d->connection_string(), "INSERT INTO items VALUES (3)");
  run_sync(d->soft_reset());
  EXPECT_EQ(query_text(*d->connection_string(), "SELECT count(*) FROM items"), "2");

  exec_sql(*d->connection_string(), "INSERT INTO items VALUES (3)");
  run_sync(d->hard_reset());
  EXPECT_EQ(query_text(*d->connection_string(), "SELECT count(*) FROM items"), "2");

  EventCapture events;
  d.reset();  // running: a forced stop
  EXPECT_EQ(events.with_message("drop while running; forcing stop").size(), 1u);
  EXPECT_FALSE(container_exists(id));
  EXPECT_FALSE(network_exists(net));
}

}  // namespace
}  // namespace kelvo::postgres
