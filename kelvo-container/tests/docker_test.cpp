// The container infrastructure against the real Docker engine: shared networks (also with concurrent first
// users), stale-container removal, image pulls from the local test registry, the PostgreSQL image
// definition run by the container toolkit, and the host ports a managed container keeps across restarts.
// Every object made here is named "kelvo-test-..." and removed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kelvo/container/container.hpp"
#include "kelvo/container/identifier.hpp"
#include "kelvo/container/image.hpp"
#include "kelvo/container/managed_container.hpp"
#include "kelvo/container/network.hpp"
#include "kelvo/container/ownership.hpp"
#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/docker/client.hpp"
#include "kelvo/platform/docker/container.hpp"
#include "support.hpp"

namespace kc = kelvo::container;
namespace kd = kelvo::docker;
using kc::testing::abort_text;
using kc::testing::docker;
using kc::testing::EventLog;
using kc::testing::run;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

std::shared_ptr<kd::DockerClient> client() {
  auto made = kd::DockerClient::from_env();
  if (!made) throw std::runtime_error(made.error());
  return made.value();
}

// The networks of exactly that name.
std::size_t networks_named(const std::string& name) {
  auto networks = run(client()->list_networks(kd::Filters{{"name", {name}}}));
  std::size_t n = 0;
  for (const auto& net : networks) n += net.name == name;
  return n;
}

bool container_exists(const std::string& name) {
  try {
    run(client()->inspect_container(name));
    return true;
  } catch (const kd::DockerError& e) {
    if (e.not_found()) return false;
    throw;
  }
}

std::string unique(const char* what) {
  return kc::unique_container_name("kelvo-test", what);
}

// Runs a shell command and gives its stdout without the final line break.
std::string shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 256> buf{};
  while (std::fgets(buf.data(), buf.size(), p) != nullptr) out += buf.data();
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

class DockerTest : public ::testing::Test {
 protected:
  void SetUp() override { EventLog::instance().clear(); }
};

}  // namespace

TEST_F(DockerTest, SharedNetworkLivesFromFirstAcquireToLastRelease) {
  const std::string name = unique("net");
  ASSERT_EQ(networks_named(name), 0u);

  run(kc::acquire_network(docker(), name));
  EXPECT_EQ(networks_named(name), 1u);
  run(kc::acquire_network(docker(), name));
  EXPECT_EQ(kc::network_users(name), 2u);

  run(kc::release_network(docker(), name));
  EXPECT_EQ(networks_named(name), 1u) << "the second user still needs it";
  EXPECT_EQ(kc::network_users(name), 1u);
  run(kc::release_network(docker(), name));
  EXPECT_EQ(networks_named(name), 0u);
  EXPECT_EQ(kc::network_users(name), 0u);
  run(kc::release_network(docker(), name));  // one release too many: nothing happens

  EXPECT_THAT(EventLog::instance().messages_about("network", name),
              ElementsAre("network missing, creating", "network created", "network already exists",
                          "network removed"));
  for (const auto& e : EventLog::instance().with_target("kelvo_container::network")) {
    EXPECT_EQ(e.level, kelvo::events::Level::Debug);
  }
}

TEST_F(DockerTest, NetworkThatExistedIsUsedAndRemovedByTheLastReleaseOnlyWhenOurs) {
  struct Case {
    const char* name;
    kc::Labels labels;
    bool removed;
  };
  const Case cases[] = {
      // Ours as this process labels it (an earlier user of this process made it); a gone owner's, which the
      // scripted-daemon tests cover, could be reclaimed by a test opening in parallel.
      {"ours", kc::ownership_labels(), true},
      {"someone else's", {{"kelvo.test", "1"}}, false},
  };
  for (const auto& c : cases) {
    const std::string name = unique("premade");
    kd::NetworkCreateOptions options;
    options.name = name;
    options.labels = c.labels;
    run(client()->create_network(options));

    run(kc::acquire_network(docker(), name));
    EXPECT_EQ(networks_named(name), 1u);
    run(kc::release_network(docker(), name));
    EXPECT_EQ(networks_named(name), c.removed ? 0u : 1u) << c.name;
    EXPECT_THAT(
        EventLog::instance().messages_about("network", name),
        ElementsAre("network already exists",
                    c.removed ? "network removed" : "network left alone; not ours, or its owner still runs"))
        << c.name;
    if (!c.removed) run(client()->remove_network(name));
  }
}

