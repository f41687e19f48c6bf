// The LocalStack kind without Docker: the health judgement, the socket choice and the container request, the
// dependency's readiness and reset rules over a scripted container layer and probe, the playbook's refusals
// and the factory's source-directory check.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "kelvo/localstack/container_impl.hpp"
#include "kelvo/localstack/healthcheck.hpp"
#include "kelvo/localstack/kind.hpp"
#include "kelvo/localstack/localstack_dependency.hpp"
#include "kelvo/localstack/managed_playbook.hpp"
#include "kelvo/localstack/playbook.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/docker/client.hpp"

namespace kelvo::localstack {
namespace {
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Drives one coroutine to its end on a private io_context. The order matters: co_spawn only queues
// the work, io.run() executes it on this thread and returns when nothing is left, and only then
// can get() return without blocking for good. get() also rethrows an exception that left the
// coroutine, which is how abort_text sees aborts raised inside run_sync.
template <class T>
T run_sync(awaitable<T> op) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.run();
  return f.get();
}

// The marker returned when nothing was thrown makes a missing abort fail the text comparison with
// a readable message. Only exceptions derived from std::exception are turned into text; others
// pass through.
std::string abort_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no abort>";
}

// Success becomes the empty string, so the tables below can hold both outcomes in one column: an
// expected "" means the call must succeed.
std::string error_of(const Result<void>& r) {
  return r ? "" : r.error();
}

TEST(LocalstackHealth, UrlDropsTrailingSlashes) {
  for (const char* target : {"http://h:1", "http://h:1/", "http://h:1///"}) {
    EXPECT_EQ(health_url(target), "http://h:1/_localstack/health") << target;
  }
}

TEST(LocalstackHealth, Judgement) {
  const std::string mixed = R"({"services": {"sqs": "running", "lambda": "error", "events": "available"}})";
  // An empty services list means that every service in the body is judged; a non-empty list limits
  // the judgement to the named ones. So the lambda error in the mixed body fails the case with no
  // list but not the case that asks for sqs alone.
  struct Case {
    unsigned status;
    std::string body;
    std::vector<std::string> services;
    std::string expected;
  } cases[] = {
      {200, mixed, {"sqs"}, ""},
      {200, mixed, {"sqs", "events"}, ""},
      {200, mixed, {}, "service lambda is in state 'error'"},
      {200, mixed, {"sqs", "s3"}, "health body missing service 's3'"},
      {200, mixed, {"LAMBDA"}, "health body missing service 'LAMBDA'"},
      {200, R"({"services": {"sqs": 1}})", {"sqs"}, "service sqs is in state ''"},
      {200, R"({"services": {"sqs": "Running"}})", {"sqs"}, "service sqs is in state 'Running'"},
      {200,
       R"({"services": {"b": "disabled", "a": "starting", "c": "x"}})",
       {},
       "service a is in state 'starting'"},
      {200, R"({"services": {}})", {}, ""},
      {200, R"({"services": []})", {}, "health body missing 'services' object"},
      {200, R"({"status": "ok"})", {}, "health body missing 'services' object"},
      {200, R"([1])", {}, "health body missing 'services' object"},
      {503, mixed, {"sqs"}, "health endpoint returned 503 Service Unavailable"},
      {404, "", {}, "health endpoint returned 404 Not Found"},
      {432, "", {}, "health endpoint returned 432 <unknown status code>"},
  };
  // The rows also fix the order of the checks and of the report. The status comes before the body:
  // 503 fails although the body shows sqs running. With several services in a bad state, a is
  // named although b stands first in the text. Names and states match with regard to case, and a
  // state that is not a string is reported as ''.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(judge_health(c.status, c.body, c.services)), c.expected) << c.body;
  }
  // Only the prefix is compared, because the rest is the JSON parser's own wording.
  EXPECT_THAT(error_of(judge_health(200, "{not json", {})), StartsWith("health body decode failed: "));
}

