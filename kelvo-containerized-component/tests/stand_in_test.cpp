// A containerized component against the scripted stand-in for the daemon: the exact requests of its build,
// start and stop (query, body, order), what a daemon that is not there (on a socket or over TCP) does to the
// build, and the warnings of a stop whose container went away.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "event_capture.hpp"
#include "kelvo/container/identifier.hpp"
#include "kelvo/container/network.hpp"
#include "kelvo/container/ownership.hpp"
#include "kelvo/containerized_component/containerized_component.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/docker/testing/stand_in_daemon.hpp"
#include "kelvo/platform/runtime.hpp"

namespace c = kelvo::components;
using kelvo::awaitable;
namespace kd = kelvo::docker;
using kd::testing::StandInDaemon;
using kelvo::testing::EventCapture;

namespace {

// The labels every container we create carries, as the create body writes them.
std::string ownership_labels_json() {
  // A comma goes in once the text is longer than the opening brace, so two labels give
  // {"a":"1","b":"2"} and no labels give {}. Keys and values are written without JSON escaping, so
  // labels must not need it.
  std::string out = "{";
  for (const auto& [k, v] : kelvo::container::ownership_labels()) {
    if (out.size() > 1) out += ",";
    out += "\"" + k + "\":\"" + v + "\"";
  }
  return out + "}";
}

// Built on first use and shared by the tests in this program, so each run() drives its coroutine
// on the same runtime.
kelvo::rt::Runtime& runtime() {
  static kelvo::rt::Runtime rt;
  return rt;
}

// Blocks the test thread until the coroutine ends and hands back its result. abort_of() relies on
// an exception from the coroutine coming out of this call.
template <class T>
T run(awaitable<T> aw) {
  return kelvo::rt::block_on(runtime(), std::move(aw));
}

// The fixed text for a coroutine that ends normally makes a missing abort show up as a plain
// string mismatch in the caller's EXPECT_EQ.
std::string abort_of(awaitable<void> aw) {
  try {
    run(std::move(aw));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no abort>";
}

// Sets or unsets one environment variable for a scope and puts the earlier state back at its end.
// The environment belongs to the whole process, so a value left behind would reach later tests.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string before the change below, because setenv or unsetenv may invalidate the
    // pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    // A null value unsets the variable. setenv copies the text, so callers may pass the c_str() of
    // a temporary.
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_.c_str(), old_->c_str(), 1) : ::unsetenv(name_.c_str()); }

 private:
  std::string name_;
  // Empty when the variable was not set before, which differs from set to "": the destructor
  // unsets it in the first case and restores the empty text in the second.
  std::optional<std::string> old_;
};

// Drops the built component so that the coroutine has the awaitable<void> type abort_of() takes.
// Both parameters are taken by value and so live in the coroutine frame until the build ends.
awaitable<void> build_only(c::ContainerizedComponentBuilder b, std::shared_ptr<kd::DockerContext> docker) {
  co_await std::move(b).build(std::move(docker));
}

// Returned by the scripted create and then expected in the start, stop, log and removal paths, so
// a component that used another id would fall through to the 404 answer.
constexpr char kId[] = "0123456789abcdef0123456789";

// A daemon that knows no container of the component's name, pulls at once, creates kId and runs it; its
// answers to the container's stop and removal are chosen by the test. The followed log ends after one line.
struct Daemon {
  // 204 means success; any other value makes answer() send a 404 "No such container". Set these
  // before the request they concern is sent.
  int stop_status = 204;
  int remove_status = 204;
  // The handler captures this, so a Daemon must stay where it was constructed. Declared after the
  // status fields, d is destroyed before the values its handler reads.
  StandInDaemon d{"1.41", [this](const std::string& line, StandInDaemon::socket& s) { answer(line, s); }};

