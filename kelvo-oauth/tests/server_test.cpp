// The OAuth dependency over the wire, checked by clients that no one here wrote: Authlib and PyJWT (the peer
// script), curl for the exact error answers and for HTTPS against the server's certificate, openssl s_client
// for the certificate it presents.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <thread>
#include <vector>

#include "kelvo/oauth/builder.hpp"
#include "kelvo/oauth/oauth_dependency.hpp"
#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/runtime.hpp"
#include "support.hpp"

namespace kelvo::oauth {
namespace {

using testing::run_command;

// Starts real OAuth dependencies on loopback sockets and looks at them from outside, with a Python
// client script, curl, openssl and raw sockets. make() builds a dependency from a TLS mode, a port
// (0 lets the system choose) and an optional advertised base URL; nothing is bound until start()
// has run through block_on. Tests then read base_url() or local_endpoint() to find the server, run
// their clients, and stop or destroy the dependency. listening() afterwards tells whether the port
// was really released.
std::unique_ptr<OAuthDependency> make(OAuthTlsMode tls, std::uint16_t port = 0,
                                      std::optional<std::string> metadata_base = std::nullopt) {
  OAuthDependencyBuilder builder("server-test");
  builder.tls = std::move(tls);
  builder.port = port;
  builder.metadata_base_url = std::move(metadata_base);
  return std::move(builder).build();
}

// Whether something accepts TCP connections on 127.0.0.1:port.
bool listening(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Nothing is sent: a completed TCP handshake is enough. On loopback a closed port refuses at
  // once, so the check doesn't wait for a timeout.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Returned as std::string so that a string literal can be joined to it with +.
std::string peer_dir() {
  return KELVO_OAUTH_PEER_DIR;
}

// The runtime is a member, so it outlives the dependencies that the test bodies hold as locals,
// and their destructors still find it running. A missing Python module skips the tests before a
// server is started.
class OAuthServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::python_has("authlib, jwt, requests"))
      GTEST_SKIP() << "python3-authlib/jwt/requests missing";
  }
  rt::Runtime runtime;
  testing::TempDir dir;
};

TEST_F(OAuthServerTest, PlainHttpOnEphemeralPortPassesThePeerAndAnswersErrorsExactly) {
  auto dep = make(OAuthTlsDisabled{});
  rt::block_on(runtime, dep->start());
  const std::string base = *dep->base_url();
  const std::uint16_t port = dep->local_endpoint()->port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(base, "http://127.0.0.1:" + std::to_string(port));
  // Without a metadata base the issuer is the bound address, so it is known only after start.
  EXPECT_EQ(*dep->issuer(), base);

  auto peer = run_command("/usr/bin/python3 " + peer_dir() + "/oauth_peer.py " + base);
  EXPECT_EQ(peer.exit_code, 0) << peer.output;
  EXPECT_EQ(peer.output, "ok " + base + "\n");

  struct Case {
    std::string args;
    std::string expected;  // status line code, then the body
  };
  // The cases separate the stages of refusal: unknown path 404, wrong method 405, wrong content
  // type 415, a form without a needed field 422, and a well-formed request with an unsupported
  // grant 400. Only the last has the OAuth JSON error as its body.
  const Case cases[] = {
      {"-X DELETE " + base + "/oauth/token", "405|"},
      {base + "/oauth/token", "405|"},
      {"-X POST " + base + "/.well-known/jwks.json", "405|"},
      {base + "/nowhere", "404|"},
      {"-X POST -H 'Content-Type: application/json' -d '{}' " + base + "/oauth/token",
       "415|Form requests must have `Content-Type: application/x-www-form-urlencoded`"},
      {"-X POST -d 'scope=a' " + base + "/oauth/token",
       "422|Failed to deserialize form body: missing field `grant_type`"},
      {"-X POST -d 'grant_type=password' " + base + "/oauth/token",
       "400|{\"error\":\"unsupported_grant_type\"}"},
  };
  for (const auto& c : cases) {
    auto r = run_command("curl -s -o - -w '|%{http_code}' " + c.args);
    ASSERT_EQ(r.exit_code, 0) << c.args << r.output;
    // curl writes the code after the body, so the last bar is the separator even if the body has
    // one. `{"error":"unsupported_grant_type"}|400` is turned round to
    // `400|{"error":"unsupported_grant_type"}` to match the table.
    const auto bar = r.output.rfind('|');
    const std::string got = r.output.substr(bar + 1) + "|" + r.output.substr(0, bar);
    // For 422 only the fixed beginning is compared; the detail after the colon is left open.
    if (c.expected.starts_with("422|")) {
      EXPECT_TRUE(got.starts_with("422|Failed to deserialize form body: ")) << c.args << " -> " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.args;
    }
  }
  // -D - prints the response headers, since the 405 has to name the permitted method in Allow.
  auto allow = run_command("curl -s -D - -o /dev/null -X PUT " + base + "/oauth/introspect");
  EXPECT_NE(allow.output.find("Allow: POST"), std::string::npos) << allow.output;

  rt::block_on(runtime, dep->stop());
  // A stopped dependency has no address any more, so base_url() must be tested before it is
  // dereferenced.
  EXPECT_FALSE(dep->base_url());
  EXPECT_FALSE(listening(port));
}

