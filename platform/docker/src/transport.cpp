/*
 * Sends HTTP requests to the Docker daemon over a Unix socket, TCP or TLS, as coroutines that
 * report failures by throwing DockerError. Each request opens its own connection through connect
 * and builds its message with make_request. exchange reads the whole answer and closes the
 * connection, while open_stream reads only the head and passes connection, parser and buffer on to
 * a BodyStream. bounded puts the configured time limit around both, but not around later reads
 * from a stream that was handed out.
 */
#include "transport.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/docker/protocol.hpp"
#include "kelvo/platform/http/socket.hpp"
#include "kelvo/platform/runtime.hpp"

namespace kelvo::docker::detail {

// 2000 ms reads "2s"; 1500 ms is no whole number of seconds and reads "1500ms".
std::string format_duration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

namespace {

using asio::use_awaitable;
using boost::system::error_code;

// Status 0 marks a failure without an HTTP answer, unlike the real status that open_stream throws
// for an error answer.
[[noreturn]] void fail_io(const TransportConfig& c, std::string_view step, const error_code& ec) {
  throw DockerError(0, fmt::format("{} Docker at {}: {}", step, c.endpoint.display(), ec.message()));
}

awaitable<std::unique_ptr<Connection>> connect(const TransportConfig& c) {
  auto ex = co_await asio::this_coro::executor;
  auto conn = std::make_unique<Connection>();
  error_code ec;
  if (c.endpoint.kind == Endpoint::Kind::Unix) {
    auto sock = std::make_unique<unix_socket>(ex);
    int fd = net::open_cloexec_socket(AF_UNIX, SOCK_STREAM, 0, ec);
    if (fd < 0) fail_io(c, "error connecting to", ec);
    // Once assigned, the descriptor belongs to the asio socket, which closes it when it is
    // destroyed.
    sock->assign(asio::local::stream_protocol(), fd, ec);
    if (ec) fail_io(c, "error connecting to", ec);
    co_await sock->async_connect(asio::local::stream_protocol::endpoint(c.endpoint.socket_path),
                                 asio::redirect_error(use_awaitable, ec));
    if (ec) fail_io(c, "error connecting to", ec);
    conn->stream = std::move(sock);
    co_return conn;
  }
  // The request's own time limit bounds the set-up (see bounded()).
  const net::Origin origin{c.tls != nullptr, c.endpoint.host, c.endpoint.port};
  std::optional<net::Failure> failure;
  try {
    conn->stream = co_await net::connect(origin, c.tls, net::Clock::time_point::max());
  } catch (const net::Failure& f) {
    failure = f;
  }
  if (failure) {
    // fail_io does not return, so no case falls through into the next.
    switch (failure->step()) {
      case net::Step::resolve:
        fail_io(c, "error resolving", failure->code());
      case net::Step::handshake:
        fail_io(c, "TLS handshake with", failure->code());
      default:
        fail_io(c, "error connecting to", failure->code());
    }
  }
  co_return conn;
}

// Moves the body out of r, which must not be sent a second time afterwards.
http::request<http::string_body> make_request(const TransportConfig& c, Request& r) {
  http::request<http::string_body> req{r.method, r.target, 11};
  // HTTP/1.1 requires a Host header, and a Unix socket has no host name, so a fixed word fills it.
  req.set(http::field::host, c.endpoint.kind == Endpoint::Kind::Unix
                                 ? std::string("docker")
                                 : fmt::format("{}:{}", c.endpoint.host, c.endpoint.port));
  req.set(http::field::user_agent, "kelvo-docker");
  // A content type given without a body is still sent; a body without a type is declared as JSON.
  if (!r.body.empty() || !r.content_type.empty()) {
    req.set(http::field::content_type,
            r.content_type.empty() ? std::string("application/json") : r.content_type);
  }
  req.body() = std::move(r.body);
  // Derives the Content-Length from the body, so it has to follow the assignment above.
  req.prepare_payload();
  return req;
}

// Runs op, bounded by the time limit: whichever ends first (the op, also with an error, or the time) ends
// the other.
template <class T>
awaitable<T> bounded(awaitable<T> op, const TransportConfig& c) {
  auto value = co_await rt::with_deadline(std::move(op), c.timeout);
  // No value means the time ran out. A text set in the configuration then replaces the general
  // message; errors thrown by op itself pass through unchanged.
  if (!value) {
    if (!c.timeout_text.empty()) throw DockerError(0, c.timeout_text);
    throw DockerError(0, fmt::format("Docker request to {} timed out after {}", c.endpoint.display(),
                                     format_duration(c.timeout)));
  }
  co_return std::move(*value);
}

// Three forms of the same event: a plain close, a close before a further HTTP message, and a TLS
// peer that closes without its closing alert.
bool is_eof(const error_code& ec) {
  return ec == asio::error::eof || ec == http::error::end_of_stream ||
         ec == asio::ssl::error::stream_truncated;
}

awaitable<Response> exchange_unbounded(const TransportConfig& c, Request r) {
  auto conn = co_await connect(c);
  auto req = make_request(c, r);
  error_code ec;
  co_await conn->visit(
      [&](auto& s) { return http::async_write(s, req, asio::redirect_error(use_awaitable, ec)); });
  if (ec) fail_io(c, "error sending a request to", ec);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // 256 shifted left by 20 bits is 268435456 bytes, or 256 MiB; reading a larger body fails.
  parser.body_limit(std::uint64_t{256} << 20);
  co_await conn->visit(
      [&](auto& s) { return http::async_read(s, buffer, parser, asio::redirect_error(use_awaitable, ec)); });
  // The peer may close right after a complete answer. An end of stream before the parser is done
  // means a truncated answer and is an error.
  if (ec && !(is_eof(ec) && parser.is_done())) fail_io(c, "error reading the answer of", ec);
  auto res = parser.release();
  Response out;
  out.status = res.result_int();
  out.reason = std::string(res.reason());
  out.body = std::move(res.body());
  // Moved last, because the status and reason read above are part of the same header object.
  out.headers = std::move(res.base());
  conn->close();
  co_return out;
}

// What is needed to go on reading the body once the head has been parsed.
struct StreamHead {
  std::unique_ptr<Connection> conn;
  std::unique_ptr<http::response_parser<http::buffer_body>> parser;
  std::unique_ptr<beast::flat_buffer> buffer;
};

awaitable<StreamHead> open_stream_head(const TransportConfig& c, Request r) {
  StreamHead h;
  h.conn = co_await connect(c);
  auto req = make_request(c, r);
  error_code ec;
  co_await h.conn->visit(
      [&](auto& s) { return http::async_write(s, req, asio::redirect_error(use_awaitable, ec)); });
  if (ec) fail_io(c, "error sending a request to", ec);
  h.parser = std::make_unique<http::response_parser<http::buffer_body>>();
  // A stream such as followed logs has no natural size, so the parser's default body limit is
  // lifted.
  h.parser->body_limit(boost::none);
  h.buffer = std::make_unique<beast::flat_buffer>();
  co_await h.conn->visit([&](auto& s) {
    return http::async_read_header(s, *h.buffer, *h.parser, asio::redirect_error(use_awaitable, ec));
  });
  if (ec) fail_io(c, "error reading the answer of", ec);
  co_return h;
}

}  // namespace

// Alternative 1 of the variant is the socket from net::connect and alternative 0 the Unix socket.
// Either pointer may still be null, so it is tested first.
void Connection::close() noexcept {
  if (auto* tcp = std::get_if<1>(&stream)) {
    if (*tcp) (*tcp)->close();
    return;
  }
  if (auto& unix = std::get<0>(stream)) {
    error_code ec;
    // Errors go into ec and are ignored, since the function is noexcept and the connection is
    // being given up anyway.
    unix->shutdown(asio::socket_base::shutdown_both, ec);
    unix->close(ec);
  }
}

BodyStream::BodyStream(std::unique_ptr<Connection> conn,
                       std::unique_ptr<http::response_parser<http::buffer_body>> parser,
                       beast::flat_buffer buffer, std::string what)
    : conn_(std::move(conn)),
      parser_(std::move(parser)),
      buffer_(std::move(buffer)),
      what_(std::move(what)) {}
// Dropping a stream before its end closes the connection as well, so the caller need not read it
// out.
BodyStream::~BodyStream() {
  close();
}

void BodyStream::close() noexcept {
  if (conn_) conn_->close();
}

// Returns the next piece of the body, never an empty one, and nullopt at the end. done_ makes
// later calls return nullopt again without touching the connection.
awaitable<std::optional<std::string>> BodyStream::read_some() {
  while (!done_) {
    if (parser_->is_done()) {
      done_ = true;
      break;
    }
    std::string chunk(16384, '\0');
    auto& body = parser_->get().body();
    // The parser writes straight into chunk, so pointer and size must be set anew before every
    // read.
    body.data = chunk.data();
    body.size = chunk.size();
    error_code ec;
    co_await conn_->visit([&](auto& s) {
      return http::async_read_some(s, buffer_, *parser_, asio::redirect_error(asio::use_awaitable, ec));
    });
    // After the read, size holds the room left over: 4384 left of 16384 means 12000 bytes arrived.
    std::size_t got = chunk.size() - parser_->get().body().size;
    // Beast reports a full buffer this way; the bytes in chunk are good and the next call
    // continues.
    if (ec == http::error::need_buffer) ec.clear();
    if (ec) {
      if (is_eof(ec)) {
        // A body that lasts until the connection closes (hijacked exec and attach streams).
        done_ = true;
        // Bytes that came together with the end are delivered first; the next call then reports
        // the end.
        if (got > 0) {
          chunk.resize(got);
          co_return chunk;
        }
        break;
      }
      throw DockerError(0, fmt::format("error reading a stream from Docker at {}: {}", what_, ec.message()));
    }
    // A read may yield only framing, such as a chunk header, and no body bytes; the loop then
    // reads again.
    if (got > 0) {
      chunk.resize(got);
      co_return chunk;
    }
  }
  co_return std::nullopt;
}

awaitable<std::string> BodyStream::read_rest() {
  std::string out;
  while (auto piece = co_await read_some()) out += *piece;
  co_return out;
}

// Not a coroutine itself: config is passed on by reference and must outlive the returned
// awaitable, while the request is moved in.
awaitable<Response> exchange(const TransportConfig& config, Request request) {
  return bounded(exchange_unbounded(config, std::move(request)), config);
}

awaitable<std::unique_ptr<BodyStream>> open_stream(const TransportConfig& config, Request request) {
  // The limit covers everything from connecting to the end of the header. Reads made later through
  // the stream have no limit of their own here.
  auto head = co_await bounded(open_stream_head(config, std::move(request)), config);
  // The buffer may hold body bytes read with the head: it moves into the stream with the parser.
  auto stream = std::make_unique<BodyStream>(std::move(head.conn), std::move(head.parser),
                                             std::move(*head.buffer), config.endpoint.display());
  unsigned status = stream->parser().get().result_int();
  // An error answer carries a message and no stream, so its body is read whole, under a new time
  // limit, and goes into the exception. Any status below 400 is handed to the caller.
  if (status >= 400) {
    std::string reason(stream->parser().get().reason());
    std::string body = co_await bounded(stream->read_rest(), config);
    throw DockerError(status, http_error_text(status, body, reason));
  }
  co_return stream;
}

}  // namespace kelvo::docker::detail
