// The managed container against the scripted stand-in for the daemon: the requests of a start and a removal
// (the stale-container rule and the ownership labels have tests of their own, ownership_test.cpp),
// the network share it takes and gives back once, the forced removal when it is dropped (and the warning when
// that fails), and what abandoning leaves alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kelvo/container/identifier.hpp"
#include "kelvo/container/managed_container.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/docker/testing/stand_in_daemon.hpp"
#include "support.hpp"

namespace kc = kelvo::container;
namespace kd = kelvo::docker;
using kc::testing::abort_text;
using kc::testing::EventLog;
using kc::testing::run;
using kd::testing::StandInDaemon;
using kelvo::awaitable;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

namespace {

constexpr char kId[] = "c0ffee0123456789";

// Knows no stale container and no network; has every image; creates kId, which publishes 8080 on 40080.
// The removal of kId answers `remove_status`.
struct Daemon {
  int create_status = 201;
  int remove_status = 204;
  StandInDaemon d{"1.41", [this](const std::string& line, StandInDaemon::socket& s) { answer(line, s); }};

  void answer(const std::string& line, StandInDaemon::socket& s) {
    const std::string container = std::string("/v1.41/containers/") + kId;
    if (line.starts_with("GET /v1.41/images/")) {
      StandInDaemon::respond(s, 200, "OK", "{}");
    } else if (line.starts_with("POST /v1.41/containers/create?")) {
      if (create_status == 201) {
        StandInDaemon::respond(s, 201, "Created", std::string(R"({"Id":")") + kId + R"("})");
      } else {
        StandInDaemon::respond(s, create_status, "Conflict", R"({"message":"name in use"})");
      }
    } else if (line.starts_with("POST " + container + "/start ")) {
      StandInDaemon::respond(s, 204, "No Content");
    } else if (line.starts_with("GET " + container + "/json ")) {
      StandInDaemon::respond(
          s, 200, "OK",
          std::string(R"({"Id":")") + kId +
              R"(","Name":"/box","State":{"Status":"running","Running":true},)"
              R"("NetworkSettings":{"Ports":{"8080/tcp":[{"HostIp":"127.0.0.1","HostPort":"40080"}]}}})");
    } else if (line.starts_with("DELETE " + container + "?")) {
      if (remove_status == 204) {
        StandInDaemon::respond(s, 204, "No Content");
      } else {
        StandInDaemon::respond(s, remove_status, "Internal Server Error", R"({"message":"driver busy"})");
      }
    } else if (line.starts_with("POST /v1.41/networks/create ")) {
      StandInDaemon::respond(s, 201, "Created", R"({"Id":"n1"})");
    } else if (line.starts_with("DELETE /v1.41/networks/")) {
      StandInDaemon::respond(s, 204, "No Content");
    } else {
      StandInDaemon::respond(s, 404, "Not Found", R"({"message":"No such object"})");
    }
  }
};

kd::ContainerRequest request() {
  kd::ContainerRequest r;
  r.image_name = "example/box";
  r.image_tag = "1";
  r.name = "box";
  r.exposed_ports = {kd::ContainerPort{8080}};
  r.platform = std::string();
  return r;
}

}  // namespace

