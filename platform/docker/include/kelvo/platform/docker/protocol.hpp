// The pure parts of the Docker Engine API protocol: endpoints from the environment, API version negotiation,
// percent-encoding of request targets, object-name checks, image references, error texts, and the decoders
// of the two streamed response forms (JSON messages and multiplexed log frames). No I/O here.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo/platform/result.hpp"

namespace kelvo::docker {

// ---------------------------------------------------------------------------------------------------------
// Endpoints

struct TlsFiles {
  std::string ca_file;    // trusted CA for the daemon's certificate; empty: the system's default trust store
  std::string cert_file;  // client certificate; empty: none
  std::string key_file;   // client key; empty: none
};

struct Endpoint {
  enum class Kind { Unix, Tcp };
  Kind kind = Kind::Unix;
  std::string socket_path = "/var/run/docker.sock";  // Unix
  std::string host;                                  // Tcp: name or address (IPv6 without brackets)
  std::uint16_t port = 0;                            // Tcp
  std::optional<TlsFiles> tls;                       // Tcp: TLS with verification of the daemon's certificate

  // "unix:///var/run/docker.sock", "tcp://host:2376", "https://host:2376".
  std::string display() const;
  // True for a local socket or a TCP address on the loopback interface: the daemon runs on this machine.
  // (From inside a container its published ports may still not be on this process's loopback:
  // port_access.hpp.)
  bool is_local() const;
};

inline constexpr std::string_view default_socket_path = "/var/run/docker.sock";

// Parses a DOCKER_HOST value: "unix:///path", "tcp://host[:port]", "http://host[:port]",
// "https://host[:port]". tcp:// and http:// use TLS when tls_verify is set; https:// always does. TLS takes
// ca.pem, cert.pem and key.pem from cert_path (those that exist). Default ports: 2375 plain, 2376 TLS. Any
// other scheme, an empty socket path or host, or a bad port is an error.
Result<Endpoint> parse_docker_host(std::string_view docker_host, bool tls_verify, std::string_view cert_path);

// The client's standard defaults: DOCKER_HOST when set (with DOCKER_TLS_VERIFY, DOCKER_CERT_PATH, default
// cert path ~/.docker), else the Unix socket /var/run/docker.sock.
Result<Endpoint> endpoint_from_env();

// A Unix-socket endpoint at the given path.
Endpoint unix_endpoint(std::string path);

// ---------------------------------------------------------------------------------------------------------
// API versions

// The Engine API version this client speaks at most.
inline constexpr std::string_view max_api_version = "1.52";
// What a daemon that announces no version is assumed to speak.
inline constexpr std::string_view fallback_api_version = "1.24";

// Compares "major.minor" versions numerically; -1, 0 or 1. Unparseable parts count as 0.
int compare_api_versions(std::string_view a, std::string_view b);
// The version to use: the smaller of the client's maximum and the daemon's Api-Version (fallback when the
// daemon names none or an empty one).
std::string negotiate_api_version(std::string_view client_max,
                                  std::optional<std::string_view> daemon_version);

// ---------------------------------------------------------------------------------------------------------
// Request targets

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// "/seg1/seg2..." with every segment percent-encoded, then "?name=value&..." (both encoded) when the query is
// not empty. A parameter with an empty value is still written ("platform=").
std::string request_target(std::initializer_list<std::string_view> segments, const QueryParams& query = {});

// ---------------------------------------------------------------------------------------------------------
// Names and references

// Docker's rule for container and network names: [a-zA-Z0-9][a-zA-Z0-9_.-]+
bool is_valid_object_name(std::string_view name);
// The same check as an error text naming the kind ("container", "network") and the name.
Result<void> check_object_name(std::string_view kind, std::string_view name);

struct ImageReference {
  std::string repository;  // everything before the tag or digest ("registry:5000/team/app")
  std::string tag;         // "latest" when neither tag nor digest is given; empty with a digest
  std::string digest;      // "sha256:..." or empty

  // repository:tag or repository@digest.
  std::string str() const;
};
// Splits a reference; a reference without tag and digest gets the tag "latest".
ImageReference parse_image_reference(std::string_view reference);

// ---------------------------------------------------------------------------------------------------------
// Errors

// "Docker responded with status code <status>: <message>", the message taken from a JSON error body
// {"message": ...}, else the body text itself (trimmed), else the reason phrase.
std::string http_error_text(unsigned status, std::string_view body, std::string_view reason = {});

// ---------------------------------------------------------------------------------------------------------
// Streamed responses

// Decodes a byte stream that carries consecutive JSON values (one per line in practice, but any chunking and
// any white space between values is accepted): feed bytes, take complete values.
class JsonStreamDecoder {
 public:
  JsonStreamDecoder();
  ~JsonStreamDecoder();
  JsonStreamDecoder(JsonStreamDecoder&&) noexcept;
  JsonStreamDecoder& operator=(JsonStreamDecoder&&) noexcept;

  // Throws std::runtime_error("invalid JSON in Docker stream: ...") on bytes that cannot be JSON.
  void feed(std::string_view bytes);
  std::optional<boost::json::value> next();
  // At the end of the stream: throws when a value was left incomplete.
  void finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The origin of a log frame.
enum class LogSource : std::uint8_t { Stdin = 0, Stdout = 1, Stderr = 2, Raw = 3 };

struct LogFrame {
  LogSource source = LogSource::Stdout;
  std::string payload;
};

// Decodes the multiplexed stream form: 8-byte headers (source byte, three zero bytes, big-endian 32-bit
// payload length), each followed by its payload. In raw mode (a container with a terminal) every chunk of
// bytes is one frame of LogSource::Raw.
class LogFrameDecoder {
 public:
  explicit LogFrameDecoder(bool raw = false) : raw_(raw) {}
  // Throws std::runtime_error on a header whose source byte is not 0, 1 or 2.
  void feed(std::string_view bytes);
  std::optional<LogFrame> next();
  // Bytes held of an incomplete frame.
  std::size_t pending() const noexcept { return buffer_.size(); }

 private:
  bool raw_;
  std::string buffer_;
  std::deque<LogFrame> ready_;
};

}  // namespace kelvo::docker
