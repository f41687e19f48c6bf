// The Temporal dependency against the Docker engine and the local Temporal image (the stand-in in CI, which
// like the real image has no shell or nc inside): the server started, answered by an independent client
// (Python's grpcio) through the published port, hard reset and stopped; what the probe makes of each way a
// server can answer; nothing left behind.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/runtime.hpp"
#include "kelvo/temporal/container_impl.hpp"
#include "kelvo/temporal/healthcheck.hpp"
#include "kelvo/temporal/temporal_dependency.hpp"

namespace kelvo::temporal {
namespace {

using namespace std::chrono_literals;
constexpr char kImage[] = "temporalio/temporal";

std::string suffix() {
  static std::mt19937_64 rng(std::random_device{}());
  static const char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s;
  for (int i = 0; i < 6; ++i) s += alphabet[rng() % 36];
  return s;
}

// The command's output and exit status (the arguments are the test's own texts, never outside input).
std::pair<int, std::string> shell(const std::string& cmd) {
  std::array<char, 512> buf{};
  std::string out;
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  while (f && fgets(buf.data(), buf.size(), f)) out += buf.data();
  const int status = f ? pclose(f) : -1;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return {status, out};
}

bool container_exists(const std::string& name) {
  return !shell("docker ps -aq --filter name=^/" + name + "$").second.empty();
}
bool network_exists(const std::string& name) {
  return !shell("docker network ls -q --filter name=^" + name + "$").second.empty();
}

std::shared_ptr<docker::DockerContext> docker() {
  return docker::DockerContext::from_env();
}

struct Cleanup {
  std::vector<std::string> containers, networks;
  ~Cleanup() {
    for (const auto& c : containers) (void)shell("docker rm -f " + c + " >/dev/null");
    for (const auto& n : networks) (void)shell("docker network rm " + n + " >/dev/null");
  }
};

// The health check's answer as hex, asked with Python's grpcio.
std::string grpcio_health(const std::string& endpoint) {
  return shell(
             "/usr/bin/python3 -c \"import grpc, sys; ch = grpc.insecure_channel(sys.argv[1]); "
             "print(ch.unary_unary('/grpc.health.v1.Health/Check')(b'', timeout=5).hex())\" " +
             endpoint)
      .second;
}

TEST(TemporalDependency, StartsAnswersResetsAndStops) {
  Cleanup cleanup;
  const std::string net = "kelvo-temporal-test-net-" + suffix();
  cleanup.networks.push_back(net);
  TemporalDependencyBuilder b("workflows");
  b.docker(docker()).image_name(kImage).grpc_port(0).ui_port(0).network_name(net);
  auto dep = b.build();
  const std::string name = dep->effective_container_name();
  cleanup.containers.push_back(name);
  EXPECT_EQ(dep->id().rfind("kelvo-temporal-workflows-", 0), 0u);

  // Nothing inside can run a check: a start that waited for Docker's health status would never end well.

  rt::run_to_completion(dep->start());
  ASSERT_TRUE(dep->running());
  auto endpoint = dep->container().grpc_endpoint();
  auto ui = dep->container().ui_url();
  ASSERT_TRUE(endpoint && ui);
  EXPECT_EQ(ui->rfind("http://", 0), 0u);
  EXPECT_NE(endpoint->substr(endpoint->rfind(':') + 1), "7233");  // the daemon's choice for port 0
  EXPECT_TRUE(network_exists(net));
  EXPECT_EQ(grpcio_health(*endpoint), "0801");
  EXPECT_NE(shell("docker exec " + name + " /bin/sh -c true").first, 0) << "the image has a shell";
  // No health check that needs a program of the image; the server binds every address.
  EXPECT_EQ(shell("docker inspect -f '{{json .Config.Healthcheck}}' " + name).second, "null");
  EXPECT_EQ(shell("docker inspect -f '{{json .Config.Cmd}}' " + name).second,
            "[\"server\",\"start-dev\",\"--ip\",\"0.0.0.0\"]");
  const std::string first_id = shell("docker inspect -f '{{.Id}}' " + name).second;

  rt::run_to_completion(dep->hard_reset());
  ASSERT_TRUE(dep->running());
  EXPECT_NE(shell("docker inspect -f '{{.Id}}' " + name).second, first_id);
  ASSERT_TRUE(dep->container().grpc_endpoint());
  EXPECT_EQ(grpcio_health(*dep->container().grpc_endpoint()), "0801");

  rt::run_to_completion(dep->stop());
  EXPECT_FALSE(dep->container().grpc_endpoint());
  EXPECT_FALSE(container_exists(name));
  EXPECT_FALSE(network_exists(net));
}

// The container's log holds the text within the time given.
bool log_shows(const std::string& name, const std::string& text, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (shell("docker logs " + name).second.find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The probe against each answer a server can give, through the published port, with a short time allowed
// once the server has said it listens. Any answer but NOT_SERVING (and UNAVAILABLE) counts as ready.
TEST(TemporalFaults, WhatTheProbeMakesOfEachAnswer) {
  struct Case {
    const char* tag;
    std::string error;  // empty: ready
  };
  const Case cases[] = {
      {"1.8.0", ""},
      {"1.8.0-no-health", ""},
      {"1.8.0-unknown", ""},
      {"1.8.0-service-unknown", ""},
      {"1.8.0-garbled", ""},
      {"1.8.0-not-serving", "health status NOT_SERVING"},
      {"1.8.0-unavailable",
       "code: 'The service is currently unavailable', message: \"frontend is not accepting requests yet\""},
      {"1.8.0-silent", "transport error"},
      {"1.8.0-no-listen", "transport error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    Cleanup cleanup;
    const std::string name = "kelvo-temporal-fault-" + suffix();
    cleanup.containers.push_back(name);
    TemporalContainerImpl layer(docker(), std::nullopt);
    rt::run_to_completion(layer.start(0, 0, kImage, c.tag, name));
    ASSERT_TRUE(layer.grpc_endpoint());
    const bool listens = std::string(c.tag) != "1.8.0-no-listen";
    EXPECT_TRUE(log_shows(name, listens ? "Server:" : "stand-in fault: no-listen", 30s));
    const auto begin = std::chrono::steady_clock::now();
    auto r = rt::run_to_completion(TemporalReadinessProbe().check("fault", *layer.grpc_endpoint(), 1500));
    const auto took = std::chrono::steady_clock::now() - begin;
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "[Temporal-fault] readiness probe against " + *layer.grpc_endpoint() +
                               " did not succeed within 1.5s: " + c.error);
      // Every attempt is bounded by the time left: a silent peer does not hold the probe.
      EXPECT_LT(took, 3s);
    }
    rt::run_to_completion(layer.stop());
    EXPECT_FALSE(container_exists(name));
  }
}

// A server that listens only after five seconds is waited for by the probe.
TEST(TemporalFaults, ALateListenerIsWaitedFor) {
  Cleanup cleanup;
  TemporalDependencyBuilder b("late");
  b.docker(docker()).image_name(kImage).grpc_port(0).ui_port(0).image_tag("1.8.0-slow");
  auto dep = b.build();
  cleanup.containers.push_back(dep->effective_container_name());
  const auto begin = std::chrono::steady_clock::now();
  rt::run_to_completion(dep->start());
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 4500ms);
  EXPECT_EQ(grpcio_health(*dep->container().grpc_endpoint()), "0801");
  rt::run_to_completion(dep->stop());
  EXPECT_FALSE(container_exists(dep->effective_container_name()));
}

// A server that never listens: the container starts, the readiness wait runs out its 30 seconds and the start
// aborts with the probe's last error; the stop that follows removes the container and gives back the network
// share, so the network goes.
TEST(TemporalFaults, AServerThatNeverListensFailsTheStartWithinTheBudget) {
  Cleanup cleanup;
  const std::string net = "kelvo-temporal-test-net-" + suffix();
  cleanup.networks.push_back(net);
  TemporalDependencyBuilder b("never");
  b.docker(docker())
      .image_name(kImage)
      .image_tag("1.8.0-no-listen")
      .grpc_port(0)
      .ui_port(0)
      .network_name(net);
  auto dep = b.build();
  const std::string name = dep->effective_container_name();
  cleanup.containers.push_back(name);
  const auto begin = std::chrono::steady_clock::now();
  try {
    rt::run_to_completion(dep->start());
    ADD_FAILURE() << "the start should have failed";
  } catch (const Abort& e) {
    const std::string text = e.what();
    const std::string prefix = "[Temporal-" + std::string(dep->id()) +
                               "] readiness check failed: [Temporal-" + std::string(dep->id()) +
                               "] readiness probe against ";
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
    EXPECT_NE(text.find("transport error"), std::string::npos) << text;
  }
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(took, 25s);
  EXPECT_LT(took, 60s);
  EXPECT_FALSE(dep->running());
  EXPECT_TRUE(container_exists(name));
  rt::run_to_completion(dep->stop());
  EXPECT_FALSE(container_exists(name));
  EXPECT_FALSE(network_exists(net));
}

// A start that fails after joining the network gives its share back with the stop that follows, so the
// network goes; a stop before any start touches nothing.
TEST(TemporalContainerLayer, AFailedStartGivesBackItsNetworkShare) {
  Cleanup cleanup;
  const std::string net = "kelvo-temporal-test-net-" + suffix();
  cleanup.networks.push_back(net);
  TemporalContainerImpl layer(docker(), net);
  rt::run_to_completion(layer.stop());  // before any start: nothing at all
  EXPECT_FALSE(network_exists(net));
  try {
    rt::run_to_completion(layer.start(0, 0, kImage, "1.8.0", "not a valid name!"));
    ADD_FAILURE() << "the start should have failed";
  } catch (const Abort& e) {
    EXPECT_EQ(std::string(e.what()).rfind("start temporal container: ", 0), 0u) << e.what();
  }
  EXPECT_FALSE(layer.grpc_endpoint());
  EXPECT_TRUE(network_exists(net));
  rt::run_to_completion(layer.stop());
  EXPECT_FALSE(network_exists(net));
}

}  // namespace
}  // namespace kelvo::temporal