  // Picks the answer by the start of the request line. The character after the path matters: "?"
  // demands a query and a space demands none, so a start request with a query would get the final
  // 404.
  void answer(const std::string& line, StandInDaemon::socket& s) {
    const std::string container = std::string("/v1.41/containers/") + kId;
    auto no_such = [&](const char* what) {
      StandInDaemon::respond(s, 404, "Not Found", std::string(R"({"message":"No such )") + what + R"("})");
    };
    if (line.starts_with("POST /v1.41/images/create?")) {
      StandInDaemon::respond(s, 200, "OK", R"({"status":"Status: Image is up to date"})");
    } else if (line.starts_with("POST /v1.41/containers/create?")) {
      StandInDaemon::respond(s, 201, "Created", std::string(R"({"Id":")") + kId + R"(","Warnings":[]})");
    } else if (line.starts_with("POST " + container + "/start ")) {
      StandInDaemon::respond(s, 204, "No Content");
    } else if (line.starts_with("GET " + container + "/logs?")) {
      // Without a Content-Length the HTTP body runs until the connection closes, which is how the
      // end of the log is told.
      StandInDaemon::write(
          s, "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.docker.multiplexed-stream\r\n\r\n");
      // Stream 1 is stdout in Docker's multiplexed log format.
      StandInDaemon::write(s, kd::testing::frame(1, "app listening\n"));
    } else if (line.starts_with("POST " + container + "/stop?")) {
      stop_status == 204 ? StandInDaemon::respond(s, 204, "No Content") : no_such("container");
    } else if (line.starts_with("DELETE " + container + "?")) {
      remove_status == 204 ? StandInDaemon::respond(s, 204, "No Content") : no_such("container");
    } else if (line.starts_with("GET /v1.41/networks/")) {
      // The network is reported as absent, which leads the component to create it and get the id
      // n1 below.
      no_such("network");
    } else if (line.starts_with("POST /v1.41/networks/create ")) {
      StandInDaemon::respond(s, 201, "Created", R"({"Id":"n1"})");
    } else if (line.starts_with("DELETE /v1.41/networks/")) {
      StandInDaemon::respond(s, 204, "No Content");
    } else {
      // Also catches any request not scripted above, so an unexpected call gets a 404 and still
      // shows up in the recorded list.
      no_such("container");  // the stale container of the name
    }
  }

  // The requests so far without the log follow, which runs on its own beside everything else.
  std::vector<std::string> requests() {
    // The log follow can arrive at any point among the other requests; leaving it out keeps the
    // exact order comparable.
    std::vector<std::string> out;
    for (auto& r : d.requests()) {
      if (r.find("/logs?") == std::string::npos) out.push_back(r);
    }
    return out;
  }
  // Polls because the follow request is sent concurrently: up to 100 looks, 20 ms apart, so about
  // two seconds before it gives up.
  bool followed_the_log() {
    for (int i = 0; i < 100; ++i) {
      for (auto& r : d.requests()) {
        if (r.find("/logs?follow=true&stdout=true&stderr=true&since=0&until=0&timestamps=false&tail=all") !=
            std::string::npos)
          return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Pairs request i with body i, so both lists must be recorded in step. The first matching
  // request wins when several share the prefix.
  std::string body_of(std::string_view request_start) {
    auto lines = d.requests();
    auto bodies = d.bodies();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].starts_with(request_start)) return bodies[i];
    }
    return "<no such request>";
  }
};

// The capture is one process-wide instance, so events of other components are filtered out by the
// component field. The captured order is kept.
std::vector<std::string> messages_of(const std::string& component) {
  std::vector<std::string> out;
  for (const auto& e :
       EventCapture::instance().events("kelvo_containerized_component::containerized_component"))
    if (e.field("component") == component) out.push_back(e.message);
  return out;
}

}  // namespace

TEST(ContainerizedComponentStandIn, BuildStartAndStopSendExactlyTheirRequests) {
  Daemon daemon;
  // Generated rather than fixed, so the user counts asserted below belong to this test's network
  // alone.
  const std::string network = kelvo::container::unique_container_name("kelvo-cc-net", "n");
  auto builder = c::ContainerizedComponentBuilder::from_image("Orders_API-x1y2z3", "registry.local/app:1")
                     .with_platform("linux/amd64")
                     .with_network(network)
                     .with_env("URL", "a=b")
                     .with_runtime_arg("mode", "serve")
                     .with_port_mapping(18080, 8080)
                     .with_host_mapping("db.local:10.0.0.1");
  auto comp = run(std::move(builder).build(daemon.d.context()));
  EXPECT_EQ(comp->name(), "Orders_API-x1y2z3");
  // The build does no more than pull the image. In the query "/" becomes %2F and ":" becomes %3A.
  EXPECT_EQ(daemon.requests(),
            (std::vector<std::string>{
                "POST /v1.41/images/create?fromImage=registry.local%2Fapp%3A1&platform=linux%2Famd64 "
                "HTTP/1.1"}));

  // Drops the events of the build so that the message list checked at the end begins with
  // "starting".
  EventCapture::instance().clear();
  run(comp->start());
  EXPECT_EQ(comp->container_id(), kId);
  // Waits for the concurrent log follow before the stop is issued, so the container's removal
  // cannot overtake it.
  EXPECT_TRUE(daemon.followed_the_log());
  EXPECT_EQ(kelvo::container::network_users(network), 1u);
  run(comp->stop());
  EXPECT_EQ(kelvo::container::network_users(network), 0u);
  EXPECT_EQ(daemon.d.pings(), 1) << "the connection, the network and the container share one negotiation";
  const std::string container = std::string("/v1.41/containers/") + kId;
  // Compares the whole history since the daemon came up, so the pull of the build is still first.
  // The container name is the component name lower-cased with "_" turned into "-". The requested
  // platform goes to the pull, while the create has an empty platform. The container is removed
  // before its network.
  EXPECT_EQ(
      daemon.requests(),
      (std::vector<std::string>{
          "POST /v1.41/images/create?fromImage=registry.local%2Fapp%3A1&platform=linux%2Famd64 HTTP/1.1",
          // the stale container of the slug, then the network, then the container itself
          "GET /v1.41/containers/orders-api-x1y2z3/json HTTP/1.1",
          "GET /v1.41/networks/" + network + " HTTP/1.1", "POST /v1.41/networks/create HTTP/1.1",
          "POST /v1.41/containers/create?name=orders-api-x1y2z3&platform= HTTP/1.1",
          "POST " + container + "/start HTTP/1.1", "POST " + container + "/stop?t=10 HTTP/1.1",
          "DELETE " + container + "?v=false&force=true&link=false HTTP/1.1",
          "DELETE /v1.41/networks/n1 HTTP/1.1",  // by the id its create answered
      }));
  // Compared as text, so the order of the JSON keys counts. Only the value of the runtime argument
  // ("mode", "serve") reaches Cmd, and the environment value "a=b" keeps its own "=", giving
  // "URL=a=b". The mapping 18080, 8080 is host port first, then container port.
  EXPECT_EQ(daemon.body_of("POST /v1.41/containers/create?"),
            R"({"Image":"registry.local/app:1","Env":["URL=a=b"],"Cmd":["serve"],"Labels":)" +
                ownership_labels_json() +
                R"(,"ExposedPorts":{"8080/tcp":{}},)"
                R"("HostConfig":{"NetworkMode":")" +
                network +
                R"(","PortBindings":{"8080/tcp":[{"HostIp":"0.0.0.0","HostPort":"18080"}]},)"
                R"("ExtraHosts":["db.local:10.0.0.1"]},"NetworkingConfig":{"EndpointsConfig":{")" +
                network + R"(":{}}}})");
  auto messages = messages_of(comp->name());
  // The forwarded log line comes from the concurrent follow and may land anywhere between the
  // lifecycle messages, so it is taken out before the ordered comparison.
  messages.erase(std::remove(messages.begin(), messages.end(), "app listening"), messages.end());
  EXPECT_EQ(messages, (std::vector<std::string>{"starting", "creating container from image",
                                                "container created with network attachment",
                                                "container started", "started", "stopping",
                                                "stopping container", "container removed", "stopped"}));

  // A second stop sends nothing.
  const auto sent = daemon.requests().size();
  run(comp->stop());
  EXPECT_EQ(daemon.requests().size(), sent);
}

