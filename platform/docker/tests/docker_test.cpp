// Against the real engine: the client's calls and the toolkit's start, waits, exec, copy-in and removal. The
// test image is built here from a small static program (FROM scratch, nothing pulled) and removed at the end;
// every container and network carries the label kelvo.test=1 and this run's own label, and the run checks at
// its end that none of them is left.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>

#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/docker/client.hpp"
#include "kelvo/platform/docker/container.hpp"
#include "kelvo/platform/docker/port_access.hpp"
#include "kelvo/platform/docker/tar.hpp"
#include "kelvo_test_port.h"

namespace kd = kelvo::docker;
using kelvo::awaitable;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

asio::thread_pool& pool() {
  static asio::thread_pool p(4);
  return p;
}

template <class T>
T run(awaitable<T> op) {
  return asio::co_spawn(pool(), std::move(op), asio::use_future).get();
}

bool daemon_answers() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, "/var/run/docker.sock", sizeof a.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string run_id() {
  static const std::string id = [] {
    std::random_device rd;
    return std::to_string(::getpid()) + "-" + std::to_string(rd() % 100000);
  }();
  return id;
}

std::string image() {
  return "kelvo-test/docker-fixture:" + run_id();
}

std::string unique_name(std::string_view what) {
  static std::atomic<int> n{0};
  return "kelvo-test-" + std::string(what) + "-" + run_id() + "-" + std::to_string(n++);
}

std::map<std::string, std::string> test_labels() {
  return {{"kelvo.test", "1"}, {"kelvo.test.run", run_id()}};
}

std::shared_ptr<kd::DockerClient> client() {
  auto c = kd::DockerClient::create(kd::unix_endpoint("/var/run/docker.sock"));
  EXPECT_TRUE(c.ok());
  return *c;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Builds the test image once per run.
class DockerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!daemon_answers()) return;
    kd::TarWriter tar;
    // The run's own label first: no two runs share an image or a cached step, so one run's removal never
    // touches another's image.
    const std::string dockerfile = "FROM scratch\nLABEL kelvo.test.run=" + run_id() +
                                   "\nCOPY fixture /fixture\nENTRYPOINT [\"/fixture\"]\nCMD [\"sleep\"]\n";
    ASSERT_TRUE(tar.add_file("Dockerfile", dockerfile).ok());
    ASSERT_TRUE(tar.add_file("fixture", read_file(KELVO_DOCKER_FIXTURE), 0755).ok());
    kd::BuildOptions o;
    o.tags = {image()};
    o.labels = test_labels();
    // Without the build cache: looking a step up in it walks every image made from the same parent (for
    // FROM scratch, every image without one), and the daemon fails the build with "unable to find image" when
    // another test process removes one of those meanwhile, as each of these processes does when it ends.
    o.no_cache = true;
    run([&]() -> awaitable<void> {
      auto s = co_await client()->build_image(o, tar.finish());
      while (auto m = co_await s.next()) {
        if (auto e = kd::stream_error_message(*m)) throw std::runtime_error(*e);
      }
    }());
  }

  void TearDown() override {
    if (!daemon_answers()) return;
    auto c = client();
    kd::Filters run_filter{{"label", {"kelvo.test.run=" + run_id()}}};
    auto containers = run(c->list_containers(run_filter));
    auto networks = run(c->list_networks(run_filter));
    for (const auto& x : containers) ADD_FAILURE() << "container left behind: " << x.id;
    for (const auto& n : networks) ADD_FAILURE() << "network left behind: " << n.name;
    // Clean up even after a failure, so that the next run starts clean.
    for (const auto& x : containers) run(c->remove_container(x.id, true, true));
    for (const auto& n : networks) run(c->remove_network(n.id));
    run(c->remove_image(image()));
    EXPECT_FALSE(run(c->inspect_image(image()))) << "test image left behind";
  }
};

