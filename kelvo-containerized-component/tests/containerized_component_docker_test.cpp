// Containerized components against the real Docker engine and the local test images.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <fstream>
#include <random>

#include "event_capture.hpp"
#include "kelvo/containerized_component/containerized_component.hpp"
#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/runtime.hpp"
#include "kelvo_test_port.h"

namespace c = kelvo::components;
using kelvo::awaitable;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using kelvo::testing::EventCapture;

namespace {

// A context as a Kelvo makes it, from the environment.
std::shared_ptr<kelvo::docker::DockerContext> docker() {
  return kelvo::docker::DockerContext::from_env();
}

// One runtime serves all tests of the process, built on first use. Work that a component leaves
// running, such as log forwarding, goes on between two run calls.
kelvo::rt::Runtime& runtime() {
  static kelvo::rt::Runtime rt;
  return rt;
}

// Blocks the test thread until the coroutine is done; an exception from the coroutine comes out
// here, which run_abort relies on.
template <class T>
T run(awaitable<T> aw) {
  return kelvo::rt::block_on(runtime(), std::move(aw));
}

// Gives the text of the exception that ends the coroutine. The fixed text stands for no exception,
// so a comparison with an expected message then fails readably.
std::string run_abort(awaitable<void> aw) {
  try {
    run(std::move(aw));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no abort>";
}

// Returns the command's standard output without trailing line ends and spaces. The exit status is
// dropped, so a caller that needs it must make the command print something.
std::string shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[512];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::uint16_t free_port() {
  return static_cast<std::uint16_t>(kelvo_test_free_port());
}

// Connects once every 100 ms until the target accepts or the time is up (a minimal TCP readiness probe).
class ConnectProbe : public kelvo::ReadinessProbe {
 public:
  awaitable<kelvo::Result<void>> check(std::string id, std::string target,
                                       std::uint64_t timeout_ms) const override {
    auto ex = co_await asio::this_coro::executor;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    auto colon = target.rfind(':');
    asio::ip::tcp::endpoint ep(asio::ip::make_address(target.substr(0, colon)),
                               static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1))));
    // The deadline is looked at only between tries, so a connect that hangs can run past it.
    while (std::chrono::steady_clock::now() < deadline) {
      asio::ip::tcp::socket s(ex);
      boost::system::error_code ec;
      // redirect_error puts a refusal into ec; otherwise it would throw and end the probe at the
      // first try.
      co_await s.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) co_return kelvo::Result<void>{};
      asio::steady_timer t(ex, std::chrono::milliseconds(100));
      co_await t.async_wait(asio::use_awaitable);
    }
    // The tests below expect this text in full within the message of the failed start.
    co_return kelvo::make_error("[" + id + "] timed out");
  }
};

// Docker reads the name filter as a regular expression over names with a leading slash. The
// anchors keep a longer name from matching, and -a counts stopped containers too.
bool container_exists(const std::string& name) {
  return !shell("docker ps -aq --filter name=^/" + name + "$").empty();
}