TEST(LocalstackHealth, ABudgetOfZeroSendsNothing) {
  LocalstackHealthCheck check({"sqs"});
  // The text "no attempts made" is the evidence that nothing was sent: a request to this port
  // would have left its own failure as the last error.
  auto r = run_sync(check.check("x", "http://127.0.0.1:1", 0));
  EXPECT_EQ(error_of(r), "localstack healthcheck timed out after 0ms (last error: no attempts made)");
}

TEST(LocalstackHealth, ARefusingPeerIsRetriedUntilTheBudgetEnds) {
  LocalstackHealthCheck check({});
  // The last error must come from a real request, so at least one attempt was made within the 350
  // ms. The address ends in a slash here to take the same path through the URL clean-up as a
  // user's setting might.
  auto r = run_sync(check.check("x", "http://127.0.0.1:1/", 350));
  EXPECT_THAT(
      error_of(r),
      StartsWith("localstack healthcheck timed out after 350ms (last error: health request failed: "));
}

// A peer that answers 200 with a length it never sends: the body is not read whole.
TEST(LocalstackHealth, ABodyCutShortIsADecodeFailure) {
  namespace asio = boost::asio;
  asio::io_context io;
  // Port 0 lets the system pick a free port, read back on the next line. The acceptor is already
  // listening before the peer thread and the probe start, so an early connection waits in the
  // queue and is not refused.
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  // Written by the test thread and read by the peer thread, hence atomic.
  std::atomic<bool> done{false};
  std::thread peer([&] {
    // The probe tries again until its budget ends, so the peer must serve any number of
    // connections, each on a fresh socket. The flag is tested again after accept, because the peer
    // spends its idle time blocked there.
    while (!done.load()) {
      asio::ip::tcp::socket socket(io);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      if (ec || done.load()) break;
      // The header promises 64 bytes but only the 14 of the opening JSON follow, so the shutdown
      // below ends the stream 50 bytes early.
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 64\r\n\r\n{\"services\": {";
      // Errors go into ec and are ignored: a probe that has already hung up must not raise an
      // exception here, since one leaving the thread function would end the whole process.
      asio::write(socket, asio::buffer(answer), ec);
      socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    }
  });
  LocalstackHealthCheck check({});
  auto r = run_sync(check.check("x", fmt::format("http://127.0.0.1:{}", port), 600));
  // Set before the wake-up connection below. In the other order the peer could take that
  // connection for a probe, answer it and block in accept again, and join would never return.
  done = true;
  {
    asio::ip::tcp::socket wake(io);
    boost::system::error_code ec;
    wake.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  }
  peer.join();
  EXPECT_THAT(error_of(r), StartsWith("localstack healthcheck timed out after 600ms (last error: health body "
                                      "decode failed: "));
}

// A time limit beyond what the clock can hold never runs out: the probe asks as usual, it does not give up
// before its first attempt.
TEST(LocalstackHealth, ALimitBeyondTheClockIsNoLimit) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  // Serves exactly one connection, so the probe has to succeed on its first answered request.
  std::thread peer([&] {
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    acceptor.accept(socket, ec);
    if (ec) return;
    // Complete this time: the Content-Length below is taken from this text, 32 bytes.
    const std::string body = R"({"services": {"sqs": "running"}})";
    const std::string answer = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: "
        "close\r\n\r\n{}",
        body.size(), body);
    asio::write(socket, asio::buffer(answer), ec);
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  });
  LocalstackHealthCheck check({"sqs"});
  // UINT64_MAX milliseconds is about 1.8e19, while a signed 64-bit count of nanoseconds ends near
  // 9.2e12 milliseconds. A deadline computed by plain addition could wrap into the past and end
  // the probe at once.
  auto r = run_sync(check.check("x", fmt::format("http://127.0.0.1:{}", port), UINT64_MAX));
  {
    // Wakes the peer when the probe never came.
    asio::ip::tcp::socket wake(io);
    boost::system::error_code ec;
    // If the probe did come, the peer has already left accept and this connection merely waits in
    // the queue; its result is ignored either way.
    wake.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  }
  peer.join();
  EXPECT_EQ(error_of(r), "");
}