TEST(ManagedContainer, StartsJoinsAndRemovesWithItsOwnRequests) {
  Daemon daemon;
  const std::string network = kc::unique_container_name("kelvo-test-mc", "net");
  kc::ManagedContainer managed(daemon.d.context(), network);
  auto endpoint = run(managed.start(request(), "start box"));
  EXPECT_EQ(endpoint.host, "localhost");
  EXPECT_EQ(*endpoint.port(8080), 40080);
  EXPECT_FALSE(endpoint.port(9090).ok());
  EXPECT_TRUE(managed.holds_container());
  EXPECT_EQ(managed.container_name(), "box");
  EXPECT_EQ(kc::network_users(network), 1u);

  EXPECT_EQ(run(managed.remove()), std::nullopt);
  EXPECT_FALSE(managed.holds_container());
  EXPECT_EQ(run(managed.remove()), std::nullopt) << "nothing left to remove";
  run(managed.leave_network());
  run(managed.leave_network());
  EXPECT_EQ(kc::network_users(network), 0u);

  const std::string container = std::string("/v1.41/containers/") + kId;
  const auto requests = daemon.d.requests();
  ASSERT_EQ(requests.size(), 9u);
  // What comes before the create is asked for at once, in no fixed order; the network is looked up before
  // it is made.
  const std::vector<std::string> before_create(requests.begin(), requests.begin() + 4);
  EXPECT_THAT(before_create, UnorderedElementsAre("GET /v1.41/containers/box/json HTTP/1.1",
                                                  "GET /v1.41/networks/" + network + " HTTP/1.1",
                                                  "POST /v1.41/networks/create HTTP/1.1",
                                                  "GET /v1.41/images/example%2Fbox%3A1/json HTTP/1.1"));
  EXPECT_LT(std::find(requests.begin(), requests.end(), "GET /v1.41/networks/" + network + " HTTP/1.1"),
            std::find(requests.begin(), requests.end(), "POST /v1.41/networks/create HTTP/1.1"));
  EXPECT_THAT(std::vector<std::string>(requests.begin() + 4, requests.end()),
              ElementsAre("POST /v1.41/containers/create?name=box HTTP/1.1",
                          "POST " + container + "/start HTTP/1.1", "GET " + container + "/json HTTP/1.1",
                          "DELETE " + container + "?v=true&force=true&link=false HTTP/1.1",
                          "DELETE /v1.41/networks/n1 HTTP/1.1"))
      << "the network this process made is removed by the id the daemon gave it";
  const std::string body = daemon.d.bodies()[4];
  EXPECT_THAT(body, HasSubstr(R"("HostConfig":{"NetworkMode":")" + network +
                              R"(","PortBindings":{"8080/tcp":[{"HostIp":"127.0.0.1","HostPort":""}]}})"));
  EXPECT_THAT(body, HasSubstr(R"("org.kelvo.owned":"true",)"));
  EXPECT_THAT(body, HasSubstr(R"(,"org.kelvo.managed-by":"kelvo-docker"})"));
}

TEST(ManagedContainer, AFailedStartHoldsNoContainerButKeepsItsShare) {
  Daemon daemon;
  daemon.create_status = 409;
  const std::string network = kc::unique_container_name("kelvo-test-mc", "net");
  kc::ManagedContainer managed(daemon.d.context(), network);
  EXPECT_EQ(abort_text([&]() -> awaitable<void> { co_await managed.start(request(), "start box"); }()),
            "start box: Docker responded with status code 409: name in use");
  EXPECT_FALSE(managed.holds_container());
  EXPECT_EQ(kc::network_users(network), 1u) << "given back by the stop that follows";
  run(managed.leave_network());
  EXPECT_EQ(kc::network_users(network), 0u);
}

TEST(ManagedContainer, DroppedWhileHoldingItRemovesTheContainerAndWarnsWhenThatFails) {
  for (const int status : {204, 500}) {
    Daemon daemon;
    daemon.remove_status = status;
    EventLog::instance().clear();
    {
      kc::ManagedContainer managed(daemon.d.context(), std::nullopt);
      run(managed.start(request(), "start box"));
    }
    const std::string removal =
        std::string("DELETE /v1.41/containers/") + kId + "?v=true&force=true&link=false HTTP/1.1";
    const auto requests = daemon.d.requests();
    EXPECT_NE(std::find(requests.begin(), requests.end(), removal), requests.end()) << status;
    std::vector<std::string> warnings;
    for (const auto& e : EventLog::instance().with_target("kelvo_container::container")) {
      if (e.level == kelvo::events::Level::Warn) warnings.push_back(e.message() + ": " + e.field("error"));
    }
    if (status == 204) {
      EXPECT_TRUE(warnings.empty());
    } else {
      EXPECT_THAT(
          warnings,
          ElementsAre("container removal failed: Docker responded with status code 500: driver busy"));
    }
  }
}

TEST(ManagedContainer, AnAbandonedContainerAndShareAreLeftAsTheyAre) {
  Daemon daemon;
  const std::string network = kc::unique_container_name("kelvo-test-mc", "net");
  {
    kc::ManagedContainer managed(daemon.d.context(), network);
    run(managed.start(request(), "start box"));
    managed.abandon();
  }
  for (const auto& r : daemon.d.requests())
    EXPECT_FALSE(r.starts_with("DELETE /v1.41/containers/c0ffee")) << r;
  EXPECT_EQ(kc::network_users(network), 1u) << "an abandoned share stays counted";
}