const auto* const env = ::testing::AddGlobalTestEnvironment(new DockerEnvironment);

class Docker : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!daemon_answers()) GTEST_SKIP() << "no Docker daemon at /var/run/docker.sock";
    c_ = client();
    docker_ = kd::DockerContext::over(c_);
  }

  kd::ContainerRequest request(std::vector<std::string> cmd) {
    kd::ContainerRequest r;
    r.image_name = "kelvo-test/docker-fixture";
    r.image_tag = run_id();
    r.name = unique_name("c");
    r.cmd = std::move(cmd);
    r.labels = test_labels();
    return r;
  }

  bool exists(const std::string& id) {
    auto all = run(c_->list_containers({{"id", {id}}}));
    return !all.empty();
  }

  std::shared_ptr<kd::DockerClient> c_;
  std::shared_ptr<kd::DockerContext> docker_;
};

std::string start_error(std::shared_ptr<kd::DockerContext> c, kd::ContainerRequest r) {
  try {
    auto h = run(kd::start_container(c, std::move(r)));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

std::string connect_and_read(const std::string& host, std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  asio::ip::tcp::socket s(io);
  asio::connect(s, resolver.resolve(host, std::to_string(port)));
  std::string out;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(out), ec);
  return out;
}

}  // namespace

TEST_F(Docker, PingNegotiatesTheVersionDownToTheDaemons) {
  auto daemon = run(c_->ping());
  ASSERT_TRUE(daemon);
  auto v = run(c_->api_version());
  EXPECT_EQ(v, kd::negotiate_api_version("1.52", *daemon));
  EXPECT_LE(kd::compare_api_versions(v, "1.52"), 0);
  auto info = run(c_->version());
  EXPECT_FALSE(info.version.empty());
  EXPECT_EQ(info.api_version, *daemon);

  kd::ClientOptions old;
  old.api_version = "1.30";
  auto older = kd::DockerClient::create(kd::unix_endpoint("/var/run/docker.sock"), old);
  ASSERT_TRUE(older.ok());
  EXPECT_EQ(run((*older)->api_version()), "1.30");
  EXPECT_FALSE(run((*older)->version()).version.empty());
}

TEST_F(Docker, ErrorsCarryTheStatusAndTheDaemonsMessage) {
  try {
    run(c_->inspect_container("kelvo-test-no-such-container"));
    FAIL() << "no error";
  } catch (const kd::DockerError& e) {
    EXPECT_EQ(e.status(), 404u);
    EXPECT_NE(std::string(e.what()).find("Docker responded with status code 404: No such container"),
              std::string::npos)
        << e.what();
  }
  // Missing objects that the calls report as absent rather than as errors.
  EXPECT_FALSE(run(c_->inspect_image("kelvo-test/no-such-image:1")));
  EXPECT_FALSE(run(c_->remove_image("kelvo-test/no-such-image:1")));
}

TEST_F(Docker, AnUnreachableDaemonIsAnErrorWithoutStatus) {
  auto gone = kd::DockerClient::create(kd::unix_endpoint("/tmp/kelvo-test-no-daemon.sock"));
  ASSERT_TRUE(gone.ok());  // creating a client does not contact the daemon
  try {
    run((*gone)->ping());
    FAIL() << "no error";
  } catch (const kd::DockerError& e) {
    EXPECT_EQ(e.status(), 0u);
    EXPECT_NE(std::string(e.what()).find("unix:///tmp/kelvo-test-no-daemon.sock"), std::string::npos)
        << e.what();
  }
}

TEST_F(Docker, ReferencesWithSlashAndColonReachTheDaemonEncoded) {
  auto img = run(c_->inspect_image(image()));
  ASSERT_TRUE(img) << image();
  EXPECT_TRUE(img->contains("Id"));
}

