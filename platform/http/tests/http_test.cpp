// The HTTP client and server against each other and against scripted loopback stand-ins (servers that close
// kept connections, never answer, or cut a body short), on a multi-threaded executor as the runtime's.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <functional>
#include <thread>

#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/http/client.hpp"
#include "kelvo/platform/http/server.hpp"
#include "kelvo/platform/runtime.hpp"
#include "test_certificate.hpp"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace hc = kelvo::net;
using asio::ip::tcp;
using kelvo::awaitable;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Two threads driving one execution context (and its connection pool), as a runtime's workers would.
struct Executor {
  asio::thread_pool pool{2};
  template <class T>
  T run(awaitable<T> op) {
    return asio::co_spawn(pool, std::move(op), asio::use_future).get();
  }
  hc::PoolStats stats() { return hc::pool_stats(pool); }
};

hc::Request get(std::uint16_t port, std::string path = "/") {
  hc::Request r;
  r.origin = hc::Origin{false, "127.0.0.1", port};
  r.path = std::move(path);
  r.timeout = 5s;
  return r;
}

// A server that answers 200 with the request's method and target, and /slow after a pause.
hc::Handler echo() {
  return [](hc::ServerRequest req) -> awaitable<hc::ServerResponse> {
    if (req.target() == "/slow") {
      asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    hc::ServerResponse res{bhttp::status::ok, 11};
    res.body() = std::string(req.method_string()) + " " + std::string(req.target()) + " " + req.body();
    co_return res;
  };
}

// A loopback stand-in on a thread of its own; each accepted connection is handed to `serve`.
class StandIn {
 public:
  using Serve = std::function<awaitable<void>(tcp::socket)>;
  explicit StandIn(Serve serve)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), serve_(std::move(serve)) {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~StandIn() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int accepted() const { return accepted_.load(); }

 private:
  awaitable<void> accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(use_tuple);
      if (ec) co_return;
      ++accepted_;
      asio::co_spawn(io_, serve_(std::move(s)), asio::detached);
    }
  }
  asio::io_context io_;
  tcp::acceptor acceptor_;
  Serve serve_;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

awaitable<void> answer(tcp::socket& s, std::string body) {
  bhttp::response<bhttp::string_body> res{bhttp::status::ok, 11};
  res.body() = std::move(body);
  res.prepare_payload();
  co_await bhttp::async_write(s, res, use_tuple);
}

TEST(Target, TakesHttpAndHttpsUrlsApart) {
  struct Case {
    const char* url;
    bool ok;
    bool https;
    const char* host;
    std::uint16_t port;
    const char* path;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/health", true, false, "127.0.0.1", 8080, "/health"},
      {"HTTPS://example.test/a?b=c#frag", true, true, "example.test", 443, "/a?b=c"},
      {"http://[::1]:9000?x=1", true, false, "::1", 9000, "/?x=1"},
      {"http://user:secret@host:81/p", true, false, "host", 81, "/p"},
      {"ftp://host/", false},
      {"http://", false},
      {"http://host:99999/", false},
      {"http://::1:80/", false},
      {"http://ho st/", false},
  };
  for (const auto& c : cases) {
    auto t = hc::parse_target(c.url);
    ASSERT_EQ(t.ok(), c.ok) << c.url;
    if (!c.ok) {
      EXPECT_EQ(t.error(), std::string("invalid URL '") + c.url + "'");
      continue;
    }
    EXPECT_EQ(t->origin.https, c.https) << c.url;
    EXPECT_EQ(t->origin.host, c.host) << c.url;
    EXPECT_EQ(t->origin.port, c.port) << c.url;
    EXPECT_EQ(t->path, c.path) << c.url;
  }
  EXPECT_EQ((hc::Origin{false, "::1", 80}).authority(), "[::1]");
  EXPECT_EQ((hc::Origin{true, "h", 8443}).authority(), "h:8443");
}

