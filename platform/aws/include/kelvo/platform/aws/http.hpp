// The HTTP exchange the AWS clients need: the request they sign, the response they read, and the transport
// that carries one request. The transport is an interface, so the clients can be driven without a server; the
// platform HTTP client plugs in behind it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "kelvo/platform/awaitable.hpp"

#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/result.hpp"

namespace kelvo::aws {

// Where the requests go: the parts of an endpoint URL such as "http://127.0.0.1:4566".
struct Endpoint {
  std::string scheme;      // "http" or "https"
  std::string host;        // lower case; an IPv6 address keeps its square brackets
  std::uint16_t port = 0;  // the explicit port, else the scheme's default (80, 443)
  std::string
      base_path;  // the URL's path without a trailing "/", usually empty; prefixed to every request path

  // The host without brackets, for name resolution and connecting.
  std::string connect_host() const;
  bool default_port() const { return port == (scheme == "https" ? 443 : 80); }
  // The Host header value: the host, and ":port" unless the port is the scheme's default.
  std::string authority() const;
};

// Parses an endpoint URL: scheme http or https, a host (name, IPv4, or [IPv6]), an optional port and path.
// User information, a query or a fragment are refused, as is an empty host or a port outside 1..65535.
Result<Endpoint> parse_endpoint(std::string_view url);

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// The first header of that name (ASCII case-insensitive), or null.
const std::string* find_header(const Headers& headers, std::string_view name);
// Removes every header of that name.
void remove_header(Headers& headers, std::string_view name);

struct HttpRequest {
  Endpoint endpoint;
  std::string method;
  std::string path = "/";  // percent-encoded as it goes on the wire, beginning with "/"
  // Query parameters, not yet encoded; target() percent-encodes them (RFC 3986 unreserved bytes stay).
  std::vector<std::pair<std::string, std::string>> query;
  // Sent exactly as given (the signature covers them): a transport must not replace Host or any other of
  // them. It adds what framing needs (Content-Length) and may add unsigned ones (User-Agent, Connection).
  Headers headers;
  std::string body;

  // The request target: path, and "?" with the encoded query when there is one.
  std::string target() const;
  // The absolute URL of the request (scheme, authority and target), for messages.
  std::string url() const;
  const std::string* header(std::string_view name) const { return find_header(headers, name); }
};

struct HttpResponse {
  unsigned status = 0;
  std::string reason;
  Headers headers;
  std::string body;
  const std::string* header(std::string_view name) const { return find_header(headers, name); }
};

// Limits of one request; the transport enforces them. The connect limit covers name resolution and the TCP
// (and TLS) connection; the whole-request limit covers everything from the start to the last byte of the
// response body.
struct RequestOptions {
  std::chrono::milliseconds connect_timeout{3000};
  std::chrono::milliseconds request_timeout{30000};
};

// How a transport reports that no response came: it timed out (either limit), or sending failed (connection
// refused or reset, name not resolved, the peer closed before a complete response).
class TransportError : public kelvo::Exception {
 public:
  enum class Kind { Timeout, Send };
  TransportError(Kind kind, const std::string& what) : kelvo::Exception(what), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// Sends one request and completes with its response, whatever its status. Failures to get a response throw
// TransportError; any other exception counts as a failure to send (kelvo::Abort passes through unchanged).
class Transport {
 public:
  virtual ~Transport() = default;
  virtual awaitable<HttpResponse> send(HttpRequest request, RequestOptions options) = 0;
};

// A transport made of a callable, for adapters and tests.
class FunctionTransport : public Transport {
 public:
  using Fn = std::function<awaitable<HttpResponse>(HttpRequest, RequestOptions)>;
  explicit FunctionTransport(Fn fn) : fn_(std::move(fn)) {}
  awaitable<HttpResponse> send(HttpRequest request, RequestOptions options) override {
    return fn_(std::move(request), options);
  }

 private:
  Fn fn_;
};

}  // namespace kelvo::aws
