/*
 * Checks, without a daemon, the text and byte rules for talking to Docker: how request paths, host
 * settings, API versions, object names and image references become values, and how response bodies
 * are cut into messages and log frames. Tables of cases are walked in loops that print the
 * offending input on failure. The two stream decoders share a pattern: feed a chunk, then call
 * next until it yields nothing; the JSON decoder is also closed with finish. The environment test
 * changes DOCKER_HOST for the whole process, so it puts the old value back at its end.
 */
#include "kelvo/platform/docker/protocol.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kd = kelvo::docker;

TEST(RequestTarget, EncodesSegmentsAndQueryValuesAndKeepsEmptyValues) {
  // The slash inside a segment is escaped as %2F, so "../etc" stays one segment between containers
  // and json. The dots are left as they are.
  EXPECT_EQ(kd::request_target({"containers", "../etc", "json"}), "/containers/..%2Fetc/json");
  // A space becomes %20 rather than a plus, and an empty value still sends its key and equals
  // sign.
  EXPECT_EQ(kd::request_target({"containers", "create"}, {{"name", "a b"}, {"platform", ""}}),
            "/containers/create?name=a%20b&platform=");
  EXPECT_EQ(kd::request_target({"images", "create"}, {{"fromImage", "reg:5000/x/y:1"}, {"tag", "latest"}}),
            "/images/create?fromImage=reg%3A5000%2Fx%2Fy%3A1&tag=latest");
  // No segments give the root path, not an empty string.
  EXPECT_EQ(kd::request_target({}), "/");
}

TEST(DockerHost, ParsesTheSchemesTheClientSupports) {
  // path_or_host is the socket path in Unix rows and the host in Tcp rows. Port and tls are
  // compared for Tcp rows only, and rows with ok false use nothing after that flag.
  struct Case {
    std::string value;
    bool tls_verify;
    bool ok;
    kd::Endpoint::Kind kind;
    std::string path_or_host;
    std::uint16_t port;
    bool tls;
  } cases[] = {
      {"unix:///var/run/docker.sock", false, true, kd::Endpoint::Kind::Unix, "/var/run/docker.sock", 0,
       false},
      {"unix:///tmp/d.sock", true, true, kd::Endpoint::Kind::Unix, "/tmp/d.sock", 0, false},
      {"tcp://10.0.0.5:2375", false, true, kd::Endpoint::Kind::Tcp, "10.0.0.5", 2375, false},
      {"tcp://docker.example", false, true, kd::Endpoint::Kind::Tcp, "docker.example", 2375, false},
      {"tcp://docker.example", true, true, kd::Endpoint::Kind::Tcp, "docker.example", 2376, true},
      {"tcp://docker.example:1234/", true, true, kd::Endpoint::Kind::Tcp, "docker.example", 1234, true},
      {"http://h:80", false, true, kd::Endpoint::Kind::Tcp, "h", 80, false},
      {"https://h", false, true, kd::Endpoint::Kind::Tcp, "h", 2376, true},
      {"tcp://[::1]:2375", false, true, kd::Endpoint::Kind::Tcp, "::1", 2375, false},
      {"  tcp://h:1  ", false, true, kd::Endpoint::Kind::Tcp, "h", 1, false},
      {"ssh://user@host", false, false, {}, "", 0, false},
      {"npipe:////./pipe/docker_engine", false, false, {}, "", 0, false},
      {"/var/run/docker.sock", false, false, {}, "", 0, false},
      {"unix://", false, false, {}, "", 0, false},
      {"tcp://", false, false, {}, "", 0, false},
      {"tcp://h:0", false, false, {}, "", 0, false},
      {"tcp://h:65536", false, false, {}, "", 0, false},
      {"tcp://h:12x", false, false, {}, "", 0, false},
      {"tcp://[::1", false, false, {}, "", 0, false},
  };
  for (const auto& c : cases) {
    auto r = kd::parse_docker_host(c.value, c.tls_verify, "");
    // This must be an ASSERT: the checks below dereference r, which holds an endpoint only on
    // success.
    ASSERT_EQ(r.ok(), c.ok) << c.value << (r.ok() ? "" : r.error());
    if (!c.ok) {
      EXPECT_NE(r.error().find("invalid DOCKER_HOST"), std::string::npos) << r.error();
      continue;
    }
    EXPECT_EQ(r->kind, c.kind) << c.value;
    if (c.kind == kd::Endpoint::Kind::Unix) {
      EXPECT_EQ(r->socket_path, c.path_or_host) << c.value;
    } else {
      EXPECT_EQ(r->host, c.path_or_host) << c.value;
      EXPECT_EQ(r->port, c.port) << c.value;
      EXPECT_EQ(r->tls.has_value(), c.tls) << c.value;
    }
  }
}