TEST_F(Docker, NamesBreakingDockersRuleAreRefusedBeforeAnyRequest) {
  for (std::string bad : {"a", "-abc", "has space", "sl/ash", "kelvo-test-\xc3\xa4"}) {
    auto r = request({"sleep"});
    r.name = bad;
    EXPECT_NE(start_error(docker_, r).find("invalid container name"), std::string::npos) << bad;
    kd::NetworkCreateOptions n;
    n.name = bad;
    try {
      run(c_->create_network(n));
      ADD_FAILURE() << "network " << bad << " created";
    } catch (const kd::DockerError& e) {
      EXPECT_EQ(e.status(), 0u);
      EXPECT_NE(std::string(e.what()).find("invalid network name"), std::string::npos) << e.what();
    }
  }
}

TEST_F(Docker, StartWaitsForLogLinesAndPublishesPortsOnLoopback) {
  auto r = request({"serve", "8080"});
  r.exposed_ports = {kd::ContainerPort{8080}};
  r.wait_conditions = {kd::WaitCondition::stdout_message("listening on 8080"),
                       kd::WaitCondition::stderr_message("ready for connections")};
  auto h = run(kd::start_container(docker_, r));
  EXPECT_EQ(h.name(), *r.name);
  EXPECT_EQ(h.host().value(), "localhost");
  auto port = h.host_port(8080);
  ASSERT_TRUE(port.ok()) << port.error();
  EXPECT_EQ(connect_and_read("127.0.0.1", *port), "hello\n");
  EXPECT_FALSE(h.host_port(9999).ok());

  auto info = run(h.inspect());
  EXPECT_TRUE(info.running);
  ASSERT_EQ(info.ports["8080/tcp"].size(), 1u);
  EXPECT_EQ(info.ports["8080/tcp"][0].host_ip, "127.0.0.1");
  auto labels = info.raw.at("Config").at("Labels").as_object();
  EXPECT_EQ(labels.at(kd::managed_by_label).as_string(), kd::managed_by_value);
  EXPECT_EQ(labels.at("kelvo.test").as_string(), "1");

  auto id = h.id();
  run(h.remove());
  run(h.remove());  // idempotent
  EXPECT_FALSE(exists(id));
}

TEST_F(Docker, TheBridgeGatewayIsFoundAndIsAnAddressOfThisMachine) {
#ifndef __linux__
  GTEST_SKIP() << "the daemon runs in a machine of its own";
#endif
  // Whether the daemon names the gateway or not (Docker 20.10 often leaves it out of the default bridge).
  const auto bridge = run(c_->inspect_network(kd::bridge_network_name)).raw;
  auto gateway = kd::network_gateway(bridge, kd::interface_addresses(kd::bridge_interface_name(bridge)));
  ASSERT_TRUE(gateway.ok()) << gateway.error();
  auto own = kd::interface_addresses();
  ASSERT_TRUE(own.ok()) << own.error();
  // The daemon runs on this machine, so its bridge's gateway is one of our addresses: even when this machine
  // is itself a container (with the daemon inside it), published ports stay on loopback.
  EXPECT_NE(std::find(own->begin(), own->end(), asio::ip::make_address(*gateway)), own->end()) << *gateway;
  kd::PortAccessFacts facts;
  facts.inside_container = true;
  facts.bridge_gateway = *gateway;
  facts.own_addresses = *own;
  const kd::PortAccess loopback{"localhost", "127.0.0.1", false, {}};
  auto chosen = kd::choose_port_access(c_->endpoint(), facts);
  ASSERT_TRUE(chosen.ok()) << chosen.error();
  EXPECT_EQ(*chosen, loopback) << chosen->host;
  // The same through a context, with this process's own facts, twice (the second from what was kept).
  for (int i = 0; i < 2; ++i) {
    // (In an optional: the future that carries it needs a default value.)
    auto access = run([&]() -> awaitable<std::optional<kelvo::Result<kd::PortAccess>>> {
                    co_return co_await docker_->port_access();
                  }())
                      .value();
    ASSERT_TRUE(access.ok()) << access.error();
    EXPECT_EQ(*access, loopback) << access->host;
  }
}

