/*
 * Checks the URL functions with tables of texts and expected parts. The splitting tests compare
 * each field as written, the failure tests compare the exact error text, and the rest cover what
 * is read from a split URL, the port number and the kind of host. Several rows hold odd but
 * splittable input, to pin down that the parser leaves the judgement to its caller.
 */
#include "kelvo/platform/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// "HTTPS" stays in upper case, and a target that starts with '?' or is missing gains its "/".
TEST(ParseUrl, SplitsWithoutJudging) {
  struct Case {
    const char* text;
    const char* scheme;
    std::optional<std::string> user_info;
    const char* authority;
    const char* host;
    bool bracketed;
    std::optional<std::string> port;
    const char* target;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/health", "http", std::nullopt, "127.0.0.1:8080", "127.0.0.1", false, "8080",
       "/health"},
      {"HTTPS://example.test/a?b=c#frag", "HTTPS", std::nullopt, "example.test", "example.test", false,
       std::nullopt, "/a?b=c"},
      {"http://[::1]:9000?x=1", "http", std::nullopt, "[::1]:9000", "::1", true, "9000", "/?x=1"},
      {"http://[::1]", "http", std::nullopt, "[::1]", "::1", true, std::nullopt, "/"},
      {"http://[::1]:", "http", std::nullopt, "[::1]:", "::1", true, "", "/"},
      // The user information ends at the last at sign of the authority.
      {"http://user:p@ss@host:81/p", "http", "user:p@ss", "host:81", "host", false, "81", "/p"},
      {"http://host#x/y", "http", std::nullopt, "host", "host", false, std::nullopt, "/"},
      // Without brackets the port is what follows the last colon; whether that is acceptable is the caller's.
      {"http://::1:80/", "http", std::nullopt, "::1:80", "::1", false, "80", "/"},
      {"http://host:port/", "http", std::nullopt, "host:port", "host", false, "port", "/"},
      {"http://", "http", std::nullopt, "", "", false, std::nullopt, "/"},
      {"ftp://h/a/b", "ftp", std::nullopt, "h", "h", false, std::nullopt, "/a/b"},
  };
  for (const auto& c : cases) {
    auto u = kelvo::parse_url(c.text);
    // The streamed error() is evaluated only when the assertion fails; on a successful result it
    // would throw.
    ASSERT_TRUE(u.ok()) << c.text << ": " << u.error();
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->user_info, c.user_info) << c.text;
    EXPECT_EQ(u->authority, c.authority) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->bracketed, c.bracketed) << c.text;
    // An optional port tells "[::1]" (none) from "[::1]:" (an empty text).
    EXPECT_EQ(u->port, c.port) << c.text;
    EXPECT_EQ(u->target, c.target) << c.text;
  }
}

TEST(ParseUrl, FailsOnlyWhereNoSplitIsPossible) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1:8080", "no scheme"},
      {"not a url", "no scheme"},
      {"http://[::1:80/", "unclosed bracket"},
      {"http://[::1]x/", "text after the bracketed host"},
  };
  for (const auto& [text, error] : cases) {
    auto u = kelvo::parse_url(text);
    ASSERT_FALSE(u.ok()) << text;
    EXPECT_EQ(u.error(), error) << text;
  }
}

TEST(ParseUrl, PortNumberAndAddressHosts) {
  // A missing and an empty port both give the default 80, while a written 0 is kept. {} stands for
  // no number: 65536 is too large, "000080" has six digits, and "8o" ends in a letter.
  const std::pair<const char*, std::optional<std::uint16_t>> ports[] = {
      {"http://h/", 80},       {"http://h:/", 80},       {"http://h:0/", 0},   {"http://h:65535/", 65535},
      {"http://h:65536/", {}}, {"http://h:000080/", {}}, {"http://h:8o/", {}},
  };
  // The temporary Result lives to the end of the full expression, so calling through it is fine; a
  // failed parse would throw here.
  for (const auto& [text, port] : ports) EXPECT_EQ(kelvo::parse_url(text)->port_number(80), port) << text;

  // "1.2.3" has three parts where inet_pton wants four, so it counts as a name; the zone index
  // "%eth0" is cut off before the test.
  const std::pair<const char*, bool> hosts[] = {
      {"http://127.0.0.1/", true},  {"http://[::1]/", true},  {"http://[fe80::1%eth0]/", true},
      {"http://localhost/", false}, {"http://1.2.3/", false}, {"http://", false},
  };
  for (const auto& [text, address] : hosts)
    EXPECT_EQ(kelvo::parse_url(text)->host_is_address(), address) << text;
}

TEST(SplitScheme, SplitsAtTheFirstSeparator) {
  auto split = kelvo::split_scheme("tcp://h:1/a://b");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->scheme, "tcp");
  EXPECT_EQ(split->rest, "h:1/a://b");
  // An empty scheme is still a split, unlike a text with no "://" at all.
  EXPECT_EQ(kelvo::split_scheme("://x")->scheme, "");
  // One slash after the colon does not make a separator.
  EXPECT_FALSE(kelvo::split_scheme("unix:/var/run/docker.sock"));
}

// The cases give the authority alone, without a scheme or a path.
TEST(SplitHostPort, SplitsAnAuthorityAsParseUrlDoes) {
  struct Case {
    const char* text;
    const char* host;
    bool bracketed;
    std::optional<std::string> port;
  };
  // "::1:25" without brackets is cut at its last colon, and an empty authority succeeds with an
  // empty host and no port.
  const Case cases[] = {
      {"127.0.0.1:25", "127.0.0.1", false, "25"},
      {"[::1]:1025", "::1", true, "1025"},
      {"[::1]", "::1", true, std::nullopt},
      {"mail.test", "mail.test", false, std::nullopt},
      {"host:", "host", false, ""},
      {"::1:25", "::1", false, "25"},
      {"", "", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto split = kelvo::split_host_port(c.text);
    ASSERT_TRUE(split.ok()) << c.text << ": " << split.error();
    EXPECT_EQ(split->host, c.host) << c.text;
    EXPECT_EQ(split->bracketed, c.bracketed) << c.text;
    EXPECT_EQ(split->port, c.port) << c.text;
  }
  // The first text has no "]" at all; the second goes on after it with something other than a
  // colon.
  EXPECT_EQ(kelvo::split_host_port("[::1:25").error(), "unclosed bracket");
  EXPECT_EQ(kelvo::split_host_port("[::1]25").error(), "text after the bracketed host");
}

TEST(UrlHost, BracketsAnIpv6LiteralOnce) {
  const std::pair<const char*, const char*> cases[] = {
      {"::1", "[::1]"},           {"fe80::1%eth0", "[fe80::1%eth0]"}, {"[::1]", "[::1]"},
      {"127.0.0.1", "127.0.0.1"}, {"localhost", "localhost"},         {"", ""},
  };
  for (const auto& [host, written] : cases) {
    EXPECT_EQ(kelvo::url_host(host), written) << host;
    // Taking the brackets off and putting them back must give the same text; for names and IPv4
    // addresses neither step changes anything.
    EXPECT_EQ(kelvo::url_host(kelvo::bare_host(written)), written) << host;
  }
  EXPECT_EQ(kelvo::bare_host("[::1]"), "::1");
  // Brackets around nothing leave an empty host.
  EXPECT_EQ(kelvo::bare_host("[]"), "");
  // A lone bracket is not a pair, so it stays.
  EXPECT_EQ(kelvo::bare_host("["), "[");
  EXPECT_EQ(kelvo::bare_host("localhost"), "localhost");
}

}  // namespace
