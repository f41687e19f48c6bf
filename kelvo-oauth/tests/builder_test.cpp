// The OAuth dependency builder: defaults, the TLS mode and its material, the unique name, the order and texts
// of its aborts; and the configuration rules for the listen address, TLS mode and metadata base URL.
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "kelvo/oauth/builder.hpp"
#include "kelvo/platform/abort.hpp"

namespace kelvo::oauth {
namespace {

// A PKCS#8 "PRIVATE KEY" text of a new RSA key, written by OpenSSL itself.
std::string rsa_pkcs8_pem() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

const std::string& test_key_pem() {
  static const std::string pem = rsa_pkcs8_pem();
  return pem;
}

std::string abort_text(OAuthDependencyBuilder b) {
  try {
    (void)std::move(b).build_parts();
  } catch (const Abort& e) {
    return e.what();
  }
  return "<no abort>";
}

TEST(OAuthBuilder, OnlyAnIdentifierGivesTheDefaults) {
  OAuthDependencyBuilder b("auth");
  const OAuthDependencyParts p = std::move(b).build_parts();
  EXPECT_EQ(p.listen_ip, boost::asio::ip::make_address("127.0.0.1"));
  EXPECT_EQ(p.port, 0);
  EXPECT_EQ(p.token_lifetime_secs, 3600u);
  EXPECT_EQ(p.scopes, (std::vector<std::string>{"openid", "profile"}));
  EXPECT_FALSE(p.metadata_base_url);
  EXPECT_EQ(p.keys.modulus_bits(), 2048);
  EXPECT_EQ(p.keys.public_jwk().e, "AQAB");
  EXPECT_EQ(p.keys.key_id(), "ovzxq-qeslm-5");
  EXPECT_EQ(p.id.rfind("kelvo-oauth-auth-", 0), 0u) << p.id;
  EXPECT_EQ(p.id.size(), std::string("kelvo-oauth-auth-").size() + 6);
  // A new builder's TLS mode is the ephemeral certificate.
  ASSERT_TRUE(p.tls_pem);
  EXPECT_EQ(p.tls_pem->certificate_pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_EQ(p.tls_pem->private_key_pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
}

TEST(OAuthBuilder, SetFieldsAreTakenAsTheyAre) {
  OAuthDependencyBuilder b("auth");
  b.listen_ip = boost::asio::ip::make_address("::1");
  b.port = 18443;
  b.token_lifetime_secs = 5;
  b.scopes = {};
  b.metadata_base_url = " https://auth.example/ ";  // the start trims it, not the build
  b.tls = OAuthTlsDisabled{};
  b.signing_key_pem = test_key_pem();
  const OAuthDependencyParts p = std::move(b).build_parts();
  EXPECT_EQ(p.listen_ip, boost::asio::ip::make_address("::1"));
  EXPECT_EQ(p.port, 18443);
  EXPECT_EQ(p.token_lifetime_secs, 5u);
  EXPECT_TRUE(p.scopes.empty());
  EXPECT_EQ(p.metadata_base_url, " https://auth.example/ ");
  EXPECT_FALSE(p.tls_pem);
  EXPECT_FALSE(b.signing_key_pem);  // NOLINT(bugprone-use-after-move): wiped and dropped once read
}

TEST(OAuthBuilder, KeysFromTheSamePemAreTheSameAndGeneratedOnesDiffer) {
  auto build = [](std::optional<std::string> pem) {
    OAuthDependencyBuilder b("auth");
    b.tls = OAuthTlsDisabled{};
    b.signing_key_pem = std::move(pem);
    return std::move(b).build_parts().keys.public_jwk().n;
  };
  EXPECT_EQ(build(test_key_pem()), build(test_key_pem()));
  EXPECT_NE(build(std::nullopt), build(std::nullopt));
}

TEST(OAuthBuilder, PemModeKeepsTheUntrimmedTextsAndRefusesBlankOnes) {
  OAuthDependencyBuilder ok("auth");
  ok.tls = OAuthTlsPem{"\n cert text \n", "\tkey text"};  // not parsed at build time
  const auto p = std::move(ok).build_parts();
  ASSERT_TRUE(p.tls_pem);
  EXPECT_EQ(p.tls_pem->certificate_pem, "\n cert text \n");
  EXPECT_EQ(p.tls_pem->private_key_pem, "\tkey text");

  const std::string refused = "[Oauth-my auth] TLS certificate PEM and private key PEM must be non-empty";
  for (const auto& [cert, key] : std::vector<std::pair<std::string, std::string>>{
           {"", "key"}, {"cert", ""}, {" \n\t", "key"}, {"cert", "\u00A0\u3000"}, {"", ""}}) {
    OAuthDependencyBuilder b("my auth");
    b.signing_key_pem = test_key_pem();
    b.tls = OAuthTlsPem{cert, key};
    EXPECT_EQ(abort_text(std::move(b)), refused) << "cert=" << cert << " key=" << key;
  }
}

TEST(OAuthBuilder, AbortsNameTheIdentifierOrTheUniqueNameInTheirOrder) {
  // The key comes first: a bad key wins over a blank PEM pair.
  OAuthDependencyBuilder both("my auth");
  both.signing_key_pem = "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n";
  both.tls = OAuthTlsPem{"", ""};
  EXPECT_EQ(abort_text(std::move(both)).rfind("[Oauth-my auth] invalid PKCS#8 PEM: the PEM label is", 0), 0u);

  // The certificate failure names the unique name.
  OAuthDependencyBuilder cert("my auth");
  cert.signing_key_pem = test_key_pem();
  cert.generate_certificate = [] { return Result<tls::EphemeralTlsCertificate>(make_error("no entropy")); };
  const std::string text = abort_text(std::move(cert));
  EXPECT_EQ(text.rfind("[Oauth-kelvo-oauth-my-auth-", 0), 0u) << text;
  EXPECT_NE(text.find("] ephemeral TLS certificate generation failed: no entropy"), std::string::npos)
      << text;

  // Disabled and Pem never generate a certificate.
  for (const OAuthTlsMode& mode : {OAuthTlsMode{OAuthTlsDisabled{}}, OAuthTlsMode{OAuthTlsPem{"c", "k"}}}) {
    OAuthDependencyBuilder b("auth");
    b.signing_key_pem = test_key_pem();
    b.tls = mode;
    b.generate_certificate = [] { return Result<tls::EphemeralTlsCertificate>(make_error("called")); };
    EXPECT_NO_THROW((void)std::move(b).build_parts());
  }
}

TEST(OAuthBuilder, UniqueName) {
  auto id_of = [](const std::string& identifier) {
    OAuthDependencyBuilder b(identifier);
    b.signing_key_pem = test_key_pem();
    b.tls = OAuthTlsDisabled{};
    return std::move(b).build_parts().id;
  };
  EXPECT_EQ(id_of("orders-a1b2c3"), "orders-a1b2c3");  // already carries a suffix
  EXPECT_EQ(id_of("a1b2c3"), "a1b2c3");
  const std::string made = id_of("Orders Auth!");
  EXPECT_EQ(made.rfind("kelvo-oauth-orders-auth-", 0), 0u) << made;
  EXPECT_NE(id_of("Orders Auth!"), made);
  EXPECT_EQ(id_of("orders-A1B2C3").rfind("kelvo-oauth-orders-a1b2c3-", 0), 0u);  // upper case is no suffix
}

TEST(OAuthConfiguration, TlsModeChoice) {
  using S = std::optional<std::string>;
  const S none;
  struct Case {
    S transport, cert, key;
    OAuthTlsMode mode;
  };
  const std::vector<Case> cases = {
      {none, none, none, OAuthTlsEphemeral{}},
      {"tls", none, none, OAuthTlsEphemeral{}},
      {"tls", "C", "K", OAuthTlsPem{"C", "K"}},
      {none, " C\n", "\tK", OAuthTlsPem{" C\n", "\tK"}},  // passed on untrimmed
      {"tls", "C", none, OAuthTlsEphemeral{}},            // half configured
      {"tls", none, "K", OAuthTlsEphemeral{}},
      {"tls", "C", " \n", OAuthTlsEphemeral{}},  // blank
      {"tls", "\u2003", "K", OAuthTlsEphemeral{}},
      {"http", "C", "K", OAuthTlsDisabled{}},
      {"http", none, none, OAuthTlsDisabled{}},
      {"HTTP", none, none, OAuthTlsEphemeral{}},  // compared exactly
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_oauth_tls_mode(c.transport, c.cert, c.key), c.mode)
        << c.transport.value_or("-") << " " << c.cert.value_or("-") << " " << c.key.value_or("-");
  }
}

TEST(OAuthConfiguration, ListenAddress) {
  const std::string invalid = "oauth listen_ip: invalid IP: invalid IP address syntax";
  struct Case {
    std::optional<std::string> text;
    std::string address;  // empty: refused
  };
  const std::vector<Case> cases = {
      {std::nullopt, "127.0.0.1"},
      {"", "127.0.0.1"},
      {" \t", "127.0.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"192.168.1.5", "192.168.1.5"},
      {"::", "::"},
      {"::1", "::1"},
      {"2001:DB8::1", "2001:db8::1"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"fe80::1%eth0", ""},
      {" 127.0.0.1", ""},
      {"127.0.0.1 ", ""},
      {"localhost", ""},
      {"1.2.3", ""},
      {"01.2.3.4", ""},
      {"256.1.1.1", ""},
      {"[::1]", ""},
      {"1.2.3.4:80", ""},
      {std::string("1.2.3.4\0", 8), ""},
  };
  for (const auto& c : cases) {
    auto r = parse_oauth_listen_ip(c.text);
    const std::string what = c.text.value_or("<none>");
    if (c.address.empty()) {
      ASSERT_FALSE(r) << what;
      EXPECT_EQ(r.error(), invalid);
    } else {
      ASSERT_TRUE(r) << what;
      EXPECT_EQ(r->to_string(), c.address) << what;
    }
  }
}

TEST(OAuthConfiguration, MetadataBaseUrl) {
  EXPECT_EQ(normalize_metadata_base_url(std::nullopt), std::nullopt);
  EXPECT_EQ(normalize_metadata_base_url(""), std::nullopt);
  EXPECT_EQ(normalize_metadata_base_url(" \n"), std::nullopt);
  EXPECT_EQ(normalize_metadata_base_url(" https://a.example/ "), "https://a.example/");
  EXPECT_EQ(normalize_metadata_base_url("/"), "/");  // the start falls back for it
}

}  // namespace
}  // namespace kelvo::oauth