TEST(LocalstackSocket, Choice) {
  // The environment and the existing files are both given as data, so the outcome does not depend
  // on the machine running the test.
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> existing;
    std::string expected;  // the path, or "!" + the path the error names
  } cases[] = {
      {{}, {"/var/run/docker.sock"}, "/var/run/docker.sock"},
      {{{"KELVO_DOCKER_SOCKET_PATH", "  /x/d.sock \n"}}, {"/x/d.sock"}, "/x/d.sock"},
      {{{"KELVO_DOCKER_SOCKET_PATH", "   "}}, {"/var/run/docker.sock"}, "/var/run/docker.sock"},
      {{{"KELVO_DOCKER_SOCKET_PATH", "/k"}, {"DOCKER_HOST", "unix:///d"}}, {"/k", "/d"}, "/k"},
      {{{"DOCKER_HOST", " unix:// /run/u.sock "}}, {"/run/u.sock"}, "/run/u.sock"},
      {{{"DOCKER_HOST", "unix://"}}, {"/var/run/docker.sock"}, "/var/run/docker.sock"},
      {{{"DOCKER_HOST", "tcp://1.2.3.4:2375"}}, {"/var/run/docker.sock"}, "/var/run/docker.sock"},
      {{}, {}, "!/var/run/docker.sock"},
      // A typo is refused rather than mounting an empty directory.
      {{{"KELVO_DOCKER_SOCKET_PATH", "/var/run/dokcer.sock"}},
       {"/var/run/docker.sock"},
       "!/var/run/dokcer.sock"},
      {{{"KELVO_DOCKER_SOCKET_PATH", "\xff/bad"}}, {"/var/run/docker.sock"}, "/var/run/docker.sock"},
  };
  for (const auto& c : cases) {
    auto getenv = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    auto exists = [&](const std::string& p) {
      return std::find(c.existing.begin(), c.existing.end(), p) != c.existing.end();
    };
    auto r = docker_socket_path(getenv, exists);
    // The mark is cut off before comparing: "!/var/run/docker.sock" requires the error to hold
    // "/var/run/docker.sock does not exist".
    if (c.expected.starts_with("!")) {
      ASSERT_FALSE(r) << c.expected;
      EXPECT_THAT(r.error(), StartsWith(std::string(socket_message)));
      EXPECT_THAT(r.error(), HasSubstr(c.expected.substr(1) + " does not exist"));
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.expected);
    }
  }
}

// Returns the first entry of that name. "<unset>" keeps a variable that is absent apart from one
// set to an empty value.
std::string env_of(const docker::ContainerRequest& r, const std::string& name) {
  for (const auto& [k, v] : r.env)
    if (k == name) return v;
  return "<unset>";
}

TEST(LocalstackContainerRequest, Content) {
  auto r = localstack_request(0, "localstack/localstack", "4.14.0-x", "ls-name", {"sqs", "lambda", "lambda"});
  ASSERT_TRUE(r) << r.error();  // the machine's socket exists where these tests run
  EXPECT_EQ(r->image_reference(), "localstack/localstack:4.14.0-x");
  EXPECT_EQ(r->name, "ls-name");
  // The list is passed on as given, in order and with the repeated lambda.
  EXPECT_EQ(env_of(*r, "SERVICES"), "sqs,lambda,lambda");
  EXPECT_EQ(env_of(*r, "LS_LOG"), "error");
  EXPECT_EQ(env_of(*r, "DEBUG"), "0");
  EXPECT_EQ(env_of(*r, "PERSISTENCE"), "0");
  ASSERT_EQ(r->binds.size(), 1u);
  // Only the container side of the bind is fixed; the host side is whatever socket path was chosen
  // on this machine.
  EXPECT_THAT(r->binds[0], testing::EndsWith(":/var/run/docker.sock"));
  ASSERT_EQ(r->port_bindings.size(), 1u);
  EXPECT_EQ(r->port_bindings[0].container.port, 4566);
  // Host port 0 leaves the choice of a free port to Docker.
  EXPECT_EQ(r->port_bindings[0].host_port, 0);
  ASSERT_TRUE(r->healthcheck);
  EXPECT_EQ(r->healthcheck->retries, 48u);
  // Bash treats /dev/tcp/host/port as a connection attempt, so the command succeeds once the port
  // accepts connections inside the container. It says nothing about the services behind it.
  EXPECT_EQ(r->healthcheck->test.back(), "bash -lc 'echo > /dev/tcp/127.0.0.1/4566'");
  EXPECT_EQ(r->platform, docker::host_platform());

  // The Docker socket is mounted only for the lower-case name lambda; "LAMBDA" is another name, as
  // it is in the health judgement.
  auto upper = localstack_request(4566, "i", "t", "n", {"LAMBDA"});
  ASSERT_TRUE(upper);
  EXPECT_TRUE(upper->binds.empty());
  // Without services the variable is left out altogether, not sent empty.
  auto none = localstack_request(4566, "i", "t", "n", {});
  ASSERT_TRUE(none);
  EXPECT_EQ(env_of(*none, "SERVICES"), "<unset>");
  EXPECT_TRUE(none->binds.empty());
}

