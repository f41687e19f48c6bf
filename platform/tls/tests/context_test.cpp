/*
 * Checks how certificates are read from PEM text and how client and server contexts are built from
 * them. The tests make their certificates afresh, put them into options, files or an environment
 * variable, and look at the outcome: the error text, the context's store, its key, or a real
 * handshake over loopback. The handshake helper runs both ends on one io_context and reports the
 * client's verdict, so a set error code means that the client refused the server.
 */
#include "kelvo/platform/tls/context.hpp"

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <filesystem>
#include <fstream>

#include "test_certificate.hpp"

namespace {

namespace fs = std::filesystem;
using kelvo::tls::ClientContext;
using kelvo::tls::ClientOptions;
using kelvo::tls::PemCertificates;

TEST(PemCertificates, ReadsEveryCertificateOrSaysWhyNone) {
  const auto a = kelvo::testing::make_test_certificate("DNS:a.test", "a");
  const auto b = kelvo::testing::make_test_certificate("DNS:b.test", "b");
  struct Case {
    const char* name;
    std::string pem;
    std::size_t count;
    PemCertificates::Problem problem;
  };
  // The second row shows that text before, between and after the blocks does no harm. A private
  // key is valid PEM but yields no certificate, so it counts as the same problem as plain text.
  const Case cases[] = {
      {"one", a.certificate_pem, 1, PemCertificates::Problem::none},
      {"two, with text around them", "intro\n" + a.certificate_pem + "\n\n" + b.certificate_pem + "outro\n",
       2, PemCertificates::Problem::none},
      {"a key only", a.private_key_pem, 0, PemCertificates::Problem::no_certificate},
      {"no PEM at all", "not a certificate", 0, PemCertificates::Problem::no_certificate},
      {"empty", "", 0, PemCertificates::Problem::no_certificate},
  };
  for (const auto& c : cases) {
    auto read = kelvo::tls::read_pem_certificates(c.pem);
    EXPECT_EQ(read.certificates.size(), c.count) << c.name;
    EXPECT_EQ(read.problem, c.problem) << c.name;
    // The reason has to be filled exactly when there is a problem; in particular, the "no start
    // line" entry that ends a successful read must not leak into it.
    EXPECT_EQ(read.reason.empty(), c.problem == PemCertificates::Problem::none)
        << c.name << ": " << read.reason;
  }
}

// Gives each test a directory of its own contents, created before it and removed with everything
// in it afterwards. The process id in the name keeps test programs running at the same time apart.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kelvo-tls-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string file(const std::string& name, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before its path is handed out.
    std::ofstream(dir_ / name) << text;
    return (dir_ / name).string();
  }
  fs::path dir_;
};

TEST_F(Files, ClientContextsNameTheFileTheyCouldNotUse) {
  const auto cert = kelvo::testing::make_test_certificate("DNS:client.test");
  struct Case {
    const char* name;
    ClientOptions options;
    const char* error;  // empty: created
  };
  const std::string ca = file("ca.pem", cert.certificate_pem);
  const std::string chain = file("cert.pem", cert.certificate_pem);
  const std::string key = file("key.pem", cert.private_key_pem);
  const std::string broken = file("broken.pem", "not a key\n");
  // The options are filled by position, so these rows depend on the order of the fields in
  // ClientOptions. The expected texts are names of Asio calls, which the exception message carries
  // into the error. The last row gets past a good CA file and chain before the broken key stops
  // it.
  const Case cases[] = {
      {"system roots", ClientOptions{}, ""},
      {"a CA file and a client certificate", ClientOptions{ca, {}, false, chain, key}, ""},
      {"a missing CA file", ClientOptions{(dir_ / "missing.pem").string(), {}, false, {}, {}},
       "load_verify_file"},
      {"a key that is no key", ClientOptions{ca, {}, false, chain, broken}, "use_private_key_file"},
  };
  for (const auto& c : cases) {
    auto made = ClientContext::create(c.options);
    if (*c.error == '\0') {
      EXPECT_TRUE(made.ok()) << c.name << ": " << made.error();
    } else {
      ASSERT_FALSE(made.ok()) << c.name;
      EXPECT_NE(made.error().find(c.error), std::string::npos) << c.name << ": " << made.error();
    }
  }
}