namespace {

// A daemon that serves every connection on a thread of its own and holds the answer to one request until
// another has arrived (at most a second): whether the two were in flight together. The other requests are
// answered as by Daemon, the log follow with the image's ready line.
struct HoldingDaemon {
  std::string held, awaited;
  std::mutex m;
  std::condition_variable arrived;
  bool awaited_seen = false;
  std::optional<bool> seen_while_held;
  Daemon plain;
  StandInDaemon d{"1.41", [this](const std::string& line, StandInDaemon::socket& s) { answer(line, s); },
                  StandInDaemon::Serving::concurrently};

  HoldingDaemon(std::string held_request, std::string awaited_request)
      : held(std::move(held_request)), awaited(std::move(awaited_request)) {}

  // Whether the held request was answered at all, and whether the other one came while it waited.
  std::optional<bool> outcome() {
    std::lock_guard lock(m);
    return seen_while_held;
  }

  void answer(const std::string& line, StandInDaemon::socket& s) {
    if (line.starts_with(awaited)) {
      std::lock_guard lock(m);
      awaited_seen = true;
      arrived.notify_all();
    }
    if (line.starts_with(held)) {
      std::unique_lock lock(m);
      const bool seen = arrived.wait_for(lock, std::chrono::seconds(1), [&] { return awaited_seen; });
      if (!seen_while_held) seen_while_held = seen;
    }
    if (line.find("/logs?") != std::string::npos) {
      StandInDaemon::write(
          s, "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.docker.multiplexed-stream\r\n\r\n");
      StandInDaemon::write(s, kd::testing::frame(1, "ready\n"));
      return;
    }
    plain.answer(line, s);
  }
};

}  // namespace

// The lookups before the create do not wait for one another, nor does the container's state wait for the
// end of the log wait: each pair is in flight at the same time.
TEST(ManagedContainer, IndependentRequestsOfAStartAreInFlightTogether) {
  const std::string container = std::string("GET /v1.41/containers/") + kId;
  const std::map<std::string, std::pair<std::string, std::string>> cases = {
      {"stale removal and image", {"GET /v1.41/containers/box/json", "GET /v1.41/images/"}},
      {"stale removal and network", {"GET /v1.41/containers/box/json", "GET /v1.41/networks/"}},
      {"network and image", {"GET /v1.41/networks/", "GET /v1.41/images/"}},
      {"log wait and state", {container + "/logs?", container + "/json "}},
  };
  for (const auto& [name, requests] : cases) {
    HoldingDaemon daemon(requests.first, requests.second);
    const std::string network = kc::unique_container_name("kelvo-test-mc", "net");
    kc::ManagedContainer managed(daemon.d.context(std::chrono::seconds(5)), network);
    auto r = request();
    r.wait_conditions.push_back(kd::WaitCondition::log_message(kd::LogChannel::Stdout, "ready", 1));
    auto endpoint = run(managed.start(std::move(r), "start box"));
    EXPECT_EQ(*endpoint.port(8080), 40080) << name;
    const auto outcome = daemon.outcome();
    ASSERT_TRUE(outcome.has_value()) << name;
    EXPECT_TRUE(*outcome) << name << ": " << requests.second << " came only after " << requests.first
                          << " was answered";
    run(managed.remove());
    run(managed.leave_network());
  }
}

namespace {

constexpr std::string_view kelvo_module_path = "kelvo_test::layer";

kc::LayerIdentity layer_identity(bool stopped_when_idle) {
  return {.site = KELVO_CONTAINER_LAYER_SITE(),
          .layer = "box_container",
          .dependency = "box-1",
          .stopped_when_idle = stopped_when_idle};
}

// The layer's events as "<phase or message> <layer> <dependency>".
std::vector<std::string> layer_events() {
  std::vector<std::string> out;
  for (const auto& e : EventLog::instance().with_target(kelvo_module_path)) {
    const std::string what = e.has("phase") ? e.field("phase") : e.message();
    out.push_back(what + " " + (e.has("layer") ? e.field("layer") : e.field("container")) + " " +
                  e.field("dependency"));
  }
  return out;
}

}  // namespace