// The toolkit inside a container on the daemon's bridge network (a network namespace of its own), with the
// daemon's socket mounted: its published ports are bound to and reached through the bridge gateway. The
// container runs this machine's build of the probe on this machine's /usr over the base image.
TEST_F(Docker, FromInsideAContainerPublishedPortsAreReachedThroughTheBridgeGateway) {
#ifndef __linux__
  GTEST_SKIP() << "runs this machine's programs inside a Linux container";
#endif
  const std::string base = "kelvo-test/base:bookworm";
  if (!run(c_->inspect_image(base))) GTEST_SKIP() << "no local image " << base;
  // As the probe finds it from inside, where the bridge interface is not to be seen.
  auto gateway = kd::network_gateway(run(c_->inspect_network(kd::bridge_network_name)).raw);
  ASSERT_TRUE(gateway.ok()) << gateway.error();

  const std::string probe = "/kelvo-inside-probe";
  boost::json::object body;
  body["Image"] = base;
  body["Cmd"] =
      boost::json::array{probe, "kelvo-test/docker-fixture", run_id(), unique_name("inner"), run_id()};
  boost::json::object labels;
  for (const auto& [k, v] : test_labels()) labels[k] = v;
  body["Labels"] = labels;
  body["HostConfig"] = boost::json::object{
      {"Binds", boost::json::array{"/var/run/docker.sock:/var/run/docker.sock", "/usr:/usr:ro",
                                   std::string(KELVO_DOCKER_INSIDE_PROBE) + ":" + probe + ":ro"}}};
  kd::ContainerCreateOptions o;
  o.name = unique_name("probe");
  auto created = run(c_->create_container(o, body));
  std::int64_t code = -1;
  std::string output;
  try {
    run(c_->start_container(created.id));
    code = run(c_->wait_container(created.id));
    auto logs = run(c_->logs(created.id, kd::LogsOptions{}));
    run([&]() -> awaitable<void> {
      while (auto f = co_await logs.next()) output += f->payload;
    }());
  } catch (...) {
    run(c_->remove_container(created.id, true, true));
    throw;
  }
  run(c_->remove_container(created.id, true, true));

  ASSERT_EQ(code, 0) << output;
  std::map<std::string, std::vector<std::string>> seen;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (auto sep = line.find(": "); sep != std::string::npos)
      seen[line.substr(0, sep)].push_back(line.substr(sep + 2));
  }
  using list = std::vector<std::string>;
  EXPECT_EQ(seen["inside"], list{"yes"}) << output;
  EXPECT_EQ(seen["through gateway"], list{"yes"}) << output;
  EXPECT_EQ(seen["host"], list{*gateway}) << output;
  // Bound to the gateway only, never to every address.
  EXPECT_EQ(seen["bound"], list{*gateway}) << output;
  EXPECT_EQ(seen["answer"], list{"hello"}) << output;
}

TEST_F(Docker, ALogConditionCountsOccurrencesOnTheChosenChannel) {
  // "listening on 8080" comes once on stdout only: asking for it on stderr, or twice, never succeeds.
  struct Case {
    kd::WaitCondition condition;
    bool ready;
  } cases[] = {
      {kd::WaitCondition::log_message(kd::LogChannel::Both, "ready for connections"), true},
      {kd::WaitCondition::log_message(kd::LogChannel::Both, "n", 3), true},  // "starting up", "listening on"
      {kd::WaitCondition::stderr_message("listening on 8080"), false},
      {kd::WaitCondition::stdout_message("listening on 8080", 2), false},
  };
  for (const auto& c : cases) {
    auto r = request({"serve", "8080"});
    r.wait_conditions = {c.condition};
    r.startup_timeout = 1500ms;
    auto err = start_error(docker_, r);
    if (c.ready) {
      EXPECT_EQ(err, "no error") << c.condition.describe();
    } else {
      EXPECT_NE(err.find("was not ready within 1.500s: still waiting for " + c.condition.describe()),
                std::string::npos)
          << err;
    }
  }
}