// A client that trusts only the certificates it is given reads none of the default locations; one that also
// takes the system's roots gets those of SSL_CERT_FILE besides its own.
TEST(ClientContext, APinnedClientLoadsNoTrustStore) {
  const auto pinned = kelvo::tls::read_pem_certificates(
      kelvo::testing::make_test_certificate("DNS:a.test", "a").certificate_pem);
  const auto system = kelvo::testing::make_test_certificate("DNS:b.test", "b");
  const fs::path file = fs::temp_directory_path() / ("kelvo-roots-" + std::to_string(::getpid()) + ".pem");
  std::ofstream(file) << system.certificate_pem;
  // The value is copied before setenv, which may invalidate the pointer that getenv returned.
  const char* old = std::getenv("SSL_CERT_FILE");
  const std::optional<std::string> kept = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("SSL_CERT_FILE", file.c_str(), 1);
  struct Case {
    bool system_roots;
    std::size_t certificates;  // in the context's store
  };
  // The one extra root is in the store both times. The system's roots add the single certificate
  // of the file, which gives 1 + 1 = 2.
  for (const Case c : {Case{false, 1}, Case{true, 2}}) {
    ClientOptions o;
    o.extra_roots = pinned.certificates;
    o.system_roots = c.system_roots;
    auto made = ClientContext::create(o);
    ASSERT_TRUE(made) << made.error();
    X509_STORE* store = SSL_CTX_get_cert_store((*made)->native().native_handle());
    std::size_t certificates = 0;
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    // The store can also hold revocation lists, so only objects of the certificate type are
    // counted. Certificates in a default directory do not disturb the count, because OpenSSL looks
    // them up on demand.
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
      if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) ++certificates;
    EXPECT_EQ(certificates, c.certificates) << c.system_roots;
  }
  // Later tests in the same process must find the environment as it was, including a variable that
  // was not set at all.
  if (kept) {
    ::setenv("SSL_CERT_FILE", kept->c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
  fs::remove(file);
}

TEST(ClientContext, EqualOptionsShareTheirKey) {
  const auto a = kelvo::tls::read_pem_certificates(
      kelvo::testing::make_test_certificate("DNS:a.test", "a").certificate_pem);
  const auto b = kelvo::tls::read_pem_certificates(
      kelvo::testing::make_test_certificate("DNS:b.test", "b").certificate_pem);
  // Builds a new context on each call, so equal keys come from equal options and not from a shared
  // object.
  auto key = [](std::vector<kelvo::tls::Certificate> roots) {
    ClientOptions o;
    o.extra_roots = std::move(roots);
    return (*ClientContext::create(o))->key();
  };
  EXPECT_EQ(key(a.certificates), key(a.certificates));
  EXPECT_NE(key(a.certificates), key(b.certificates));
  // Without extra roots the key has no "root:" line.
  EXPECT_NE(key(a.certificates), key({}));
}

// The client's handshake with a loopback server of the given context, the client checking `host`.
boost::system::error_code client_handshake(boost::asio::ssl::context& server, ClientContext& client,
                                           const std::string& host) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  asio::io_context io;
  // Port 0 lets the kernel choose a free port; local_endpoint() then tells the client which one.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ssl::stream<tcp::socket> accepted(io, server);
  asio::ssl::stream<tcp::socket> connecting(io, client.native());
  // connect() returns once the kernel completed the connection; accept() then takes it from the backlog.
  connecting.next_layer().connect(acceptor.local_endpoint());
  acceptor.accept(accepted.next_layer());
  // Comes before the handshake, which sends the server name and checks the certificate against it.
  client.prepare(connecting.native_handle(), host);
  boost::system::error_code result;
  // Both handshakes are started before run(), since each waits for messages of the other. The
  // server's own error is dropped: a refusing client makes it fail too.
  accepted.async_handshake(asio::ssl::stream_base::server, [&](boost::system::error_code) {
    boost::system::error_code ignored;
    accepted.next_layer().close(ignored);  // a refused client must not wait for the server
  });
  connecting.async_handshake(asio::ssl::stream_base::client, [&](boost::system::error_code ec) {
    result = ec;
    boost::system::error_code ignored;
    // Closing ends a read that the server may still be waiting in. Otherwise run(), which returns
    // once both handlers are done, could block.
    connecting.next_layer().close(ignored);
  });
  io.run();
  return result;
}