// A layer's start: nothing while a container is held (its request is not even made), the ports it reads, what
// it keeps, and its own events; its stop: the removal, what it forgets and the stopped event.
TEST(ManagedContainer, ALayerStartsOnceKeepsItsPortsAndStops) {
  Daemon daemon;
  EventLog::instance().clear();
  kc::ManagedContainer managed(daemon.d.context(), std::nullopt, layer_identity(true));
  int made = 0;
  std::optional<std::string> kept;
  auto make = [&]() -> awaitable<kd::ContainerRequest> {
    ++made;
    co_return request();
  };
  auto keep = [&](const kc::LayerEndpoint& e) { kept = e.host + ":" + std::to_string(e.ports.at(0)); };
  const std::vector<kc::PortLookup> ports{{8080, "Failed to get port"}};
  run(managed.start_layer(make, "start box", ports, keep));
  run(managed.start_layer(make, "start box", ports, keep));
  EXPECT_EQ(made, 1) << "a held container is not started again";
  EXPECT_EQ(kept, "localhost:40080");
  const std::size_t requests = daemon.d.requests().size();
  run(managed.stop_layer([&] { kept.reset(); }));
  EXPECT_FALSE(kept);
  EXPECT_FALSE(managed.holds_container());
  EXPECT_EQ(daemon.d.requests().at(requests),
            std::string("DELETE /v1.41/containers/") + kId + "?v=true&force=true&link=false HTTP/1.1");
  run(managed.stop_layer([&] { kept = "forgotten"; }));
  EXPECT_EQ(kept, "forgotten") << "a stop with nothing held still forgets";
  EXPECT_THAT(layer_events(),
              ElementsAre("container_started box_container box-1", "container_stopped box_container box-1",
                          "container_stopped box_container box-1"));
}

// A port that cannot be told fails the start with its own text and removes the container, the layer keeping
// nothing; a removal that fails at stop is a warning of the layer's; a layer that says nothing of an idle
// stop neither forgets nor emits then.
TEST(ManagedContainer, ALayerStartWithoutItsPortRemovesTheContainer) {
  Daemon daemon;
  daemon.remove_status = 500;
  EventLog::instance().clear();
  kc::ManagedContainer managed(daemon.d.context(), std::nullopt, layer_identity(false));
  bool kept = false;
  const std::vector<kc::PortLookup> ports{{8080, "Failed to get port"}, {9090, "Failed to get admin port"}};
  EXPECT_THAT(abort_text([&]() -> awaitable<void> {
                co_await managed.start_layer(request(), "start box", ports,
                                             [&](const kc::LayerEndpoint&) { kept = true; });
              }()),
              HasSubstr("Failed to get admin port: "));
  EXPECT_FALSE(kept);
  EXPECT_FALSE(managed.holds_container());
  const auto requests = daemon.d.requests();
  EXPECT_NE(
      std::find(requests.begin(), requests.end(),
                std::string("DELETE /v1.41/containers/") + kId + "?v=true&force=true&link=false HTTP/1.1"),
      requests.end());
  bool forgot = false;
  run(managed.stop_layer([&] { forgot = true; }));
  EXPECT_FALSE(forgot);
  EXPECT_TRUE(layer_events().empty());

  run(managed.start_layer(request(), "start box", {{8080, "Failed to get port"}}, {}));
  run(managed.stop_layer([&] { forgot = true; }));
  EXPECT_TRUE(forgot);
  const auto events = EventLog::instance().with_target(kelvo_module_path);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].level, kelvo::events::Level::Warn);
  EXPECT_EQ(events[1].message(), "container removal failed");
  EXPECT_EQ(events[1].field("container"), "box");
  EXPECT_EQ(events[1].field("error"), "Docker responded with status code 500: driver busy");
  EXPECT_EQ(events[1].field("dependency"), "box-1");
  EXPECT_THAT(layer_events(),
              ElementsAre("container_started box_container box-1", "container removal failed box box-1",
                          "container_stopped box_container box-1"));
}