TEST_F(OAuthServerTest, HttpsWithTheEphemeralCertificateOnAFixedPortSurvivesAHardReset) {
  // A free port, found by binding one and letting it go.
  auto probe = make(OAuthTlsDisabled{});
  rt::block_on(runtime, probe->start());
  // The number has to be read before stop(), while the dependency still has an endpoint.
  const std::uint16_t port = probe->local_endpoint()->port();
  rt::block_on(runtime, probe->stop());

  auto dep = make(OAuthTlsEphemeral{}, port);
  rt::block_on(runtime, dep->start());
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(*dep->base_url(), base);
  const std::string ca = dir.file("server.pem");
  // The server's own certificate serves as the trust anchor: clients given this file accept the
  // server without any system authority.
  testing::write_file(ca, dep->tls_pem()->certificate_pem);

  // SSL_CERT_FILE replaces OpenSSL's default trust file for Python code that uses it; the script
  // gets the path as an argument too.
  auto peer = run_command("SSL_CERT_FILE=" + ca + " /usr/bin/python3 " + peer_dir() + "/oauth_peer.py " +
                          base + " " + ca);
  EXPECT_EQ(peer.exit_code, 0) << peer.output;
  auto curl = run_command("curl -s --cacert " + ca + " " + base + "/.well-known/jwks.json");
  EXPECT_EQ(curl.exit_code, 0) << curl.output;
  EXPECT_NE(curl.output.find("\"kid\":\"ovzxq-qeslm-5\""), std::string::npos) << curl.output;
  // Without the certificate the server is not trusted.
  EXPECT_NE(run_command("curl -s " + base + "/.well-known/jwks.json").exit_code, 0);
  if (testing::have_openssl_program()) {
    // -verify_return_error makes a bad chain fatal instead of merely printed, and -verify_ip also
    // requires the certificate to name 127.0.0.1. Input from /dev/null ends the session after the
    // handshake.
    auto s = run_command("openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                         " -verify_return_error -CAfile " + ca + " -verify_ip 127.0.0.1 </dev/null");
    EXPECT_NE(s.output.find("Verify return code: 0 (ok)"), std::string::npos) << s.output;
  }

  const std::string before = *dep->issuer();
  rt::block_on(runtime, dep->hard_reset());
  EXPECT_EQ(*dep->issuer(), before);  // fixed port: the same issuer, the same certificate
  // The ca file is not rewritten after the reset, so this run passes only if the server still
  // presents the same certificate.
  peer = run_command("SSL_CERT_FILE=" + ca + " /usr/bin/python3 " + peer_dir() + "/oauth_peer.py " + base +
                     " " + ca);
  EXPECT_EQ(peer.exit_code, 0) << peer.output;

  rt::block_on(runtime, dep->stop());
  EXPECT_FALSE(listening(port));
}

TEST_F(OAuthServerTest, ATakenPortFailsStartAtOnceNamingTheAddress) {
  auto first = make(OAuthTlsDisabled{});
  rt::block_on(runtime, first->start());
  const std::uint16_t port = first->local_endpoint()->port();
  // The first dependency stays up and holds the port, so this bind has to fail.
  auto second = make(OAuthTlsDisabled{}, port);
  const auto began = rt::Clock::now();
  try {
    rt::block_on(runtime, second->start());
    FAIL() << "start on a taken port succeeded";
  } catch (const Abort& e) {
    // The text is compared whole: the dependency's id, the address and the system's reason must
    // all be in it.
    EXPECT_EQ(std::string(e.what()), "[Oauth-" + std::string(second->id()) + "] bind 127.0.0.1:" +
                                         std::to_string(port) + ": Address already in use");
  }
  // The bind error must come out directly and not after a readiness wait.
  EXPECT_LT(rt::Clock::now() - began, std::chrono::seconds(2));
  // stop() has to be harmless on a dependency whose start failed.
  rt::block_on(runtime, second->stop());
  rt::block_on(runtime, first->stop());
}

TEST_F(OAuthServerTest, MetadataBaseIsAdvertisedWhileReadinessUsesTheBoundAddress) {
  // Both trailing slashes are dropped, so appending "/oauth/token" gives a URL without doubled
  // slashes.
  auto dep = make(OAuthTlsDisabled{}, 0, "https://issuer.example/realm//");
  rt::block_on(runtime, dep->start());
  EXPECT_EQ(*dep->issuer(), "https://issuer.example/realm");
  // The document is fetched from the bound address. Nothing answers at the advertised host, so the
  // start above could succeed only by probing the bound one.
  auto doc = run_command("curl -s " + *dep->base_url() + "/.well-known/openid-configuration");
  EXPECT_NE(doc.output.find("\"token_endpoint\":\"https://issuer.example/realm/oauth/token\""),
            std::string::npos)
      << doc.output;
  rt::block_on(runtime, dep->stop());
}

TEST_F(OAuthServerTest, StopClosesIdleKeepAliveConnectionsAtOnce) {
  auto dep = make(OAuthTlsDisabled{});
  rt::block_on(runtime, dep->start());
  const std::uint16_t port = dep->local_endpoint()->port();
  // An idle kept-alive connection: a request answered, the connection left open.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // HTTP/1.1 without "Connection: close" asks the server to keep the connection open after its
  // answer.
  const std::string req = "GET /.well-known/jwks.json HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  char buf[8192];
  // Waiting for the answer makes sure that the connection is idle, not in the middle of a request,
  // when stop() is called. The last recv returns 0 only if nothing of this answer is left unread.
  ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
  const auto began = rt::Clock::now();
  rt::block_on(runtime, dep->stop());
  // A stop that waited for the client to hang up would never end here, because the client doesn't
  // close until afterwards.
  EXPECT_LT(rt::Clock::now() - began, std::chrono::seconds(1));
  EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0);  // closed by the server
  ::close(fd);
}

