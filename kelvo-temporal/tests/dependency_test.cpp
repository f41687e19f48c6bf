// The Temporal dependency over a recording container layer and probe: the builder's defaults, the
// configuration's keys, the container request, the readiness wait and the resets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo/core/testing/event_capture.hpp"
#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/runtime.hpp"
#include "kelvo/temporal/container_impl.hpp"
#include "kelvo/temporal/healthcheck.hpp"
#include "kelvo/temporal/kind.hpp"
#include "kelvo/temporal/temporal_dependency.hpp"

namespace kelvo::temporal {
namespace {

// Drives a TemporalDependency through fakes that append a line per call to a shared Log, so a test
// can compare the exact order of container starts, stops and probes. make() gives both fakes the
// same Log pointer, which they do not own, so the Log must outlive the dependency; the tests that
// use it declare it first. The tests of the configuration and of the container request only
// inspect values and call no start.
struct Log {
  std::vector<std::string> calls;
  // Kept apart from `calls` because the value depends on the time already spent, so `calls` can
  // still be compared exactly.
  std::vector<std::uint64_t> probe_timeouts;
};

class FakeContainer final : public TemporalContainer {
 public:
  // With 2, the first two grpc_endpoint() calls after a start return nullopt and the third returns
  // the address.
  FakeContainer(Log* log, int polls_until_endpoint = 0) : log_(log), polls_(polls_until_endpoint) {}
  awaitable<void> start(std::uint16_t grpc_port, std::uint16_t ui_port, std::string_view image,
                        std::string_view tag, std::string_view name) override {
    log_->calls.push_back("start " + std::to_string(grpc_port) + " " + std::to_string(ui_port) + " " +
                          std::string(image) + ":" + std::string(tag) + " " + std::string(name));
    running_ = true;
    // Reloaded at each start, so a restarted container goes through the same number of empty
    // answers again.
    left_ = polls_;
    co_return;
  }
  awaitable<void> stop() override {
    log_->calls.push_back("stop");
    running_ = false;
    co_return;
  }
  std::optional<std::string> grpc_endpoint() const override {
    if (!running_) return std::nullopt;
    if (left_ > 0) {
      --left_;
      return std::nullopt;
    }
    // Fixed, whatever ports start() was given; the expected probe lines rely on it.
    return "localhost:7233";
  }
  std::optional<std::string> ui_url() const override { return std::nullopt; }

 private:
  Log* log_;
  int polls_;
  // Mutable because grpc_endpoint() is const and still counts down.
  mutable int left_ = 0;
  bool running_ = false;
};

class FakeProbe final : public ReadinessProbe {
 public:
  // Without an error each check succeeds; with one, each check is logged first and then fails with
  // that text.
  FakeProbe(Log* log, std::optional<std::string> error = std::nullopt)
      : log_(log), error_(std::move(error)) {}
  awaitable<Result<void>> check(std::string identifier, std::string target,
                                std::uint64_t timeout_ms) const override {
    log_->calls.push_back("probe " + identifier + " " + target);
    log_->probe_timeouts.push_back(timeout_ms);
    if (error_) co_return make_error(*error_);
    co_return Result<void>{};
  }