TEST_F(DockerTest, ConcurrentFirstAcquirersMakeOneNetwork) {
  const std::string name = unique("race");
  constexpr int kUsers = 8;
  {
    // All first users at once, on four threads.
    boost::asio::io_context context;
    std::vector<std::future<void>> done;
    for (int i = 0; i < kUsers; ++i) {
      done.push_back(
          boost::asio::co_spawn(context, kc::acquire_network(docker(), name), boost::asio::use_future));
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { context.run(); });
    for (auto& t : threads) t.join();
    for (auto& f : done) f.get();
  }
  EXPECT_EQ(networks_named(name), 1u);
  EXPECT_EQ(kc::network_users(name), static_cast<std::size_t>(kUsers));
  auto creates = EventLog::instance().messages_about("network", name);
  EXPECT_EQ(std::count(creates.begin(), creates.end(), "network created"), 1);

  for (int i = 0; i < kUsers; ++i) run(kc::release_network(docker(), name));
  EXPECT_EQ(networks_named(name), 0u);
}

TEST_F(DockerTest, NetworkRemoveFailureIsOnlyLogged) {
  const std::string name = unique("busy");
  run(kc::acquire_network(docker(), name));
  {
    kc::testing::ScopedEnv host("DOCKER_HOST", "tcp://127.0.0.1:1");
    run(kc::release_network(docker(),
                            name));  // the daemon cannot be reached: the entry goes, the network stays
  }
  EXPECT_EQ(kc::network_users(name), 0u);
  const auto messages = EventLog::instance().messages_about("network", name);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "network remove skipped or failed");
  const auto events = EventLog::instance().with_target("kelvo_container::network");
  EXPECT_TRUE(events.back().has("error"));
  // A later user counts anew and finds the network still there.
  run(kc::acquire_network(docker(), name));
  run(kc::release_network(docker(), name));
  EXPECT_EQ(networks_named(name), 0u);
}

TEST_F(DockerTest, NetworkShareGivesBackExactlyOnce) {
  const std::string name = unique("share");
  {
    kc::NetworkShare first(docker(), name);
    kc::NetworkShare second(docker(), name);
    run(first.acquire());
    run(first.acquire());  // already held: not counted twice
    run(second.acquire());
    EXPECT_EQ(kc::network_users(name), 2u);
    run(first.release());
    run(first.release());  // released twice: once
    EXPECT_EQ(kc::network_users(name), 1u);
    EXPECT_EQ(networks_named(name), 1u);
    // `second` goes out of scope while held: its destructor releases it.
  }
  EXPECT_EQ(kc::network_users(name), 0u);
  EXPECT_EQ(networks_named(name), 0u);
}

TEST_F(DockerTest, RemovesAStaleContainerOnlyWhenItIsOurs) {
  // Ours as this process labels it: removable here, and left alone by any other process's open meanwhile (a
  // gone owner's, which the scripted-daemon tests cover, could be reclaimed by a test opening in parallel).
  std::string ours;
  for (const auto& [key, value] : kc::ownership_labels()) ours += " --label '" + key + "=" + value + "'";
  struct Case {
    const char* name;
    std::string labels;
    bool removed;
  };
  const Case cases[] = {
      {"ours", ours, true},
      {"someone else's", " --label team=theirs", false},
  };
  for (const auto& c : cases) {
    const std::string name = unique("stale");
    ASSERT_EQ(shell("docker run -d --name " + name + " --label kelvo.test=1" + c.labels +
                    " kelvo-test/tools:1 >/dev/null && echo ok"),
              "ok")
        << c.name;
    ASSERT_TRUE(container_exists(name));
    EventLog::instance().clear();
    const std::string text = abort_text(kc::remove_existing_container(docker(), name));
    EXPECT_EQ(container_exists(name), !c.removed) << c.name;
    if (c.removed) {
      EXPECT_EQ(text, "<no abort>");
      run(kc::remove_existing_container(docker(), name));  // nothing left to remove
      EXPECT_THAT(EventLog::instance().messages_about("container", name),
                  ElementsAre("removed existing container", "no existing container to remove"));
    } else {
      EXPECT_EQ(text,
                "container '" + name +
                    "' already exists and was not created by kelvo; it is left alone (remove it or choose "
                    "another name)");
      shell("docker rm -f " + name + " >/dev/null 2>&1");
    }
  }
}

// --- image pulls from the local registry ------------------------------------------------------------------

class PullTest : public DockerTest {
 protected:
  static void SetUpTestSuite() {
    registry_ = shell(std::string(KELVO_SOURCE_DIR) + "/scripts/test-registry start");
  }
  void SetUp() override {
    DockerTest::SetUp();
    ASSERT_THAT(registry_, StartsWith("127.0.0.1:")) << "scripts/test-registry start failed";
  }
  // Removes the name the pull left (the image itself stays under kelvo-test/tools:1).
  static void forget(const std::string& reference) {
    try {
      run(client()->remove_image(reference));
    } catch (const std::exception&) {
    }
  }
  static std::vector<std::string> pull_messages(const std::string& component) {
    std::vector<std::string> out;
    for (const auto& e : EventLog::instance().with_target("kelvo_container::image")) {
      if (e.field("component") == component) out.push_back(e.message() + " [" + e.field("phase") + "]");
    }
    return out;
  }
  static std::string registry_;
};
std::string PullTest::registry_;

