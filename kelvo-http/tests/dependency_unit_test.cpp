// The HTTP stub dependency's builder and lifecycle with recording stand-ins, and the probe's time limit.
#include <gtest/gtest.h>

#include "dependency_fakes.hpp"
#include "kelvo/http/healthcheck.hpp"
#include "kelvo/http/playbook.hpp"
#include "kelvo/platform/awaitable.hpp"

namespace kelvo::http {
namespace {

using namespace kelvo::http::testing;

// The expected list is compared as a whole, so the order of the arguments is fixed along with
// their values. Each row shows only what its own setter switches on.
TEST(HttpDependencyBuilder, HttpsArguments) {
  struct Case {
    const char* name;
    std::function<void(HttpsOptions&)> set;
    std::vector<std::string> args;
  };
  // Everything hangs on listener_container_port. A host port of 9443 alone adds no argument, while
  // container port 8443 brings both "--port 8080" and "--https-port 8443".
  const std::vector<Case> cases = {
      {"nothing", [](HttpsOptions&) {}, {}},
      {"host port alone", [](HttpsOptions& h) { h.listener_host_port = 9443; }, {}},
      {"container port",
       [](HttpsOptions& h) { h.listener_container_port = 8443; },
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
       // No "--port" beside "--disable-http": WireMock refuses that pair at start.
       {"--https-port", "8443", "--https-keystore", "/ks.jks", "--keystore-password", "a",
        "--key-manager-password", "b", "--keystore-type", "PKCS12", "--disable-http"}},
      {"keystore, both listeners",
       [](HttpsOptions& h) {
         h.listener_container_port = 8443;
         h.keystore_path = "/ks.p12";
         h.keystore_password = "a";
       },
       {"--port", "8080", "--https-port", "8443", "--https-keystore", "/ks.p12", "--keystore-password", "a"}},
  };
  for (const auto& c : cases) {
    // A new builder for each row, because the setter changes the options held by the builder and
    // would otherwise carry over into the next row.
    HttpDependencyBuilder b("stubs");
    c.set(b.https());
    EXPECT_EQ(b.arguments(), c.args) << c.name;
  }
}

// The options form a chain: passwords and keystore type need a keystore path, and the path and the
// disabled HTTP listener both need the HTTPS container port. Each row breaks one link and expects
// build() to throw the exact message.
TEST(HttpDependencyBuilder, RefusedHttpsOptions) {
  struct Case {
    std::function<void(HttpsOptions&)> set;
    const char* text;
  };
  const Case cases[] = {
      {[](HttpsOptions& h) { h.http_listener_disabled = true; },
       "[Http-stubs] https().http_listener_disabled(true) requires https().listener_container_port(...)"},
      {[](HttpsOptions& h) {
         // The port is set here so that the missing keystore path is the only broken rule in this
         // row.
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
      // Reached only if build() accepted the options. The failure is recorded without leaving the
      // loop, so the remaining rows are still checked.
      ADD_FAILURE() << "built: " << c.text;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

// The container, the probe and the children write to one shared log, which makes their order
// relative to each other visible.
TEST(HttpDependency, LifecycleOrderAndDefaults) {
  std::vector<std::string> log;
  HttpDependencyBuilder b("Orders API");
  b.container(std::make_unique<RecordingContainer>("http://localhost:1/__admin", &log))
      .readiness_probe(std::make_unique<OkProbe>(&log));
  auto dep = b.build();
  // "Orders API" is turned into the slug "orders-api". Only the beginning is compared, since more
  // text follows the last dash.
  EXPECT_TRUE(std::string(dep->id()).starts_with("kelvo-http-orders-api-")) << dep->id();
  EXPECT_EQ(dep->image_name(), "wiremock/wiremock");
  EXPECT_EQ(dep->image_tag(), "3.13.2-alpine");
  EXPECT_EQ(dep->port(), 0);
  EXPECT_FALSE(dep->admin_url());
  // The refusal is raised inside a coroutine, and abort_of hands back its text. The lambda
  // temporary lives until the end of the full expression, so the captured reference to dep stays
  // valid meanwhile.
  EXPECT_EQ(abort_of([&]() -> awaitable<void> {
              (void)HttpPlaybook::for_dependency(*dep);
              co_return;
            }()),
            "HttpDependency must be started before configuring a Playbook");

  // The order of adding matters: children start in this order before the container, and stop in
  // reverse after it.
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
  // The probe comes last because it needs the admin URL of a started container. Four entries also
  // prove that the second start() did nothing, as a repeat would have lengthened the log.
  const std::vector<std::string> started = {
      "start a", "start b", fmt::format("container start 0 wiremock/wiremock:3.13.2-alpine {}", name),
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
    // Dropping the start entries here leaves only what the end of the block causes.
    log.clear();
  }
  EXPECT_EQ(log, (std::vector<std::string>{"container stop"}));
}

TEST(HttpReadinessProbe, TimesOut) {
  // With a limit of 0 the probe reports a timeout as an error result instead of throwing.
  auto zero = run(HttpReadinessProbe().check("a", "http://127.0.0.1:1/__admin", 0));
  EXPECT_EQ(zero.error(), "readiness timed out identifier=a deadline=0ns");
  // A CA text of nothing but white space counts as no CA: the probe runs into its limit as usual,
  // unlike the unreadable text below, which throws.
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

}  // namespace
}  // namespace kelvo::http
