// The admin client against loopback stand-ins: a server that accepts and never answers cannot hold a
// request (or a readiness check) past its bound; URLs the client refuses say why.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <thread>

#include "kelvo/http/admin_client.hpp"
#include "kelvo/http/healthcheck.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "wiremock_fixture.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using kelvo::awaitable;
using kelvo::http::testing::run;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Accepts every connection and holds it open without reading or answering.
class SilentServer {
 public:
  // Port 0 lets the system pick a free port. The acceptor is bound and listening once it is
  // constructed, so url() is valid at once and early clients wait in the backlog.
  SilentServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // Spawned before the thread starts: run() returns at once when the context has no work, and
    // nothing would then be accepted.
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SilentServer() {
    // Stopping must come before the join. The pending accept and the one-hour timers would
    // otherwise keep run() going and the join waiting.
    io_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  int accepted() const { return accepted_.load(); }

 private:
  awaitable<void> accept() {
    for (;;) {
      // as_tuple hands the error back as a value, so a failed accept ends the loop instead of
      // throwing out of a detached coroutine.
      auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++accepted_;
      // Holding runs in its own coroutine, which leaves the loop free to accept the next
      // connection.
      asio::co_spawn(io_, hold(std::move(s)), asio::detached);
    }
  }
  // Takes the socket by value so that the frame owns it. Returning would close the connection, and
  // the client would see it end instead of staying silent.
  static awaitable<void> hold(tcp::socket s) {
    asio::steady_timer forever(s.get_executor(), 1h);
    co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // Declared before the acceptor, which is built on it and must be destroyed first.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  // Atomic because the server's thread increments it while the test's thread reads it.
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

TEST(AdminClient, ASilentServerCannotHoldARequestPastItsBound) {
  SilentServer silent;
  const std::string admin = silent.url() + "/__admin";
  struct Case {
    const char* name;
    std::chrono::milliseconds client_timeout;
    std::function<kelvo::Result<kelvo::http::AdminResponse>(const kelvo::http::AdminClient&)> call;
    const char* text;
  };
  // The first call gives no bound of its own and ends at the client's 400 ms. The second passes
  // 250 ms to a client allowing 30 s, so the 250 in its text shows that the call's bound wins.
  const Case cases[] = {
      {"the client's bound", 400ms,
       [&](const auto& c) { return run(c.post_json(admin + "/mappings", std::string("{}"))); },
       "failed: timed out after 400ms"},
      {"the call's own bound", 30s, [&](const auto& c) { return run(c.get(admin + "/mappings", 250ms)); },
       "failed: timed out after 250ms"},
  };
  for (const auto& c : cases) {
    const auto client = kelvo::http::build_admin_client(admin, std::nullopt, c.client_timeout);
    const auto begin = Clock::now();
    auto r = c.call(client);
    const auto took = Clock::now() - begin;
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().starts_with("request to " + admin + "/mappings")) << c.name << ": " << r.error();
    EXPECT_TRUE(r.error().ends_with(c.text)) << c.name << ": " << r.error();
    // Loose enough for a slow machine, yet far below the 30 s the second client would allow.
    EXPECT_LT(took, 2s) << c.name;
  }
  // Resets, applies, verifications and releases are bounded at 30 s.
  EXPECT_EQ(kelvo::http::default_admin_timeout, 30s);
}

TEST(AdminClient, ReadinessAttemptsAreBoundedByTheTimeLeft) {
  SilentServer silent;
  const auto begin = Clock::now();
  auto r = run(kelvo::http::HttpReadinessProbe().check("silent", silent.url() + "/__admin", 600));
  const auto took = Clock::now() - begin;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "readiness timed out identifier=silent deadline=600ms");
  // The lower limit shows that the probe does not give up before its deadline.
  EXPECT_GE(took, 600ms);
  EXPECT_LT(took, 2s);
  EXPECT_EQ(silent.accepted(), 1);  // the one attempt took all the time there was
}

TEST(AdminClient, RefusedUrlsSayWhy) {
  // The scheme is compared as written, so even HTTP in capitals is refused.
  const std::pair<const char*, const char*> cases[] = {
      {"ftp://127.0.0.1/x", "unsupported URL ftp://127.0.0.1/x: the scheme must be http or https"},
      {"HTTP://127.0.0.1/x", "unsupported URL HTTP://127.0.0.1/x: the scheme must be http or https"},
      {"http://user@127.0.0.1/x",
       "unsupported URL http://user@127.0.0.1/x: user information is not accepted"},
      {"http://[::1/x", "invalid URL http://[::1/x"},
      {"http://[::1]x/", "invalid URL http://[::1]x/"},
      {"http://:80/x", "invalid URL http://:80/x: no host"},
      {"http://127.0.0.1:8o/x", "invalid URL http://127.0.0.1:8o/x: bad port"},
  };
  // The client itself gets an acceptable URL; the refused ones are passed to get(), so it is the
  // request that has to report them.
  const auto client = kelvo::http::build_admin_client("http://127.0.0.1", std::nullopt);
  for (const auto& [url, text] : cases) {
    auto r = run(client.get(url));
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error(), text);
  }
}

}  // namespace