// A container layer whose endpoint the test sets; it counts its calls.
struct ScriptedContainer final : LocalstackContainer {
  // None stands for a container without a reachable endpoint. Neither start() nor stop() touches
  // it, so a test decides by itself when the endpoint appears or goes away.
  std::optional<std::string> url;
  int starts = 0, stops = 0;
  // The token behind generation(). It is created once and not replaced by start(), so a weak_ptr
  // taken from it expires only when this object is destroyed.
  std::shared_ptr<int> life = std::make_shared<int>(0);
  awaitable<void> start(std::uint16_t, std::string, std::string, std::string,
                        std::vector<std::string>) override {
    ++starts;
    co_return;
  }
  awaitable<void> stop() override {
    ++stops;
    co_return;
  }
  std::optional<std::string> endpoint() const override { return url; }
  std::weak_ptr<const void> generation() const override { return life; }
};

// Answers at once with the scripted result: an empty error means ready, anything else is returned
// as the failure text.
struct ScriptedProbe final : ReadinessProbe {
  std::string error;
  // Records the time limit passed in. It is mutable because the interface makes check() const.
  mutable std::uint64_t given = 0;
  awaitable<Result<void>> check(std::string, std::string, std::uint64_t ms) const override {
    given = ms;
    if (error.empty()) co_return Result<void>{};
    co_return make_error(error);
  }
};

// Builds a dependency over the two scripted parts. The raw pointers are taken before ownership
// moves into the builder, so the test can still steer and inspect the parts; they must not be used
// after their new owner is gone.
std::unique_ptr<LocalstackDependency> scripted(ScriptedContainer*& layer, ScriptedProbe*& probe,
                                               std::optional<std::string> url) {
  auto c = std::make_unique<ScriptedContainer>();
  c->url = std::move(url);
  auto p = std::make_unique<ScriptedProbe>();
  layer = c.get();
  probe = p.get();
  LocalstackDependencyBuilder b("unit-ls-abc123");
  b.container = std::move(c);
  b.readiness_probe = std::move(p);
  return std::move(b).build();
}

TEST(LocalstackDependencyUnit, ReadinessAndResets) {
  ScriptedContainer* layer;
  ScriptedProbe* probe;
  auto d = scripted(layer, probe, "http://127.0.0.1:1");
  EXPECT_EQ(d->id(), "unit-ls-abc123");
  EXPECT_EQ(d->effective_container_name(), "unit-ls-abc123");
  EXPECT_EQ(d->image_name(), "localstack/localstack");
  EXPECT_EQ(d->image_tag(), "4.14.0");
  // Not started: the resets do nothing.
  run_sync(d->soft_reset());
  run_sync(d->hard_reset());
  // A hard reset before the first start must not bring the container up.
  EXPECT_EQ(layer->starts, 0);

  probe->error = "service sqs is in state 'error'";
  EXPECT_EQ(abort_text([&] { run_sync(d->start()); }),
            "[Localstack-unit-ls-abc123] readiness check failed: service sqs is in state 'error'");
  // The bounds leave up to 1000 ms for time already spent when the probe is called, so the check
  // does not depend on the exact speed of the start.
  EXPECT_GT(probe->given, 44000u);
  EXPECT_LE(probe->given, 45000u);
  run_sync(d->stop());
  // At least one, not exactly one, so a stop made by the failed start itself would not break the
  // test.
  EXPECT_GE(layer->stops, 1);

  // Nothing configured: no request, the endpoint need not answer.
  probe->error.clear();
  // The same object starts again after a failed start and a stop.
  run_sync(d->start());
  EXPECT_TRUE(d->running());
  run_sync(d->soft_reset());
  // Now the dependency is running but has lost its endpoint. Unlike the reset before the start,
  // which does nothing, this one has to abort.
  layer->url.reset();
  EXPECT_EQ(abort_text([&] { run_sync(d->soft_reset()); }),
            "endpoint for soft reset: \"localstack endpoint not available yet\"");
  run_sync(d->stop());
}