TEST_F(Docker, FixedHostPortBinding) {
  // A free port of this machine, then bound to the container.
  const auto free_port = static_cast<std::uint16_t>(kelvo_test_free_port());
  ASSERT_NE(free_port, 0);
  auto r = request({"serve", "8080"});
  r.port_bindings = {kd::PortBinding{kd::ContainerPort{8080}, free_port, ""}};
  r.wait_conditions = {kd::WaitCondition::stdout_message("listening on")};
  auto h = run(kd::start_container(docker_, r));
  ASSERT_TRUE(h.host_port(8080).ok());
  EXPECT_EQ(*h.host_port(8080), free_port);
  EXPECT_EQ(connect_and_read("127.0.0.1", free_port), "hello\n");
  run(h.remove());
}

TEST_F(Docker, HealthWaitEndsWhenTheProbeSucceeds) {
  auto r = request({"serve", "8080"});
  r.healthcheck =
      kd::Healthcheck{{"CMD", "/fixture", "probe", "8080"}, 100ms, 1s, 20, std::nullopt, std::nullopt};
  r.wait_conditions = {kd::WaitCondition::healthy()};
  auto h = run(kd::start_container(docker_, r));
  auto info = run(h.inspect());
  ASSERT_TRUE(info.health);
  EXPECT_EQ(*info.health, "healthy");
  // The health check reached the daemon as given.
  auto hc = info.raw.at("Config").at("Healthcheck").as_object();
  EXPECT_EQ(hc.at("Interval").to_number<std::int64_t>(), 100'000'000);
  EXPECT_EQ(hc.at("Retries").to_number<std::int64_t>(), 20);
  EXPECT_FALSE(hc.contains("StartPeriod"));
  run(h.remove());
}

TEST_F(Docker, HealthWaitFailsOnUnhealthyOrWithoutHealthCheck) {
  auto r = request({"serve", "8080"});
  r.healthcheck =
      kd::Healthcheck{{"CMD", "/fixture", "probe", "9"}, 100ms, 1s, 2, std::nullopt, std::nullopt};
  r.wait_conditions = {kd::WaitCondition::healthy()};
  auto err = start_error(docker_, r);
  EXPECT_NE(err.find("became unhealthy"), std::string::npos) << err;
  EXPECT_NE(err.find("listening on 8080"), std::string::npos) << err;  // the last log lines

  auto plain = request({"serve", "8080"});
  plain.wait_conditions = {kd::WaitCondition::healthy()};
  err = start_error(docker_, plain);
  EXPECT_NE(err.find("has no health check"), std::string::npos) << err;
}

TEST_F(Docker, AContainerThatExitsEndsTheWaitAtOnceWithCodeAndLastLines) {
  struct Case {
    kd::WaitCondition condition;
  } cases[] = {{kd::WaitCondition::stdout_message("never printed")},
               {kd::WaitCondition::delay(30s)},
               {kd::WaitCondition::healthy()}};
  for (const auto& c : cases) {
    auto r = request({"fail", "3"});
    r.healthcheck =
        kd::Healthcheck{{"CMD", "/fixture", "probe", "1"}, 10s, 1s, 3, std::nullopt, std::nullopt};
    r.wait_conditions = {c.condition};
    auto begun = std::chrono::steady_clock::now();
    auto err = start_error(docker_, r);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s) << c.condition.describe();
    EXPECT_NE(
        err.find("container " + *r.name + " exited with code 3 while waiting for " + c.condition.describe()),
        std::string::npos)
        << err;
    EXPECT_NE(err.find("about to fail"), std::string::npos) << err;
    EXPECT_NE(err.find("fatal: configuration missing"), std::string::npos) << err;
    EXPECT_TRUE(run(c_->list_containers({{"name", {*r.name}}})).empty()) << "failed start left its container";
  }
}