TEST(ContainerizedComponentStandIn, AContainerRemovedBehindItsBackGivesBothWarningsAndTheStopGoesOn) {
  Daemon daemon;
  // The start still succeeds with these settings, since they affect just the stop and removal
  // answers.
  daemon.stop_status = 404;
  daemon.remove_status = 404;
  auto comp = run(c::ContainerizedComponentBuilder::from_image("gone", "app:1").build(daemon.d.context()));
  run(comp->start());
  // Cleared after the start, so the warnings collected below can come from the stop alone.
  EventCapture::instance().clear();
  // An abort here would leave run() as an exception and fail the test, so reaching the next line
  // already shows that neither 404 ended the stop.
  run(comp->stop());
  EXPECT_TRUE(comp->stopped());
  EXPECT_EQ(comp->container_id(), kId) << "the id stays after the stop";
  std::vector<std::string> warnings;
  for (const auto& e :
       EventCapture::instance().events("kelvo_containerized_component::containerized_component")) {
    // The phase is appended because it tells which of the two steps warned.
    if (e.level == kelvo::events::Level::Warn) warnings.push_back(e.message + " [" + e.field("phase") + "]");
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{"stop container returned error [container_stop]",
                                                "remove container returned error [container_remove]"}));
  EXPECT_EQ(messages_of(comp->name()).back(), "stopped");
}

