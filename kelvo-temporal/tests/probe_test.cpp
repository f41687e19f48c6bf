// The health probe's own parts: the hand-decoded answer, an endpoint where nothing listens, and the retry
// loop's timing, events and texts. The answers of a real server are in the Docker test.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "kelvo/core/testing/event_capture.hpp"
#include "kelvo/platform/runtime.hpp"
#include "kelvo/temporal/healthcheck.hpp"

namespace kelvo::temporal {
namespace {

using namespace std::chrono_literals;

std::string closed_target() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = a.local_endpoint().port();
  a.close();
  return "127.0.0.1:" + std::to_string(port);
}

TEST(HealthResponse, DecodesTheStatusField) {
  struct Case {
    std::string bytes;
    std::optional<std::uint64_t> status;
  };
  const Case cases[] = {
      {std::string("\x08\x01", 2), 1},               // SERVING
      {std::string("\x08\x02", 2), 2},               // NOT_SERVING
      {"", 0},                                       // the default: UNKNOWN
      {std::string("\x12\x02hi\x08\x03", 6), 3},     // an unknown field first is skipped
      {std::string("\x08\x81\x01", 3), 129},         // a varint of two bytes
      {std::string("\x08", 1), std::nullopt},        // cut short
      {std::string("\x12\x05hi", 4), std::nullopt},  // a length past the end
      {std::string("\x0b", 1), std::nullopt},        // a group: not of this message
  };
  for (const auto& c : cases)
    EXPECT_EQ(health_response_status(c.bytes), c.status) << ::testing::PrintToString(c.bytes);
}

TEST(TemporalHealthCheck, NothingListeningIsATransportError) {
  const auto begin = std::chrono::steady_clock::now();
  auto r = temporal_health_check(closed_target(), 300ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "transport error");
  // Bounded by the time given.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1500ms);
}

// An endpoint that does not make a URL ("http://" and the endpoint) is told apart from one where nothing
// answers, at once.
TEST(TemporalHealthCheck, AnEndpointThatIsNoUrlIsAnInvalidUri) {
  const std::string cases[] = {
      "127.0.0.1:notaport", "127.0.0.1:99999", "127.0.0.1:7233:1", "[::1:7233", "[::1]x:7233",
      "local host:7233",    ":7233",           "exa\x01mple:7233", "",          "h\xc3\xa9te:7233",
      "host:72 33",         "http://",
  };
  for (const auto& target : cases) {
    SCOPED_TRACE(target);
    const auto begin = std::chrono::steady_clock::now();
    auto r = temporal_health_check(target, 2000ms);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "invalid URI");
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1000ms);
  }
  // The same in the probe's final text, which names the endpoint as given.
  auto r = rt::run_to_completion(TemporalReadinessProbe().check("x", "127.0.0.1:notaport", 0));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.error(),
      "[Temporal-x] readiness probe against 127.0.0.1:notaport did not succeed within 0ns: invalid URI");
  // Endpoints that are URLs reach the connection step: nothing listens there.
  const std::string target = closed_target();
  for (const auto& ok : {target, "http://" + target, "[::1]:" + target.substr(target.rfind(':') + 1)}) {
    SCOPED_TRACE(ok);
    auto t = temporal_health_check(ok, 300ms);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error(), "transport error");
  }
}

TEST(TemporalReadinessProbe, RetriesUntilTheTimeIsUsedUpAndNamesTheEndpoint) {
  kelvo::testing::EventCapture capture;
  const std::string target = closed_target();
  const auto begin = std::chrono::steady_clock::now();
  auto r = rt::run_to_completion(
      TemporalReadinessProbe().check("kelvo-temporal-t-abc123", "http://" + target, 600));
  const auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "[Temporal-kelvo-temporal-t-abc123] readiness probe against " + target +
                           " did not succeed within 600ms: transport error");
  EXPECT_GE(took, 600ms);
  EXPECT_LT(took, 2000ms);
  // An attempt may take all of the time left (the channel reconnects inside it), so there may be no retry.
  const auto retries = capture.with_message("readiness probe failed (will retry)");
  for (const auto& e : retries) {
    EXPECT_EQ(e.target, "kelvo_temporal::temporal_dependency::healthcheck");
    EXPECT_EQ(e.field("subsystem"), "temporal");
    EXPECT_EQ(e.field("error"), "transport error");
  }
}

TEST(TemporalReadinessProbe, ZeroTimeMakesOneAttemptAndNoEvent) {
  kelvo::testing::EventCapture capture;
  const std::string target = closed_target();
  auto r = rt::run_to_completion(TemporalReadinessProbe().check("x", target, 0));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "[Temporal-x] readiness probe against " + target +
                           " did not succeed within 0ns: transport error");
  EXPECT_TRUE(capture.with_message("readiness probe failed (will retry)").empty());
}

}  // namespace
}  // namespace kelvo::temporal