TEST_F(Docker, DelayConditionWaitsItsTime) {
  auto r = request({"serve", "8080"});
  r.wait_conditions = {kd::WaitCondition::stdout_message("listening"), kd::WaitCondition::delay(700ms)};
  auto begun = std::chrono::steady_clock::now();
  auto h = run(kd::start_container(docker_, r));
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 700ms);
  run(h.remove());
}

TEST_F(Docker, FilesAreCopiedInBeforeTheStart) {
  // The container's own command reads the file, so it had to be there before the start.
  auto r = request({"cat", "/etc/kelvo/deep/greeting.txt"});
  r.files = {kd::FileToCopy{"/etc/kelvo/deep/greeting.txt", "hello from the host\n", 0600}};
  r.wait_conditions = {kd::WaitCondition::stdout_message("hello from the host")};
  auto h = run(kd::start_container(docker_, r));
  run(h.remove());

  auto relative = request({"sleep"});
  relative.files = {kd::FileToCopy{"etc/x", "x", 0644}};
  EXPECT_NE(start_error(docker_, relative).find("absolute path"), std::string::npos);
}

TEST_F(Docker, ExecRunsInsideWithOutputAndExitCode) {
  auto r = request({"sleep"});
  auto h = run(kd::start_container(docker_, r));
  auto ok = run(h.exec(std::vector<std::string>{"/fixture", "echo", "one", "two"}));
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_EQ(ok.stdout_text, "one\ntwo\n");
  auto bad = run(h.exec(std::vector<std::string>{"/fixture", "fail", "7"}));
  EXPECT_EQ(bad.exit_code, 7);
  EXPECT_EQ(bad.stderr_text, "fatal: configuration missing\n");
  run(h.remove());
}

TEST_F(Docker, CommandsAfterStartSeeTheMappedPortsAndWaitOnTheContainerLog) {
  auto r = request({"serve", "8080", "/trigger"});
  r.exposed_ports = {kd::ContainerPort{8080}};
  r.wait_conditions = {kd::WaitCondition::stdout_message("listening on")};
  std::uint16_t seen_port = 0;
  r.commands_after_start =
      [&](const kd::ContainerState& s) -> kelvo::Result<std::vector<kd::StartedContainerCommand>> {
    auto p = s.host_port(8080);
    if (!p) return kelvo::make_error(p.error());
    seen_port = *p;
    return std::vector<kd::StartedContainerCommand>{
        {{"/fixture", "write", "/trigger", "port " + std::to_string(*p)},
         {kd::WaitCondition::stdout_message("triggered: port " + std::to_string(*p))}}};
  };
  auto h = run(kd::start_container(docker_, r));
  ASSERT_NE(seen_port, 0);
  EXPECT_EQ(*h.host_port(8080), seen_port);

  // The same through the handle: only lines from the command on count.
  try {
    run(h.exec(kd::StartedContainerCommand{{"/fixture", "echo", "x"},
                                           {kd::WaitCondition::stdout_message("listening on")}},
               1s));
    ADD_FAILURE() << "a line from before the command satisfied its condition";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("was not ready within 1s"), std::string::npos) << e.what();
  }
  run(h.remove());
}

