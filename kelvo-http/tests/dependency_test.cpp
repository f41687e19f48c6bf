// The HTTP stub dependency's readiness probe, soft reset and container layer against a real WireMock server.
#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include "dependency_fakes.hpp"
#include "kelvo/container/network.hpp"
#include "kelvo/http/healthcheck.hpp"
#include "kelvo/http/http_dependency.hpp"
#include "kelvo/http/playbook.hpp"

namespace kelvo::http {
namespace {

using namespace kelvo::http::testing;

// --- against a real server --------------------------------------------------------------------------------

class RealServerTest : public ::testing::Test {
 protected:
  // One server serves the whole fixture, so what a test leaves behind would be seen by the next.
  testing::WireMockServer& wm = testing::WireMockServer::shared();
  // Initialised from wm, so it must stay declared after it.
  AdminClient client = build_admin_client(wm.admin_url(), std::nullopt);
  // The test's name starts its paths, for example /ProbeWaitsForSuccess/admin/mappings, which
  // keeps the stubs and journal entries of different tests apart.
  std::string prefix = fmt::format("/{}", ::testing::UnitTest::GetInstance()->current_test_info()->name());

  // A stand-in admin interface made of stubs: `statuses` answered in order for GET and POST of `path`.
  std::unique_ptr<ActivePlaybook> fake_admin(std::string method, std::string path,
                                             std::vector<std::uint16_t> statuses) {
    std::vector<StubResponse> responses;
    for (auto s : statuses) {
      StubResponse r;
      r.status = s;
      responses.push_back(r);
    }
    auto pb =
        StubBuilder(HttpPlaybook("fake", wm.admin_url(), std::nullopt), RequestMatcher(method, prefix + path))
            .will_return_in_sequence(std::move(responses));
    // The stubs are registered once this returns. The caller keeps the playbook and releases it
    // when done.
    return run(HttpPlaybook::apply(std::move(pb)));
  }
  void TearDown() override {
    // Removes this test's entries from the shared request journal, not its stubs. The doubled
    // braces are how fmt writes single ones, so the body reads
    // {"urlPathPattern":"/ProbeWaitsForSuccess.*"} for that test.
    auto r =
        run(client.send("POST", wm.admin_url() + "/requests/remove", {{"Content-Type", "application/json"}},
                        fmt::format(R"({{"urlPathPattern":"{}.*"}})", prefix)));
    EXPECT_TRUE(r.ok());
  }
};

TEST_F(RealServerTest, ProbeWaitsForSuccess) {
  auto fake = fake_admin("GET", "/admin/mappings", {503, 503, 503, 503, 200});
  const auto begin = std::chrono::steady_clock::now();
  // The probe is given the admin URL and asks for /mappings below it, which is where the stub
  // sits.
  auto r = run(HttpReadinessProbe().check("stubs", wm.base_url() + prefix + "/admin", 10'000));
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_TRUE(r.ok()) << r.error();
  // Four answers of 503 come before the 200, so each refused attempt must take 95 ms or more on
  // average. A probe that retried without a pause would fail here.
  EXPECT_GE(took, std::chrono::milliseconds(380));
  // Far below the 10 s deadline, so the probe has to return soon after the first success.
  EXPECT_LT(took, std::chrono::milliseconds(3000));
  fake->release();

  // A 404 or 301 answer is not ready.
  auto never = fake_admin("GET", "/never/mappings", {404});
  auto timed_out = run(HttpReadinessProbe().check("stubs", wm.base_url() + prefix + "/never", 300));
  EXPECT_EQ(timed_out.error(), "readiness timed out identifier=stubs deadline=300ms");
  never->release();
}

TEST_F(RealServerTest, SoftResetClearsTheServerAndReportsRefusals) {
  // The containers and probes keep a raw pointer to this log, so it must outlive the dependencies
  // built below.
  std::vector<std::string> log;
  // The real admin interface: a reset removes every mapping.
  {
    HttpDependencyBuilder b("real");
    // This container starts nothing but reports the shared server's admin URL, so the reset
    // reaches a real WireMock.
    b.container(std::make_unique<RecordingContainer>(wm.admin_url(), &log))
        .readiness_probe(std::make_unique<OkProbe>(&log));
    auto dep = b.build();
    // Must come before for_dependency, since the container reports no admin URL until it is
    // started.
    run(dep->start());
    auto pb = StubBuilder(HttpPlaybook::for_dependency(*dep), RequestMatcher("GET", prefix + "/x"))
                  .will_return_in_sequence({StubResponse{}});
    auto active = run(HttpPlaybook::apply(std::move(pb)));
    EXPECT_EQ(run(client.get(wm.base_url() + prefix + "/x"))->status, 200u);
    run(dep->soft_reset());
    // WireMock answers 404 when no stub matches, so the mapping is gone while the server still
    // runs.
    EXPECT_EQ(run(client.get(wm.base_url() + prefix + "/x"))->status, 404u);
    run(dep->stop());
  }
  // A reset that the server refuses fails with the status; one that cannot be sent names the client error.
  auto fake = fake_admin("POST", "/admin/reset", {500});
  {
    HttpDependencyBuilder b("refused");
    // This admin URL leads to the fake's stubs, where POST /reset answers 500. The fake was
    // registered after the real reset above, which would have removed it.
    b.container(std::make_unique<RecordingContainer>(wm.base_url() + prefix + "/admin", &log))
        .readiness_probe(std::make_unique<OkProbe>(&log));
    auto dep = b.build();
    run(dep->start());
    // The text ends after the colon because the stub's answer has no body.
    EXPECT_EQ(abort_of(dep->soft_reset()),
              fmt::format("[Http-{}] soft reset failed: HTTP 500 Internal Server Error: ", dep->id()));
    run(dep->stop());
  }
  {
    HttpDependencyBuilder b("down");
    // Nothing is expected to listen on port 1. The start still succeeds, as OkProbe approves any
    // target.
    b.container(std::make_unique<RecordingContainer>("http://127.0.0.1:1/__admin", &log))
        .readiness_probe(std::make_unique<OkProbe>(&log));
    auto dep = b.build();
    run(dep->start());
    // Only the beginning is compared; the rest is the client's own error text.
    EXPECT_TRUE(
        abort_of(dep->soft_reset()).starts_with(fmt::format("[Http-{}] soft reset failed: ", dep->id())));
    run(dep->stop());
  }
  fake->release();
}

// The whole dependency with its own container layer and probe: start, playbook, resets, stop.
TEST(HttpDependencyContainer, StartResetStop) {
  // Both dependencies join this one network, and its unique name keeps the user counts below free
  // of other runs.
  const std::string network = kelvo::container::unique_container_name("kelvo-http-test-net", "n");
  auto a = HttpDependencyBuilder("stub a").network_name(network).docker(docker_context()).build();
  auto b = HttpDependencyBuilder("stub b").network_name(network).docker(docker_context()).build();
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
  // A soft reset keeps the server, so the same base URL must answer afterwards, now without the
  // stub.
  run(a->soft_reset());
  EXPECT_EQ(run(client.get(base + "/hello"))->status, 404u);

  run(a->hard_reset());
  EXPECT_TRUE(a->running());
  // Read again after the hard reset, because the restarted server may have another port. The old
  // base and client are not used from here on.
  const std::string restarted = *a->container().base_url();
  EXPECT_EQ(run(build_admin_client(restarted, std::nullopt).get(restarted + "/__admin/mappings"))->status,
            200u);
  active.reset();  // its server is gone: the clean-up only logs

  run(a->stop());
  EXPECT_FALSE(a->admin_url());
  // The network must survive the first stop while b still uses it.
  EXPECT_EQ(kelvo::container::network_users(network), 1u);
  run(b->stop());
  EXPECT_EQ(kelvo::container::network_users(network), 0u);
  // A server still running would give an HTTP answer, even if only a 404. The request must fail
  // outright, which shows that nothing listens there any more.
  auto gone = run(build_admin_client(restarted, std::nullopt).get(restarted + "/__admin/mappings"));
  EXPECT_FALSE(gone.ok());
}

}  // namespace
}  // namespace kelvo::http