TEST(DockerHost, TlsTakesTheCertificateFilesThatExist) {
  // The process id keeps test runs that share the temporary directory apart.
  auto dir = std::filesystem::temp_directory_path() / ("kelvo-docker-certs-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // An "x" is no certificate, yet parsing succeeds: it looks at whether the files exist, not at
  // what they hold.
  std::ofstream(dir / "ca.pem") << "x";
  std::ofstream(dir / "cert.pem") << "x";
  auto r = kd::parse_docker_host("tcp://h:2376", true, dir.string());
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->tls);
  EXPECT_EQ(r->tls->ca_file, (dir / "ca.pem").string());
  EXPECT_EQ(r->tls->cert_file, (dir / "cert.pem").string());
  EXPECT_EQ(r->tls->key_file, "");  // missing: no client key
  std::filesystem::remove_all(dir);
}

TEST(DockerHost, EnvironmentDefaultsToTheLocalSocket) {
  const char* saved = std::getenv("DOCKER_HOST");
  // The text is copied before the variable changes, because the pointer from getenv may not
  // survive unsetenv or setenv. Afterwards saved only tells whether the variable was set.
  std::string keep = saved ? saved : "";
  ::unsetenv("DOCKER_HOST");
  auto r = kd::endpoint_from_env();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->kind, kd::Endpoint::Kind::Unix);
  EXPECT_EQ(r->socket_path, "/var/run/docker.sock");
  ::setenv("DOCKER_HOST", "ftp://x", 1);
  // The second call sees the new value, so the environment is read on each call and not cached
  // from the first.
  EXPECT_FALSE(kd::endpoint_from_env().ok());
  // A variable that was unset is removed again rather than left as an empty string, so later tests
  // in this process start from the same state.
  if (saved) {
    ::setenv("DOCKER_HOST", keep.c_str(), 1);
  } else {
    ::unsetenv("DOCKER_HOST");
  }
}

TEST(Endpoint, DisplayAndLocality) {
  EXPECT_EQ(kd::unix_endpoint("/x.sock").display(), "unix:///x.sock");
  auto tcp = kd::parse_docker_host("tcp://[::1]:2375", false, "");
  ASSERT_TRUE(tcp.ok());
  // The host is stored without brackets, and display puts them back so that the port stays
  // distinguishable from the address.
  EXPECT_EQ(tcp->display(), "tcp://[::1]:2375");
  EXPECT_TRUE(tcp->is_local());
  auto remote = kd::parse_docker_host("tcp://10.1.2.3:2376", true, "");
  ASSERT_TRUE(remote.ok());
  // An endpoint with TLS is shown as https even though it was given as tcp.
  EXPECT_EQ(remote->display(), "https://10.1.2.3:2376");
  EXPECT_FALSE(remote->is_local());
  EXPECT_TRUE(kd::unix_endpoint("/x").is_local());
}

TEST(ApiVersion, NegotiatesDownToTheDaemonNeverUp) {
  struct Case {
    std::string max;
    // Empty optional: the daemon reported no version at all. This is a separate case from an empty
    // string, though both end at 1.24.
    std::optional<std::string> daemon;
    std::string expected;
  } cases[] = {
      {"1.52", "1.41", "1.41"},       {"1.52", "1.52", "1.52"},  {"1.52", "1.53", "1.52"},
      {"1.52", "1.9", "1.9"},         {"1.52", "1.100", "1.52"}, {"1.41", "1.45", "1.41"},
      {"1.52", std::nullopt, "1.24"}, {"1.52", "", "1.24"},      {"1.52", " 1.43 ", "1.43"},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> d;
    // The view points into the table row, which outlives the call below.
    if (c.daemon) d = *c.daemon;
    // The result is the lower of the two versions, compared part by part as numbers: 1.9 is below
    // 1.52, and 1.100 is above it, so 1.52 is kept.
    EXPECT_EQ(kd::negotiate_api_version(c.max, d), c.expected)
        << c.max << " vs " << c.daemon.value_or("none");
  }
  EXPECT_LT(kd::compare_api_versions("1.9", "1.10"), 0);
  // A missing part counts as zero.
  EXPECT_EQ(kd::compare_api_versions("1.41", "1.41.0"), 0);
  EXPECT_GT(kd::compare_api_versions("2.0", "1.99"), 0);
}

