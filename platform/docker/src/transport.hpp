// HTTP/1.1 exchanges with the daemon: one connection per request (a Unix socket, or TCP or TLS set up by the
// library's HTTP client), the response read whole or as a body stream.
#pragma once

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/docker/client.hpp"
#include "kelvo/platform/http/client.hpp"
#include "kelvo/platform/tls/context.hpp"

namespace kelvo::docker::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

using unix_socket = asio::local::stream_protocol::socket;

class Connection {
 public:
  std::variant<std::unique_ptr<unix_socket>, std::unique_ptr<net::Connection>> stream;

  template <class F>
  decltype(auto) visit(F&& f) {
    if (auto* tcp = std::get_if<1>(&stream)) return (*tcp)->visit(f);
    return f(*std::get<0>(stream));
  }
  void close() noexcept;
};

struct Request {
  http::verb method = http::verb::get;
  std::string target;  // including the version prefix
  std::string body;
  std::string content_type;  // empty: none (application/json when a body is given without one)
};

struct Response {
  unsigned status = 0;
  std::string reason;
  std::string body;
  http::fields headers;
};

// A response whose head has been read; the body follows in pieces.
class BodyStream {
 public:
  BodyStream(std::unique_ptr<Connection> conn,
             std::unique_ptr<http::response_parser<http::buffer_body>> parser, beast::flat_buffer buffer,
             std::string what);
  ~BodyStream();

  http::response_parser<http::buffer_body>& parser() { return *parser_; }
  beast::flat_buffer& buffer() { return buffer_; }
  Connection& connection() { return *conn_; }
  const std::string& what() const { return what_; }

  // The next piece of the body, none at its end.
  awaitable<std::optional<std::string>> read_some();
  // The rest of the body.
  awaitable<std::string> read_rest();
  void close() noexcept;

 private:
  std::unique_ptr<Connection> conn_;
  std::unique_ptr<http::response_parser<http::buffer_body>> parser_;
  beast::flat_buffer buffer_;
  std::string what_;  // the endpoint, for error texts
  bool done_ = false;
};

struct TransportConfig {
  Endpoint endpoint;
  std::shared_ptr<tls::ClientContext> tls;  // set for TLS endpoints
  std::chrono::milliseconds timeout;
  // The error text when the time runs out; empty: "Docker request to <endpoint> timed out after <timeout>".
  std::string timeout_text;
};

// A time limit as the error texts write it: "10s", "300ms".
std::string format_duration(std::chrono::milliseconds d);

// A whole exchange, bounded by the timeout.
awaitable<Response> exchange(const TransportConfig& config, Request request);
// Connect, send and read the response head, bounded by the timeout; the body is not bounded. A status of 400
// or more reads the (short) error body and throws DockerError.
awaitable<std::unique_ptr<BodyStream>> open_stream(const TransportConfig& config, Request request);

}  // namespace kelvo::docker::detail
