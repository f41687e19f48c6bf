// The endpoint table of the OAuth server as pure functions: exact statuses, headers and bodies, the token
// claims, and introspection of good and bad tokens.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <boost/json.hpp>
#include <limits>
#include <thread>

#include "kelvo/oauth/base64url.hpp"
#include "kelvo/oauth/jwt.hpp"
#include "kelvo/oauth/oauth_https.hpp"

namespace kelvo::oauth {
namespace {

constexpr const char* issuer = "https://127.0.0.1:4444";
constexpr std::uint64_t t0 = 1'700'000'000;

const OAuthSigningKeys& shared_keys() {
  static const OAuthSigningKeys keys = *generate_signing_keys();
  return keys;
}

// A server state whose clock the test sets.
struct Server {
  explicit Server(const std::string& iss = issuer, std::vector<std::string> scopes = {"openid", "profile"},
                  std::uint64_t lifetime = 3600, const OAuthSigningKeys& keys = shared_keys())
      : now(std::make_shared<std::atomic<std::uint64_t>>(t0)),
        endpoints(std::make_shared<OAuthServerState>(OAuthServerState{
            make_metadata(iss, std::move(scopes)), keys, lifetime, [n = now] { return n->load(); }})) {}
  std::shared_ptr<std::atomic<std::uint64_t>> now;
  OAuthEndpoints endpoints;

