// The managed container against the scripted stand-in for the daemon: the requests of a start and a removal
// (the stale-container rule and the ownership labels have tests of their own, ownership_test.cpp),
// the network share it takes and gives back once, the forced removal when it is dropped (and the warning when
// that fails), and what abandoning leaves alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kelvo/container/identifier.hpp"
#include "kelvo/container/managed_container.hpp"
#include "kelvo/platform/docker/testing/stand_in_daemon.hpp"
#include "support.hpp"

namespace kc = kelvo::container;
namespace kd = kelvo::docker;
using kc::testing::abort_text;
using kc::testing::EventLog;
using kc::testing::run;
using kd::testing::StandInDaemon;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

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
  EXPECT_THAT(
      daemon.d.requests(),
      ElementsAre("GET /v1.41/containers/box/json HTTP/1.1", "GET /v1.41/networks/" + network + " HTTP/1.1",
                  "POST /v1.41/networks/create HTTP/1.1", "GET /v1.41/images/example%2Fbox%3A1/json HTTP/1.1",
                  "POST /v1.41/containers/create?name=box HTTP/1.1", "POST " + container + "/start HTTP/1.1",
                  "GET " + container + "/json HTTP/1.1",
                  "DELETE " + container + "?v=true&force=true&link=false HTTP/1.1",
                  "DELETE /v1.41/networks/" + network + " HTTP/1.1"));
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
  EXPECT_EQ(
      abort_text([&]() -> boost::asio::awaitable<void> { co_await managed.start(request(), "start box"); }()),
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