TEST_F(Docker, FailingCommandsAfterStartFailTheStart) {
  auto unmapped = request({"serve", "8080"});
  unmapped.commands_after_start =
      [](const kd::ContainerState& s) -> kelvo::Result<std::vector<kd::StartedContainerCommand>> {
    auto p = s.host_port(9092);
    if (!p) return kelvo::make_error(p.error());
    return std::vector<kd::StartedContainerCommand>{};
  };
  EXPECT_NE(start_error(docker_, unmapped).find("container port 9092/tcp is not published"),
            std::string::npos);

  auto failing = request({"serve", "8080"});
  failing.commands_after_start =
      [](const kd::ContainerState&) -> kelvo::Result<std::vector<kd::StartedContainerCommand>> {
    return std::vector<kd::StartedContainerCommand>{{{"/fixture", "fail", "5"}, {}}};
  };
  auto err = start_error(docker_, failing);
  EXPECT_NE(err.find("command `/fixture fail 5` in container " + *failing.name +
                     " exited with code 5: fatal: "
                     "configuration missing"),
            std::string::npos)
      << err;
}

TEST_F(Docker, StartTimesOutAndRemovesTheContainer) {
  auto r = request({"serve", "8080"});
  r.wait_conditions = {kd::WaitCondition::stdout_message("never printed")};
  // Long enough for the fixture's first lines to be logged on a loaded machine.
  r.startup_timeout = 3s;
  auto err = start_error(docker_, r);
  EXPECT_NE(err.find("container " + *r.name +
                     " was not ready within 3s: still waiting for log message \"never "
                     "printed\" on stdout (1 time) (seen 0 of 1 times); last log lines:\n"),
            std::string::npos)
      << err;
  // The two outputs interleave in no fixed order; each keeps its own.
  EXPECT_NE(err.find("\n  starting up\n  listening on 8080"), std::string::npos) << err;
  EXPECT_NE(err.find("\n  ready for connections"), std::string::npos) << err;
  EXPECT_TRUE(run(c_->list_containers({{"name", {*r.name}}})).empty());
}

TEST_F(Docker, DroppingTheHandleRemovesTheContainer) {
  std::string id;
  {
    auto h = run(kd::start_container(docker_, request({"sleep"})));
    id = h.id();
    EXPECT_TRUE(exists(id));
  }
  EXPECT_FALSE(exists(id));

  // Moving a handle keeps one owner; assigning over a handle removes what it held.
  auto a = run(kd::start_container(docker_, request({"sleep"})));
  auto b = run(kd::start_container(docker_, request({"sleep"})));
  auto a_id = a.id(), b_id = b.id();
  kd::ContainerHandle moved = std::move(a);
  moved = std::move(b);
  EXPECT_FALSE(exists(a_id));
  EXPECT_TRUE(exists(b_id));
  run(moved.remove());
  EXPECT_FALSE(exists(b_id));

  // A container removed behind the handle's back is no error.
  auto c = run(kd::start_container(docker_, request({"sleep"})));
  run(c_->remove_container(c.id(), true, true));
  EXPECT_NO_THROW(run(c.remove()));
}

TEST_F(Docker, LowLevelContainerLifecycleLogsAndWait) {
  boost::json::object body;
  body["Image"] = image();
  body["Cmd"] = boost::json::array{"echo", "first line", "second line"};
  boost::json::object labels;
  for (const auto& [k, v] : test_labels()) labels[k] = v;
  body["Labels"] = labels;
  kd::ContainerCreateOptions o;
  o.name = unique_name("raw");
  o.platform = "";  // sent empty: the daemon's default
  auto created = run(c_->create_container(o, body));
  run(c_->start_container(created.id));
  EXPECT_EQ(run(c_->wait_container(created.id)), 0);
  auto logs = run(c_->logs(created.id, kd::LogsOptions{}));
  std::vector<std::string> lines;
  run([&]() -> awaitable<void> {
    while (auto f = co_await logs.next()) {
      EXPECT_EQ(f->source, kd::LogSource::Stdout);
      lines.push_back(f->payload);
    }
  }());
  EXPECT_EQ(lines, (std::vector<std::string>{"first line\n", "second line\n"}));
  auto info = run(c_->inspect_container(created.id));
  EXPECT_FALSE(info.running);
  EXPECT_EQ(info.status, "exited");
  EXPECT_EQ(info.name, *o.name);
  run(c_->start_container(created.id));  // runs once more; a started container answers 304 to a second start
  run(c_->stop_container(created.id, 1));
  run(c_->remove_container(created.id, false, true));
  try {
    run(c_->remove_container(created.id, false, true));
    ADD_FAILURE() << "second removal succeeded";
  } catch (const kd::DockerError& e) {
    EXPECT_TRUE(e.not_found()) << e.what();
  }
}