  HttpResponse get(const std::string& target, const std::string& method = "GET") const {
    return endpoints.handle(HttpRequest{method, target, {}, {}});
  }
  HttpResponse post(const std::string& target, const std::string& body,
                    std::optional<std::string> content_type = "application/x-www-form-urlencoded") const {
    HttpRequest r{"POST", target, {}, body};
    if (content_type) r.headers.push_back({"content-type", *content_type});
    return endpoints.handle(r);
  }
  std::string token(const std::string& body = "grant_type=client_credentials") const {
    auto r = post("/oauth/token", body);
    EXPECT_EQ(r.status, 200u) << r.body;
    return std::string(boost::json::parse(r.body).at("access_token").as_string());
  }
  std::string introspect(const std::string& token) const {
    auto r = post("/oauth/introspect", "token=" + token);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    return r.body;
  }
};

const std::string metadata_json =
    R"({"issuer":"https://127.0.0.1:4444","token_endpoint":"https://127.0.0.1:4444/oauth/token",)"
    R"("jwks_uri":"https://127.0.0.1:4444/.well-known/jwks.json","scopes_supported":["openid","profile"],)"
    R"("response_types_supported":["token"],"grant_types_supported":["client_credentials"],)"
    R"("token_endpoint_auth_methods_supported":["client_secret_post","none"],)"
    R"("introspection_endpoint":"https://127.0.0.1:4444/oauth/introspect"})";

const std::string unsupported = R"({"error":"unsupported_grant_type"})";
const std::string form_415 = "Form requests must have `Content-Type: application/x-www-form-urlencoded`";
const std::string inactive = R"({"active":false})";

TEST(OAuthRoutes, TableOfExactAnswers) {
  const Server s;
  const std::string jwks = shared_keys().jwks_json();
  const std::string form = "application/x-www-form-urlencoded";
  struct Case {
    std::string method;
    std::string target;
    std::optional<std::string> content_type;
    std::string body;
    unsigned status;
    std::optional<std::string> answer_type;  // Content-Type of the answer
    std::string answer;
    std::optional<std::string> allow = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"GET", "/.well-known/oauth-authorization-server", {}, "", 200, "application/json", metadata_json},
      {"GET", "/.well-known/openid-configuration", {}, "", 200, "application/json", metadata_json},
      {"GET", "/.well-known/openid-configuration?x=1", {}, "", 200, "application/json", metadata_json},
      {"GET", "/.well-known/jwks.json", {}, "", 200, "application/json", jwks},
      {"HEAD", "/.well-known/jwks.json", {}, "", 200, "application/json", ""},
      // another method on a listed path
      {"POST", "/.well-known/jwks.json", form, "", 405, {}, "", "GET,HEAD"},
      {"DELETE", "/.well-known/oauth-authorization-server", {}, "", 405, {}, "", "GET,HEAD"},
      {"get", "/.well-known/jwks.json", {}, "", 405, {}, "", "GET,HEAD"},
      {"GET", "/oauth/token", {}, "", 405, {}, "", "POST"},
      {"PUT", "/oauth/introspect", form, "token=x", 405, {}, "", "POST"},
      // paths outside the table
      {"GET", "/", {}, "", 404, {}, ""},
      {"GET", "/oauth/token/", {}, "", 404, {}, ""},
      {"POST", "/OAUTH/TOKEN", form, "grant_type=client_credentials", 404, {}, ""},
      {"GET", "/.well-known/jwks.json/", {}, "", 404, {}, ""},
      {"GET", "/.well-known/openid-configuration/extra", {}, "", 404, {}, ""},
      {"POST", "/oauth/authorize", form, "", 404, {}, ""},
      // form decoding in front of the POST handlers
      {"POST",
       "/oauth/token",
       {},
       "grant_type=client_credentials",
       415,
       "text/plain; charset=utf-8",
       form_415},
      {"POST", "/oauth/token", "application/json", R"({"grant_type":"client_credentials"})", 415,
       "text/plain; charset=utf-8", form_415},
      {"POST", "/oauth/introspect", "multipart/form-data; boundary=b", "", 415, "text/plain; charset=utf-8",
       form_415},
      {"POST", "/oauth/token", form, "", 422, "text/plain; charset=utf-8",
       "Failed to deserialize form body: missing field `grant_type`"},
      {"POST", "/oauth/token", form, "client_id=a&scope=b", 422, "text/plain; charset=utf-8",
       "Failed to deserialize form body: missing field `grant_type`"},
      {"POST", "/oauth/token", form, "grant_type=client_credentials&grant_type=client_credentials", 422,
       "text/plain; charset=utf-8", "Failed to deserialize form body: duplicate field `grant_type`"},
      {"POST", "/oauth/token", form, "grant_type=client_credentials&client_id=%C3", 422,
       "text/plain; charset=utf-8", "Failed to deserialize form body: invalid UTF-8 in field `client_id`"},
      {"POST", "/oauth/introspect", form, "", 422, "text/plain; charset=utf-8",
       "Failed to deserialize form body: missing field `token`"},
      {"POST", "/oauth/introspect", form, "token=a&token=b", 422, "text/plain; charset=utf-8",
       "Failed to deserialize form body: duplicate field `token`"},
      // wrong grant types
      {"POST", "/oauth/token", form, "grant_type=authorization_code", 400, "application/json", unsupported},
      {"POST", "/oauth/token", form, "grant_type=CLIENT_CREDENTIALS", 400, "application/json", unsupported},
      {"POST", "/oauth/token", form, "grant_type=", 400, "application/json", unsupported},
      {"POST", "/oauth/token", form, "grant_type", 400, "application/json", unsupported},
      {"POST", "/oauth/token", form, "grant_type=client_credentials%20", 400, "application/json",
       unsupported},
      {"POST", "/oauth/token", "application/x-www-form-urlencoded; charset=utf-8", "grant_type=password", 400,
       "application/json", unsupported},
      // introspection never fails
      {"POST", "/oauth/introspect", form, "token=", 200, "application/json", inactive},
      {"POST", "/oauth/introspect", form, "token=not-a-jwt", 200, "application/json", inactive},
      {"POST", "/oauth/introspect", form, "token=a.b.c", 200, "application/json", inactive},
  };
  for (const auto& c : cases) {
    HttpRequest r{c.method, c.target, {}, c.body};
    if (c.content_type) r.headers.push_back({"Content-Type", *c.content_type});
    const HttpResponse a = s.endpoints.handle(r);
    const std::string what = c.method + " " + c.target + " " + c.body;
    EXPECT_EQ(a.status, c.status) << what;
    EXPECT_EQ(a.body, c.answer) << what;
    EXPECT_EQ(a.header("Content-Type"), c.answer_type) << what;
    EXPECT_EQ(a.header("Allow"), c.allow) << what;
  }
}

TEST(OAuthRoutes, HeadAnswersTheLengthOfTheGetBody) {
  const Server s;
  for (const char* path : {"/.well-known/oauth-authorization-server", "/.well-known/jwks.json"}) {
    const auto get = s.get(path);
    const auto head = s.get(path, "HEAD");
    EXPECT_EQ(head.status, 200u);
    EXPECT_TRUE(head.body.empty());
    EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size()));
    EXPECT_FALSE(get.header("Content-Length"));
  }
}