TEST(Client, KeepsConnectionsPerOriginAndReusesThem) {
  Executor ex;
  hc::Server a(ex.pool.get_executor(), {}, echo());
  hc::Server b(ex.pool.get_executor(), {}, echo());
  a.start();
  b.start();
  for (int i = 0; i < 20; ++i) {
    auto which = i % 2 == 0 ? &a : &b;
    auto r = get(which->local_endpoint().port(), "/n/" + std::to_string(i));
    if (i % 3 == 0) {
      r.method = "POST";
      r.body = "x";
    }
    auto res = ex.run(hc::send(std::move(r)));
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.body,
              (i % 3 == 0 ? "POST /n/" : "GET /n/") + std::to_string(i) + (i % 3 == 0 ? " x" : " "));
  }
  // HEAD: a length, no body to wait for.
  auto head_request = get(a.local_endpoint().port(), "/head");
  head_request.method = "HEAD";
  auto headed = ex.run(hc::send(std::move(head_request)));
  EXPECT_EQ(headed.status, 200u);
  EXPECT_EQ(headed.body, "");
  EXPECT_EQ(headed.headers[bhttp::field::content_length], "11");  // "HEAD /head "
  EXPECT_EQ(a.accepted(), 1u);
  EXPECT_EQ(b.accepted(), 1u);
  auto stats = ex.stats();
  EXPECT_EQ(stats.opened, 2u);
  EXPECT_EQ(stats.reused, 19u);
  // Plain connections outlive the context that kept them: once it is gone, work on a fresh io_context of its
  // own (a release on a thread of its own) takes the one it kept.
  {
    Executor first;
    EXPECT_EQ(first.run(hc::send(get(b.local_endpoint().port(), "/first"))).body, "GET /first ");
  }
  EXPECT_EQ(b.accepted(), 2u);  // the first context's own
  {
    asio::io_context fresh;
    auto res = asio::co_spawn(fresh, hc::send(get(b.local_endpoint().port(), "/again")), asio::use_future);
    fresh.run();
    EXPECT_EQ(res.get().body, "GET /again ");
    EXPECT_EQ(hc::pool_stats(fresh).reused, 1u);
  }
  EXPECT_EQ(b.accepted(), 2u);

  // A request of its own, and one that reads only the head: new connections, not kept.
  auto alone = get(a.local_endpoint().port());
  alone.reuse = false;
  EXPECT_EQ(ex.run(hc::send(std::move(alone))).body, "GET / ");
  auto head = get(a.local_endpoint().port());
  head.read_body = false;
  auto only_head = ex.run(hc::send(std::move(head)));
  EXPECT_EQ(only_head.status, 200u);
  EXPECT_EQ(only_head.body, "");
  EXPECT_EQ(a.accepted(), 3u);
  EXPECT_EQ(ex.run(hc::send(get(a.local_endpoint().port()))).body, "GET / ");
  EXPECT_EQ(a.accepted(), 3u);  // the kept one again
  // A caller on a strand of its own (as the phases of a start are) is served on it.
  auto from_strand = asio::co_spawn(asio::make_strand(ex.pool.get_executor()),
                                    hc::send(get(a.local_endpoint().port(), "/strand")), asio::use_future);
  EXPECT_EQ(from_strand.get().body, "GET /strand ");
  EXPECT_EQ(a.accepted(), 3u);
  ex.run(a.stop());
  ex.run(b.stop());
}

TEST(Client, AKeptConnectionTheServerDroppedIsReplacedOnceForIdempotentMethods) {
  // Every connection answers its first request and closes, unanswered, at its second.
  StandIn once([](tcp::socket s) -> awaitable<void> {
    boost::beast::flat_buffer buffer;
    for (int n = 0;; ++n) {
      bhttp::request<bhttp::string_body> req;
      auto [ec, got] = co_await bhttp::async_read(s, buffer, req, use_tuple);
      if (ec || n == 1) co_return;
      co_await answer(s, "first");
    }
  });
  struct Case {
    const char* method;
    bool repeated;
  };
  const Case cases[] = {{"GET", true}, {"PUT", true}, {"DELETE", true}, {"POST", false}};
  for (const auto& c : cases) {
    Executor ex;
    const int before = once.accepted();
    EXPECT_EQ(ex.run(hc::send(get(once.port()))).body, "first");
    auto second = get(once.port());
    second.method = c.method;
    if (c.repeated) {
      EXPECT_EQ(ex.run(hc::send(std::move(second))).body, "first") << c.method;
      EXPECT_EQ(once.accepted() - before, 2) << c.method;
    } else {
      try {
        ex.run(hc::send(std::move(second)));
        ADD_FAILURE() << c.method << " was answered";
      } catch (const hc::Failure& f) {
        EXPECT_EQ(f.step(), hc::Step::receive_head) << c.method;
        EXPECT_FALSE(f.timed_out());
      }
      EXPECT_EQ(once.accepted() - before, 1) << c.method;
    }
  }
}

