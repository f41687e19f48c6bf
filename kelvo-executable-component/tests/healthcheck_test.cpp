// The readiness probes against real loopback listeners.
#include "kelvo/executable_component/healthcheck.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kelvo/platform/events.hpp"

namespace {

namespace asio = boost::asio;
namespace ev = kelvo::events;
using asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Seen {
  ev::Level level;
  std::string target;
  std::string message;
  std::string error;
};

std::mutex g_seen_mutex;
std::vector<Seen> g_seen;

std::string value_text(const ev::Value& v) {
  if (const auto* d = std::get_if<ev::Display>(&v)) return d->value;
  if (const auto* t = std::get_if<ev::Text>(&v)) return t->value;
  return {};
}

void capture(const ev::Event& e) {
  Seen s{e.metadata.level, std::string(e.metadata.target), {}, {}};
  for (const auto& f : e.fields) {
    if (f.name == "message") s.message = value_text(f.value);
    if (f.name == "error") s.error = value_text(f.value);
  }
  std::lock_guard lock(g_seen_mutex);
  g_seen.push_back(std::move(s));
}

class Probes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ev::install_subscriber(&capture, ev::Level::Trace);
    ev::set_max_level(ev::Level::Trace);
  }
  void SetUp() override {
    std::lock_guard lock(g_seen_mutex);
    g_seen.clear();
  }
  std::vector<Seen> seen(std::string_view message) {
    std::lock_guard lock(g_seen_mutex);
    std::vector<Seen> out;
    for (const auto& s : g_seen) {
      if (s.message == message) out.push_back(s);
    }
    return out;
  }

  // Runs one check on a multi-threaded io_context, as a Kelvo's runtime would.
  kelvo::Result<void> run(const kelvo::ReadinessProbe& probe, std::string target, std::uint64_t timeout_ms) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
    auto future = asio::co_spawn(
        io, probe.check("kelvo-executable-component-api-0001ab", std::move(target), timeout_ms),
        asio::use_future);
    auto result = future.get();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    return result;
  }
};

