// The Docker container layer of a PostgreSQL dependency against the scripted stand-in for the daemon: the
// requests of its start and stop, the connection string from the port the daemon published, and a removal
// that fails at stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo/container/container.hpp"
#include "kelvo/core/testing/event_capture.hpp"
#include "kelvo/platform/docker/testing/stand_in_daemon.hpp"
#include "kelvo/postgres/postgres_container_impl.hpp"
#include "support/run_sync.hpp"

namespace kelvo::postgres {
namespace {
using kelvo::docker::testing::frame;
using kelvo::docker::testing::StandInDaemon;
using kelvo::testing::EventCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::run_sync;

constexpr char kId[] = "feed0123456789ab";
constexpr char layer_target[] = "kelvo_postgres::postgres_dependency::postgres_container_impl";

// Has every image and no stale container; creates kId, whose log says the server is ready (the temporary
// server on stdout, the real one on stderr) and which publishes 5432 on 40001.
struct Daemon {
  int remove_status = 204;
  StandInDaemon d{"1.41", [this](const std::string& line, StandInDaemon::socket& s) { answer(line, s); }};

  void answer(const std::string& line, StandInDaemon::socket& s) {
    const std::string container = std::string("/v1.41/containers/") + kId;
    if (line.starts_with("GET /v1.41/images/")) {
      StandInDaemon::respond(s, 200, "OK", "{}");
    } else if (line.starts_with("POST /v1.41/containers/create?")) {
      StandInDaemon::respond(s, 201, "Created", std::string(R"({"Id":")") + kId + R"("})");
    } else if (line.starts_with("POST " + container + "/start ")) {
      StandInDaemon::respond(s, 204, "No Content");
    } else if (line.starts_with("GET " + container + "/logs?")) {
      StandInDaemon::write(
          s, "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.docker.multiplexed-stream\r\n\r\n");
      StandInDaemon::write(s, frame(1, "database system is ready to accept connections\n") +
                                  frame(2, "database system is ready to accept connections\n"));
    } else if (line.starts_with("GET " + container + "/json ")) {
      StandInDaemon::respond(
          s, 200, "OK",
          std::string(R"({"Id":")") + kId +
              R"(","Name":"/pg","State":{"Status":"running","Running":true},)"
              R"("NetworkSettings":{"Ports":{"5432/tcp":[{"HostIp":"127.0.0.1","HostPort":"40001"}]}}})");
    } else if (line.starts_with("DELETE " + container + "?")) {
      if (remove_status == 204) {
        StandInDaemon::respond(s, 204, "No Content");
      } else {
        StandInDaemon::respond(s, remove_status, "Internal Server Error", R"({"message":"device busy"})");
      }
    } else {
      StandInDaemon::respond(s, 404, "Not Found", R"({"message":"No such container: pg"})");
    }
  }
};

TEST(PostgresContainerOnAStandIn, StartAndStopSendTheirRequests) {
  Daemon daemon;
  PostgresContainerImpl layer(daemon.d.context(), std::nullopt);
  EventCapture events;
  run_sync(layer.start(15432, "kelvo_db", "kelvo_user", "p@ss", "postgres", "18-bookworm", "pg"));
  EXPECT_EQ(layer.connection_string(), "postgres://kelvo_user:p%40ss@localhost:40001/kelvo_db");
  run_sync(layer.stop());
  EXPECT_FALSE(layer.connection_string());
  EXPECT_EQ(daemon.d.pings(), 1) << "one negotiation for the stale removal, the start and the stop";

  const std::string container = std::string("/v1.41/containers/") + kId;
  const std::string platform =
      container::docker_platform() == "linux/amd64" ? "linux%2Famd64" : "linux%2Farm64";
  EXPECT_THAT(
      daemon.d.requests(),
      ElementsAre("GET /v1.41/containers/pg/json HTTP/1.1",
                  "GET /v1.41/images/postgres%3A18-bookworm/json HTTP/1.1",
                  "POST /v1.41/containers/create?name=pg&platform=" + platform + " HTTP/1.1",
                  "POST " + container + "/start HTTP/1.1",
                  "GET " + container +
                      "/logs?follow=true&stdout=true&stderr=true&since=0&until=0&timestamps=false&tail=all "
                      "HTTP/1.1",
                  "GET " + container + "/json HTTP/1.1",
                  "DELETE " + container + "?v=true&force=true&link=false HTTP/1.1"));
  const std::string body = daemon.d.bodies()[2];
  EXPECT_THAT(body, HasSubstr(R"("Image":"postgres:18-bookworm")"));
  EXPECT_THAT(body, HasSubstr(R"("Cmd":["-c","fsync=off"])"));
  EXPECT_THAT(body, HasSubstr(R"("PortBindings":{"5432/tcp":[{"HostIp":"127.0.0.1","HostPort":"15432"}]})"));
  EXPECT_THAT(body, HasSubstr(R"("Healthcheck":{"Test":["CMD-SHELL",)"));
  std::vector<std::string> phases;
  for (const auto& e : events.with_target(layer_target)) phases.push_back(*e.field("phase"));
  EXPECT_THAT(phases, ElementsAre("container_started", "container_stopped"));
}

TEST(PostgresContainerOnAStandIn, AFailedRemovalIsReportedAndTheStopGoesOn) {
  Daemon daemon;
  daemon.remove_status = 500;
  PostgresContainerImpl layer(daemon.d.context(), std::nullopt);
  run_sync(layer.start(0, "kelvo_db", "kelvo_user", "pw", "postgres", "18-bookworm", "pg"));
  EventCapture events;
  run_sync(layer.stop());
  EXPECT_FALSE(layer.connection_string());
  auto failed = events.with_message("container removal failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].target, layer_target);
  EXPECT_EQ(failed[0].level, kelvo::events::Level::Warn);
  EXPECT_EQ(failed[0].field("container"), "pg");
  EXPECT_EQ(failed[0].field("error"), "Docker responded with status code 500: device busy");
}

}  // namespace
}  // namespace kelvo::postgres