TEST_F(PullTest, PullsAReferenceFromTheRegistry) {
  const std::string reference = registry_ + "/kelvo-test/tools:1";
  forget(reference);
  auto c = client();
  run(kc::pull_image(*c, "kelvo-test-component", reference, kc::docker_platform()));
  EXPECT_TRUE(run(c->inspect_image(reference)).has_value());

  const auto events = EventLog::instance().with_target("kelvo_container::image");
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().message(), "pulling container image");
  EXPECT_EQ(events.front().field("image"), reference);
  EXPECT_EQ(events.back().message(), "container image pulled");
  EXPECT_EQ(events.back().field("phase"), "image_pull_done");
  bool saw_status = false;
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].message(), "image pull output line");
    EXPECT_EQ(events[i].field("phase"), "image_pull_stream");
    const std::string text = events[i].field("text");
    EXPECT_FALSE(text.empty());
    EXPECT_NE(text.back(), ' ');
    saw_status = saw_status || text.rfind("Status:", 0) == 0;
  }
  EXPECT_TRUE(saw_status);

  // Present already: the request is still made and answered briefly.
  EventLog::instance().clear();
  run(kc::pull_image(*c, "kelvo-test-component", reference, kc::docker_platform()));
  const auto again = pull_messages("kelvo-test-component");
  ASSERT_GE(again.size(), 2u);
  EXPECT_EQ(again.front(), "pulling container image [image_pull_begin]");
  EXPECT_EQ(again.back(), "container image pulled [image_pull_done]");
  forget(reference);
}

TEST_F(PullTest, MissingReferenceAborts) {
  const std::string reference = registry_ + "/kelvo-test/tools:missing";
  auto c = client();
  const std::string text =
      abort_text(kc::pull_image(*c, "kelvo-test-component", reference, kc::docker_platform()));
  EXPECT_THAT(text, StartsWith("kelvo-test-component: image pull failed: "));
  EXPECT_THAT(text, HasSubstr("missing"));
  EXPECT_THAT(pull_messages("kelvo-test-component"),
              ElementsAre("pulling container image [image_pull_begin]"));
}

TEST_F(PullTest, ReferenceWithoutTagIsPulledAsLatest) {
  // The registry holds only the tag "1": pulling every tag would succeed, pulling "latest" must not.
  const std::string reference = registry_ + "/kelvo-test/tools";
  auto c = client();
  const std::string text =
      abort_text(kc::pull_image(*c, "kelvo-test-component", reference, kc::docker_platform()));
  EXPECT_THAT(text, StartsWith("kelvo-test-component: image pull failed: "));
  EXPECT_THAT(text, HasSubstr("latest"));
}

TEST_F(PullTest, UnknownRegistryAborts) {
  auto c = client();
  // Nothing listens on port 1 of the loopback interface.
  const std::string text = abort_text(
      kc::pull_image(*c, "kelvo-test-component", "127.0.0.1:1/kelvo-test/none:1", kc::docker_platform()));
  EXPECT_THAT(text, StartsWith("kelvo-test-component: image pull failed: "));
}

// --- image definitions run by the toolkit -----------------------------------------------------------------

// The text as one shell word.
static std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

TEST_F(DockerTest, PostgresImageBecomesReadyWithTheGivenDatabaseAndUser) {
  struct Case {
    std::string database, user, password;
  };
  const std::vector<Case> cases = {
      {"kelvo_db", "kelvo_user", "s3cret"},
      {"db \"x'; DROP", "kelvo user", "p'w@:/%"},  // reaches the server as data, never as SQL
  };
  for (const auto& c : cases) {
    auto image = std::make_shared<kc::PostgresImage>();
    image->with_db_name(c.database).with_user(c.user).with_password(c.password);
    auto request = kd::ContainerRequest::from_image(image);
    request.image_name = "postgres";
    request.image_tag = "18-bookworm";
    request.name = unique("postgres");
    request.port_bindings.push_back(kd::PortBinding{kd::ContainerPort{5432}, 0, ""});
    request.healthcheck = kc::tcp_port_healthcheck(5432);
    request.platform = kc::docker_platform();
    request.labels["kelvo.test"] = "1";

    auto handle = run(kd::start_container(docker(), std::move(request)));
    ASSERT_TRUE(handle);
    auto port = handle.host_port(5432);
    ASSERT_TRUE(port.ok()) << port.error();

    // Over TCP with the password: the user is a superuser, the database exists, fsync is off.
    const std::string psql = "psql -X -h 127.0.0.1 -p " + std::to_string(*port) + " -U " + quoted(c.user) +
                             " -d " + quoted(c.database) + " -tA -c ";
    EXPECT_EQ(shell("PGPASSWORD=" + quoted(c.password) + " " + psql +
                    quoted("SELECT current_database(), rolsuper, current_setting('fsync') FROM pg_roles "
                           "WHERE rolname = current_user") +
                    " 2>&1"),
              c.database + "|t|off");
    EXPECT_THAT(shell("PGPASSWORD=wrong " + psql + quoted("SELECT 1") + " 2>&1"),
                HasSubstr("password authentication failed"));
    const std::string name = handle.name();
    run(handle.remove());
    EXPECT_FALSE(container_exists(name));
  }
}

