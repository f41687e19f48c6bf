// The library's one HTTP/1.1 client (Boost.Beast), over TCP or TLS (platform/tls). Every request has a
// deadline for setting up a connection and one for the whole exchange. Connections are kept alive and reused
// per origin (scheme, host, port and TLS trust), at most 8 idle ones each, for at most 10 s, in the pool of
// the execution context (io_context) that used them. When a context goes, its TLS connections close and its
// plain ones stay kept for the whole process as bare descriptors, so that work on a fresh io_context of its
// own (a release, a destructor) reuses them too. A kept connection the server has closed meanwhile is noticed
// before use; one that fails before any byte of the answer arrived is replaced by a new connection once, for
// idempotent methods.
#pragma once

#include <boost/asio/execution_context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>
#include "kelvo/platform/awaitable.hpp"

#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/result.hpp"
#include "kelvo/platform/tls/context.hpp"

namespace kelvo::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;

// Where requests go.
struct Origin {
  bool https = false;
  std::string host;  // a name, or an address without brackets
  std::uint16_t port = 0;
  friend bool operator==(const Origin&, const Origin&) = default;
  // "http://host:port" ("[v6]" in brackets).
  std::string display() const;
  // The Host header value for this origin: host[:port], the port left out when it is the scheme's default.
  std::string authority() const;
};

// An absolute http:// or https:// URL as a request needs it. The scheme in any case; user information is
// passed over; the host must not be empty (an IPv6 literal in brackets), the port a number up to 65535, and
// no white space may appear in the authority or the target. Fails with "invalid URL '<url>'".
struct Target {
  Origin origin;
  std::string authority;  // as written, without user information: the Host header
  std::string path;       // path and query, at least "/"
};
Result<Target> parse_target(std::string_view url);

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  Origin origin;
  std::string path = "/";  // path and query
  std::string host;        // the Host header; empty: origin.authority()
  std::vector<Header> headers;
  // Sent with its length. POST and PUT without a body send "Content-Length: 0".
  std::optional<std::string> body;
  // Trust for https origins; none: the system's roots (ClientOptions{}).
  std::shared_ptr<tls::ClientContext> tls;
  // Setting up a new connection (name resolution, TCP connect, TLS handshake), within the whole deadline.
  std::chrono::milliseconds connect_timeout{10'000};
  // The whole request, from the call to the end of the response.
  std::chrono::milliseconds timeout{30'000};
  // false: only the response head is read, and the connection is closed afterwards.
  bool read_body = true;
  // false: a connection of its own, closed after the response.
  bool reuse = true;
};

// Where a request failed.
enum class Step { resolve, connect, handshake, send, receive_head, receive_body };

// A request that got no answer. what() is the system's text of the error, or "timed out" past a deadline.
class Failure : public kelvo::Exception {
 public:
  Failure(Step step, boost::system::error_code code, bool timed_out);
  Step step() const noexcept { return step_; }
  const boost::system::error_code& code() const noexcept { return code_; }
  bool timed_out() const noexcept { return timed_out_; }
  // Failed before a connection was up (resolve, connect, handshake).
  bool connecting() const noexcept { return step_ <= Step::handshake; }

 private:
  Step step_;
  boost::system::error_code code_;
  bool timed_out_;
};

struct Response {
  unsigned status = 0;
  std::string reason;
  beast::http::fields headers;
  std::string body;
  // The head arrived but the body did not come whole: body holds what came.
  std::optional<Failure> body_failure;
};

// Sends one request on the caller's executor; throws Failure. Any status is a response.
awaitable<Response> send(Request request);

// The methods a request may be repeated with (RFC 9110): GET, HEAD, PUT, DELETE, OPTIONS, TRACE.
bool idempotent(std::string_view method) noexcept;

// ---------------------------------------------------------------------------------------------------------
// Connections, for clients that run their own exchanges over them (streaming bodies).

class Connection {
 public:
  using Plain = beast::tcp_stream;
  using Secure = beast::ssl_stream<beast::tcp_stream>;

  Connection(Origin origin, std::unique_ptr<Plain> stream);
  Connection(Origin origin, std::unique_ptr<Secure> stream, std::shared_ptr<tls::ClientContext> tls);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Calls f with the stream to read and write: Plain& or Secure&.
  template <class F>
  decltype(auto) visit(F&& f) {
    return std::visit([&](auto& p) -> decltype(auto) { return f(*p); }, stream_);
  }
  // The TCP layer: its expiry bounds every operation on the connection (expires_never() for streams).
  beast::tcp_stream& tcp() noexcept;
  const Origin& origin() const noexcept { return origin_; }
  bool secure() const noexcept { return stream_.index() == 1; }
  // Shuts the socket down and closes it; idempotent.
  void close() noexcept;
  // Nothing has arrived on the idle connection and the peer has not closed it.
  bool idle_and_open() noexcept;

 private:
  Origin origin_;
  std::variant<std::unique_ptr<Plain>, std::unique_ptr<Secure>> stream_;
  std::shared_ptr<tls::ClientContext> tls_;  // kept while the connection lives
};

// Opens a connection to the origin: resolution (none for an address), TCP connect to each address in turn
// (sockets close-on-exec, no delay), the TLS handshake for https with the server checked against the host.
// Everything within `deadline`; the connection comes back with no expiry set. Throws Failure.
awaitable<std::unique_ptr<Connection>> connect(const Origin& origin, std::shared_ptr<tls::ClientContext> tls,
                                               Clock::time_point deadline);

// The trust of a plain Request without its own: the system's roots, made once.
Result<std::shared_ptr<tls::ClientContext>> system_trust();

// What the requests of an execution context have done with connections, for tests and benchmarks.
struct PoolStats {
  std::uint64_t opened = 0;  // connections set up
  std::uint64_t reused = 0;  // requests sent over a kept connection
  std::size_t idle = 0;      // connections kept now: this context's, and the plain ones kept for the process
};
PoolStats pool_stats(asio::execution_context& context);

}  // namespace kelvo::net
