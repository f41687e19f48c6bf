// The greeting probe against small local servers: the greetings and faults a starting Mailpit shows, plain
// and over implicit TLS, and the retry loop's timing, events and texts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "kelvo/core/testing/event_capture.hpp"
#include "kelvo/platform/runtime.hpp"
#include "kelvo/platform/tls/certificate.hpp"
#include "kelvo/platform/tls/context.hpp"
#include "kelvo/smtp/healthcheck.hpp"

namespace kelvo::smtp {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

enum class Behaviour {
  greet220,
  greet554,
  greet554_once,
  silent,
  close,
  tls_greet220,
  tls_silent_after_handshake
};

// A loopback server on a thread of its own that treats every connection the same way; it stops with the
// object.
class Server {
 public:
  Server(Behaviour behaviour, std::shared_ptr<asio::ssl::context> tls = nullptr)
      : behaviour_(behaviour),
        tls_(std::move(tls)),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    acceptor_.non_blocking(true);
    thread_ = std::thread([this] { serve(); });
  }
  ~Server() {
    stop_ = true;
    thread_.join();
  }
  std::string target() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  int accepted() const { return accepted_; }

 private:
  void serve() {
    std::vector<std::unique_ptr<tcp::socket>> held;
    while (!stop_) {
      boost::system::error_code ec;
      auto sock = std::make_unique<tcp::socket>(io_);
      acceptor_.accept(*sock, ec);
      if (ec) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      ++accepted_;
      sock->non_blocking(false);
      switch (behaviour_) {
        case Behaviour::greet220:
          asio::write(*sock, asio::buffer(std::string("220 test ESMTP ready\r\n")), ec);
          held.push_back(std::move(sock));
          break;
        case Behaviour::greet554:
          asio::write(*sock, asio::buffer(std::string("554 no SMTP service here\r\n")), ec);
          held.push_back(std::move(sock));
          break;
        case Behaviour::greet554_once:  // refuses the first connection, greets every later one
          asio::write(
              *sock,
              asio::buffer(std::string(accepted_ == 1 ? "554 not yet\r\n" : "220 test ESMTP ready\r\n")), ec);
          held.push_back(std::move(sock));
          break;
        case Behaviour::silent:
          held.push_back(std::move(sock));
          break;
        case Behaviour::close:
          sock->close();
          break;
        case Behaviour::tls_greet220:
        case Behaviour::tls_silent_after_handshake: {
          // The handshake is bounded so that a client that gives up does not hold the server.
          timeval tv{3, 0};
          setsockopt(sock->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
          auto stream = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(*sock), *tls_);
          stream->handshake(asio::ssl::stream_base::server, ec);
          if (!ec && behaviour_ == Behaviour::tls_greet220)
            asio::write(*stream, asio::buffer(std::string("220 tls ready\r\n")), ec);
          tls_held_.push_back(stream);
          break;
        }
      }
    }
  }

  Behaviour behaviour_;
  std::shared_ptr<asio::ssl::context> tls_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<std::shared_ptr<asio::ssl::stream<tcp::socket>>> tls_held_;
  std::thread thread_;
};

// A loopback port on which nothing listens.
std::string closed_target() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = a.local_endpoint().port();
  a.close();
  return "127.0.0.1:" + std::to_string(port);
}

Result<void> attempt(const std::string& target, std::optional<std::string> cert = std::nullopt) {
  return rt::run_to_completion(smtp_banner_attempt(target, cert));
}

TEST(SmtpBannerAttempt, JudgesTheFirstThreeBytes) {
  struct Case {
    Behaviour behaviour;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {Behaviour::greet220, ""},
      {Behaviour::greet554, "unexpected smtp banner prefix: 554"},
      {Behaviour::close, "early eof"},
      {Behaviour::silent, "banner read timed out"},
  };
  for (const auto& c : cases) {
    Server server(c.behaviour);
    const auto begin = std::chrono::steady_clock::now();
    auto r = attempt(server.target());
    const auto took = std::chrono::steady_clock::now() - begin;
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
    // Only the silent server uses up the read limit.
    if (c.behaviour == Behaviour::silent) {
      EXPECT_GE(took, 1900ms);
      EXPECT_LT(took, 3500ms);
    } else {
      EXPECT_LT(took, 1500ms);
    }
  }
}

TEST(SmtpBannerAttempt, ConnectionErrorsAndTargets) {
  auto refused = attempt(closed_target());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Connection refused");
  EXPECT_EQ(attempt("no-port").error(), "invalid socket address syntax");
  Server server(Behaviour::greet220);
  // A host name is resolved.
  auto named = attempt("localhost:" + server.target().substr(server.target().rfind(':') + 1));
  EXPECT_TRUE(named.ok()) << named.error();
}

// The descriptors of this process connected to the loopback `port`, each with whether it is close-on-exec.
std::vector<bool> cloexec_of_connections_to(unsigned short port) {
  std::vector<bool> out;
  for (int fd = 0; fd < 4096; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 || peer.ss_family != AF_INET)
      continue;
    if (ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port) != port) continue;
    out.push_back((flags & FD_CLOEXEC) != 0);
  }
  return out;
}