// --- the local test images serve what the dependency kinds rely on ----------------------------------------

TEST_F(DockerTest, WireMockImageAnnouncesItsPortAndServesTheAdminApi) {
  struct Case {
    std::vector<std::string> args;
    std::uint16_t port;
    std::string scheme;
  };
  const std::vector<Case> cases = {
      {{}, 8080, "http"},  // the image's own command: HTTP on 8080
      {{"--disable-http", "--https-port", "8443"}, 8443, "https"},
  };
  for (const auto& c : cases) {
    kd::ContainerRequest request;
    request.image_name = "wiremock/wiremock";
    request.image_tag = "3.13.2-alpine";
    request.name = unique("wiremock");
    request.cmd = c.args;
    request.exposed_ports = {kd::ContainerPort{c.port}};
    request.wait_conditions = {kd::WaitCondition::stdout_message("port:")};
    request.labels["kelvo.test"] = "1";
    auto handle = run(kd::start_container(docker(), std::move(request)));
    auto port = handle.host_port(c.port);
    ASSERT_TRUE(port.ok()) << port.error();
    const std::string url = c.scheme + "://localhost:" + std::to_string(*port) + "/__admin/mappings";
    EXPECT_THAT(shell("curl -sk --max-time 10 " + url), HasSubstr("\"mappings\"")) << url;
    run(handle.remove());
  }
}

TEST_F(DockerTest, ToolsImageStopsAtOnce) {
  const std::string name = unique("tools");
  ASSERT_EQ(shell("docker run -d --name " + name +
                  " --label kelvo.test=1 kelvo-test/tools:1 >/dev/null && echo ok"),
            "ok");
  EXPECT_EQ(shell("docker exec " + name + " sh -c 'for p in bash nc curl; do command -v $p; done | wc -l'"),
            "3");
  const auto begin = std::chrono::steady_clock::now();
  shell("docker stop -t 10 " + name + " >/dev/null");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5))
      << "TERM should end it at once";
  shell("docker rm -f " + name + " >/dev/null 2>&1");
}

// A restart (as a hard reset does it) asks for the host port the daemon chose at the first start, whether
// the port was only exposed or bound to port 0; a port given by the request stays as given.
TEST_F(DockerTest, AManagedContainerAsksAgainForTheHostPortsTheDaemonChose) {
  struct Case {
    const char* name;
    bool bound;
  } cases[] = {{"exposed port", false}, {"binding to port 0", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = unique("ports");
    const std::uint16_t fixed = static_cast<std::uint16_t>(
        std::stoi(shell("python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\", 0)); "
                        "print(s.getsockname()[1])'")));
    auto request = [&] {
      kd::ContainerRequest r;
      r.image_name = "kelvo-test/tools";
      r.image_tag = "1";
      r.name = name;
      r.cmd = {"sleep", "300"};
      r.platform = kc::docker_platform();
      r.labels["kelvo.test"] = "1";
      if (c.bound) {
        r.port_bindings.push_back(kd::PortBinding{kd::ContainerPort{8080}, 0, ""});
      } else {
        r.exposed_ports = {kd::ContainerPort{8080}};
      }
      r.port_bindings.push_back(kd::PortBinding{kd::ContainerPort{9090}, fixed, ""});
      return r;
    };
    kc::ManagedContainer container(docker(), std::nullopt);
    auto first = run(container.start(request(), "start test container"));
    auto chosen = first.port(8080);
    ASSERT_TRUE(chosen.ok()) << chosen.error();
    EXPECT_EQ(first.port(9090).value(), fixed);
    EXPECT_EQ(run(container.remove()), std::nullopt);

    // Another container takes the next free port meanwhile, as the daemon would hand it out next.
    const std::string other = unique("ports-other");
    shell("docker run -d --name " + other +
          " --label kelvo.test=1 -p 127.0.0.1::8080 kelvo-test/tools:1 sleep 300");

    auto second = run(container.start(request(), "start test container"));
    EXPECT_EQ(second.port(8080).value(), *chosen);
    EXPECT_EQ(second.port(9090).value(), fixed);
    EXPECT_EQ(run(container.remove()), std::nullopt);
    shell("docker rm -f " + other + " >/dev/null 2>&1");
    EXPECT_FALSE(container_exists(name));
  }
}
