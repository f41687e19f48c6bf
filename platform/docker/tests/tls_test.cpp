// TLS connections to the daemon, against a protocol-level stand-in: a TLS server on the loopback interface
// that requires a client certificate and answers /_ping and /version. Keys and certificates are made per run
// with the openssl program; no engine is involved.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/docker/client.hpp"

namespace kd = kelvo::docker;
namespace asio = boost::asio;
using kelvo::awaitable;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

namespace {

// Blocks until the coroutine is done and returns its result, or rethrows its exception, which
// error_of depends on. The pool is static, so each result type T gets its own pair of threads,
// kept until the process exits.
template <class T>
T run(awaitable<T> op) {
  static asio::thread_pool pool(2);
  return asio::co_spawn(pool, std::move(op), asio::use_future).get();
}

// Writes a self-signed certificate and its key as name-cert.pem and name-key.pem. Being
// self-signed, the certificate can also serve as the CA file that verifies it.
bool make_cert(const fs::path& dir, const std::string& name, const std::string& san) {
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=" + name +
      " -addext subjectAltName=" + san + " -keyout " + (dir / (name + "-key.pem")).string() + " -out " +
      (dir / (name + "-cert.pem")).string() + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// The stand-in daemon over TLS.
class TlsStandIn {
 public:
  // Port 0 lets the system choose a free port, which is read back once the acceptor is bound. The
  // thread starts last because serve uses the context and acceptor prepared here.
  TlsStandIn(const fs::path& dir)
      : ctx_(asio::ssl::context::tls_server),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    ctx_.use_certificate_chain_file((dir / "server-cert.pem").string());
    ctx_.use_private_key_file((dir / "server-key.pem").string(), asio::ssl::context::pem);
    // Only the client certificate made for this run is accepted.
    ctx_.load_verify_file((dir / "client-cert.pem").string());
    // verify_peer alone would let a client without a certificate through; the second flag makes
    // the handshake fail then.
    ctx_.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsStandIn() {
    // The flag must be set before connecting. The server thread may be blocked in accept, and this
    // connection wakes it so that it sees the flag and join can return.
    stop_ = true;
    boost::system::error_code ec;
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  // Handles one connection at a time, with one request on each. A failed handshake or read moves
  // on to the next connection, so a refused client does not end the server.
  void serve() {
    while (!stop_) {
      asio::ssl::stream<tcp::socket> s(io_, ctx_);
      boost::system::error_code ec;
      acceptor_.accept(s.lowest_layer(), ec);
      if (ec || stop_) break;
      s.handshake(asio::ssl::stream_base::server, ec);
      if (ec) continue;
      std::string head;
      asio::read_until(s, asio::dynamic_buffer(head), "\r\n\r\n", ec);
      if (ec) continue;
      std::string res;
      // The spaces on both sides match the bare path only; any other request gets the version
      // body.
      if (head.find(" /_ping ") != std::string::npos) {
        res = "HTTP/1.1 200 OK\r\nApi-Version: 1.41\r\nContent-Length: 2\r\n\r\nOK";
      } else {
        std::string body = R"({"Version":"tls-stand-in","ApiVersion":"1.41"})";
        res = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body;
      }
      asio::write(s, asio::buffer(res), ec);
      s.shutdown(ec);
    }
  }

  // Declared before the acceptor, which is built on it and must be destroyed first.
  asio::io_context io_;
  asio::ssl::context ctx_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl program";
    dir_ = fs::temp_directory_path() / ("kelvo-docker-tls-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // The certificate covers both the name and the address, since the tests connect by each of
    // them.
    ASSERT_TRUE(make_cert(dir_, "server", "DNS:localhost,IP:127.0.0.1"));
    ASSERT_TRUE(make_cert(dir_, "client", "DNS:client"));
    // It carries the same names as the server's, so a client given it as CA fails over the issuer
    // and not over a host name.
    ASSERT_TRUE(make_cert(dir_, "other", "DNS:localhost,IP:127.0.0.1"));
    server_ = std::make_unique<TlsStandIn>(dir_);
  }
  void TearDown() override {
    // Stops and joins the server thread before its directory is removed.
    server_.reset();
    fs::remove_all(dir_);
  }

  // A DOCKER_CERT_PATH with the given CA and, optionally, the client's certificate and key.
  fs::path cert_path(const std::string& ca, bool client_cert) {
    auto p = dir_ / ("certs-" + ca + (client_cert ? "-client" : ""));
    fs::create_directories(p);
    // Overwriting matters because a test may ask for the same combination twice, as the loop over
    // two hosts does.
    fs::copy_file(dir_ / (ca + "-cert.pem"), p / "ca.pem", fs::copy_options::overwrite_existing);
    if (client_cert) {
      fs::copy_file(dir_ / "client-cert.pem", p / "cert.pem", fs::copy_options::overwrite_existing);
      fs::copy_file(dir_ / "client-key.pem", p / "key.pem", fs::copy_options::overwrite_existing);
    }
    return p;
  }

  // Returns the first error met while parsing the host, creating the client or sending a ping. The
  // text "no error" stands for success, so callers must check for it.
  std::string error_of(const std::string& host, const fs::path& certs) {
    auto ep =
        kd::parse_docker_host("tcp://" + host + ":" + std::to_string(server_->port()), true, certs.string());
    if (!ep) return ep.error();
    auto client = kd::DockerClient::create(*ep);
    if (!client) return client.error();
    try {
      run((*client)->ping());
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  }

  fs::path dir_;
  std::unique_ptr<TlsStandIn> server_;
};

}  // namespace

TEST_F(Tls, TalksToADaemonWhoseCertificateTheCaVouchesFor) {
  for (std::string host : {"127.0.0.1", "localhost"}) {
    auto ep = kd::parse_docker_host("tcp://" + host + ":" + std::to_string(server_->port()), true,
                                    cert_path("server", true).string());
    ASSERT_TRUE(ep.ok());
    auto client = kd::DockerClient::create(*ep);
    ASSERT_TRUE(client.ok()) << client.error();
    // The ping result comes from the Api-Version header, while the version below is read from the
    // JSON body.
    EXPECT_EQ(run((*client)->ping()), "1.41");
    EXPECT_EQ(run((*client)->version()).version, "tls-stand-in");
  }
}

TEST_F(Tls, RefusesADaemonItCannotVerifyOrThatRefusesIt) {
  // Another CA: the daemon's certificate does not verify.
  auto wrong_ca = error_of("127.0.0.1", cert_path("other", true));
  EXPECT_NE(wrong_ca.find("TLS handshake with Docker at https://127.0.0.1:"), std::string::npos) << wrong_ca;
  EXPECT_NE(wrong_ca.find("certificate verify failed"), std::string::npos) << wrong_ca;
  // No client certificate: the daemon refuses the connection.
  auto no_client = error_of("127.0.0.1", cert_path("server", false));
  // Only the address is checked, not the step that failed: in TLS 1.3 a client can finish its side
  // of the handshake before the server's refusal arrives, so the error may show up in a later read
  // or write.
  EXPECT_NE(no_client.find("Docker at https://127.0.0.1:"), std::string::npos) << no_client;
  EXPECT_EQ(no_client.find("no error"), std::string::npos);
}

TEST_F(Tls, AKeyThatCannotBeReadFailsClientCreation) {
  auto certs = cert_path("server", true);
  {
    // Opening the stream truncates the good key that cert_path copied.
    std::ofstream broken(certs / "key.pem");
    broken << "not a key\n";
  }
  auto ep = kd::parse_docker_host("tcp://127.0.0.1:2376", true, certs.string());
  // Parsing still succeeds because it only records the path; the key is read when the client is
  // created. Creation fails before any ping, so nothing has to listen on port 2376.
  ASSERT_TRUE(ep.ok());
  auto client = kd::DockerClient::create(*ep);
  ASSERT_FALSE(client.ok());
  EXPECT_NE(client.error().find("cannot set up TLS for Docker at https://127.0.0.1:2376"), std::string::npos)
      << client.error();
}