TEST_F(Docker, NetworksAreCreatedInspectedListedAndRemoved) {
  kd::NetworkCreateOptions n;
  n.name = unique_name("net");
  n.labels = test_labels();
  auto id = run(c_->create_network(n));
  EXPECT_FALSE(id.empty());
  auto info = run(c_->inspect_network(n.name));
  EXPECT_EQ(info.id, id);
  EXPECT_EQ(info.driver, "bridge");
  EXPECT_EQ(info.labels.at("kelvo.test"), "1");
  // A second network of the same name is refused, not made.
  try {
    run(c_->create_network(n));
    ADD_FAILURE() << "duplicate network created";
  } catch (const kd::DockerError& e) {
    EXPECT_EQ(e.status(), 409u) << e.what();
  }
  auto listed = run(c_->list_networks({{"name", {n.name}}}));
  ASSERT_EQ(listed.size(), 1u);

  // A container on the network under an alias.
  auto r = request({"sleep"});
  r.network = n.name;
  r.network_aliases = {"fixture-alias"};
  auto h = run(kd::start_container(docker_, r));
  auto ci = run(h.inspect());
  auto aliases = ci.raw.at("NetworkSettings").at("Networks").at(n.name).at("Aliases");
  EXPECT_NE(boost::json::serialize(aliases).find("fixture-alias"), std::string::npos);
  run(h.remove());

  run(c_->remove_network(n.name));
  try {
    run(c_->inspect_network(n.name));
    ADD_FAILURE() << "network still there";
  } catch (const kd::DockerError& e) {
    EXPECT_TRUE(e.not_found()) << e.what();
  }
}

TEST_F(Docker, PullOfAnUnreachableImageFailsWithTheDaemonsText) {
  // Nothing listens on port 1: the daemon gives up at once.
  auto r = request({"sleep"});
  r.image_name = "127.0.0.1:1/kelvo-test/missing";
  r.image_tag = "1";
  auto err = start_error(docker_, r);
  EXPECT_NE(err.find("image 127.0.0.1:1/kelvo-test/missing:1 is not present and could not be pulled: "),
            std::string::npos)
      << err;
  EXPECT_TRUE(run(c_->list_containers({{"name", {*r.name}}})).empty());
}

TEST_F(Docker, AFailedBuildReportsInStreamAndLeavesNoContainer) {
  kd::TarWriter tar;
  ASSERT_TRUE(tar.add_file("Dockerfile", "FROM " + image() + "\nRUN [\"/fixture\", \"fail\", \"4\"]\n").ok());
  kd::BuildOptions o;
  o.tags = {"kelvo-test/docker-failed-build:" + run_id()};
  o.labels = test_labels();
  std::vector<std::string> output;
  std::optional<std::string> error;
  run([&]() -> awaitable<void> {
    auto s = co_await c_->build_image(o, tar.finish());
    while (auto m = co_await s.next()) {
      if (auto e = kd::stream_error_message(*m)) {
        error = e;
        break;
      }
      if (auto* t = m->if_contains("stream"); t && t->is_string()) output.emplace_back(t->as_string());
    }
  }());
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("returned a non-zero code: 4"), std::string::npos) << *error;
  EXPECT_FALSE(output.empty());
  // forcerm: the failed step's container is gone too.
  auto left = run(c_->list_containers({{"ancestor", {image()}}}));
  for (const auto& x : left) ADD_FAILURE() << "build left container " << x.id << " (" << x.state << ")";
}