TEST(Client, DeadlinesBoundAServerThatNeverAnswers) {
  // Accepts, reads nothing, answers nothing; the connection stays open.
  StandIn silent([](tcp::socket s) -> awaitable<void> {
    asio::steady_timer forever(s.get_executor(), 1h);
    co_await forever.async_wait(use_tuple);
  });
  struct Case {
    const char* name;
    bool https;
    std::chrono::milliseconds connect_timeout, timeout;
    bool connecting;  // the time ran out while the connection was set up (in the TLS handshake, unless a
                      // machine too busy to run the connect's completion in time ended it there)
  };
  const Case cases[] = {
      {"the whole request", false, 10s, 300ms, false},
      {"the connection set-up (TLS handshake)", true, 300ms, 10s, true},
      {"the whole request during the set-up", true, 10s, 300ms, true},
  };
  Executor ex;
  for (const auto& c : cases) {
    auto r = get(silent.port());
    r.origin.https = c.https;
    r.connect_timeout = c.connect_timeout;
    r.timeout = c.timeout;
    const auto begin = Clock::now();
    try {
      ex.run(hc::send(std::move(r)));
      ADD_FAILURE() << c.name << ": answered";
    } catch (const hc::Failure& f) {
      EXPECT_TRUE(f.timed_out()) << c.name << ": " << f.what();
      EXPECT_EQ(f.connecting(), c.connecting) << c.name;
      if (!c.connecting) {
        EXPECT_EQ(f.step(), hc::Step::receive_head) << c.name;
      }
      EXPECT_STREQ(f.what(), "timed out");
    }
    const auto took = Clock::now() - begin;
    EXPECT_GE(took, 290ms) << c.name;
    EXPECT_LT(took, 2s) << c.name;
  }
}

TEST(Client, ABodyCutShortIsAResponseWithItsFailure) {
  StandIn cut([](tcp::socket s) -> awaitable<void> {
    boost::beast::flat_buffer buffer;
    bhttp::request<bhttp::string_body> req;
    co_await bhttp::async_read(s, buffer, req, use_tuple);
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this";
    co_await asio::async_write(s, asio::buffer(head), use_tuple);
  });
  Executor ex;
  auto res = ex.run(hc::send(get(cut.port())));
  EXPECT_EQ(res.status, 200u);
  ASSERT_TRUE(res.body_failure);
  EXPECT_EQ(res.body_failure->step(), hc::Step::receive_body);
  EXPECT_EQ(res.body, "only this");
  // Not kept: the next request has a connection of its own.
  EXPECT_EQ(ex.run(hc::send(get(cut.port()))).body, "only this");
  EXPECT_EQ(cut.accepted(), 2);
}

TEST(Client, RefusedAndUnresolvableOrigins) {
  Executor ex;
  // A bound port nobody listens on: connections are refused.
  tcp::acceptor bound(ex.pool);
  bound.open(tcp::v4());
  bound.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::pair<hc::Request, hc::Step> cases[] = {
      {get(bound.local_endpoint().port()), hc::Step::connect},
      {[] {
         auto r = get(80);
         r.origin.host = "no-such-host.invalid";
         return r;
       }(),
       hc::Step::resolve},
  };
  for (const auto& [request, step] : cases) {
    try {
      ex.run(hc::send(request));
      ADD_FAILURE() << request.origin.display();
    } catch (const hc::Failure& f) {
      EXPECT_EQ(f.step(), step) << request.origin.display();
      EXPECT_FALSE(f.timed_out());
      EXPECT_TRUE(f.connecting());
    }
  }
}

class Https : public ::testing::Test {
 protected:
  Executor ex;
  kelvo::testing::TestCertificate cert = kelvo::testing::make_test_certificate("DNS:localhost,IP:127.0.0.1");
  kelvo::testing::TestCertificate other = kelvo::testing::make_test_certificate("DNS:other.test", "other");

