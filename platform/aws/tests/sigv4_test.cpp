// Signature Version 4: AWS's published examples, the canonical forms, re-signing, and endpoint URLs.
#include "kelvo/platform/aws/sigv4.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "kelvo/platform/aws/http.hpp"

namespace {

using namespace kelvo::aws;
using namespace std::chrono_literals;

// The tests pin request signing and endpoint parsing to exact expected strings. Most signing tests
// build a request with request_to, add query, headers or body, call sign at a fixed time, then
// read back the headers it set or the text canonical_request gives for the signed request. The
// canonicalisation tests skip sign and call their functions directly. Signing takes its time as an
// argument, so the expected signatures do not depend on the clock.
constexpr const char* example_key_id = "AKIDEXAMPLE";
constexpr const char* example_secret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
// Passed as the payload hash for requests without a body; it forms the last line of the expected
// canonical text.
const std::string empty_hash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// 2015-08-30T12:36:00Z, the time of AWS's examples.
std::chrono::system_clock::time_point example_time() {
  // sys_days counts from midnight UTC, so the result is the same in any local time zone.
  return std::chrono::sys_days{std::chrono::year{2015} / 8 / 30} + 12h + 36min;
}

std::string hex(const std::array<std::uint8_t, 32>& key) {
  std::string out;
  for (auto b : key) {
    static constexpr char d[] = "0123456789abcdef";
    // High four bits first, then the low four: the byte 0xf4 gives "f4".
    out += d[b >> 4];
    out += d[b & 15];
  }
  return out;
}

// A URL that fails to parse marks the test as failed but does not stop it: the request comes back
// with a default endpoint. ASSERT_TRUE is no option here, since it needs a function returning
// void.
HttpRequest request_to(const std::string& url, std::string method, std::string path) {
  HttpRequest r;
  auto ep = parse_endpoint(url);
  EXPECT_TRUE(ep) << (ep ? "" : ep.error());
  if (ep) r.endpoint = ep.value();
  r.method = std::move(method);
  r.path = std::move(path);
  return r;
}

// AWS's documented derivation of a signing key (secret, 20120215, us-east-1, iam).
TEST(SigV4, PublishedSigningKey) {
  EXPECT_EQ(hex(signing_key(example_secret, "20120215", "us-east-1", "iam")),
            "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
  // Only the date differs from the call above, yet the whole key changes: a key is good for one
  // day's scope.
  EXPECT_EQ(hex(signing_key(example_secret, "20150830", "us-east-1", "iam")),
            "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9");
}

// AWS's worked example: IAM ListUsers over GET with a form content type.
TEST(SigV4, PublishedIamListUsersExample) {
  auto r = request_to("https://iam.amazonaws.com", "GET", "/");
  r.query = {{"Action", "ListUsers"}, {"Version", "2010-05-08"}};
  r.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  sign(r, Credentials{example_key_id, example_secret, std::nullopt}, SigningScope{"us-east-1", "iam"},
       example_time());

  // Built after sign, so the request already holds Host, X-Amz-Date and Authorization. The
  // expected text has the first two but not Authorization, which cannot cover itself.
  auto canonical = canonical_request(r, empty_hash);
  EXPECT_EQ(canonical.text,
            "GET\n/\nAction=ListUsers&Version=2010-05-08\n"
            "content-type:application/x-www-form-urlencoded; charset=utf-8\nhost:iam.amazonaws.com\n"
            "x-amz-date:20150830T123600Z\n\ncontent-type;host;x-amz-date\n" +
                empty_hash);
  EXPECT_EQ(sha256_hex(canonical.text), "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59");
  // Stops the test on a missing header, before the next line dereferences the pointer.
  ASSERT_NE(r.header("Authorization"), nullptr);
  EXPECT_EQ(*r.header("Authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request, "
            "SignedHeaders=content-type;host;x-amz-date, "
            "Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
  EXPECT_EQ(*r.header("Host"), "iam.amazonaws.com");  // default port left out
  EXPECT_EQ(*r.header("X-Amz-Date"), "20150830T123600Z");
  EXPECT_EQ(r.target(), "/?Action=ListUsers&Version=2010-05-08");
}

// The test suite's "get-vanilla" case.
TEST(SigV4, PublishedGetVanilla) {
  auto r = request_to("https://example.amazonaws.com", "GET", "/");
  // With no header set by the caller, only host and x-amz-date are signed.
  sign(r, Credentials{example_key_id, example_secret, std::nullopt}, SigningScope{"us-east-1", "service"},
       example_time());
  EXPECT_EQ(*r.header("Authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=host;x-amz-date, "
            "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
}

TEST(SigV4, CanonicalUri) {
  struct Case {
    std::string path, canonical;
  };
  // Dot segments are resolved and repeated slashes merged, while a trailing slash stays. In
  // "/a/./b/../c" the "." vanishes and ".." removes "b", leaving "/a/c".
  const std::vector<Case> cases = {
      {"", "/"},
      {"/", "/"},
      {"/a/./b/../c", "/a/c"},
      {"//a//b/", "/a/b/"},
      {"/a/..", "/"},
      // The wire path is encoded once more, so an encoded byte's "%" becomes "%25".
      {"/2015-03-31/functions/arn%3Aaws%3Alambda", "/2015-03-31/functions/arn%253Aaws%253Alambda"},
      {"/a b/~x_y.z-", "/a%20b/~x_y.z-"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_uri(c.path), c.canonical) << c.path;
}

TEST(SigV4, CanonicalQuerySortsEncodedPairs) {
  // Equal names are ordered by value, so a=y precedes a=z although it was added later. A blank
  // becomes %20, not "+", and an empty value keeps its "=".
  EXPECT_EQ(canonical_query({{"b", "2"}, {"a", "z"}, {"a", "y"}, {"c d", "e/f+g"}, {"~", ""}}),
            "a=y&a=z&b=2&c%20d=e%2Ff%2Bg&~=");
  EXPECT_EQ(canonical_query({}), "");
}

TEST(SigV4, CanonicalHeaders) {
  auto r = request_to("http://127.0.0.1:4566", "post", "/");
  // X-Multi appears in two spellings: the names are lower-cased and the values trimmed and joined
  // in request order as "one,two". User-Agent, Expect, X-Amzn-Trace-Id and Authorization must stay
  // out of the signed list.
  r.headers = {{"Host", "127.0.0.1:4566"},    {"X-Amz-Date", "20150830T123600Z"},
               {"X-Custom", "  a   b\t c  "}, {"x-multi", "one"},
               {"X-Multi", " two "},          {"User-Agent", "kelvo"},
               {"Expect", "100-continue"},    {"X-Amzn-Trace-Id", "Root=1"},
               {"Authorization", "old"}};
  auto c = canonical_request(r, empty_hash);
  EXPECT_EQ(c.signed_headers, "host;x-amz-date;x-custom;x-multi");
  EXPECT_EQ(c.text,
            "POST\n/\n\nhost:127.0.0.1:4566\nx-amz-date:20150830T123600Z\nx-custom:a b c\nx-multi:one,two\n\n"
            "host;x-amz-date;x-custom;x-multi\n" +
                empty_hash);
}

// A retry signs the same request again: one Authorization, one X-Amz-Date, the new time in both.
TEST(SigV4, SigningAgainReplacesTheEarlierSignature) {
  auto r = request_to("http://localhost:4566", "POST", "/");
  r.headers = {{"Content-Type", "application/x-amz-json-1.0"}};
  r.body = "{}";
  Credentials creds{"abcd", "abcd", std::string("token")};
  sign(r, creds, SigningScope{"us-east-1", "sqs"}, example_time(), SigningOptions{true});
  // A copy, because the second sign replaces the header's value.
  const std::string first = *r.header("Authorization");
  sign(r, creds, SigningScope{"us-east-1", "sqs"}, example_time() + 2s, SigningOptions{true});
  int authorizations = 0, dates = 0, tokens = 0, hashes = 0, hosts = 0;
  // Counting over the whole list exposes duplicates, which a lookup by name could hide. Each
  // comparison adds 0 or 1.
  for (const auto& h : r.headers) {
    authorizations += h.name == "Authorization";
    dates += h.name == "X-Amz-Date";
    tokens += h.name == "X-Amz-Security-Token";
    hashes += h.name == "X-Amz-Content-SHA256";
    hosts += h.name == "Host";
  }
  EXPECT_EQ(authorizations, 1);
  EXPECT_EQ(dates, 1);
  EXPECT_EQ(tokens, 1);
  EXPECT_EQ(hashes, 1);
  EXPECT_EQ(hosts, 1);
  EXPECT_EQ(*r.header("X-Amz-Date"), "20150830T123602Z");
  EXPECT_NE(*r.header("Authorization"), first);
  EXPECT_EQ(*r.header("X-Amz-Content-SHA256"), sha256_hex("{}"));
  // The comma at the end of the substring closes the list, so an extra signed header sorted after
  // the token would fail the test.
  EXPECT_THAT(*r.header("Authorization"),
              ::testing::HasSubstr("SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date;"
                                   "x-amz-security-token,"));
}

TEST(Endpoint, Parsing) {
  // host keeps the brackets of an IPv6 address and connect_host drops them; authority leaves out
  // the port when it is the scheme's default. Thus https on port 80 still shows ":80".
  struct Good {
    std::string url, scheme, host, connect_host, authority, base_path;
    unsigned port;
  };
  const std::vector<Good> good = {
      {"http://127.0.0.1:4566", "http", "127.0.0.1", "127.0.0.1", "127.0.0.1:4566", "", 4566},
      {"http://LocalHost:80/", "http", "localhost", "localhost", "localhost", "", 80},
      {"HTTPS://aws.example", "https", "aws.example", "aws.example", "aws.example", "", 443},
      {"https://aws.example:80", "https", "aws.example", "aws.example", "aws.example:80", "", 80},
      {"http://[::1]:4566", "http", "[::1]", "::1", "[::1]:4566", "", 4566},
      {"http://[fe80::1]", "http", "[fe80::1]", "fe80::1", "[fe80::1]", "", 80},
      {"http://host:4566/prefix/path/", "http", "host", "host", "host:4566", "/prefix/path", 4566},
  };
  for (const auto& g : good) {
    auto ep = parse_endpoint(g.url);
    // ep.error() is evaluated only when the assertion fails, that is, when there is an error to
    // read.
    ASSERT_TRUE(ep) << g.url << ": " << ep.error();
    EXPECT_EQ(ep->scheme, g.scheme) << g.url;
    EXPECT_EQ(ep->host, g.host) << g.url;
    EXPECT_EQ(ep->connect_host(), g.connect_host) << g.url;
    EXPECT_EQ(ep->authority(), g.authority) << g.url;
    EXPECT_EQ(ep->base_path, g.base_path) << g.url;
    EXPECT_EQ(ep->port, g.port) << g.url;
  }
  // Ports 0 and 65536 lie just outside the accepted range. The loop variable is a std::string so
  // that the expected message can be joined with "+" below.
  for (std::string bad :
       {"127.0.0.1:4566", "ftp://host", "http://", "http://:4566", "http://user@host", "http://host:0",
        "http://host:65536", "http://host:", "http://host:12a", "http://host?x=1", "http://host/#f",
        "http://[::1", "http://[zz]", "http://ho st", "http://[::1]x"}) {
    auto ep = parse_endpoint(bad);
    EXPECT_FALSE(ep) << bad;
    if (!ep) {
      // Only the prefix with the quoted URL is fixed; the reason after it may be reworded freely.
      EXPECT_THAT(ep.error(), ::testing::StartsWith("invalid endpoint URL '" + bad + "': ")) << bad;
    }
  }
}

TEST(HttpRequest, TargetEncodesTheQuery) {
  HttpRequest r;
  r.path = "/2015-03-31/functions/f";
  // An empty query adds no "?".
  EXPECT_EQ(r.target(), "/2015-03-31/functions/f");
  r.query = {{"Qualifier", "$LATEST"}, {"a b", "c&d=e"}};
  // "&" and "=" inside a value become %26 and %3D, so they cannot be taken for separators. The
  // pairs keep their given order here: Qualifier stays before "a b".
  EXPECT_EQ(r.target(), "/2015-03-31/functions/f?Qualifier=%24LATEST&a%20b=c%26d%3De");
}

}  // namespace
