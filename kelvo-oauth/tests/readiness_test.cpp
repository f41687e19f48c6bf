// The OAuth server's readiness probe: what it asks for, how often, what it reports when the discovery
// document does not answer, and the one certificate it accepts over HTTPS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <string>

#include "kelvo/core/testing/event_capture.hpp"
#include "kelvo/oauth/builder.hpp"
#include "kelvo/oauth/healthcheck.hpp"
#include "kelvo/oauth/oauth_dependency.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/http/server.hpp"
#include "kelvo/platform/runtime.hpp"

namespace kelvo::oauth {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace hc = kelvo::net;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the readiness probe against servers whose behaviour is known, and judges it by the text of
// its result, the requests a server recorded and the log events it emitted. Peer plays a server
// that fails a set number of times, free_port() supplies an address that refuses connections, and
// the later tests use real dependencies with and without TLS. The probe retries until it gets a
// success or its time budget, given in milliseconds, is used up. An EventCapture has to exist
// before the probe runs for its events to be found.
constexpr std::string_view server_target = "kelvo_oauth::oauth_server";

// Success becomes the empty string, so one EXPECT_EQ with "" checks for success and prints the
// error text when it fails.
std::string error_of(const Result<void>& r) {
  return r ? "" : r.error();
}

// The attempts=<n> of a failure text.
int attempts_of(const std::string& text) {
  // The marker ", attempts=" is 11 characters long, hence the offset; atoi then stops at the comma
  // after the number. Text without the marker gives -1, which fails the lower bound in the caller.
  const auto at = text.find(", attempts=");
  return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 11);
}

// An HTTP server on the runtime that answers `failures` requests with `status`, then 200; it records the
// targets it was asked for.
class Peer {
 public:
  Peer(rt::Runtime& runtime, unsigned status, int failures) : runtime_(runtime) {
    // The handler captures shared pointers and not this, so the record and the counter live as
    // long as a handler that is still running.
    auto seen = seen_;
    auto count = std::make_shared<std::atomic<int>>(0);
    server_ = std::make_unique<hc::Server>(
        runtime.executor(), hc::Server::Options{},
        [seen, count, status, failures](hc::ServerRequest req) -> awaitable<hc::ServerResponse> {
          {
            // Requests may be handled on runtime threads while the test reads targets(), so both
            // sides take the mutex.
            std::lock_guard lock(seen->mutex);
            seen->targets.emplace_back(req.target());
          }
          // fetch_add returns the count before this request: with failures = 2, requests 0 and 1
          // fail and request 2 is the first to get 200.
          const bool fail = count->fetch_add(1) < failures;
          // 11 is Beast's notation for HTTP/1.1.
          co_return hc::ServerResponse{fail ? static_cast<bhttp::status>(status) : bhttp::status::ok, 11};
        });
    server_->start();
  }
  // Stopping runs on the runtime, so the runtime must outlive the Peer; the tests declare it
  // first.
  ~Peer() { rt::block_on(runtime_, server_->stop()); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_->local_endpoint().port()); }
  std::vector<std::string> targets() const {
    std::lock_guard lock(seen_->mutex);
    return seen_->targets;
  }

 private:
  struct Seen {
    mutable std::mutex mutex;
    std::vector<std::string> targets;
  };
  rt::Runtime& runtime_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::unique_ptr<hc::Server> server_;
};

// A port nothing listens on: bound once and let go.
std::uint16_t free_port() {
  asio::io_context io;
  // Port 0 lets the system choose. The acceptor closes when the function returns, after the port
  // number has been read.
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

TEST(OAuthReadinessProbe, AsksForTheDiscoveryDocumentUntilItAnswers) {
  rt::Runtime runtime;
  testing::EventCapture capture;
  // Two refusals and then a success, which fixes the numbers below: three requests, two retry
  // events and attempts=3.
  Peer peer(runtime, 503, 2);
  OAuthReadinessProbe probe;
  EXPECT_EQ(error_of(rt::block_on(runtime, probe.check("dep", peer.base(), 5000))), "");
  EXPECT_EQ(peer.targets(), std::vector<std::string>(3, "/.well-known/oauth-authorization-server"));

  auto start = capture.with_message("readiness probe loop starting");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].target, server_target);
  EXPECT_EQ(start[0].field("url"), peer.base() + "/.well-known/oauth-authorization-server");
  // Durations are logged in a readable unit: the 5000 ms passed to check() appear as "5s".
  EXPECT_EQ(start[0].field("overall"), "5s");
  EXPECT_EQ(start[0].field("poll_every"), "100ms");
  EXPECT_EQ(start[0].field("log_label"), "dep");
  auto refused = capture.with_message("readiness probe non-success (will retry)");
  ASSERT_EQ(refused.size(), 2u);
  // Attempts are numbered from 1, so the successful one after these two is the third.
  EXPECT_EQ(refused[0].field("attempt"), "1");
  EXPECT_EQ(refused[1].field("attempt"), "2");
  EXPECT_EQ(refused[1].field("status"), "503 Service Unavailable");
  auto passed = capture.with_message("readiness probe succeeded");
  ASSERT_EQ(passed.size(), 1u);
  EXPECT_EQ(passed[0].target, server_target);
  EXPECT_EQ(passed[0].field("attempts"), "3");
  EXPECT_EQ(passed[0].field("status"), "200 OK");
}

