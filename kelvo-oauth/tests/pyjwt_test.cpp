// Tokens and key sets of the OAuth server checked by an independent peer, PyJWT, and PyJWT's own tokens
// introspected by the server.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <sstream>

#include "kelvo/oauth/jwt.hpp"
#include "kelvo/oauth/oauth_https.hpp"
#include "support.hpp"

namespace kelvo::oauth {
namespace {

using testing::read_file;
using testing::run_command;
using testing::TempDir;
using testing::write_file;

// Exchanges tokens in both directions between the server's endpoints, called in process through
// handle(), and a Python script run as a separate program. In one direction the endpoints mint
// tokens, verify() writes them and the served key set to files, and the script prints a verdict
// line per token. In the other the script signs a list of tokens with an RSA key that the
// endpoints were also given, and the introspection endpoint has to judge each one. Files in the
// fixture's temporary directory carry the data between the two sides.
const std::string peer = std::string("/usr/bin/python3 ") + KELVO_OAUTH_PEER_DIR + "/pyjwt_peer.py";
constexpr const char* issuer = "http://127.0.0.1:18080";

class OAuthPyJwtPeer : public ::testing::Test {
 protected:
  // A skip raised here also keeps the test body from running, so the tests may call the script
  // without asking again.
  void SetUp() override {
    if (!testing::python_has("jwt, cryptography")) {
      GTEST_SKIP() << "Debian's python3-jwt and python3-cryptography are not installed";
    }
  }

  // Endpoints built from the same keys sign and verify alike and differ only in issuer, clock or
  // lifetime; the expiry test relies on that to mint an old token under the current key.
  static OAuthEndpoints endpoints(const OAuthSigningKeys& keys, const std::string& iss = issuer,
                                  SecondsClock clock = system_clock_secs, std::uint64_t lifetime = 3600) {
    return OAuthEndpoints(std::make_shared<OAuthServerState>(
        OAuthServerState{make_metadata(iss, {"openid", "profile"}), keys, lifetime, std::move(clock)}));
  }

  static std::string post(const OAuthEndpoints& e, const std::string& path, const std::string& body) {
    auto r =
        e.handle(HttpRequest{"POST", path, {{"Content-Type", "application/x-www-form-urlencoded"}}, body});
    // EXPECT rather than ASSERT, because an ASSERT can't leave a function that returns a value.
    // The body is returned after a failure too, so a caller that parses it may then throw.
    EXPECT_EQ(r.status, 200u) << r.body;
    return r.body;
  }

  static std::string token(const OAuthEndpoints& e,
                           const std::string& body = "grant_type=client_credentials") {
    return std::string(boost::json::parse(post(e, "/oauth/token", body)).at("access_token").as_string());
  }

  // PyJWT's verdict on each token, with the key set as the server serves it.
  std::vector<std::string> verify(const OAuthEndpoints& e, const std::vector<std::string>& tokens,
                                  const std::string& iss = issuer) {
    const std::string jwks = dir_.file("jwks.json");
    // The key set is fetched through the endpoint and not derived from the keys, so an error in
    // the served document shows up as a failed verification.
    write_file(jwks, e.handle(HttpRequest{"GET", "/.well-known/jwks.json", {}, {}}).body);
    std::string cmd = peer + " verify " + jwks + " '" + iss + "'";
    // The order of the file arguments is what ties verdict i to token i. The names repeat from
    // call to call, which works because the script has finished before verify() returns.
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      const std::string f = dir_.file("token" + std::to_string(i));
      write_file(f, tokens[i]);
      cmd += " " + f;
    }
    auto r = run_command(cmd);
    // A refused token still gives exit code 0; the refusal is told in its output line. Another
    // code means that the script itself failed.
    EXPECT_EQ(r.exit_code, 0) << r.output;
    std::vector<std::string> lines;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // This doesn't stop the test, so callers check the size, or use at(), before they index the
    // verdicts.
    EXPECT_EQ(lines.size(), tokens.size()) << r.output;
    return lines;
  }

