// The WireMock container layer against the scripted stand-in for the daemon: which ports each listener set-up
// exposes and binds, and the URLs the layer reports from the ports the daemon published.
#include <gtest/gtest.h>

#include <exception>
#include <string>

#include "kelvo/http/container_impl.hpp"
#include "kelvo/platform/docker/testing/stand_in_daemon.hpp"
#include "wiremock_fixture.hpp"

namespace kelvo::http {
namespace {

using kelvo::docker::testing::frame;
using kelvo::docker::testing::StandInDaemon;
using testing::run;

// The create answer and the paths matched below share this id, so the layer must use the id it was
// given to get anything but a 404.
constexpr char kId[] = "beef0123456789ab";

// Has every image and no stale container; creates kId, which prints WireMock's port line and publishes 8080
// on 40080 and 8443 on 40443.
void answer(const std::string& line, StandInDaemon::socket& s) {
  const std::string container = std::string("/v1.41/containers/") + kId;
  // The branches match the start of the request line. The blank after /start and /json marks the
  // end of the path, so a query string there would not match.
  if (line.starts_with("GET /v1.41/images/")) {
    StandInDaemon::respond(s, 200, "OK", "{}");
  } else if (line.starts_with("POST /v1.41/containers/create?")) {
    StandInDaemon::respond(s, 201, "Created", std::string(R"({"Id":")") + kId + R"("})");
  } else if (line.starts_with("POST " + container + "/start ")) {
    StandInDaemon::respond(s, 204, "No Content");
  } else if (line.starts_with("GET " + container + "/logs?")) {
    // The head carries no Content-Length, so the log's length is not announced, and the line
    // follows in a separate write.
    StandInDaemon::write(
        s, "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.docker.multiplexed-stream\r\n\r\n");
    // Stream 1 is standard output in Docker's multiplexed log format.
    StandInDaemon::write(s, frame(1, "port:                         8080\n"));
  } else if (line.starts_with("GET " + container + "/json ")) {
    // Both ports are reported whatever the create request asked for. A start asked for host port
    // 18080 therefore still has to yield 40080, which proves that the URLs come from this answer
    // and not from the request.
    StandInDaemon::respond(
        s, 200, "OK",
        std::string(R"({"Id":")") + kId +
            R"(","Name":"/wm","State":{"Status":"running","Running":true},)"
            R"("NetworkSettings":{"Ports":{"8080/tcp":[{"HostIp":"127.0.0.1","HostPort":"40080"}],)"
            R"("8443/tcp":[{"HostIp":"127.0.0.1","HostPort":"40443"}]}}})");
  } else if (line.starts_with("DELETE " + container + "?")) {
    StandInDaemon::respond(s, 204, "No Content");
  } else {
    // Any other request ends here, so a lookup of a container under its name finds none.
    StandInDaemon::respond(s, 404, "Not Found", R"({"message":"No such container: wm"})");
  }
}

// The part of a create body from "ExposedPorts" up to the end of its "PortBindings".
std::string ports_of(const std::string& body) {
  const auto from = body.find(R"("ExposedPorts")");
  const auto bindings = body.find(R"("PortBindings")");
  // Handing back the whole body makes a failed comparison show what was sent instead.
  if (from == std::string::npos || bindings == std::string::npos) return body;
  // Between two bindings the text runs "}],", so the first "]}" after the key closes the last
  // binding and the map. The 2 keeps those two characters in the result.
  return body.substr(from, body.find("]}", bindings) + 2 - from);
}

TEST(WireMockContainerOnAStandIn, EachListenerSetUpExposesBindsAndReportsItsPorts) {
  struct Case {
    const char* what;
    WireMockContainer::Options options;
    std::uint16_t port;
    std::string ports;
    // An empty optional means that the layer must report no such URL.
    std::optional<std::string> base, https, admin;
  };
  WireMockContainer::Options https_beside;
  https_beside.https_container_port = 8443;
  // HTTPS beside HTTP has its own host port, since the port given to start goes to the HTTP
  // listener.
  https_beside.https_host_port = 18443;
  WireMockContainer::Options https_only;
  https_only.https_container_port = 8443;
  // With HTTP off, the port given to start goes to HTTPS, and the base and admin URLs become https
  // ones.
  https_only.http_listener_disabled = true;
  // Port 0 is expected as an empty HostPort, which leaves the choice of a free port to the daemon.
  // The texts are compared literally, so the order of the ports matters too: 8443 comes before
  // 8080.
  const Case cases[] = {
      {"http on a free port",
       {},
       0,
       R"("ExposedPorts":{"8080/tcp":{}},"HostConfig":{"PortBindings":{"8080/tcp":[{"HostIp":"127.0.0.1","HostPort":""}]})",
       "http://localhost:40080",
       std::nullopt,
       "http://localhost:40080/__admin"},
      {"http on the port asked",
       {},
       18080,
       R"("ExposedPorts":{"8080/tcp":{}},"HostConfig":{"PortBindings":{"8080/tcp":[{"HostIp":"127.0.0.1","HostPort":"18080"}]})",
       "http://localhost:40080",
       std::nullopt,
       "http://localhost:40080/__admin"},
      {"https beside http, on its own host port", https_beside, 0,
       R"("ExposedPorts":{"8443/tcp":{},"8080/tcp":{}},"HostConfig":{"PortBindings":{"8443/tcp":[{"HostIp":"127.0.0.1","HostPort":"18443"}],)"
       R"("8080/tcp":[{"HostIp":"127.0.0.1","HostPort":""}]})",
       "http://localhost:40080", "https://localhost:40443", "http://localhost:40080/__admin"},
      {"https alone takes the port asked", https_only, 18080,
       R"("ExposedPorts":{"8443/tcp":{}},"HostConfig":{"PortBindings":{"8443/tcp":[{"HostIp":"127.0.0.1","HostPort":"18080"}]})",
       "https://localhost:40443", "https://localhost:40443", "https://localhost:40443/__admin"},
  };
  for (const auto& c : cases) {
    // A new daemon for each case keeps the recorded requests apart, and its place before the layer
    // lets it outlive the layer.
    StandInDaemon daemon("1.41", answer);
    WireMockContainer layer(daemon.context(), c.options);
    run(layer.start(c.port, "wiremock/wiremock", "3.13.2-alpine", "wm"));
    EXPECT_EQ(layer.base_url(), c.base) << c.what;
    EXPECT_EQ(layer.https_base_url(), c.https) << c.what;
    EXPECT_EQ(layer.admin_url(), c.admin) << c.what;
    // Index 2 is the create request's body, so a request added or dropped before it in the layer's
    // start shifts this index.
    EXPECT_EQ(ports_of(daemon.bodies().at(2)), c.ports) << c.what;
    run(layer.stop());
    EXPECT_FALSE(layer.admin_url()) << c.what;
    // The last request must be the forced removal, anonymous volumes included.
    EXPECT_EQ(daemon.requests().back(),
              std::string("DELETE /v1.41/containers/") + kId + "?v=true&force=true&link=false HTTP/1.1")
        << c.what;
  }
}

// An HTTPS port the daemon did not publish fails the start with its own text and removes the container; the
// layer then tells no URL at all, the HTTP one it could have told included.
TEST(WireMockContainerOnAStandIn, AnUnpublishedHttpsPortFailsTheStartAndLeavesNoUrl) {
  StandInDaemon daemon("1.41", answer);
  WireMockContainer::Options options;
  // The scripted daemon publishes 8080 and 8443 but not 9443, so the lookup of this port fails
  // after the container has been created.
  options.https_container_port = 9443;
  WireMockContainer layer(daemon.context(), options);
  std::string failure;
  try {
    run(layer.start(0, "wiremock/wiremock", "3.13.2-alpine", "wm"));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Finding the prefix at position 0 is a starts-with test. If start did not throw, failure is
  // empty and the search gives npos, so the test fails as it should.
  EXPECT_EQ(failure.rfind("Failed to get https port: ", 0), 0u) << failure;
  EXPECT_FALSE(layer.base_url());
  EXPECT_FALSE(layer.https_base_url());
  EXPECT_FALSE(layer.admin_url());
  // The test never calls stop, so this removal has to come from the failing start itself.
  EXPECT_EQ(daemon.requests().back(),
            std::string("DELETE /v1.41/containers/") + kId + "?v=true&force=true&link=false HTTP/1.1");
}

}  // namespace
}  // namespace kelvo::http