TEST(OAuthReadinessProbe, TheFailureNamesTheUrlTheAttemptsAndTheLastOutcome) {
  rt::Runtime runtime;
  // Far more failures than the probe can ask for in 600 ms, so this server never turns ready.
  Peer answering(runtime, 404, 1'000'000);
  const std::string closed = "http://127.0.0.1:" + std::to_string(free_port());
  // The two ways to fail: a server that answers with an error status, and an address where no
  // connection can be made.
  struct Case {
    std::string target;
    std::string last_outcome;  // its beginning
  } cases[] = {
      {answering.base(), "last_outcome=Some(\"http 404 Not Found\")"},
      {closed, "last_outcome=Some(\"send error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    OAuthReadinessProbe probe;
    const auto began = rt::Clock::now();
    const std::string text = error_of(rt::block_on(runtime, probe.check("dep", c.target, 600)));
    // A refused connection or a 404 does not end the wait early; the probe goes on until the whole
    // budget is spent.
    EXPECT_GE(rt::Clock::now() - began, std::chrono::milliseconds(600));
    EXPECT_THAT(text, StartsWith("[Oauth-dep] did not become ready within 600ms. url=" + c.target +
                                 "/.well-known/oauth-authorization-server, attempts="));
    EXPECT_THAT(text, HasSubstr(c.last_outcome));
    // Right away and then every 100 ms: a few attempts, not one, not a busy loop.
    EXPECT_GE(attempts_of(text), 2) << text;
    // Attempts at 0, 100, ... 600 ms make 7 at most. The lower bound is loose so that a slow
    // machine still passes.
    EXPECT_LE(attempts_of(text), 7) << text;
  }
  // No time at all: no attempt, no outcome.
  OAuthReadinessProbe probe;
  // With a zero budget the deadline is checked before the first request, so the count stays 0 and
  // there is no last outcome to quote.
  EXPECT_EQ(error_of(rt::block_on(runtime, probe.check("dep", closed, 0))),
            "[Oauth-dep] did not become ready within 0ns. url=" + closed +
                "/.well-known/oauth-authorization-server, attempts=0, last_outcome=None");
}

TEST(OAuthReadinessProbe, OverHttpsOnlyTheServersOwnCertificateIsAccepted) {
  rt::Runtime runtime;
  // Two dependencies with an ephemeral certificate each. The second is never started; it only
  // lends its certificate, which can be read without a start.
  OAuthDependencyBuilder builder("probe-https");
  builder.tls = OAuthTlsEphemeral{};
  auto dep = std::move(builder).build();
  OAuthDependencyBuilder other_builder("probe-other");
  other_builder.tls = OAuthTlsEphemeral{};
  auto other = std::move(other_builder).build();
  rt::block_on(runtime, dep->start());
  const std::string base = *dep->base_url();
  ASSERT_THAT(base, StartsWith("https://127.0.0.1:"));

  OAuthReadinessProbe own(dep->tls_pem()->certificate_pem);
  EXPECT_EQ(error_of(rt::block_on(runtime, own.check("dep", base, 5000))), "");
  // The wrong certificate breaks the connection before any HTTP answer, so it is reported as a
  // send error and retried until the 400 ms are over.
  OAuthReadinessProbe foreign(other->tls_pem()->certificate_pem);
  EXPECT_THAT(error_of(rt::block_on(runtime, foreign.check("dep", base, 400))),
              HasSubstr("last_outcome=Some(\"send error: "));
  // Text that isn't a certificate fails while the HTTP client is set up. The error therefore has
  // its own wording and not the "did not become ready" of a timeout.
  OAuthReadinessProbe unusable(std::string("not a certificate"));
  EXPECT_THAT(error_of(rt::block_on(runtime, unusable.check("dep", base, 400))),
              StartsWith("[Oauth-dep] readiness: HTTP client: "));
  rt::block_on(runtime, dep->stop());
}

// The dependency's start waits through its probe: one attempt against a server that is ready at once, on
// the bound address, with the start's 30 s budget.
TEST(OAuthReadinessProbe, TheStartWaitsThroughItWithThirtySeconds) {
  rt::Runtime runtime;
  testing::EventCapture capture;
  OAuthDependencyBuilder builder("probe-start");
  builder.tls = OAuthTlsDisabled{};
  // An advertised address that differs from the bound one; the url check below shows that the
  // probe uses base_url() and not this.
  builder.metadata_base_url = "https://issuer.example";
  auto dep = std::move(builder).build();
  rt::block_on(runtime, dep->start());
  auto start = capture.with_message("readiness probe loop starting");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].field("overall"), "30s");
  EXPECT_EQ(start[0].field("url"), *dep->base_url() + "/.well-known/oauth-authorization-server");
  EXPECT_EQ(start[0].field("dependency"), std::string(dep->id()));
  auto passed = capture.with_message("readiness probe succeeded");
  ASSERT_EQ(passed.size(), 1u);
  EXPECT_EQ(passed[0].field("attempts"), "1");
  // No failed send means that the listener was already accepting connections when the probe began.
  EXPECT_TRUE(capture.with_message("readiness probe send failed (will retry)").empty());
  rt::block_on(runtime, dep->stop());
}

}  // namespace
}  // namespace kelvo::oauth