  std::unique_ptr<hc::Server> server(const kelvo::testing::TestCertificate& c) {
    hc::Server::Options o;
    o.tls = *kelvo::tls::server_context(c.certificate_pem, c.private_key_pem);
    auto s = std::make_unique<hc::Server>(ex.pool.get_executor(), o, echo());
    s->start();
    return s;
  }
  std::shared_ptr<kelvo::tls::ClientContext> trusting(const kelvo::testing::TestCertificate& c) {
    kelvo::tls::ClientOptions o;
    o.extra_roots = kelvo::tls::read_pem_certificates(c.certificate_pem).certificates;
    return *kelvo::tls::ClientContext::create(o);
  }
  std::string outcome(std::uint16_t port, std::string host,
                      std::shared_ptr<kelvo::tls::ClientContext> trust) {
    auto r = get(port);
    r.origin = hc::Origin{true, std::move(host), port};
    r.tls = std::move(trust);
    try {
      return ex.run(hc::send(std::move(r))).body;
    } catch (const hc::Failure& f) {
      return std::string(f.step() == hc::Step::handshake ? "handshake: " : "other: ") + f.what();
    }
  }
};

TEST_F(Https, VerifiesTheServerByNameOrAddress) {
  auto good = server(cert);
  auto wrong_name = server(other);
  const auto port = good->local_endpoint().port();
  const auto wrong_port = wrong_name->local_endpoint().port();
  struct Case {
    const char* name;
    std::uint16_t port;
    const char* host;
    std::shared_ptr<kelvo::tls::ClientContext> trust;
    const char* expected;  // a body, or the start of a failure
  };
  const Case cases[] = {
      {"by name", port, "localhost", trusting(cert), "GET / "},
      {"by address", port, "127.0.0.1", trusting(cert), "GET / "},
      {"system roots only", port, "127.0.0.1", nullptr, "handshake: certificate verify failed"},
      {"another CA", port, "localhost", trusting(other), "handshake: certificate verify failed"},
      {"a certificate for another name", wrong_port, "localhost", trusting(other),
       "handshake: certificate verify failed"},
      {"a certificate without the address", wrong_port, "127.0.0.1", trusting(other),
       "handshake: certificate verify failed"},
  };
  for (const auto& c : cases) {
    auto got = outcome(c.port, c.host, c.trust);
    EXPECT_TRUE(got.starts_with(c.expected)) << c.name << ": " << got;
  }
  // Contexts of equal trust share kept connections: one per host name spelling.
  EXPECT_EQ(outcome(port, "localhost", trusting(cert)), "GET / ");
  EXPECT_EQ(good->accepted(), 4u);  // two verified, two refused; the last request reused the first connection
  ex.run(good->stop());
  ex.run(wrong_name->stop());
}

TEST(Server, StopClosesIdleConnectionsAndLetsRequestsInFlightFinish) {
  // Served serialised on one strand, and with each connection on its own.
  for (const bool concurrent : {false, true}) {
    SCOPED_TRACE(concurrent ? "concurrent" : "serialised");
    Executor ex;
    hc::Server::Options options;
    options.concurrent = concurrent;
    hc::Server server(ex.pool.get_executor(), options, echo());
    server.start();
    const auto port = server.local_endpoint().port();
    // An idle connection: open, no request.
    asio::io_context io;
    tcp::socket idle(io);
    idle.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // A request in flight when the stop begins.
    auto slow = asio::co_spawn(ex.pool, hc::send(get(port, "/slow")), asio::use_future);
    while (server.accepted() < 2) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);
    const auto begin = Clock::now();
    ex.run(server.stop());
    const auto took = Clock::now() - begin;
    auto res = slow.get();
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.body, "GET /slow ");
    EXPECT_EQ(res.headers[bhttp::field::connection], "close");
    EXPECT_GE(took, 100ms);  // waited for the request
    EXPECT_LT(took, 2s);
    // The idle connection was closed by the server.
    char byte;
    boost::system::error_code ec;
    idle.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
    // Nothing listens any more.
    try {
      ex.run(hc::send(get(port)));
      ADD_FAILURE() << "answered after the stop";
    } catch (const hc::Failure& f) {
      EXPECT_EQ(f.step(), hc::Step::connect);
    }
  }
}