TEST(ContainerizedComponentStandIn, NoDaemonFailsTheConnectionStepOfTheBuild) {
  // The process id keeps the path from matching a socket made by another run; the expected text
  // relies on the file not existing.
  const std::string missing = "/tmp/kelvo-cc-no-daemon-" + std::to_string(::getpid()) + ".sock";
  // Must be set before from_env() is called below, and stays in force for the three builds of this
  // test.
  ScopedEnv host("DOCKER_HOST", ("unix://" + missing).c_str());
  const std::string text = "connect to container runtime: error connecting to Docker at unix://" + missing +
                           ": No such file or directory";
  // Pulled or built: the connection comes first, before any image work.
  EXPECT_EQ(abort_of(build_only(c::ContainerizedComponentBuilder::from_image("api", "app:1"),
                                kd::DockerContext::from_env())),
            text);
  EXPECT_EQ(abort_of(build_only(c::ContainerizedComponentBuilder::from_containerfile("api", "FROM scratch\n"),
                                kd::DockerContext::from_env())),
            text);
  // Builder misuse is still found first, without any connection.
  EXPECT_EQ(abort_of(build_only(
                c::ContainerizedComponentBuilder::from_image("api-abc123", "app:1").with_image_tag("t"),
                kd::DockerContext::from_env())),
            "api-abc123: with_image_tag has no effect when using from_image");
}

// DOCKER_HOST naming a daemon over TCP is the daemon of the component too, as it is of the dependencies:
// with nothing listening there (port 9 of the loopback interface refuses), the build fails at its
// connection instead of going to the local socket.
TEST(ContainerizedComponentStandIn, ATcpDockerHostIsTheDaemonOfTheBuild) {
  ScopedEnv host("DOCKER_HOST", "tcp://127.0.0.1:9");
  // Clears a value inherited from the surrounding environment, so the outcome does not depend on
  // how the tests are launched.
  ScopedEnv verify("DOCKER_TLS_VERIFY", nullptr);
  const std::string text = abort_of(build_only(c::ContainerizedComponentBuilder::from_image("api", "app:1"),
                                               kd::DockerContext::from_env()));
  // Only the head of the text is fixed; the reason that follows it is left open and printed on a
  // mismatch.
  EXPECT_TRUE(
      text.starts_with("connect to container runtime: error connecting to Docker at tcp://127.0.0.1:9"))
      << text;
}