  TempDir dir_;
};

TEST_F(OAuthPyJwtPeer, OurTokensVerify) {
  const OAuthSigningKeys keys = *generate_signing_keys();
  const OAuthEndpoints e = endpoints(keys);
  // The first body has no scope. In the second each + decodes to a space, so the scope arrives as
  // " openid  orders:read " and has to come out with single spaces and none at the ends. The third
  // holds percent-encoded UTF-8, quotes and a newline, which must survive both form decoding and
  // JSON escaping.
  const std::vector<std::string> bodies = {
      "grant_type=client_credentials",
      "grant_type=client_credentials&client_id=billing-service&scope=+openid++orders:read+",
      "grant_type=client_credentials&client_id=%C3%A9t%C3%A9%20%22q%22%0A",
  };
  std::vector<std::string> tokens;
  tokens.reserve(bodies.size());
  for (const auto& b : bodies) tokens.push_back(token(e, b));
  const auto verdicts = verify(e, tokens);
  ASSERT_EQ(verdicts.size(), tokens.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    // Only a line that begins with "error" is a refusal; any other is parsed as JSON below.
    ASSERT_EQ(verdicts[i].rfind("error", 0), std::string::npos) << bodies[i] << ": " << verdicts[i];
    const auto theirs = boost::json::parse(verdicts[i]).as_object();
    auto ours = decode_access_token(tokens[i], keys, issuer, system_clock_secs());
    ASSERT_TRUE(ours);
    EXPECT_EQ(theirs.at("iss").as_string(), ours->iss);
    EXPECT_EQ(theirs.at("sub").as_string(), ours->sub);
    EXPECT_EQ(theirs.at("exp").as_int64(), static_cast<std::int64_t>(ours->exp));
    EXPECT_EQ(theirs.at("iat").as_int64(), static_cast<std::int64_t>(ours->iat));
    if (ours->scope) {
      EXPECT_EQ(theirs.at("scope").as_string(), *ours->scope);
    } else {
      // A token without scope must still give a "scope" key with null in the script's line, since
      // at() throws on a missing key.
      EXPECT_TRUE(theirs.at("scope").is_null());
    }
  }
  // The loop only shows that two decoders agree on the same token. These literals also catch a
  // value that was already wrong when the token was signed.
  EXPECT_EQ(boost::json::parse(verdicts[1]).at("scope").as_string(), "openid orders:read");
  EXPECT_EQ(boost::json::parse(verdicts[2]).at("sub").as_string(), "\u00e9t\u00e9 \"q\"\n");
}

TEST_F(OAuthPyJwtPeer, RefusesWhatItShould) {
  const OAuthSigningKeys keys = *generate_signing_keys();
  const OAuthEndpoints e = endpoints(keys);
  const std::string good = token(e);
  // The claims of another token under this token's signature.
  const std::string other = token(e, "grant_type=client_credentials&client_id=admin");
  const auto dot1 = good.find('.');
  const auto dot2 = good.rfind('.');
  // Header and signature come from good, the claims from other. With "h.p.s" the middle piece
  // starts at the first dot (1) and is 3 - 1 = 2 long, giving ".p", and substr(dot2) gives ".s",
  // so both dots are kept.
  const std::string swapped = good.substr(0, dot1) +
                              other.substr(other.find('.'), other.rfind('.') - other.find('.')) +
                              good.substr(dot2);
  const auto now = system_clock_secs();
  // Issued 7200 s ago with the default lifetime of 3600 s, the token ran out an hour ago, far
  // beyond a small clock tolerance. Its signature is good, so expiry is the only ground for
  // refusal.
  const OAuthEndpoints old = endpoints(keys, issuer, [now] { return now - 7200; });
  const auto verdicts = verify(e, {swapped, token(old)});
  ASSERT_EQ(verdicts.size(), 2u);
  EXPECT_EQ(verdicts[0], "error: InvalidSignatureError");
  EXPECT_EQ(verdicts[1], "error: ExpiredSignatureError");
  // The issuer PyJWT is told to expect is compared too.
  EXPECT_EQ(verify(e, {good}, std::string(issuer) + "/").at(0), "error: InvalidIssuerError");
}

TEST_F(OAuthPyJwtPeer, ItsTokensIntrospectAsTheServerRules) {
  if (!testing::have_openssl_program()) GTEST_SKIP() << "no openssl program";
  const std::string pem_file = dir_.file("key.pem");
  // The key is made outside the server because both sides need the same PEM file: the endpoints
  // load it and the script signs with it.
  auto made = run_command("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + pem_file);
  ASSERT_EQ(made.exit_code, 0) << made.output;
  auto keys = signing_keys_from_pkcs8_pem(read_file(pem_file));
  ASSERT_TRUE(keys) << keys.error();
  const OAuthEndpoints e = endpoints(*keys);

  // The served key set is the configured key.
  const std::string jwks = dir_.file("jwks.json");
  write_file(jwks, e.handle(HttpRequest{"GET", "/.well-known/jwks.json", {}, {}}).body);
  auto match = run_command(peer + " jwks-matches " + jwks + " " + pem_file);
  EXPECT_EQ(match.output, "match\n");

  const std::string list = dir_.file("tokens.tsv");
  auto signed_ = run_command(peer + " sign " + pem_file + " '" + issuer + "' " + list);
  ASSERT_EQ(signed_.exit_code, 0) << signed_.output;
  std::map<std::string, std::string> tokens;
  std::istringstream in(read_file(list));
  for (std::string line; std::getline(in, line);) {
    // Each line is a name, a tab and the token. A line without a tab would become both name and
    // value, and the checks against the expected names below would catch it.
    tokens[line.substr(0, line.find('\t'))] = line.substr(line.find('\t') + 1);
  }
  const std::map<std::string, bool> expected = {
      {"rs256", true},
      {"rs256-no-kid", true},         // kid is not looked at
      {"rs256-expired-30s", true},    // within the leeway
      {"rs256-expired-120s", false},  // past it
      {"rs256-other-issuer", false},
      {"rs256-aud", false},
      {"rs256-no-iat", false},
      {"rs256-other-key", false},
      {"rs384", false},
      {"ps256", false},
      {"hs256", false},
      {"es256", false},
  };
  // Equal sizes, together with the lookup of each expected name below, prove that the two sets of
  // names are the same, so a case added to the script alone fails here.
  ASSERT_EQ(tokens.size(), expected.size());
  for (const auto& [name, active] : expected) {
    ASSERT_TRUE(tokens.count(name)) << name;
    // The token goes into the form body unescaped: base64url text and dots have no special meaning
    // there.
    const auto answer = boost::json::parse(post(e, "/oauth/introspect", "token=" + tokens[name])).as_object();
    EXPECT_EQ(answer.at("active").as_bool(), active) << name;
    if (active) {
      EXPECT_EQ(answer.at("client_id").as_string(), "peer") << name;
      EXPECT_EQ(answer.at("scope").as_string(), "read") << name;
      EXPECT_EQ(answer.at("iss").as_string(), issuer) << name;
    } else {
      // An inactive answer holds "active" and nothing else, so the caller learns neither the
      // claims nor the reason.
      EXPECT_EQ(answer.size(), 1u) << name;
    }
  }
}

}  // namespace
}  // namespace kelvo::oauth