// An owner that gives up waiting for a graceful stop (its time bound passes while a request is still being
// handled) gets the stop ended at once; dropping the server then cuts the request still in flight.
TEST(Server, AGracefulStopGivenUpByItsCallerEndsAndTheDropCutsTheRequest) {
  Executor ex;
  auto server = std::make_unique<hc::Server>(ex.pool.get_executor(), hc::Server::Options{},
                                             [](hc::ServerRequest) -> awaitable<hc::ServerResponse> {
                                               asio::steady_timer t(co_await asio::this_coro::executor, 3s);
                                               co_await t.async_wait(asio::use_awaitable);
                                               co_return hc::ServerResponse{bhttp::status::ok, 11};
                                             });
  server->start();
  const auto port = server->local_endpoint().port();
  auto stalled = asio::co_spawn(ex.pool, hc::send(get(port, "/stall")), asio::use_future);
  while (server->accepted() < 1) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(100ms);
  const auto begin = Clock::now();
  EXPECT_FALSE(ex.run(kelvo::rt::with_deadline(server->stop(), 200ms)));
  EXPECT_LT(Clock::now() - begin, 2s);
  server.reset();
  EXPECT_THROW(stalled.get(), hc::Failure);
  EXPECT_LT(Clock::now() - begin, 2500ms);  // cut, not answered after the handler's 3 s
}

TEST(Server, AHandlerThatThrowsGetsA500AndTheConnectionGoesOn) {
  Executor ex;
  hc::Server server(ex.pool.get_executor(), {}, [](hc::ServerRequest req) -> awaitable<hc::ServerResponse> {
    if (req.target() == "/throw") throw std::runtime_error("no");
    co_return hc::ServerResponse{bhttp::status::no_content, 11};
  });
  server.start();
  const auto port = server.local_endpoint().port();
  EXPECT_EQ(ex.run(hc::send(get(port, "/throw"))).status, 500u);
  EXPECT_EQ(ex.run(hc::send(get(port, "/ok"))).status, 204u);
  EXPECT_EQ(server.accepted(), 1u);
  ex.run(server.stop());
}

// With concurrent connections a handler that keeps its thread (as a signature does) does not hold up the
// other connections' requests; serialised, it does. The requests of one connection (here two sent at once)
// are handled one after the other in both cases.
TEST(Server, ConcurrentConnectionsAreHandledAtOnceAndOneConnectionInOrder) {
  struct Case {
    bool concurrent;
    int connections;  // each sends `per_connection` requests at once
    int per_connection;
    int overlap;  // handlers seen running at the same time
  };
  for (const Case c : {Case{true, 2, 1, 2}, Case{false, 2, 1, 1}, Case{true, 1, 2, 1}}) {
    Executor ex;
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::atomic<int> handled{0};
    // A handler that holds its thread until another handler is running too, or for a while.
    const auto hold = c.concurrent && c.connections > 1 ? 10s : 500ms;
    hc::Server::Options options;
    options.concurrent = c.concurrent;
    hc::Server server(ex.pool.get_executor(), options,
                      [&](hc::ServerRequest req) -> awaitable<hc::ServerResponse> {
                        const int now = ++inside;
                        int seen = most.load();
                        while (now > seen && !most.compare_exchange_weak(seen, now)) {
                        }
                        const auto until = Clock::now() + hold;
                        while (most.load() < 2 && Clock::now() < until) std::this_thread::sleep_for(1ms);
                        --inside;
                        hc::ServerResponse res{bhttp::status::ok, 11};
                        res.body() = std::string(req.target()) + " #" + std::to_string(++handled);
                        co_return res;
                      });
    server.start();
    const auto port = server.local_endpoint().port();
    std::vector<std::thread> clients;
    std::vector<std::string> answers(static_cast<std::size_t>(c.connections));
    for (int i = 0; i < c.connections; ++i) {
      clients.emplace_back([&, i] {
        asio::io_context io;
        tcp::socket socket(io);
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        std::string requests;
        for (int k = 0; k < c.per_connection; ++k)
          requests += "GET /c" + std::to_string(i) + "r" + std::to_string(k) + " HTTP/1.1\r\nHost: x\r\n\r\n";
        asio::write(socket, asio::buffer(requests));
        boost::beast::flat_buffer buffer;
        for (int k = 0; k < c.per_connection; ++k) {
          bhttp::response<bhttp::string_body> res;
          bhttp::read(socket, buffer, res);
          answers[static_cast<std::size_t>(i)] += res.body() + ";";
        }
      });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(most.load(), c.overlap) << c.concurrent << "/" << c.connections << "x" << c.per_connection;
    if (c.per_connection == 2) {
      EXPECT_TRUE(answers[0].starts_with("/c0r0 #1;/c0r1 #2;")) << answers[0];
    }
    ex.run(server.stop());
  }
}

}  // namespace
