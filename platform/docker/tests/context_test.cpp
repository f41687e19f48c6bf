// The Docker context: which client the environment gives, that a connection negotiates once, and what a
// missing daemon, a wedged one (accepts and never answers, or drips its answer) or an unusable DOCKER_HOST
// reports.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/docker/context.hpp"
#include "kelvo/platform/docker/testing/stand_in_daemon.hpp"

namespace kd = kelvo::docker;
namespace asio = boost::asio;
using kd::testing::StandInDaemon;
using kelvo::awaitable;

namespace {

template <class T>
T run(awaitable<T> op) {
  static asio::thread_pool pool(2);
  return asio::co_spawn(pool, std::move(op), asio::use_future).get();
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_.c_str(), old_->c_str(), 1) : ::unsetenv(name_.c_str()); }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::string connect_error(const std::shared_ptr<kd::DockerContext>& docker) {
  try {
    run(docker->connect());
  } catch (const kd::DockerError& e) {
    return e.what();
  }
  return "<connected>";
}

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// A daemon that accepts every connection and then says nothing (Silent) or writes a valid ping answer one
// byte every 100 ms (Drip), on a Unix socket or a loopback TCP port.
class WedgedDaemon {
 public:
  enum class Mode { Silent, Drip };

  WedgedDaemon(Mode mode, bool tcp) : mode_(mode) {
    if (tcp) {
      listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind_and_listen(reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
      endpoint_.kind = kd::Endpoint::Kind::Tcp;
      endpoint_.host = "127.0.0.1";
      endpoint_.port = ntohs(a.sin_port);
    } else {
      path_ = "/tmp/kelvo-wedged-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++) + ".sock";
      ::unlink(path_.c_str());
      listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
      bind_and_listen(reinterpret_cast<sockaddr*>(&a), sizeof a);
      endpoint_ = kd::unix_endpoint(path_);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~WedgedDaemon() {
    stop_ = true;
    thread_.join();
    for (int fd : accepted_) ::close(fd);
    ::close(listener_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  WedgedDaemon(const WedgedDaemon&) = delete;
  WedgedDaemon& operator=(const WedgedDaemon&) = delete;

  const kd::Endpoint& endpoint() const { return endpoint_; }
  int connections() const { return connections_.load(); }

  // A client of this daemon whose ping may take `ping_timeout`; the other requests keep a longer limit.
  std::shared_ptr<kd::DockerClient> client(std::chrono::milliseconds ping_timeout) const {
    kd::ClientOptions o;
    o.request_timeout = 5s;
    o.ping_timeout = ping_timeout;
    return *kd::DockerClient::create(endpoint_, o);
  }

 private:
  void bind_and_listen(const sockaddr* a, socklen_t len) {
    if (::bind(listener_, a, len) != 0 || ::listen(listener_, 16) != 0)
      throw std::runtime_error("listen failed");
  }

  void serve() {
    static constexpr std::string_view answer =
        "HTTP/1.1 200 OK\r\nApi-Version: 1.41\r\nContent-Length: 2\r\n\r\nOK";
    std::vector<std::size_t> sent;
    auto next_drip = steady::now();
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          accepted_.push_back(fd);
          sent.push_back(0);
          ++connections_;
        }
      }
      if (mode_ == Mode::Drip && steady::now() >= next_drip) {
        next_drip = steady::now() + 100ms;
        for (std::size_t i = 0; i < accepted_.size(); ++i) {
          if (sent[i] < answer.size() &&
              ::send(accepted_[i], answer.data() + sent[i], 1, MSG_NOSIGNAL) == 1) {
            ++sent[i];
          }
        }
      }
    }
  }

  static inline std::atomic<int> counter_{0};
  Mode mode_;
  std::string path_;
  kd::Endpoint endpoint_;
  int listener_ = -1;
  std::vector<int> accepted_;
  std::atomic<int> connections_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

template <class T>
std::string error_of(awaitable<T> op) {
  try {
    run(std::move(op));
  } catch (const kd::DockerError& e) {
    return e.status() == 0 ? e.what() : "status " + std::to_string(e.status()) + ": " + e.what();
  }
  return "<no error>";
}

}  // namespace

TEST(DockerContext, AWedgedDaemonFailsItsPingInTimeAndEveryLaterUseAtOnce) {
  struct Case {
    const char* name;
    WedgedDaemon::Mode mode;
    bool tcp;
  } cases[] = {
      {"silent unix socket", WedgedDaemon::Mode::Silent, false},
      {"dripping unix socket", WedgedDaemon::Mode::Drip, false},
      {"silent tcp", WedgedDaemon::Mode::Silent, true},
      {"dripping tcp", WedgedDaemon::Mode::Drip, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WedgedDaemon daemon(c.mode, c.tcp);
    auto client = daemon.client(1000ms);
    auto docker = kd::DockerContext::over(client, kd::PortAccess{"localhost", "127.0.0.1", false, {}});
    const std::string text = "Docker daemon at " + daemon.endpoint().display() + " did not answer within 1s";

    auto begun = steady::now();
    EXPECT_EQ(error_of(client->inspect_container("x")), text);
    const auto first = steady::now() - begun;
    EXPECT_GE(first, 950ms);
    EXPECT_LT(first, 3000ms) << "bounded by the ping limit, not the request timeout of 5s";

    // Every later use of the client, through the context too, fails at once with the same text.
    begun = steady::now();
    EXPECT_EQ(error_of(client->list_containers({})), text);
    kd::NetworkCreateOptions network;
    network.name = "kelvo-net";
    EXPECT_EQ(error_of(client->create_network(network)), text);
    EXPECT_EQ(error_of(client->api_version()), text);
    EXPECT_EQ(connect_error(docker), text);
    // Not one of them waits for a ping of its own (a loaded machine under a sanitizer can still take
    // a few hundred milliseconds for the five).
    EXPECT_LT(steady::now() - begun, 700ms);
    EXPECT_EQ(daemon.connections(), 1);
  }
}

TEST(DockerContext, RequestsMadeWhileThePingWaitsEndWithIt) {
  WedgedDaemon daemon(WedgedDaemon::Mode::Silent, false);
  auto client = daemon.client(600ms);
  const std::string text = "Docker daemon at " + daemon.endpoint().display() + " did not answer within 600ms";
  const auto begun = steady::now();
  std::vector<std::future<std::string>> pending;
  for (int i = 0; i < 3; ++i) {
    pending.push_back(std::async(std::launch::async, [&] { return error_of(client->inspect_network("n")); }));
  }
  std::this_thread::sleep_for(300ms);  // a request that comes later does not wait a whole limit of its own
  pending.push_back(std::async(std::launch::async, [&] { return error_of(client->inspect_network("n")); }));
  for (auto& p : pending) EXPECT_EQ(p.get(), text);
  EXPECT_LT(steady::now() - begun, 1200ms) << "the waits overlap; none is queued behind another";
}

// A close bounds the requests of a client as a whole: a daemon that never answers a removal holds each one
// only until the end set, and a request begun after it fails at once, whatever its own limit.
TEST(DockerContext, AnEndOfRequestsCutsAStalledRemovalAndFailsLaterRequestsAtOnce) {
  StandInDaemon daemon(
      "1.41",
      [](const std::string& line, StandInDaemon::socket& s) {
        if (line.starts_with("DELETE ")) {
          std::this_thread::sleep_for(4s);  // never answered in time
          return;
        }
        StandInDaemon::respond(s, 204, "No Content");
      },
      StandInDaemon::Serving::concurrently);
  auto client = daemon.client(20s);
  ASSERT_EQ(run(client->api_version()), "1.41");
  const std::string text =
      "Docker daemon at " + client->endpoint().display() + " did not answer within 800ms";

  client->end_requests_within(800ms);
  auto begun = steady::now();
  EXPECT_EQ(error_of(client->remove_container("c1", true, true)), text);
  const auto cut = steady::now() - begun;
  EXPECT_GE(cut, 700ms);
  EXPECT_LT(cut, 3500ms) << "cut at the end set, not held for the request's own limit";

  // After the end nothing more is sent: each request (a stop with its grace time too) fails at once, and a
  // later, longer end does not lift the first.
  client->end_requests_within(60s);
  const auto sent = daemon.requests().size();
  begun = steady::now();
  EXPECT_EQ(error_of(client->stop_container("c2", 10)), text);
  EXPECT_EQ(error_of(client->remove_container("c2", true, true)), text);
  EXPECT_EQ(error_of(client->inspect_container("c2")), text);
  EXPECT_LT(steady::now() - begun, 700ms);
  EXPECT_EQ(daemon.requests().size(), sent);
}

TEST(DockerContext, TheEnvironmentGivesTheClientOfEveryUse) {
  struct Case {
    const char* docker_host;
    std::string client;  // the endpoint, or the start of the error
  } cases[] = {
      {nullptr, "unix:///var/run/docker.sock"},
      {"unix:///tmp/kelvo-other.sock", "unix:///tmp/kelvo-other.sock"},
      // A daemon elsewhere serves the components as well as the dependencies.
      {"tcp://127.0.0.1:2375", "tcp://127.0.0.1:2375"},
      {"ftp://example.invalid", "invalid DOCKER_HOST"},
  };
  for (const auto& c : cases) {
    ScopedEnv host("DOCKER_HOST", c.docker_host);
    ScopedEnv verify("DOCKER_TLS_VERIFY", nullptr);
    auto docker = kd::DockerContext::from_env();
    const auto& client = docker->client();
    const std::string got = client ? (*client)->endpoint().display() : client.error();
    EXPECT_TRUE(got.starts_with(c.client)) << got;
  }
}

// The connection of a component is the context's client: with DOCKER_HOST naming a TCP daemon, connecting
// asks that daemon (here a listener on the loopback interface that answers one ping), not the local socket.
TEST(DockerContext, ConnectingAsksTheDaemonOfDockerHost) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const asio::ip::tcp::endpoint listening = acceptor.local_endpoint();
  std::string request_line;
  std::thread daemon([&] {
    boost::system::error_code ec;
    asio::ip::tcp::socket s(io);
    acceptor.accept(s, ec);
    if (ec) return;
    std::string head;
    asio::read_until(s, asio::dynamic_buffer(head), "\r\n\r\n", ec);
    request_line = head.substr(0, head.find("\r\n"));
    asio::write(
        s,
        asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nApi-Version: 1.43\r\nContent-Length: 2\r\n\r\nOK")),
        ec);
  });
  const std::string address = "tcp://127.0.0.1:" + std::to_string(listening.port());
  ScopedEnv host("DOCKER_HOST", address.c_str());
  ScopedEnv verify("DOCKER_TLS_VERIFY", nullptr);
  auto docker = kd::DockerContext::from_env();
  std::shared_ptr<kd::DockerClient> connected;
  try {
    connected = run(docker->connect());
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  {
    // Releases the listener's accept should the client never have come; answered by nobody otherwise.
    asio::io_context wake_io;
    asio::ip::tcp::socket wake(wake_io);
    boost::system::error_code ignored;
    wake.connect(listening, ignored);
  }
  daemon.join();
  EXPECT_EQ(request_line.rfind("GET ", 0), 0u) << request_line;
  EXPECT_NE(request_line.find("/_ping"), std::string::npos) << request_line;
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected, *docker->client());
  EXPECT_EQ(connected->endpoint().display(), address);
  EXPECT_EQ(run(connected->api_version()), "1.43");
}

TEST(DockerContext, TheVersionIsNegotiatedOnceAndKept) {
  StandInDaemon daemon("1.41", [](const std::string&, StandInDaemon::socket& s) {
    StandInDaemon::respond(s, 200, "OK", R"({"Id":"n1","Name":"bridge"})");
  });
  auto docker = daemon.context();
  auto first = run(docker->connect());
  auto second = run(docker->connect());
  EXPECT_EQ(first, second);
  EXPECT_EQ(run(first->api_version()), "1.41");
  run((*docker->client())->inspect_network("bridge"));
  EXPECT_EQ(daemon.pings(), 1);
  EXPECT_EQ(daemon.requests(), std::vector<std::string>{"GET /v1.41/networks/bridge HTTP/1.1"});
  // The port access a test fixes is what the context reports, without asking the daemon.
  auto access = run([&]() -> awaitable<std::optional<kelvo::Result<kd::PortAccess>>> {
                  co_return co_await docker->port_access();
                }())
                    .value();
  ASSERT_TRUE(access.ok());
  EXPECT_EQ(access->host, "localhost");
  EXPECT_EQ(daemon.requests().size(), 1u);
}

TEST(DockerContext, RequestsMadeAtOnceShareOnePing) {
  StandInDaemon daemon(
      "1.41",
      [](const std::string&, StandInDaemon::socket& s) {
        StandInDaemon::respond(s, 200, "OK", R"({"Id":"n1","Name":"bridge"})");
      },
      StandInDaemon::Serving::concurrently);
  auto client = daemon.client();
  std::vector<std::future<std::string>> pending;
  for (int i = 0; i < 4; ++i)
    pending.push_back(
        std::async(std::launch::async, [&] { return run(client->inspect_network("bridge")).id; }));
  for (auto& p : pending) EXPECT_EQ(p.get(), "n1");
  EXPECT_EQ(daemon.pings(), 1);
}

// What an open's clean-up holds while it runs: a create waits for its end, and only one hold is given.
TEST(DockerContext, ChangesWaitWhileTheyAreHeld) {
  StandInDaemon daemon("1.41", [](const std::string&, StandInDaemon::socket& s) {
    StandInDaemon::respond(s, 404, "Not Found", "{}");
  });
  auto docker = daemon.context();
  run(docker->changes_allowed());  // nothing held: at once
  auto hold = docker->hold_changes();
  ASSERT_TRUE(hold.has_value());
  EXPECT_FALSE(docker->hold_changes().has_value()) << "one hold at a time";
  auto waiting = asio::co_spawn(asio::system_executor(), docker->changes_allowed(), asio::use_future);
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  hold.reset();
  EXPECT_EQ(waiting.wait_for(2s), std::future_status::ready);
  waiting.get();
  EXPECT_TRUE(docker->hold_changes().has_value()) << "given again once released";
}

TEST(DockerContext, NoDaemonAndNoClientAreReportedByTheirUses) {
  const std::string missing = "/tmp/kelvo-no-daemon-" + std::to_string(::getpid()) + ".sock";
  {
    ScopedEnv host("DOCKER_HOST", ("unix://" + missing).c_str());
    EXPECT_EQ(connect_error(kd::DockerContext::from_env()),
              "error connecting to Docker at unix://" + missing + ": No such file or directory");
  }
  ScopedEnv host("DOCKER_HOST", "ftp://example.invalid");
  auto docker = kd::DockerContext::from_env();
  ASSERT_FALSE(docker->client().ok());
  auto access = run([&]() -> awaitable<std::optional<kelvo::Result<kd::PortAccess>>> {
                  co_return co_await docker->port_access();
                }())
                    .value();
  ASSERT_FALSE(access.ok());
  EXPECT_EQ(access.error(), docker->client().error());
}