TEST(SmtpBannerAttempt, ItsConnectionIsNotInheritedByChildProcesses) {
  Server server(Behaviour::silent);
  const std::string target = server.target();
  const auto port = static_cast<unsigned short>(std::stoi(target.substr(target.rfind(':') + 1)));
  std::thread probe([&] { (void)attempt(server.target()); });
  // The probe waits up to its read limit for a greeting that never comes: its connection is open meanwhile.
  std::vector<bool> connections;
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (connections.empty() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(5ms);
    connections = cloexec_of_connections_to(port);
  }
  probe.join();
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_TRUE(connections[0]) << "the probe's socket is not close-on-exec";
}

TEST(SmtpBannerAttempt, ImplicitTlsChecksTheDependencysOwnCertificate) {
  auto own = tls::generate_ephemeral_tls_certificate();
  ASSERT_TRUE(own.ok());
  auto other = tls::generate_ephemeral_tls_certificate();
  ASSERT_TRUE(other.ok());
  auto ctx = tls::server_context(own->certificate_pem, own->private_key_pem);
  ASSERT_TRUE(ctx.ok()) << ctx.error();

  Server server(Behaviour::tls_greet220, *ctx);
  auto ok = attempt(server.target(), own->certificate_pem);
  EXPECT_TRUE(ok.ok()) << ok.error();
  // The certificate names localhost too.
  auto named =
      attempt("localhost:" + server.target().substr(server.target().rfind(':') + 1), own->certificate_pem);
  EXPECT_TRUE(named.ok()) << named.error();
  // Another certificate than the one the dependency made is refused.
  auto wrong = attempt(server.target(), other->certificate_pem);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().rfind("tls handshake: ", 0), 0u) << wrong.error();

  // A plain greeting where TLS is expected is no TLS server.
  Server plain(Behaviour::greet220);
  auto not_tls = attempt(plain.target(), own->certificate_pem);
  ASSERT_FALSE(not_tls.ok());
  EXPECT_EQ(not_tls.error().rfind("tls handshake: ", 0), 0u) << not_tls.error();

  // What Docker's port proxy does while nothing listens inside: accept and close. Not ready.
  Server closing(Behaviour::close);
  EXPECT_EQ(attempt(closing.target(), own->certificate_pem).error(), "tls handshake: early eof");

  // A server that accepts and never answers the handshake.
  Server silent(Behaviour::silent);
  EXPECT_EQ(attempt(silent.target(), own->certificate_pem).error(), "tls handshake timed out");

  // After the handshake the greeting is still required.
  Server mute(Behaviour::tls_silent_after_handshake, *ctx);
  EXPECT_EQ(attempt(mute.target(), own->certificate_pem).error(), "banner read timed out");
}

TEST(SmtpReadinessProbe, RetriesUntilTheTimeIsUsedUp) {
  testing::EventCapture capture;
  const std::string target = closed_target();
  const auto begin = std::chrono::steady_clock::now();
  auto r = rt::run_to_completion(SmtpReadinessProbe().check("kelvo-smtp-mail-abc123", target, 450));
  const auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "[Smtp-kelvo-smtp-mail-abc123] readiness probe against " + target +
                           " did not succeed within 450ms: Connection refused");
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 1500ms);
  // One retry event per failed attempt but the last.
  const auto retries = capture.with_message("readiness probe failed (will retry)");
  EXPECT_GE(retries.size(), 3u);
  EXPECT_LE(retries.size(), 5u);
  for (const auto& e : retries) {
    EXPECT_EQ(e.target, "kelvo_smtp::smtp_dependency::healthcheck");
    EXPECT_EQ(e.field("subsystem"), "smtp");
    EXPECT_EQ(e.field("error"), "Connection refused");
  }
}

TEST(SmtpReadinessProbe, ZeroTimeMakesOneAttemptAndNoEvent) {
  testing::EventCapture capture;
  Server server(Behaviour::greet554);
  auto r = rt::run_to_completion(SmtpReadinessProbe().check("x", server.target(), 0));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "[Smtp-x] readiness probe against " + server.target() +
                           " did not succeed within 0ns: unexpected smtp banner prefix: 554");
  EXPECT_EQ(server.accepted(), 1);
  EXPECT_TRUE(capture.with_message("readiness probe failed (will retry)").empty());
}

TEST(SmtpReadinessProbe, SucceedsOnceTheServerGreets) {
  Server server(Behaviour::greet220);
  auto r = rt::run_to_completion(SmtpReadinessProbe().check("x", server.target(), 5000));
  EXPECT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(server.accepted(), 1);
}

// A time limit beyond what the clock can hold never runs out: a refused first attempt is retried.
TEST(SmtpReadinessProbe, ALimitBeyondTheClockIsNoLimit) {
  Server server(Behaviour::greet554_once);
  auto r = rt::run_to_completion(SmtpReadinessProbe().check("x", server.target(), UINT64_MAX));
  EXPECT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(server.accepted(), 2);
}

}  // namespace
}  // namespace kelvo::smtp