// The target prefix takes in the events of the builder and of the running component; the component
// field then keeps those of one component, in the order of capture.
std::vector<std::string> messages_of(const std::string& component) {
  std::vector<std::string> out;
  for (const auto& e : EventCapture::instance().events("kelvo_containerized_component"))
    if (e.field("component") == component) out.push_back(e.message);
  return out;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

// Takes one component through its whole life: image build, start, readiness, log forwarding, stop
// and a repeated stop.
TEST(ContainerizedComponentDocker, BuiltFromContainerfileStartsReadyForwardsLogsAndStops) {
  EventCapture::instance().clear();
  fs::path ctx = fs::temp_directory_path() / ("kelvo-cc-ctx-" + std::to_string(::getpid()));
  fs::create_directories(ctx);
  // Prints two lines to forward, then exec puts a listener in the shell's place, which keeps the
  // container running and gives the probe something to connect to.
  std::ofstream(ctx / "serve.sh") << "echo 'app WARN starting up now'\necho 'plain line'\nexec nc -lk 8080\n";
  const std::uint16_t port = free_port();
  // The probe connects to the published host port, so readiness also depends on the port mapping.
  auto builder =
      c::ContainerizedComponentBuilder::from_containerfile(
          "cc-build", "FROM kelvo-test/tools:1\nCOPY serve.sh /serve.sh\nCMD [\"sh\", \"/serve.sh\"]\n")
          .with_build_context(ctx.string())
          .with_image_tag("kelvo-test/cc-built:1")
          .with_env("MODE", "test")
          .with_port_mapping(port, 8080)
          .with_readiness_check(
              {"127.0.0.1:" + std::to_string(port), std::make_unique<ConnectProbe>(), 20000});
  // Read before the build, which consumes the builder.
  const std::string name = builder.name();
  auto comp = run(std::move(builder).build(docker()));
  EXPECT_EQ(comp->image(), "kelvo-test/cc-built:1");
  auto build_msgs = messages_of(name);
  EXPECT_TRUE(contains(build_msgs, "building container image"));
  EXPECT_TRUE(contains(build_msgs, "image build output line"));
  EXPECT_TRUE(contains(build_msgs, "container image built"));

  run(comp->start());
  ASSERT_TRUE(comp->container_id().has_value());
  EXPECT_TRUE(container_exists(name));
  EXPECT_EQ(shell("docker inspect -f '{{range .Config.Env}}{{println .}}{{end}}' " + name + " | grep MODE"),
            "MODE=test");
  // Log lines arrive in the background after start has returned, so this polls for about 5 s at
  // most (100 times 50 ms). The script prints the plain line last, so the WARN line should be
  // there by then.
  for (int i = 0; i < 100 && !contains(messages_of(name), "plain line"); ++i) usleep(50000);
  auto evs = EventCapture::instance().events("kelvo_containerized_component::containerized_component");
  auto warn =
      std::find_if(evs.begin(), evs.end(), [](auto& e) { return e.message == "app WARN starting up now"; });
  ASSERT_NE(warn, evs.end()) << "container output is forwarded";
  // The container wrote plain text; the level comes from the word WARN within the line.
  EXPECT_EQ(warn->level, kelvo::events::Level::Warn);
  EXPECT_TRUE(contains(messages_of(name), "all readiness checks passed"));

  run(comp->stop());
  EXPECT_FALSE(container_exists(name));
  auto msgs = messages_of(name);
  EXPECT_TRUE(contains(msgs, "container removed"));
  // This checks the order too: no event of the component may follow it.
  EXPECT_EQ(msgs.back(), "stopped");
  // Clearing first leaves only what the second stop would emit.
  EventCapture::instance().clear();
  run(comp->stop());
  EXPECT_TRUE(messages_of(name).empty()) << "a second stop does nothing";
  shell("docker rmi -f kelvo-test/cc-built:1 >/dev/null 2>&1");
  fs::remove_all(ctx);
}

TEST(ContainerizedComponentDocker, FailedBuildAbortsAndLeavesNoContainer) {
  // The failing step carries a token of this test, so that only its own build container is looked for
  // (other tests build from the same base image at the same time).
  const std::string token = "kelvo-test-cc-fail-" + std::to_string(std::random_device{}());
  // --no-trunc matters because a shortened command could lose the token. grep -c prints 0 when no
  // line matches.
  const std::string left = "docker ps -a --no-trunc --format '{{.Command}}' | grep -c " + token;
  // The shell of the RUN step takes the token as a comment: it is part of the command text, while
  // the step just exits with 3.
  auto builder = c::ContainerizedComponentBuilder::from_containerfile(
      "cc-fail", "FROM kelvo-test/tools:1\nRUN exit 3 # " + token + "\n");
  const std::string name = builder.name();
  // The builder is a parameter and not a capture, so it lives in the coroutine frame, independent
  // of the lambda object.
  std::string text = run_abort([](c::ContainerizedComponentBuilder b) -> awaitable<void> {
    co_await std::move(b).build(docker());
  }(std::move(builder)));
  // The failure arrives inside the build stream, so the stream prefix follows the one that
  // build_image puts in front.
  EXPECT_TRUE(text.starts_with(name + ": image build failed: Docker stream error: ")) << text;
  EXPECT_EQ(shell(left), "0") << "no intermediate container stays behind";
}

TEST(ContainerizedComponentDocker, PulledFromLocalRegistryAndReadinessFailure) {
  // The last line the script prints is used as the registry's address; no output means that the
  // registry did not start.
  std::string registry =
      shell(std::string(KELVO_SOURCE_DIR) + "/scripts/test-registry start 2>/dev/null | tail -n 1");
  ASSERT_FALSE(registry.empty()) << "the local registry must run";
  // A name of its own in the registry: the image tests pull and remove kelvo-test/tools:1 at the same time.
  const std::string reference = registry + "/kelvo-test/component-pull:1";
  EventCapture::instance().clear();
  // The argument values form the command, sh -c and the script; their names do not reach it. The
  // sleep keeps the container running while the probe fails.
  auto builder = c::ContainerizedComponentBuilder::from_image("cc-pull", reference)
                     .with_runtime_arg("cmd", "sh")
                     .with_runtime_arg("flag", "-c")
                     .with_runtime_arg("script", "echo ' ERROR boom '; sleep 300")
                     .with_readiness_check({"127.0.0.1:1", std::make_unique<ConnectProbe>(), 300});
  const std::string name = builder.name();
  auto comp = run(std::move(builder).build(docker()));
  EXPECT_EQ(comp->image(), reference);
  // Nothing is expected to listen on port 1, so the probe gives up after its 300 ms and start
  // throws.
  EXPECT_EQ(run_abort(comp->start()),
            name + ": readiness check failed for target 127.0.0.1:1: [" + name + "] timed out");
  EXPECT_TRUE(container_exists(name)) << "the container stays for the stop";
  run(comp->stop());
  EXPECT_FALSE(container_exists(name));
  shell("docker rmi -f " + reference + " >/dev/null 2>&1");
}

// The misuse is reported when build runs, not when the options are set.
TEST(ContainerizedComponentDocker, ImageMisuseAbortsBeforeDocker) {
  // With both options set the build context is reported first; b2 sets the tag alone to reach the
  // other message.
  auto b1 = c::ContainerizedComponentBuilder::from_image("cc-misuse", "x:1")
                .with_build_context("d")
                .with_image_tag("t");
  auto n1 = b1.name();
  auto b2 = c::ContainerizedComponentBuilder::from_image("cc-misuse", "x:1").with_image_tag("t");
  auto n2 = b2.name();
  auto build = [](c::ContainerizedComponentBuilder b) -> awaitable<void> {
    co_await std::move(b).build(docker());
  };
  EXPECT_EQ(run_abort(build(std::move(b1))), n1 + ": with_build_context has no effect when using from_image");
  EXPECT_EQ(run_abort(build(std::move(b2))), n2 + ": with_image_tag has no effect when using from_image");
}

// A component whose start gets no further than its container takes that container with it: a created one
// that could not start goes at once, a running one that never became ready goes when the component is
// dropped without a stop (as a failed open drops it).
TEST(ContainerizedComponentDocker, AStartThatFailsLeavesNoContainerOnceDropped) {
  enum class Fault { NeverReady, PortTaken };
  for (Fault fault : {Fault::NeverReady, Fault::PortTaken}) {
    const bool taken = fault == Fault::PortTaken;
    const std::uint16_t port = free_port();
    // A listener on every interface holds the host port, so the daemon cannot publish it.
    asio::io_context io;
    // Constructed without being opened, so in the NeverReady case the port stays free and the
    // container can start.
    asio::ip::tcp::acceptor holder(io);
    if (taken) {
      holder.open(asio::ip::tcp::v4());
      holder.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::any(), port));
      holder.listen();
    }
    // Both faults use the same settings. The probe's target is not expected to accept, but with
    // the port taken start fails before readiness matters.
    auto builder = c::ContainerizedComponentBuilder::from_image("cc-fail-start", "kelvo-test/tools:1")
                       .with_runtime_arg("cmd", "sleep")
                       .with_runtime_arg("seconds", "300")
                       .with_port_mapping(port, 8080)
                       .with_readiness_check({"127.0.0.1:1", std::make_unique<ConnectProbe>(), 300});
    const std::string name = builder.name();
    auto comp = run(std::move(builder).build(docker()));
    const std::string text = run_abort(comp->start());
    if (taken) {
      EXPECT_TRUE(text.starts_with(name + ": failed to start container: ")) << text;
      EXPECT_FALSE(container_exists(name)) << "a container that never ran goes at once";
    } else {
      EXPECT_EQ(text, name + ": readiness check failed for target 127.0.0.1:1: [" + name + "] timed out");
      EXPECT_TRUE(container_exists(name));
    }
    // The next check follows at once, so the removal must be finished when the destructor returns.
    comp.reset();
    EXPECT_FALSE(container_exists(name)) << (taken ? "port taken" : "never ready");
    // Cleans up after a failed check, so that the container does not outlive the test.
    if (container_exists(name)) shell("docker rm -f " + name + " >/dev/null 2>&1");
  }
}