// A port on the loopback interface with nothing listening on it: bound but not listening, so connections
// are refused and no other process of a parallel test run can take the port meanwhile.
class ClosedPort {
 public:
  ClosedPort() : acceptor_(io_) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  // Hands the bound socket over (to a Listener that starts listening on it).
  tcp::acceptor::native_handle_type release() { return acceptor_.release(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
};

// A loopback listener on its own thread; `respond` decides what each accepted connection gets.
class Listener {
 public:
  enum class Mode { Close, Http500, Silent, Garbage };
  explicit Listener(Mode mode)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), mode_(mode) {
    run();
  }
  // Starts listening on a port held closed until now.
  Listener(Mode mode, ClosedPort& port) : acceptor_(io_), mode_(mode) {
    acceptor_.assign(tcp::v4(), port.release());
    acceptor_.listen();
    run();
  }
  ~Listener() {
    io_.stop();
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  int accepted() const { return accepted_.load(); }

 private:
  void run() {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      ++accepted_;
      auto sock = std::make_shared<tcp::socket>(std::move(s));
      switch (mode_) {
        case Mode::Close:
          break;
        case Mode::Silent:
          held_.push_back(sock);  // accepted, never answered
          break;
        case Mode::Http500:
        case Mode::Garbage: {
          auto buf = std::make_shared<asio::streambuf>();
          asio::async_read_until(
              *sock, *buf, "\r\n\r\n", [this, sock, buf](boost::system::error_code e, std::size_t) {
                if (e) return;
                auto reply = std::make_shared<std::string>(
                    mode_ == Mode::Http500 ? "HTTP/1.1 500 Internal Server Error\r\nContent-Length: "
                                             "5\r\nConnection: close\r\n\r\nerror"
                                           : "this is not http\r\n\r\n");
                asio::async_write(*sock, asio::buffer(*reply),
                                  [sock, reply](boost::system::error_code, std::size_t) {});
              });
          break;
        }
      }
      accept();
    });
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  Mode mode_;
  std::atomic<int> accepted_{0};
  std::vector<std::shared_ptr<tcp::socket>> held_;
  std::thread thread_;
};

constexpr const char* kId = "kelvo-executable-component-api-0001ab";

TEST(BudgetText, WritesTheDurationForm) {
  const std::pair<int, const char*> cases[] = {
      {10000, "10s"}, {1500, "1.5s"}, {1234, "1.234s"}, {1000, "1s"},
      {60000, "60s"}, {250, "250ms"}, {1, "1ms"},       {0, "0ns"},
  };
  for (const auto& [ms, text] : cases)
    EXPECT_EQ(kelvo::components::format_budget(std::chrono::milliseconds(ms)), text) << ms;
}

TEST(ReadinessBudget, ClampsTimeoutsTheClockCannotHold) {
  const auto max = kelvo::max_readiness_budget;
  const auto max_ms = static_cast<std::uint64_t>(max.count());
  const std::pair<std::uint64_t, std::chrono::milliseconds> cases[] = {
      {0, 0ms},
      {10000, 10000ms},
      {max_ms - 1, max - 1ms},
      {max_ms, max},
      {std::uint64_t{1} << 63, max},  // the sign bit of a signed count
      {~std::uint64_t{0}, max},       // 2^64 - 1: -1 as a signed count
  };
  for (const auto& [ms, budget] : cases) EXPECT_EQ(kelvo::readiness_budget(ms), budget) << ms;
  // A deadline set that far ahead is still after now on the runtime's clock.
  const auto now = kelvo::rt::Clock::now();
  EXPECT_GT(now + std::chrono::duration_cast<kelvo::rt::Clock::duration>(max), now);
}

TEST(HttpUrl, SplitsWhatAnAttemptNeeds) {
  struct Case {
    const char* url;
    bool ok;
    bool tls;
    const char* host;
    const char* port;
    const char* target;
    const char* authority;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/health", true, false, "127.0.0.1", "8080", "/health", "127.0.0.1:8080"},
      {"http://localhost", true, false, "localhost", "80", "/", "localhost"},
      {"HTTPS://example.test/a?b=c#frag", true, true, "example.test", "443", "/a?b=c", "example.test"},
      {"http://[::1]:9000?x=1", true, false, "::1", "9000", "/?x=1", "[::1]:9000"},
      {"http://user:secret@host:81/p", true, false, "host", "81", "/p", "host:81"},
      {"ftp://host/", false},
      {"127.0.0.1:8080", false},
      {"http://", false},
      {"http://host:99999/", false},
      {"http://host:port/", false},
      {"http://ho st/", false},
  };
  for (const auto& c : cases) {
    auto u = kelvo::components::detail::parse_http_url(c.url);
    ASSERT_EQ(u.has_value(), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(u->tls, c.tls) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
    EXPECT_EQ(u->authority, c.authority) << c.url;
  }
}

TEST_F(Probes, ZeroBudgetTimesOutWithoutAnAttempt) {
  Listener l(Listener::Mode::Close);
  auto target = "127.0.0.1:" + std::to_string(l.port());
  auto tcp_result = run(kelvo::components::TcpHealthCheck{}, target, 0);
  ASSERT_FALSE(tcp_result.ok());
  EXPECT_EQ(tcp_result.error(), std::string("[") + kId + "] TCP healthcheck timed out after 0ns");
  auto http_result = run(kelvo::components::HttpHealthCheck{}, "http://" + target + "/", 0);
  ASSERT_FALSE(http_result.ok());
  EXPECT_EQ(http_result.error(), std::string("[") + kId + "] HTTP healthcheck timed out after 0ns");
  EXPECT_EQ(l.accepted(), 0);
  EXPECT_TRUE(seen("tcp readiness poll failed").empty());
  EXPECT_TRUE(seen("tcp readiness passed").empty());
}

TEST_F(Probes, NothingListeningPollsEvery100msThenTimesOut) {
  ClosedPort closed;
  auto target = "127.0.0.1:" + std::to_string(closed.port());
  auto begin = Clock::now();
  auto result = run(kelvo::components::TcpHealthCheck{}, target, 1000);
  auto took = Clock::now() - begin;
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), std::string("[") + kId + "] TCP healthcheck timed out after 1s");
  EXPECT_GE(took, 1000ms);
  EXPECT_LT(took, 2500ms);
  auto polls = seen("tcp readiness poll failed");
  EXPECT_GE(polls.size(), 6u);  // fewer only on a machine too busy to wake on time
  EXPECT_LE(polls.size(), 11u);
  for (const auto& p : polls) {
    EXPECT_EQ(p.level, ev::Level::Trace);
    EXPECT_EQ(p.target, "kelvo_ffi::healthcheck");
    EXPECT_FALSE(p.error.empty());
  }
}