 private:
  Log* log_;
  std::optional<std::string> error_;
};

// Sets neither ports nor image, so the recorded start line shows the builder's defaults.
std::unique_ptr<TemporalDependency> make(Log& log, int polls = 0,
                                         std::optional<std::string> probe_error = {}) {
  TemporalDependencyBuilder b("flows-abc123");
  b.container(std::make_unique<FakeContainer>(&log, polls))
      .readiness_probe(std::make_unique<FakeProbe>(&log, std::move(probe_error)));
  return b.build();
}

TEST(TemporalKind, DefaultsAndConfigurationKeys) {
  BuildContext context{std::nullopt, docker::DockerContext::from_env()};
  config::DependencyConfig::Temporal c;
  c.identifier = "Work Flows";
  auto built = build_dependency(c, context);
  ASSERT_TRUE(built.ok());
  auto* dep = dynamic_cast<TemporalDependency*>(built.value().get());
  ASSERT_NE(dep, nullptr);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test:
  // "Work Flows" has become "work-flows", and what follows is left open.
  EXPECT_EQ(dep->id().rfind("kelvo-temporal-work-flows-", 0), 0u);
  EXPECT_EQ(dep->image_name(), "temporalio/temporal");
  EXPECT_EQ(dep->image_tag(), "1.8.0");
  EXPECT_EQ(dep->grpc_port(), 7233);
  EXPECT_EQ(dep->ui_port(), 8233);
  EXPECT_EQ(dep->effective_container_name(), std::string(dep->id()));
  EXPECT_NE(dynamic_cast<const TemporalContainerImpl*>(&dep->container()), nullptr);

  // Zero must survive as a configured value and not fall back to 7233 or 8233.
  c.port = 0;
  c.ui_port = 0;
  c.image_name = "other/temporal";
  // `image` supplies only the tag; the repository comes from `image_name`.
  c.image = "2";
  c.container_name = "t";
  auto configured = build_dependency(c, context);
  ASSERT_TRUE(configured.ok());
  auto* d = dynamic_cast<TemporalDependency*>(configured.value().get());
  EXPECT_EQ(d->grpc_port(), 0);
  EXPECT_EQ(d->ui_port(), 0);
  EXPECT_EQ(d->image_name(), "other/temporal");
  EXPECT_EQ(d->image_tag(), "2");
  EXPECT_EQ(d->effective_container_name(), "t");
}

TEST(TemporalContainerRequest, Content) {
  auto r = temporal_container_request(17233, 0, "temporalio/temporal", "1.8.0", "c");
  EXPECT_EQ(r.image_reference(), "temporalio/temporal:1.8.0");
  EXPECT_EQ(r.cmd, (std::vector<std::string>{"server", "start-dev", "--ip", "0.0.0.0"}));
  // The image has no shell or tool to run a check inside: no health check, nothing waited for inside; the
  // dependency's probe decides from outside.
  EXPECT_FALSE(r.healthcheck);
  EXPECT_TRUE(r.wait_conditions.empty());
  EXPECT_TRUE(r.env.empty());
  ASSERT_EQ(r.port_bindings.size(), 2u);
  // The container side stays at 7233 and 8233; only the host side follows the arguments, 17233 and
  // 0.
  EXPECT_EQ(r.port_bindings[0].container.port, 7233);
  EXPECT_EQ(r.port_bindings[0].host_port, 17233);
  EXPECT_EQ(r.port_bindings[1].container.port, 8233);
  EXPECT_EQ(r.port_bindings[1].host_port, 0);
}

TEST(TemporalDependency, StartWaitsForTheEndpointThenProbesOnce) {
  kelvo::testing::EventCapture capture;
  Log log;
  auto dep = make(log, 2);
  rt::run_to_completion(dep->start());
  EXPECT_TRUE(dep->running());
  // Empty endpoint answers leave no line in the log, so the two polls show up only as events.
  ASSERT_EQ(log.calls.size(), 2u);
  EXPECT_EQ(log.calls[0], "start 7233 8233 temporalio/temporal:1.8.0 flows-abc123");
  EXPECT_EQ(log.calls[1], "probe flows-abc123 localhost:7233");
  ASSERT_EQ(log.probe_timeouts.size(), 1u);
  // Waiting for the endpoint shortens the time handed to the probe, so a range is checked instead
  // of one value.
  EXPECT_LE(log.probe_timeouts[0], 29'800u);
  EXPECT_GE(log.probe_timeouts[0], 29'000u);
  auto polls = capture.with_message("temporal grpc endpoint not ready yet");
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[0].field("reason"), "temporal grpc endpoint not available yet");
  EXPECT_EQ(polls[0].field("dependency"), "flows-abc123");
  rt::run_to_completion(dep->stop());
  EXPECT_EQ(log.calls.back(), "stop");
}

TEST(TemporalDependency, AProbeErrorAborts) {
  Log log;
  auto dep = make(log, 0, std::string("boom"));
  try {
    rt::run_to_completion(dep->start());
    // Reached only when start() returns normally; without it a start that fails to abort would go
    // unnoticed here.
    ADD_FAILURE();
  } catch (const Abort& e) {
    EXPECT_STREQ(e.what(), "[Temporal-flows-abc123] readiness check failed: boom");
  }
  EXPECT_FALSE(dep->running());
  // The container was started although running() is false, so stop() must still reach it.
  rt::run_to_completion(dep->stop());
  EXPECT_EQ(log.calls.back(), "stop");
}

TEST(TemporalDependency, Resets) {
  kelvo::testing::EventCapture capture;
  Log log;
  auto dep = make(log);
  // Neither reset may touch a container that was never started.
  rt::run_to_completion(dep->hard_reset());
  rt::run_to_completion(dep->soft_reset());
  EXPECT_TRUE(log.calls.empty());
  rt::run_to_completion(dep->start());
  // Drops the start's own lines, so the later comparisons see only what the resets do.
  log.calls.clear();
  rt::run_to_completion(dep->soft_reset());
  EXPECT_TRUE(log.calls.empty());
  // The capture spans both soft resets, so a count of 1 also shows that they did not both log.
  EXPECT_EQ(capture.with_message("soft reset skipped: no reset primitive without a temporal client").size(),
            1u);
  rt::run_to_completion(dep->hard_reset());
  EXPECT_EQ(log.calls,
            (std::vector<std::string>{"stop", "start 7233 8233 temporalio/temporal:1.8.0 flows-abc123",
                                      "probe flows-abc123 localhost:7233"}));
  EXPECT_EQ(capture.with_message("restarting temporal container").size(), 1u);
  // Stops explicitly, since dropping a running dependency would warn and force the stop.
  rt::run_to_completion(dep->stop());
}

}  // namespace
}  // namespace kelvo::temporal