// An image present on the daemon under a reference whose registry cannot be reached (port 9 of the loopback
// interface refuses at once): the pull fails, the present image is used, with one warning. Absent, the
// pull's failure stands.
TEST(ContainerizedComponentDocker, AFailedPullFallsBackToTheImagePresentOnTheDaemon) {
  // The process id in the tag keeps test runs on one daemon from sharing the reference.
  const std::string offline = "127.0.0.1:9/kelvo-test/offline:" + std::to_string(::getpid());
  // shell drops the exit status, so the echo after && is what proves that the tag was made.
  ASSERT_EQ(shell("docker tag kelvo-test/tools:1 " + offline + " && echo tagged"), "tagged");
  // The tag goes however the test ends.
  struct Untag {
    std::string reference;
    // A failed ASSERT returns from the test early, and a destructor still runs then.
    ~Untag() { shell("docker rmi " + reference + " >/dev/null 2>&1"); }
  } untag{offline};
  struct Case {
    std::string reference;
    bool present;
  } cases[] = {{offline, true}, {"127.0.0.1:9/kelvo-test/absent:" + std::to_string(::getpid()), false}};
  // The loop variable has the same name as the namespace alias. Before :: only namespaces and
  // types are looked up, so c:: still means the alias.
  for (const auto& c : cases) {
    EventCapture::instance().clear();
    auto builder = c::ContainerizedComponentBuilder::from_image("cc-offline", c.reference)
                       .with_runtime_arg("cmd", "sleep")
                       .with_runtime_arg("seconds", "300");
    const std::string name = builder.name();
    std::unique_ptr<c::ContainerizedComponent> comp;
    std::string failure;
    // run_abort would discard the component, so the exception is caught here and both outcomes can
    // be checked.
    try {
      comp = run(std::move(builder).build(docker()));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    std::vector<std::string> warnings;
    // Each warning is joined with its phase, so one comparison below covers number, text and
    // phase.
    for (const auto& e : EventCapture::instance().events("kelvo_containerized_component::builder"))
      if (e.level == kelvo::events::Level::Warn) warnings.push_back(e.message + " | " + e.field("phase"));
    if (c.present) {
      // An ASSERT, because the lines below use comp; the caught text tells why it is null.
      ASSERT_TRUE(comp) << failure;
      EXPECT_EQ(warnings,
                std::vector<std::string>{
                    "image pull failed, using the image present on the daemon | image_pull_fallback"});
      // The fallback must yield an image that runs, so the container is really started.
      run(comp->start());
      EXPECT_TRUE(container_exists(name));
      run(comp->stop());
      EXPECT_FALSE(container_exists(name));
    } else {
      EXPECT_FALSE(comp);
      EXPECT_TRUE(failure.starts_with(name + ": image pull failed: ")) << failure;
      // With no image to fall back to, the failure is thrown and no fallback warning may appear.
      EXPECT_TRUE(warnings.empty());
    }
  }
}
