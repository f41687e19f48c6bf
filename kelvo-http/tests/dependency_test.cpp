// The HTTP stub dependency's builder and lifecycle, with a recording container layer, and its readiness probe
// and soft reset against a real WireMock server.
#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include "kelvo/container/network.hpp"
#include "kelvo/http/healthcheck.hpp"
#include "kelvo/http/http_dependency.hpp"
#include "kelvo/http/playbook.hpp"
#include "wiremock_fixture.hpp"

namespace kelvo::http {
namespace {

using testing::run;

std::string abort_of(boost::asio::awaitable<void> op) {
  try {
    run(std::move(op));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// A container layer that starts nothing: it reports the given base URL once started and records its calls.
struct RecordingContainer final : HttpStubContainer {
  std::optional<std::string> url;  // the admin URL once started
  std::vector<std::string>* log;
  bool started = false;
  RecordingContainer(std::optional<std::string> admin, std::vector<std::string>* l) : url(std::move(admin)), log(l) {}
  boost::asio::awaitable<void> start(std::uint16_t port, std::string_view image, std::string_view tag,
                                     std::string_view name) override {
    log->push_back(fmt::format("container start {} {}:{} {}", port, image, tag, name));
    started = true;
    co_return;
  }
  boost::asio::awaitable<void> stop() override {
    log->push_back("container stop");
    started = false;
    co_return;
  }
  std::optional<std::string> base_url() const override { return std::nullopt; }
  std::optional<std::string> admin_url() const override { return started ? url : std::nullopt; }
  std::optional<std::string> https_base_url() const override { return std::nullopt; }
};

struct ChildDependency final : Dependency {
  std::string name;
  std::vector<std::string>* log;
  ChildDependency(std::string n, std::vector<std::string>* l) : name(std::move(n)), log(l) {}
  std::string_view id() const override { return name; }
  boost::asio::awaitable<void> start() override {
    log->push_back("start " + name);
    co_return;
  }
  boost::asio::awaitable<void> stop() override {
    log->push_back("stop " + name);
    co_return;
  }
  void add_child(std::unique_ptr<Dependency>) override {}
  std::vector<const Dependency*> children() const override { return {}; }
  std::vector<Dependency*> children_mut() override { return {}; }
  boost::asio::awaitable<void> soft_reset() override { co_return; }
  boost::asio::awaitable<void> hard_reset() override { co_return; }
};

struct OkProbe final : ReadinessProbe {
  std::vector<std::string>* log;
  explicit OkProbe(std::vector<std::string>* l) : log(l) {}
  rt::awaitable<Result<void>> check(std::string id, std::string target, std::uint64_t ms) const override {
    log->push_back(fmt::format("probe {} {} {}", id, target, ms > 44000 && ms <= 45000 ? "~45s" : "?"));
    co_return Result<void>{};
  }
};

TEST(HttpDependencyBuilder, HttpsArguments) {
  struct Case {
    const char* name;
    std::function<void(HttpsOptions&)> set;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"nothing", [](HttpsOptions&) {}, {}},
      {"host port alone", [](HttpsOptions& h) { h.listener_host_port = 9443; }, {}},
      {"container port", [](HttpsOptions& h) { h.listener_container_port = 8443; },
       {"--port", "8080", "--https-port", "8443"}},
      {"everything",
       [](HttpsOptions& h) {
         h.listener_container_port = 8443;
         h.keystore_path = "/ks.jks";
         h.keystore_password = "a";
         h.key_manager_password = "b";
         h.keystore_type = "PKCS12";
         h.http_listener_disabled = true;
       },
       {"--port", "8080", "--https-port", "8443", "--https-keystore", "/ks.jks", "--keystore-password", "a",
        "--key-manager-password", "b", "--keystore-type", "PKCS12", "--disable-http"}},
  };
  for (const auto& c : cases) {
    HttpDependencyBuilder b("stubs");
    c.set(b.https());
    EXPECT_EQ(b.arguments(), c.args) << c.name;
  }
}

TEST(HttpDependencyBuilder, RefusedHttpsOptions) {
  struct Case {
    std::function<void(HttpsOptions&)> set;
    const char* text;
  };
  const Case cases[] = {
      {[](HttpsOptions& h) { h.http_listener_disabled = true; },
       "[Http-stubs] https().http_listener_disabled(true) requires https().listener_container_port(...)"},
      {[](HttpsOptions& h) {
         h.listener_container_port = 8443;
         h.keystore_type = "JKS";
       },
       "[Http-stubs] keystore password / key password / keystore type require https().keystore_path(...)"},
      {[](HttpsOptions& h) { h.keystore_path = "/ks"; },
       "[Http-stubs] https().keystore_path(...) requires https().listener_container_port(...)"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> log;
    HttpDependencyBuilder b("stubs");
    c.set(b.https());
    b.container(std::make_unique<RecordingContainer>(std::nullopt, &log));
    try {
      (void)b.build();
      ADD_FAILURE() << "built: " << c.text;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

TEST(HttpDependency, LifecycleOrderAndDefaults) {
  std::vector<std::string> log;
  HttpDependencyBuilder b("Orders API");
  b.container(std::make_unique<RecordingContainer>("http://localhost:1/__admin", &log))
      .readiness_probe(std::make_unique<OkProbe>(&log));
  auto dep = b.build();
  EXPECT_TRUE(std::string(dep->id()).starts_with("kelvo-http-orders-api-")) << dep->id();
  EXPECT_EQ(dep->image_name(), "wiremock/wiremock");
  EXPECT_EQ(dep->image_tag(), "3.13.2-alpine");
  EXPECT_EQ(dep->port(), 0);
  EXPECT_FALSE(dep->admin_url());
  EXPECT_EQ(abort_of([&]() -> boost::asio::awaitable<void> {
              (void)HttpPlaybook::for_dependency(*dep);
              co_return;
            }()),
            "HttpDependency must be started before configuring a Playbook");

  dep->add_child(std::make_unique<ChildDependency>("a", &log));
  dep->add_child(std::make_unique<ChildDependency>("b", &log));
  // Not running: resets do nothing at all.
  run(dep->soft_reset());
  run(dep->hard_reset());
  EXPECT_TRUE(log.empty());

  run(dep->start());
  run(dep->start());  // running: nothing happens
  const std::string id(dep->id());
  const std::string name = dep->effective_container_name();
  EXPECT_EQ(name, id);  // the slug of an id that is a slug already
  const std::vector<std::string> started = {"start a", "start b",
                                            fmt::format("container start 0 wiremock/wiremock:3.13.2-alpine {}", name),
                                            fmt::format("probe {} http://localhost:1/__admin ~45s", id)};
  EXPECT_EQ(log, started);
  EXPECT_EQ(HttpPlaybook::for_dependency(*dep).playbook_id, "http-playbook:" + id);

  log.clear();
  run(dep->stop());
  EXPECT_EQ(log, (std::vector<std::string>{"container stop", "stop b", "stop a"}));
  log.clear();
  run(dep->stop());  // a stopped dependency still stops its container layer, but not its children
  EXPECT_EQ(log, (std::vector<std::string>{"container stop"}));
}

TEST(HttpDependency, DroppedWhileRunningStopsItself) {
  std::vector<std::string> log;
  {
    HttpDependencyBuilder b("x");
    b.container(std::make_unique<RecordingContainer>("http://localhost:1/__admin", &log))
        .readiness_probe(std::make_unique<OkProbe>(&log))
        .container_name("fixed-name");
    auto dep = b.build();
    run(dep->start());
    log.clear();
  }
  EXPECT_EQ(log, (std::vector<std::string>{"container stop"}));
}

// --- against a real server --------------------------------------------------------------------------------

class RealServerTest : public ::testing::Test {
 protected:
  testing::WireMockServer& wm = testing::WireMockServer::shared();
  AdminClient client = build_admin_client(wm.admin_url(), std::nullopt);
  std::string prefix = fmt::format("/{}", ::testing::UnitTest::GetInstance()->current_test_info()->name());

  // A stand-in admin interface made of stubs: `statuses` answered in order for GET and POST of `path`.
  std::unique_ptr<ActivePlaybook> fake_admin(std::string method, std::string path, std::vector<std::uint16_t> statuses) {
    std::vector<StubResponse> responses;
    for (auto s : statuses) {
      StubResponse r;
      r.status = s;
      responses.push_back(r);
    }
    auto pb = StubBuilder(HttpPlaybook("fake", wm.admin_url(), std::nullopt), RequestMatcher(method, prefix + path))
                  .will_return_in_sequence(std::move(responses));
    return run(HttpPlaybook::apply(std::move(pb)));
  }
  void TearDown() override {
    auto r = run(client.send("POST", wm.admin_url() + "/requests/remove", {{"Content-Type", "application/json"}},
                             fmt::format(R"({{"urlPathPattern":"{}.*"}})", prefix)));
    EXPECT_TRUE(r.ok());
  }
};

TEST_F(RealServerTest, ProbeWaitsForSuccess) {
  auto fake = fake_admin("GET", "/admin/mappings", {503, 503, 503, 503, 200});
  const auto begin = std::chrono::steady_clock::now();
  auto r = run(HttpReadinessProbe().check("stubs", wm.base_url() + prefix + "/admin", 10'000));
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_TRUE(r.ok()) << r.error();
  EXPECT_GE(took, std::chrono::milliseconds(380));
  EXPECT_LT(took, std::chrono::milliseconds(3000));
  fake->release();

  // A 404 or 301 answer is not ready.
  auto never = fake_admin("GET", "/never/mappings", {404});
  auto timed_out = run(HttpReadinessProbe().check("stubs", wm.base_url() + prefix + "/never", 300));
  EXPECT_EQ(timed_out.error(), "readiness timed out identifier=stubs deadline=300ms");
  never->release();
}

TEST(HttpReadinessProbe, TimesOut) {
  auto zero = run(HttpReadinessProbe().check("a", "http://127.0.0.1:1/__admin", 0));
  EXPECT_EQ(zero.error(), "readiness timed out identifier=a deadline=0ns");
  auto refused = run(HttpReadinessProbe("  \n ").check("b", "http://127.0.0.1:1/__admin", 250));
  EXPECT_EQ(refused.error(), "readiness timed out identifier=b deadline=250ms");
  try {
    HttpReadinessProbe bad("not a certificate");
    (void)run(bad.check("c", "http://127.0.0.1:1/__admin", 10));
    ADD_FAILURE() << "no abort";
  } catch (const std::exception& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Boost.Beast client for HTTP admin API: ")) << e.what();
  }
}

TEST_F(RealServerTest, SoftResetClearsTheServerAndReportsRefusals) {
  std::vector<std::string> log;
  // The real admin interface: a reset removes every mapping.
  {
    HttpDependencyBuilder b("real");
    b.container(std::make_unique<RecordingContainer>(wm.admin_url(), &log)).readiness_probe(std::make_unique<OkProbe>(&log));
    auto dep = b.build();
    run(dep->start());
    auto pb = StubBuilder(HttpPlaybook::for_dependency(*dep), RequestMatcher("GET", prefix + "/x"))
                  .will_return_in_sequence({StubResponse{}});
    auto active = run(HttpPlaybook::apply(std::move(pb)));
    EXPECT_EQ(run(client.get(wm.base_url() + prefix + "/x"))->status, 200u);
    run(dep->soft_reset());
    EXPECT_EQ(run(client.get(wm.base_url() + prefix + "/x"))->status, 404u);
    run(dep->stop());
  }
  // A reset that the server refuses fails with the status; one that cannot be sent names the client error.
  auto fake = fake_admin("POST", "/admin/reset", {500});
  {
    HttpDependencyBuilder b("refused");
    b.container(std::make_unique<RecordingContainer>(wm.base_url() + prefix + "/admin", &log))
        .readiness_probe(std::make_unique<OkProbe>(&log));
    auto dep = b.build();
    run(dep->start());
    EXPECT_EQ(abort_of(dep->soft_reset()),
              fmt::format("[Http-{}] soft reset failed: HTTP 500 Internal Server Error: ", dep->id()));
    run(dep->stop());
  }
  {
    HttpDependencyBuilder b("down");
    b.container(std::make_unique<RecordingContainer>("http://127.0.0.1:1/__admin", &log))
        .readiness_probe(std::make_unique<OkProbe>(&log));
    auto dep = b.build();
    run(dep->start());
    EXPECT_TRUE(abort_of(dep->soft_reset()).starts_with(fmt::format("[Http-{}] soft reset failed: ", dep->id())));
    run(dep->stop());
  }
  fake->release();
}

#if KELVO_HTTP_HAS_CONTAINER_LAYER
// The whole dependency with its own container layer and probe: start, playbook, resets, stop.
TEST(HttpDependencyContainer, StartResetStop) {
  const std::string network = kelvo::container::unique_container_name("kelvo-http-test-net", "n");
  auto a = HttpDependencyBuilder("stub a").network_name(network).build();
  auto b = HttpDependencyBuilder("stub b").network_name(network).build();
  run(a->start());
  run(b->start());
  ASSERT_TRUE(a->admin_url());
  const std::string base = *a->container().base_url();
  EXPECT_TRUE(base.starts_with("http://localhost:")) << base;
  EXPECT_EQ(*a->admin_url(), base + "/__admin");

  AdminClient client = build_admin_client(*a->admin_url(), std::nullopt);
  auto pb = StubBuilder(HttpPlaybook::for_dependency(*a), RequestMatcher("GET", "/hello"))
                .will_return_in_sequence({StubResponse{}});
  auto active = run(HttpPlaybook::apply(std::move(pb)));
  EXPECT_EQ(run(client.get(base + "/hello"))->status, 200u);
  run(a->soft_reset());
  EXPECT_EQ(run(client.get(base + "/hello"))->status, 404u);

  run(a->hard_reset());
  EXPECT_TRUE(a->running());
  const std::string restarted = *a->container().base_url();
  EXPECT_EQ(run(build_admin_client(restarted, std::nullopt).get(restarted + "/__admin/mappings"))->status, 200u);
  active.reset();  // its server is gone: the clean-up only logs

  run(a->stop());
  EXPECT_FALSE(a->admin_url());
  EXPECT_EQ(kelvo::container::network_users(network), 1u);
  run(b->stop());
  EXPECT_EQ(kelvo::container::network_users(network), 0u);
  auto gone = run(build_admin_client(restarted, std::nullopt).get(restarted + "/__admin/mappings"));
  EXPECT_FALSE(gone.ok());
}
#endif

}  // namespace
}  // namespace kelvo::http