TEST_F(OAuthServerTest, InvalidPemAbortsBeforeAnythingListens) {
  // build() accepts the text as it is; the PEM is first examined in start(), so that is where the
  // abort is expected.
  auto dep = make(OAuthTlsPem{"not a certificate", "not a key"});
  try {
    rt::block_on(runtime, dep->start());
    FAIL();
  } catch (const Abort& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("[Oauth-" + std::string(dep->id()) + "] invalid TLS PEM: "))
        << e.what();
  }
  // No base URL, because the abort came before a socket was bound.
  EXPECT_FALSE(dep->base_url());
}

TEST_F(OAuthServerTest, DropOfARunningDependencyStopsItsServer) {
  auto dep = make(OAuthTlsDisabled{});
  rt::block_on(runtime, dep->start());
  const std::uint16_t port = dep->local_endpoint()->port();
  // The destructor runs without a stop() before it, and must have closed the listener by the time
  // it returns, since the port is tried right afterwards.
  dep.reset();
  EXPECT_FALSE(listening(port));
}

// Token requests over several kept-alive connections at once (curl, each connection one request at a time)
// are CPU-bound: the runtime adds workers for them. Over one connection the same requests never do. What is
// asserted is what the runtime did, not how fast it was.
TEST(OAuthServerLoad, TokensOverSeveralConnectionsGetMoreWorkersAndOneConnectionKeepsOne) {
  // With a single CPU the runtime has no room to add a worker, so there would be nothing to
  // observe.
  if (rt::available_parallelism() < 2) GTEST_SKIP() << "one CPU";
  if (run_command("curl --version").exit_code != 0) GTEST_SKIP() << "curl missing";
  rt::Runtime runtime;
  auto dep = make(OAuthTlsDisabled{});
  rt::block_on(runtime, dep->start());
  const std::string url = *dep->base_url() + "/oauth/token";
  // One curl, `requests` POSTs on one connection; the status codes it saw, one a line.
  auto batch = [&](int requests) {
    std::string command =
        "curl -s -w '%{http_code}\\n' -d "
        "'grant_type=client_credentials&client_id=load&scope=openid'";
    // Each repeated URL needs its own -o, otherwise its body would be mixed into the codes. curl
    // works through the URLs in turn and reuses the connection; the one -d applies to them all.
    for (int i = 0; i < requests; ++i) command += " -o /dev/null " + url;
    return run_command(command);
  };
  const auto all_ok = [](const std::string& codes, int requests) {
    std::string expected;
    for (int i = 0; i < requests; ++i) expected += "200\n";
    // Comparing the whole output catches a missing code as well as a wrong one: two requests must
    // give exactly "200\n200\n".
    return codes == expected;
  };

  // This must come before the parallel load: both phases share one runtime, and its count of added
  // workers has to be still 0 here.
  const auto alone = batch(300);
  EXPECT_TRUE(all_ok(alone.output, 300)) << alone.output;
  EXPECT_EQ(runtime.grown_count(), 0u) << "one connection's requests added a worker";

  // Four connections at once, batch after batch, until the runtime has added a worker (or a minute passed).
  std::atomic<bool> enough{false};
  // Counts failed batches, not requests. The threads can't use ASSERT to stop the test, so the
  // result is checked after they are joined.
  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c)
    clients.emplace_back([&] {
      while (!enough.load())
        if (auto r = batch(50); !all_ok(r.output, 50)) ++failed;
    });
  const auto until = rt::Clock::now() + std::chrono::seconds(60);
  // Ends as soon as a worker has been added, so the minute is a limit for slow machines and not
  // the usual running time.
  while (runtime.grown_count() == 0 && rt::Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Each thread finishes its current batch before it sees the flag. Joining them before the stop
  // below keeps a closing server from being counted as a failure.
  enough = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GE(runtime.grown_count(), 1u) << "four connections' token requests never added a worker";
  // The worker that was there from the start plus at least one that was added.
  EXPECT_GE(runtime.started_worker_count(), 2u);
  rt::block_on(runtime, dep->stop());
}

TEST(OAuthServerDrop, AfterItsRuntimeIsGoneTheListenerIsClosedWithoutHanging) {
  std::uint16_t port = 0;
  // Declared outside the block so that the listener can be checked after the runtime object is
  // gone too.
  std::unique_ptr<OAuthDependency> dep;
  {
    rt::Runtime gone;
    dep = make(OAuthTlsDisabled{});
    rt::block_on(gone, dep->start());
    port = dep->local_endpoint()->port();
    // Shows that the port was open before the shutdown; without this the final check could pass
    // for a server that never listened.
    ASSERT_TRUE(listening(port));
    gone.shutdown();
    // After shutdown the runtime runs no more tasks, so a destructor that waited for one would
    // hang. The two seconds bound that wait.
    const auto began = rt::Clock::now();
    dep.reset();  // the runtime object still exists, shut down
    EXPECT_LT(rt::Clock::now() - began, std::chrono::seconds(2));
  }
  EXPECT_FALSE(listening(port));
}

}  // namespace
}  // namespace kelvo::oauth
