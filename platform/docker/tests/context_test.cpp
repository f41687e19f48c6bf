// The Docker context: which client the environment gives, that a connection negotiates once, and what a
// missing daemon or an unusable DOCKER_HOST reports.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "kelvo/platform/docker/context.hpp"
#include "kelvo/platform/docker/testing/stand_in_daemon.hpp"

namespace kd = kelvo::docker;
namespace asio = boost::asio;
using kd::testing::StandInDaemon;

namespace {

template <class T>
T run(asio::awaitable<T> op) {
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

}  // namespace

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
  auto access = run([&]() -> asio::awaitable<std::optional<kelvo::Result<kd::PortAccess>>> {
                  co_return co_await docker->port_access();
                }())
                    .value();
  ASSERT_TRUE(access.ok());
  EXPECT_EQ(access->host, "localhost");
  EXPECT_EQ(daemon.requests().size(), 1u);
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
  auto access = run([&]() -> asio::awaitable<std::optional<kelvo::Result<kd::PortAccess>>> {
                  co_return co_await docker->port_access();
                }())
                    .value();
  ASSERT_FALSE(access.ok());
  EXPECT_EQ(access.error(), docker->client().error());
}