TEST(ObjectName, FollowsDockersNameRule) {
  // A valid name has at least two characters, starts with an ASCII letter or digit, and goes on
  // with letters, digits, underscores, dots or hyphens. One non-ASCII literal is split in two
  // because a hex escape takes in every hex digit after it, and would swallow the "bc".
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"kelvo-test-a1", true},
      {"a1", true},
      {"A.b_c-d", true},
      {"0abc", true},
      {"a", false},
      {"", false},
      {"-abc", false},
      {"_abc", false},
      {".abc", false},
      {"a b", false},
      {"a/b", false},
      {"abc!", false},
      {"\xc3\xa4"
       "bc",
       false},
      {"ab\xc3\xa4", false},
      {"/abc", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kd::is_valid_object_name(c.name), c.valid) << c.name;
    auto r = kd::check_object_name("container", c.name);
    EXPECT_EQ(r.ok(), c.valid) << c.name;
    if (!c.valid) {
      // The error carries both the kind of object passed in and the rejected name in quotes.
      EXPECT_NE(r.error().find("invalid container name \"" + c.name + "\""), std::string::npos) << r.error();
    }
  }
}

TEST(ImageReference, SplitsTagAndDigestAndDefaultsToLatest) {
  struct Case {
    std::string in, repo, tag, digest, str;
  } cases[] = {
      {"postgres", "postgres", "latest", "", "postgres:latest"},
      {"postgres:18-bookworm", "postgres", "18-bookworm", "", "postgres:18-bookworm"},
      {"wiremock/wiremock:3.13.2-alpine", "wiremock/wiremock", "3.13.2-alpine", "",
       "wiremock/wiremock:3.13.2-alpine"},
      {"127.0.0.1:5000/x", "127.0.0.1:5000/x", "latest", "", "127.0.0.1:5000/x:latest"},
      {"127.0.0.1:5000/x:1", "127.0.0.1:5000/x", "1", "", "127.0.0.1:5000/x:1"},
      {"x@sha256:abc", "x", "", "sha256:abc", "x@sha256:abc"},
      {"x:1@sha256:abc", "x", "1", "sha256:abc", "x@sha256:abc"},
      {"x:", "x", "latest", "", "x:latest"},
  };
  for (const auto& c : cases) {
    auto r = kd::parse_image_reference(c.in);
    EXPECT_EQ(r.repository, c.repo) << c.in;
    EXPECT_EQ(r.tag, c.tag) << c.in;
    EXPECT_EQ(r.digest, c.digest) << c.in;
    EXPECT_EQ(r.str(), c.str) << c.in;
  }
}

TEST(HttpErrorText, TakesTheMessageOfTheBody) {
  EXPECT_EQ(kd::http_error_text(404, R"({"message":"No such container: x"})"),
            "Docker responded with status code 404: No such container: x");
  // A body that is not JSON is used as it is, less the trailing newline.
  EXPECT_EQ(kd::http_error_text(500, "plain failure\n"),
            "Docker responded with status code 500: plain failure");
  // JSON without a message field is shown whole, so the cause is not lost.
  EXPECT_EQ(kd::http_error_text(409, R"({"other":1})"),
            R"(Docker responded with status code 409: {"other":1})");
  // The reason phrase is used when the body is empty; with neither, the text ends after the status
  // code, without a colon.
  EXPECT_EQ(kd::http_error_text(502, "", "Bad Gateway"),
            "Docker responded with status code 502: Bad Gateway");
  EXPECT_EQ(kd::http_error_text(503, ""), "Docker responded with status code 503");
}