TEST_F(Probes, PassesAtTheFirstAttemptAfterTheListenerAppears) {
  ClosedPort closed;
  const auto port = closed.port();
  std::unique_ptr<Listener> late;
  std::thread opener([&] {
    std::this_thread::sleep_for(450ms);
    late = std::make_unique<Listener>(Listener::Mode::Close, closed);
  });
  auto begin = Clock::now();
  auto result = run(kelvo::components::TcpHealthCheck{}, "127.0.0.1:" + std::to_string(port), 5000);
  auto took = Clock::now() - begin;
  opener.join();
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error());
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 1500ms);  // the next poll, not the end of the 5 s budget
  auto passed = seen("tcp readiness passed");
  ASSERT_EQ(passed.size(), 1u);
  EXPECT_EQ(passed[0].level, ev::Level::Info);
  EXPECT_GE(seen("tcp readiness poll failed").size(), 3u);
}

// A timeout near 2^64 ms is a very long wait, not one that has run out before the first attempt.
TEST_F(Probes, AVeryLongTimeoutKeepsPollingUntilTheTargetAnswers) {
  struct Case {
    std::uint64_t timeout_ms;
    bool http;
  } cases[] = {
      {~std::uint64_t{0}, false},
      {std::uint64_t{1} << 63, false},
      {~std::uint64_t{0}, true},
      {std::uint64_t{1} << 63, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.timeout_ms) + (c.http ? " http" : " tcp"));
    ClosedPort closed;
    const auto port = closed.port();
    std::unique_ptr<Listener> late;
    std::thread opener([&] {
      std::this_thread::sleep_for(300ms);
      late = std::make_unique<Listener>(Listener::Mode::Http500, closed);
    });
    const auto begin = Clock::now();
    auto result =
        c.http ? run(kelvo::components::HttpHealthCheck{}, "http://127.0.0.1:" + std::to_string(port) + "/",
                     c.timeout_ms)
               : run(kelvo::components::TcpHealthCheck{}, "127.0.0.1:" + std::to_string(port), c.timeout_ms);
    const auto took = Clock::now() - begin;
    opener.join();
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error());
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 2000ms);
  }
}

TEST_F(Probes, HostNamesAreResolvedAtEveryAttempt) {
  Listener l(Listener::Mode::Close);
  auto result = run(kelvo::components::TcpHealthCheck{}, "localhost:" + std::to_string(l.port()), 2000);
  // localhost may resolve to ::1 first, where nothing listens; the next address is tried.
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error());

  auto bad = run(kelvo::components::TcpHealthCheck{}, "no-such-host.invalid:80", 250);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), std::string("[") + kId + "] TCP healthcheck timed out after 250ms");
  EXPECT_FALSE(seen("tcp readiness poll failed").empty());
}

TEST_F(Probes, AnyHttpResponseCounts) {
  Listener l(Listener::Mode::Http500);
  auto result = run(kelvo::components::HttpHealthCheck{},
                    "http://127.0.0.1:" + std::to_string(l.port()) + "/ready", 2000);
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error());
  EXPECT_EQ(seen("http readiness passed").size(), 1u);
  EXPECT_TRUE(seen("http readiness poll failed").empty());
}

TEST_F(Probes, HttpFailuresAreRetriedUntilTheBudgetEnds) {
  struct Case {
    const char* name;
    std::function<std::string()> target;
  };
  Listener garbage(Listener::Mode::Garbage);
  ClosedPort closed;
  const auto closed_port = closed.port();
  const Case cases[] = {
      {"not a URL", [] { return std::string("not a url"); }},
      {"nothing listening", [&] { return "http://127.0.0.1:" + std::to_string(closed_port) + "/"; }},
      {"no HTTP answer", [&] { return "http://127.0.0.1:" + std::to_string(garbage.port()) + "/"; }},
  };
  for (const auto& c : cases) {
    SetUp();
    auto result = run(kelvo::components::HttpHealthCheck{}, c.target(), 300);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), std::string("[") + kId + "] HTTP healthcheck timed out after 300ms") << c.name;
    EXPECT_GE(seen("http readiness poll failed").size(), 2u) << c.name;
    EXPECT_TRUE(seen("http readiness passed").empty()) << c.name;
  }
}

TEST_F(Probes, APeerThatNeverAnswersCannotHoldTheCheckPastItsBudget) {
  Listener silent(Listener::Mode::Silent);
  const auto port = std::to_string(silent.port());
  for (bool tls : {false, true}) {
    auto begin = Clock::now();
    auto result = run(kelvo::components::HttpHealthCheck{},
                      std::string(tls ? "https" : "http") + "://127.0.0.1:" + port + "/", 400);
    auto took = Clock::now() - begin;
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), std::string("[") + kId + "] HTTP healthcheck timed out after 400ms");
    EXPECT_LT(took, 2000ms) << (tls ? "https" : "http");
  }
  EXPECT_GE(silent.accepted(), 2);
}

}  // namespace