TEST(LocalstackPlaybookUnit, Refusals) {
  ScriptedContainer* layer;
  ScriptedProbe* probe;
  // No endpoint yet, which is what the second refusal below rests on.
  auto d = scripted(layer, probe, std::nullopt);
  std::array<Dependency*, 1> roots{d.get()};
  ManagedLocalstackPlaybook other("pb", "unit-ls-zzzzzz");
  // The playbook looks its dependency up by identifier among the roots; this one names an
  // identifier that is not there.
  EXPECT_EQ(abort_text([&] { (void)run_sync(other.run(std::span<Dependency* const>(roots))); }),
            "ManagedLocalstackPlaybook 'pb': dependency 'unit-ls-zzzzzz' not found or is not a "
            "LocalstackDependency");
  ManagedLocalstackPlaybook mine("pb", "unit-ls-abc123");
  // The identifier matches here, so the run gets past the lookup and fails on the missing
  // endpoint. start() is not called in this test: setting the layer's url below is enough for the
  // same playbook to run.
  EXPECT_EQ(abort_text([&] { (void)run_sync(mine.run(std::span<Dependency* const>(roots))); }),
            "LocalstackDependency must be started before configuring a Playbook");
  // No queues: the run purges nothing and the release succeeds.
  layer->url = "http://127.0.0.1:1";
  auto pb = run_sync(mine.run(std::span<Dependency* const>(roots)));
  EXPECT_EQ(pb->id(), "pb");
  pb->release();
}

TEST(LocalstackPlaybookUnit, PurgeTriesEveryQueueAndReportsTheFirst) {
  // Nothing listens on port 1: every purge fails to send.
  auto r =
      run_sync(purge_all_queues("p", "http://127.0.0.1:1", {{"a", "http://x/0/a"}, {"b", "http://x/0/b"}}));
  // Queue b fails as well, but the text names only a, the first in the list.
  EXPECT_EQ(error_of(r),
            "[LocalstackPlaybook-p] purge queue a failed: sqs purge queue failed: dispatch failure");
  // With no queues the result is success even though nothing answers at the address.
  EXPECT_EQ(error_of(run_sync(purge_all_queues("p", "http://127.0.0.1:1", {}))), "");
}

TEST(LocalstackKind, LambdaSourceDirectoryIsChecked) {
  config::DependencyConfig::Localstack c;
  c.identifier = "k";
  // The first entry points to a directory that exists, and the two after it are both unusable. The
  // expected error names 'bad', so entries are checked in list order and the first failure is the
  // one reported.
  c.lambdas = std::vector<config::LambdaSpecConfig>{
      {"ok", "python3.12", "h.h", std::filesystem::temp_directory_path().string(), std::nullopt},
      {"bad", "python3.12", "h.h", "/no/such/dir", std::nullopt},
      {"worse", "python3.12", "h.h", "", std::nullopt}};
  BuildContext context;
  context.docker = docker::DockerContext::from_env();
  auto r = build_dependency(c, context);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "localstack lambda 'bad': source_dir '/no/such/dir' does not exist or is not a directory");
  EXPECT_EQ(kind_descriptor().name, "localstack");
  EXPECT_NE(kind_descriptor().make_managed_playbook, nullptr);
}

}  // namespace
}  // namespace kelvo::localstack