TEST(JsonStreamDecoder, YieldsWholeMessagesWhateverTheChunking) {
  // The last message has an unmatched brace inside its strings, which would mislead a decoder that
  // merely counts braces. Both CRLF and LF occur as separators.
  const std::string stream =
      "{\"status\":\"Pulling from library/x\",\"id\":\"1\"}\r\n"
      "{\"stream\":\"Step 1/2 : FROM x\\n\"}\n"
      "{\"errorDetail\":{\"message\":\"boom {\"},\"error\":\"boom {\"}\r\n";
  // One-byte chunks split every token and each CRLF pair, while the full size delivers three
  // messages in a single feed, which is why next is called in a loop.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{17}, stream.size()}) {
    kd::JsonStreamDecoder d;
    std::vector<std::string> got;
    for (std::size_t i = 0; i < stream.size(); i += chunk) {
      d.feed(std::string_view(stream).substr(i, chunk));
      while (auto v = d.next()) got.push_back(boost::json::serialize(*v));
    }
    d.finish();
    ASSERT_EQ(got.size(), 3u) << "chunk " << chunk;
    EXPECT_EQ(got[0], R"({"status":"Pulling from library/x","id":"1"})");
    EXPECT_EQ(got[2], R"({"errorDetail":{"message":"boom {"},"error":"boom {"})");
  }
}

TEST(JsonStreamDecoder, ConcatenatedValuesWithoutSeparators) {
  kd::JsonStreamDecoder d;
  // The closing brace ends a value, so no newline is needed before the next one.
  d.feed(R"({"a":1}{"b":2}  {"c":3})");
  int n = 0;
  while (d.next()) ++n;
  EXPECT_EQ(n, 3);
}

TEST(JsonStreamDecoder, RejectsGarbageAndIncompleteEnd) {
  kd::JsonStreamDecoder bad;
  // The throw comes from feed itself, even though a complete message precedes the garbage in the
  // same chunk.
  EXPECT_THROW(bad.feed("{\"a\":1}\nnot json\n"), std::runtime_error);
  kd::JsonStreamDecoder cut;
  cut.feed("{\"a\":");
  // A cut-off value is no error yet, since more bytes could follow; only finish knows that none
  // will.
  EXPECT_FALSE(cut.next());
  EXPECT_THROW(cut.finish(), std::runtime_error);
}

namespace {
// Builds one frame: an eight-byte header with the source in byte 0, zeros in bytes 1 to 3 and the
// payload length in bytes 4 to 7, highest byte first. A length of 70000 is 0x11170, so those bytes
// are 00 01 11 70.
std::string frame(unsigned char source, std::string_view payload) {
  std::string h(8, '\0');
  h[0] = static_cast<char>(source);
  auto n = payload.size();
  h[4] = static_cast<char>((n >> 24) & 0xff);
  h[5] = static_cast<char>((n >> 16) & 0xff);
  h[6] = static_cast<char>((n >> 8) & 0xff);
  h[7] = static_cast<char>(n & 0xff);
  return h + std::string(payload);
}
}  // namespace

TEST(LogFrameDecoder, SplitsMultiplexedFramesAcrossAnyChunking) {
  // Too long for a 16-bit length, and larger than the 4096-byte chunks, so the payload has to be
  // gathered over many feeds.
  std::string big(70000, 'x');
  const std::string stream =
      frame(1, "out line\n") + frame(2, "err line\n") + frame(1, "") + frame(2, big) + frame(0, "in");
  // Sizes 1 and 7 cut through the first header, and 8 ends exactly after it.
  for (std::size_t chunk :
       {std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{4096}, stream.size()}) {
    kd::LogFrameDecoder d;
    std::vector<kd::LogFrame> got;
    for (std::size_t i = 0; i < stream.size(); i += chunk) {
      d.feed(std::string_view(stream).substr(i, chunk));
      while (auto f = d.next()) got.push_back(std::move(*f));
    }
    ASSERT_EQ(got.size(), 5u) << "chunk " << chunk;
    EXPECT_EQ(got[0].source, kd::LogSource::Stdout);
    EXPECT_EQ(got[0].payload, "out line\n");
    EXPECT_EQ(got[1].source, kd::LogSource::Stderr);
    EXPECT_EQ(got[1].payload, "err line\n");
    // A frame with length zero is still delivered.
    EXPECT_EQ(got[2].payload, "");
    EXPECT_EQ(got[3].payload.size(), big.size());
    EXPECT_EQ(got[4].source, kd::LogSource::Stdin);
    EXPECT_EQ(d.pending(), 0u);
  }
}

TEST(LogFrameDecoder, HoldsAnIncompleteFrameAndRejectsABadHeader) {
  kd::LogFrameDecoder d;
  auto f = frame(1, "hello");
  d.feed(std::string_view(f).substr(0, 10));
  EXPECT_FALSE(d.next());
  // The ten bytes are the header and two of the five payload bytes; pending counts the header too.
  EXPECT_EQ(d.pending(), 10u);
  kd::LogFrameDecoder bad;
  // Read as a header, this text has a letter where the source number belongs and more letters
  // where frame puts zeros.
  EXPECT_THROW(bad.feed("hello world, no header"), std::runtime_error);
}

TEST(LogFrameDecoder, RawModePassesChunksThrough) {
  // With true no headers are expected, and the chunk comes back as one frame marked Raw.
  kd::LogFrameDecoder d(true);
  d.feed("plain terminal output");
  auto f = d.next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->source, kd::LogSource::Raw);
  EXPECT_EQ(f->payload, "plain terminal output");
}