TEST(OAuthRoutes, DiscoveryDocumentFollowsTheIssuerAndTheScopes) {
  const Server none("http://auth.test:8080/realm", {});
  EXPECT_EQ(
      none.get("/.well-known/openid-configuration").body,
      R"({"issuer":"http://auth.test:8080/realm","token_endpoint":"http://auth.test:8080/realm/oauth/token",)"
      R"("jwks_uri":"http://auth.test:8080/realm/.well-known/jwks.json","response_types_supported":["token"],)"
      R"("grant_types_supported":["client_credentials"],)"
      R"("token_endpoint_auth_methods_supported":["client_secret_post","none"],)"
      R"("introspection_endpoint":"http://auth.test:8080/realm/oauth/introspect"})");
  const Server many(issuer, {"a", "b\"q", "a"});
  const auto doc = boost::json::parse(many.get("/.well-known/oauth-authorization-server").body);
  EXPECT_EQ(doc.at("scopes_supported"), boost::json::parse(R"(["a","b\"q","a"])"));
  EXPECT_FALSE(doc.as_object().contains("authorization_endpoint"));
}

struct TokenParts {
  std::string header;
  std::string claims;
};

TokenParts parts_of(const std::string& token) {
  const auto a = token.find('.');
  const auto b = token.find('.', a + 1);
  return {*base64url_decode(token.substr(0, a)), *base64url_decode(token.substr(a + 1, b - a - 1))};
}

TEST(OAuthToken, DefaultGrantGivesTheDocumentedClaims) {
  const Server s;
  const auto answer = s.post("/oauth/token", "grant_type=client_credentials");
  ASSERT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.header("Content-Type"), "application/json");
  const std::string token = std::string(boost::json::parse(answer.body).at("access_token").as_string());
  EXPECT_EQ(answer.body,
            R"({"access_token":")" + token + R"(","expires_in":3600,"scope":"","token_type":"Bearer"})");
  const TokenParts p = parts_of(token);
  EXPECT_EQ(p.header, R"({"typ":"JWT","alg":"RS256","kid":"ovzxq-qeslm-5"})");
  EXPECT_EQ(
      p.claims,
      R"({"iss":"https://127.0.0.1:4444","sub":"client","scope":null,"exp":1700003600,"iat":1700000000})");
  EXPECT_EQ(token.find('='), std::string::npos);
}

TEST(OAuthToken, RequestFieldsShapeTheClaims) {
  const Server s;
  struct Case {
    std::string body;
    std::string sub;
    std::optional<std::string> claim_scope;
    std::string answer_scope;
  };
  const std::vector<Case> cases = {
      {"grant_type=client_credentials&scope=++read++write+", "client", "read write", "  read  write "},
      {"grant_type=client_credentials&scope=a%09b%0Ac%C2%A0d", "client", "a b c d", "a\tb\nc\u00A0d"},
      {"grant_type=client_credentials&scope=x+x", "client", "x x", "x x"},
      {"grant_type=client_credentials&scope=", "client", std::nullopt, ""},
      {"grant_type=client_credentials&scope=+++", "client", std::nullopt, "   "},
      {"grant_type=client_credentials&client_id=", "", std::nullopt, ""},
      {"client_id=svc%2Fa+b&grant_type=client_credentials", "svc/a b", std::nullopt, ""},
      {"grant_type=client_credentials&client_id=%C3%A9%22%0A", "\u00e9\"\n", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto answer = s.post("/oauth/token", c.body);
    ASSERT_EQ(answer.status, 200u) << c.body;
    const auto doc = boost::json::parse(answer.body);
    EXPECT_EQ(doc.at("scope").as_string(), c.answer_scope) << c.body;
    auto claims = decode_access_token(doc.at("access_token").as_string(), shared_keys(), issuer, t0);
    ASSERT_TRUE(claims) << c.body;
    EXPECT_EQ(claims->sub, c.sub) << c.body;
    EXPECT_EQ(claims->scope, c.claim_scope) << c.body;
  }
}

TEST(OAuthToken, ClientSecretMakesNoDifference) {
  const Server s;
  // RSASSA-PKCS1-v1_5 is deterministic: equal claims give byte-identical tokens.
  const std::string plain = s.token("grant_type=client_credentials&client_id=app");
  EXPECT_EQ(s.token("grant_type=client_credentials&client_id=app&client_secret=right"), plain);
  EXPECT_EQ(s.token("client_secret=&grant_type=client_credentials&client_id=app&client_secret=x"), plain);
}

TEST(OAuthToken, LifetimeSaturatesInsteadOfWrapping) {
  const Server s(issuer, {"openid"}, std::numeric_limits<std::uint64_t>::max());
  const auto answer = s.post("/oauth/token", "grant_type=client_credentials");
  EXPECT_NE(answer.body.find(R"("expires_in":18446744073709551615)"), std::string::npos) << answer.body;
  const TokenParts p = parts_of(std::string(boost::json::parse(answer.body).at("access_token").as_string()));
  EXPECT_NE(p.claims.find(R"("exp":18446744073709551615,"iat":1700000000)"), std::string::npos) << p.claims;
  // A token that never expires stays active however late it is introspected.
  *s.now = std::numeric_limits<std::uint64_t>::max();
  EXPECT_NE(s.introspect(s.token()).find(R"("active":true)"), std::string::npos);
}

TEST(OAuthIntrospect, OwnTokensAreActiveUntilTheLeewayHasPassed) {
  const Server s;
  const std::string token = s.token("grant_type=client_credentials&client_id=svc&scope=read+write");
  const std::string active =
      R"({"active":true,"client_id":"svc","iss":"https://127.0.0.1:4444","scope":"read write","token_type":"Bearer"})";
  EXPECT_EQ(s.introspect(token), active);
  EXPECT_EQ(
      s.introspect(s.token()),
      R"({"active":true,"client_id":"client","iss":"https://127.0.0.1:4444","scope":"","token_type":"Bearer"})");
  *s.now = t0 + 3600 + 60;  // at the end of the leeway
  EXPECT_EQ(s.introspect(token), active);
  *s.now = t0 + 3600 + 61;
  EXPECT_EQ(s.introspect(token), inactive);
  // A clock behind the issuing time changes nothing: iat is not compared.
  *s.now = t0 - 1000;
  EXPECT_EQ(s.introspect(token), active);
}

TEST(OAuthIntrospect, TheIssuerMustMatchExactly) {
  const Server s;
  const std::string token = s.token();
  // Same key, restarted with the same issuer: still active (a fixed port or a metadata base URL).
  EXPECT_NE(Server(issuer).introspect(token).find(R"("active":true)"), std::string::npos);
  // A new ephemeral port changes the issuer, and so does a trailing slash.
  EXPECT_EQ(Server("https://127.0.0.1:4445").introspect(token), inactive);
  EXPECT_EQ(Server(std::string(issuer) + "/").introspect(token), inactive);
  EXPECT_EQ(s.introspect(Server(std::string(issuer) + "/").token()), inactive);
  // A token of another key with the right issuer.
  const OAuthSigningKeys other = *generate_signing_keys();
  EXPECT_EQ(s.introspect(Server(issuer, {}, 3600, other).token()), inactive);
}

std::string b64(std::string_view s) {
  return base64url_encode(s);
}

std::string rs256_token(const std::string& header, const std::string& claims) {
  const std::string input = b64(header) + "." + b64(claims);
  return input + "." + b64(*shared_keys().sign_rs256(input));
}

std::string hs256_token(const std::string& header, const std::string& claims, const std::string& secret) {
  const std::string input = b64(header) + "." + b64(claims);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  return input + "." + b64(std::string(reinterpret_cast<char*>(mac), len));
}

TEST(OAuthIntrospect, HandMadeTokensPassOnlyEveryCheck) {
  const Server s;
  const std::string h = R"({"typ":"JWT","alg":"RS256","kid":"ovzxq-qeslm-5"})";
  const std::string iss = R"("iss":"https://127.0.0.1:4444")";
  const std::string good = "{" + iss + R"(,"sub":"s","exp":1700003600,"iat":1700000000})";
  const std::string modulus_as_secret = shared_keys().public_jwk().n;  // the classic RS256/HS256 confusion
  struct Case {
    std::string what;
    std::string token;
    bool active;
  };
  const std::string valid = rs256_token(h, good);
  const std::string signature = valid.substr(valid.rfind('.') + 1);
  const std::vector<Case> cases = {
      {"baseline", valid, true},
      {"no typ, other kid", rs256_token(R"({"alg":"RS256","kid":"other"})", good), true},
      {"scope null", rs256_token(h, "{" + iss + R"(,"sub":"s","scope":null,"exp":1700003600,"iat":1})"),
       true},
      {"aud null", rs256_token(h, "{" + iss + R"(,"sub":"s","aud":null,"exp":1700003600,"iat":1})"), true},
      {"nbf in the future",
       rs256_token(h, "{" + iss + R"(,"sub":"s","nbf":4000000000,"exp":1700003600,"iat":1})"), true},
      {"extra claims",
       rs256_token(h, "{" + iss + R"(,"sub":"s","jti":"x","exp":1700003600,"iat":1,"z":[1]})"), true},
      {"HS256 with the modulus as secret",
       hs256_token(R"({"typ":"JWT","alg":"HS256"})", good, modulus_as_secret), false},
      {"RS384 header", rs256_token(R"({"alg":"RS384"})", good), false},
      {"lower-case alg", rs256_token(R"({"alg":"rs256"})", good), false},
      {"alg none", b64(R"({"alg":"none"})") + "." + b64(good) + ".", false},
      {"alg none, RS256 signature", b64(R"({"alg":"none"})") + "." + b64(good) + "." + signature, false},
      {"no alg", rs256_token(R"({"typ":"JWT"})", good), false},
      {"claims swapped under the signature",
       b64(h) + "." + b64("{" + iss + R"(,"sub":"t","exp":1700003600,"iat":1})") + "." + signature, false},
      {"aud text", rs256_token(h, "{" + iss + R"(,"sub":"s","aud":"api","exp":1700003600,"iat":1})"), false},
      {"aud list", rs256_token(h, "{" + iss + R"(,"sub":"s","aud":["api"],"exp":1700003600,"iat":1})"),
       false},
      {"no iat", rs256_token(h, "{" + iss + R"(,"sub":"s","exp":1700003600})"), false},
      {"no exp", rs256_token(h, "{" + iss + R"(,"sub":"s","iat":1})"), false},
      {"no sub", rs256_token(h, "{" + iss + R"(,"exp":1700003600,"iat":1})"), false},
      {"no iss", rs256_token(h, R"({"sub":"s","exp":1700003600,"iat":1})"), false},
      {"exp a text", rs256_token(h, "{" + iss + R"(,"sub":"s","exp":"1700003600","iat":1})"), false},
      {"exp a fraction", rs256_token(h, "{" + iss + R"(,"sub":"s","exp":1700003600.5,"iat":1})"), false},
      {"exp negative", rs256_token(h, "{" + iss + R"(,"sub":"s","exp":-1,"iat":1})"), false},
      {"iat negative", rs256_token(h, "{" + iss + R"(,"sub":"s","exp":1700003600,"iat":-1})"), false},
      {"sub a number", rs256_token(h, "{" + iss + R"(,"sub":7,"exp":1700003600,"iat":1})"), false},
      {"scope a list", rs256_token(h, "{" + iss + R"(,"sub":"s","scope":["a"],"exp":1700003600,"iat":1})"),
       false},
      {"claims a list", rs256_token(h, "[1]"), false},
      {"claims not JSON", rs256_token(h, "{iss}"), false},
      {"header not JSON", rs256_token("alg=RS256", good), false},
      {"padded parts", valid + "==", false},
      {"four parts", valid + ".x", false},
      {"two parts", valid.substr(0, valid.rfind('.')), false},
      {"signature cut", valid.substr(0, valid.size() - 4), false},
  };
  for (const auto& c : cases) {
    auto claims = decode_access_token(c.token, shared_keys(), issuer, t0);
    EXPECT_EQ(claims.has_value(), c.active) << c.what;
    EXPECT_EQ(s.introspect(c.token).find(R"("active":true)") != std::string::npos, c.active) << c.what;
  }
}

TEST(OAuthRoutes, ConcurrentRequestsShareTheState) {
  const Server s;
  std::atomic<int> active{0};
  std::vector<std::thread> threads;
  threads.reserve(6);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const auto answer =
            s.post("/oauth/token", "grant_type=client_credentials&client_id=c" + std::to_string(t));
        const std::string token(boost::json::parse(answer.body).at("access_token").as_string());
        const auto intro = boost::json::parse(s.post("/oauth/introspect", "token=" + token).body);
        if (intro.at("active").as_bool() && intro.at("client_id").as_string() == "c" + std::to_string(t))
          ++active;
        (void)s.get("/.well-known/jwks.json");
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(active.load(), 60);
}

}  // namespace
}  // namespace kelvo::oauth