// A pinned client accepts exactly the one certificate, whatever names it holds, and nothing else: not a
// certificate its other options would trust.
TEST(ClientContext, APinnedClientAcceptsOnlyItsCertificate) {
  const auto own = kelvo::testing::make_test_certificate("DNS:own.test", "own");
  const auto other = kelvo::testing::make_test_certificate("DNS:other.test", "other");
  auto own_server = kelvo::tls::server_context(own.certificate_pem, own.private_key_pem);
  auto other_server = kelvo::tls::server_context(other.certificate_pem, other.private_key_pem);
  ASSERT_TRUE(own_server.ok() && other_server.ok());
  ClientOptions options;
  options.pinned = kelvo::tls::read_pem_certificates(own.certificate_pem).certificates.at(0);
  // The other certificate is offered as a root on purpose, to show that a pin leaves the extra
  // roots without effect.
  options.extra_roots = kelvo::tls::read_pem_certificates(other.certificate_pem).certificates;
  auto pinned = ClientContext::create(options);
  ASSERT_TRUE(pinned.ok()) << pinned.error();

  // An error code is true when set, so EXPECT_FALSE means accepted. The certificate names
  // own.test, yet the pinned client takes it for an address and for a foreign name alike.
  EXPECT_FALSE(client_handshake(**own_server, **pinned, "127.0.0.1"));
  EXPECT_FALSE(client_handshake(**own_server, **pinned, "elsewhere.test"));
  EXPECT_TRUE(client_handshake(**other_server, **pinned, "other.test"));

  // Without the pin the same certificate is checked by its issuer and names.
  ClientOptions rooted;
  rooted.extra_roots = options.extra_roots;
  rooted.system_roots = false;
  auto by_root = ClientContext::create(rooted);
  ASSERT_TRUE(by_root.ok()) << by_root.error();
  // The same server that the pinned client refused is accepted here, as its certificate is a root
  // and holds the name; the next line keeps the root and changes only the name.
  EXPECT_FALSE(client_handshake(**other_server, **by_root, "other.test"));
  EXPECT_TRUE(client_handshake(**other_server, **by_root, "elsewhere.test"));
  // One key starts with "pin:" and a fingerprint, the other has the line "pinned" followed by
  // "root:" and a fingerprint.
  EXPECT_NE((*pinned)->key(), (*by_root)->key());
}

TEST(ServerContext, TakesAChainAndItsKey) {
  const auto a = kelvo::testing::make_test_certificate("DNS:a.test", "a");
  const auto b = kelvo::testing::make_test_certificate("DNS:b.test", "b");
  EXPECT_TRUE(kelvo::tls::server_context(a.certificate_pem, a.private_key_pem).ok());
  // In the first row both texts are valid by themselves. The mismatch already shows when the key
  // is loaded after the chain, hence the prefix "private key: ".
  const std::pair<std::pair<std::string, std::string>, std::string> cases[] = {
      {{a.certificate_pem, b.private_key_pem}, "private key: key values mismatch"},
      {{"no chain", a.private_key_pem}, "certificate chain: "},
      {{a.certificate_pem, "no key"}, "private key: "},
  };
  for (const auto& [pems, error] : cases) {
    auto made = kelvo::tls::server_context(pems.first, pems.second);
    ASSERT_FALSE(made.ok()) << error;
    // Just the beginning is compared, because the rest of the message is worded by OpenSSL.
    EXPECT_TRUE(made.error().starts_with(error)) << error << " / " << made.error();
  }
}

}  // namespace
