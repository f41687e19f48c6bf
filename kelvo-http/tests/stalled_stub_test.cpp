// HTTP playbooks on a real WireMock server that stops answering (its container paused): an apply that fails
// midway and a release each end within one bound for the whole operation, and say what they left.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json/parse.hpp>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "kelvo/container/identifier.hpp"
#include "kelvo/http/container_impl.hpp"
#include "kelvo/http/playbook.hpp"
#include "wiremock_fixture.hpp"

namespace kelvo::http {
namespace {

using namespace std::chrono_literals;
using testing::run;
namespace bj = boost::json;

constexpr std::size_t kMappings = 3000;
// The operation's bound is 30 s; the rest is room for a loaded machine.
constexpr auto kWithin = 35s;
// How long a test waits before it calls the operation hung and lets the server answer again.
constexpr auto kHung = 60s;

// A WireMock container of its own, since pausing it must not touch the other tests' server.
class StalledStubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = kelvo::container::unique_container_name("kelvo-http-test", "stalled-stub");
    container_ = std::make_unique<WireMockContainer>(testing::docker_context(), WireMockContainer::Options{});
    run(container_->start(0, "wiremock/wiremock", "3.13.2-alpine", name_));
    admin_url_ = *container_->base_url() + "/__admin";
    for (int i = 0; i < 100; ++i) {
      auto r = run(client_.get(admin_url_ + "/mappings"));
      if (r && r->success()) break;
      std::this_thread::sleep_for(100ms);
    }
  }
  void TearDown() override {
    resume();
    if (container_) run(container_->stop());
  }

  void pause() {
    ASSERT_EQ(std::system(fmt::format("docker pause {} >/dev/null", name_).c_str()), 0);
    paused_ = true;
  }
  void resume() {
    if (paused_ && std::system(fmt::format("docker unpause {} >/dev/null", name_).c_str()) == 0)
      paused_ = false;
  }

  std::size_t server_mapping_count() {
    auto r = run(client_.get(admin_url_ + "/mappings?limit=1"));
    if (!r || !r->success()) return 0;
    return static_cast<std::size_t>(bj::parse(r->body).at("meta").at("total").to_number<std::uint64_t>());
  }

  HttpPlaybook big_playbook() {
    HttpPlaybook pb("big", admin_url_, std::nullopt);
    for (std::size_t i = 0; i < kMappings; ++i) {
      StubResponse response;
      response.status = 200;
      pb = StubBuilder(std::move(pb), RequestMatcher("GET", fmt::format("/stalled/{}", i)))
               .will_return(std::move(response))
               .register_stub();
    }
    return pb;
  }

  // Runs `op` on a thread of its own and returns its failure text and how long it took; an operation that
  // is still running after kHung fails the test, and the server is resumed so that it can end.
  std::pair<std::string, std::chrono::steady_clock::duration> timed(std::function<void()> op) {
    const auto begin = std::chrono::steady_clock::now();
    auto done = std::async(std::launch::async, [op = std::move(op)]() -> std::string {
      try {
        op();
      } catch (const std::exception& e) {
        return e.what();
      }
      return "";
    });
    if (done.wait_for(kHung) != std::future_status::ready) {
      ADD_FAILURE() << "still running after " << kHung.count() << " s on a server that stopped answering";
      resume();
    }
    std::string text = done.get();
    return {std::move(text), std::chrono::steady_clock::now() - begin};
  }

  std::string name_;
  std::string admin_url_;
  bool paused_ = false;
  AdminClient client_ = build_admin_client("", std::nullopt, 5s);
  std::unique_ptr<WireMockContainer> container_;
};

TEST_F(StalledStubTest, AnApplyCutShortEndsWithinOneBoundAndSaysWhatItLeft) {
  auto pb = big_playbook();
  const auto begin = std::chrono::steady_clock::now();
  auto pausing = std::async(std::launch::async, [&] {
    // Paused once the apply has put some of its mappings on the server.
    while (server_mapping_count() < 20 && std::chrono::steady_clock::now() - begin < 30s) {
      std::this_thread::sleep_for(5ms);
    }
    pause();
  });
  auto [text, took] = timed([&] { (void)run(HttpPlaybook::apply(std::move(pb))); });
  pausing.get();
  EXPECT_LT(took, kWithin) << text;
  // The server may stop in the middle of a request or of its reply.
  EXPECT_TRUE(text.starts_with("failed to send mapping ") || text.starts_with("read mapping ")) << text;
  EXPECT_NE(text.find("timed out"), std::string::npos) << text;
  EXPECT_NE(
      text.find("mapping(s) created before the failure could not be removed, the server did not answer"),
      std::string::npos)
      << text;
  EXPECT_LT(text.size(), 2000u) << "the text names a bounded number of mappings";
}

TEST_F(StalledStubTest, AReleaseOnAStubThatStoppedAnsweringFailsWithinOneBound) {
  auto active = run(HttpPlaybook::apply(big_playbook()));
  ASSERT_EQ(server_mapping_count(), kMappings);
  pause();
  auto [text, took] = timed([&] { active->release(); });
  EXPECT_LT(took, kWithin) << text;
  EXPECT_NE(
      text.find(fmt::format("the stub server did not answer within 30s: {} of the playbook's {} mapping(s) "
                            "could not be removed (ids ",
                            kMappings, kMappings)),
      std::string::npos)
      << text;
  EXPECT_NE(text.find(fmt::format(" and {} more)", kMappings - 5)), std::string::npos) << text;

  // Nothing was taken off the server while it was paused; what the text names is still there.
  resume();
  EXPECT_EQ(server_mapping_count(), kMappings);
}

}  // namespace
}  // namespace kelvo::http
