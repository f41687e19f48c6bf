#include "kelvo/platform/http/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/http/socket.hpp"
#include "strand.hpp"

namespace kelvo::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
}

struct Server::State {
  State(asio::any_io_executor ex, Options o, Handler h)
      : base(ex),
        strand(detail::new_strand(ex)),
        acceptor(strand),
        drained(strand),
        options(std::move(o)),
        handler(std::move(h)) {}

  // One connection. Its stream and `busy` are touched on the connection's executor only.
  struct Session {
    asio::any_io_executor executor;
    beast::tcp_stream* tcp = nullptr;
    bool busy = false;
  };

  asio::any_io_executor base;
  asio::any_io_executor strand;  // the listener, the drain timer, and every connection unless concurrent
  tcp::acceptor acceptor;
  asio::steady_timer drained;  // woken when the last connection ends during a stop
  Options options;
  Handler handler;
  std::mutex sessions_mutex;
  std::map<std::uint64_t, std::shared_ptr<Session>> sessions;  // under sessions_mutex
  std::uint64_t next_id = 0;                                   // on the strand
  std::atomic<bool> stopping{false};
  tcp::endpoint bound;
  std::atomic<std::uint64_t> accepted{0};

  // Where a new connection runs: a strand of its own when connections are handled at once, else the
  // server's strand.
  asio::any_io_executor connection_executor() {
    return options.concurrent ? detail::new_strand(base) : strand;
  }

  std::vector<std::shared_ptr<Session>> current() {
    std::lock_guard lock(sessions_mutex);
    std::vector<std::shared_ptr<Session>> out;
    for (auto& [id, s] : sessions) out.push_back(s);
    return out;
  }

  // On the strand.
  void close_all() {
    error_code ec;
    acceptor.close(ec);
    for (auto& s : current()) {
      asio::dispatch(s->executor, [s] {
        if (s->tcp) s->tcp->close();
      });
    }
  }
};

namespace {

ServerResponse failure_response(unsigned version) {
  ServerResponse res{bhttp::status::internal_server_error, version};
  res.set(bhttp::field::content_type, "text/plain");
  res.body() = "internal server error";
  return res;
}

// Ends the session's registration, whichever way the session ends (on the session's executor).
struct Registration {
  std::shared_ptr<Server::State> state;
  std::shared_ptr<Server::State::Session> session;
  std::uint64_t id;
  ~Registration() {
    session->tcp = nullptr;
    bool last = false;
    {
      std::lock_guard lock(state->sessions_mutex);
      state->sessions.erase(id);
      last = state->stopping.load() && state->sessions.empty();
    }
    if (last) asio::dispatch(state->strand, [st = state] { st->drained.cancel(); });
  }
};

template <class Stream>
awaitable<void> serve(std::shared_ptr<Server::State> st, Stream& stream, Server::State::Session& self) {
  auto& tcp = beast::get_lowest_layer(stream);
  beast::flat_buffer buffer;
  for (;;) {
    if (st->stopping) break;
    tcp.expires_after(st->options.idle_timeout);
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(st->options.body_limit);
    auto [read_ec, read_n] = co_await bhttp::async_read(stream, buffer, parser, use_tuple);
    (void)read_n;
    if (read_ec) break;  // the client closed, went quiet, sent no HTTP, or the server stops
    self.busy = true;
    auto request = parser.release();
    const bool wants_keep = request.keep_alive();
    const unsigned version = request.version();
    const bool head = request.method() == bhttp::verb::head;
    ServerResponse response;
    try {
      response = co_await st->handler(std::move(request));
    } catch (...) {
      response = failure_response(version);
    }
    const bool keep = wants_keep && !st->stopping;
    response.version(version);
    response.keep_alive(keep);
    response.prepare_payload();
    tcp.expires_after(st->options.write_timeout);
    // The answer to HEAD is the head of the answer to GET: its length, none of its body.
    // (Two statements: g++ 12 evaluates both co_await operands of a conditional expression.)
    bhttp::response_serializer<bhttp::string_body> serializer(response);
    boost::system::error_code write_ec;
    if (head) {
      std::tie(write_ec, std::ignore) = co_await bhttp::async_write_header(stream, serializer, use_tuple);
    } else {
      std::tie(write_ec, std::ignore) = co_await bhttp::async_write(stream, serializer, use_tuple);
    }
    self.busy = false;
    if (write_ec || !keep) break;
  }
  error_code ec;
  tcp.socket().shutdown(tcp::socket::shutdown_both, ec);
  tcp.close();
}

awaitable<void> session(std::shared_ptr<Server::State> st, std::shared_ptr<Server::State::Session> self,
                        std::uint64_t id, tcp::socket socket) {
  Registration registered{st, self, id};
  beast::tcp_stream plain(std::move(socket));
  if (!st->options.tls) {
    self->tcp = &plain;
    co_await serve(st, plain, *self);
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> secure(std::move(plain), *st->options.tls);
  self->tcp = &beast::get_lowest_layer(secure);
  if (st->stopping) co_return;
  beast::get_lowest_layer(secure).expires_after(st->options.idle_timeout);
  auto [handshake_ec] = co_await secure.async_handshake(asio::ssl::stream_base::server, use_tuple);
  if (handshake_ec) {
    beast::get_lowest_layer(secure).close();
    co_return;
  }
  co_await serve(st, secure, *self);
}

awaitable<void> accept_loop(std::shared_ptr<Server::State> st) {
  for (;;) {
    auto executor = st->connection_executor();
    auto [ec, socket] = co_await st->acceptor.async_accept(executor, use_tuple);
    if (st->stopping || !st->acceptor.is_open()) break;
    if (ec) {
      // Out of descriptors or a connection reset before it was taken: wait a moment and go on.
      asio::steady_timer pause(st->strand, std::chrono::milliseconds(50));
      error_code ignored;
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      continue;
    }
    set_cloexec(socket.native_handle());
    // Answers go out as they are written: a TLS server's handshake flight and tickets are several small
    // writes, which Nagle's algorithm would hold behind the peer's delayed acknowledgement.
    error_code nodelay_ignored;
    socket.set_option(tcp::no_delay(true), nodelay_ignored);
    ++st->accepted;
    // Registered here, on the strand, so that a stop begun from now on waits for it.
    const std::uint64_t id = st->next_id++;
    auto self = std::make_shared<Server::State::Session>();
    self->executor = executor;
    {
      std::lock_guard lock(st->sessions_mutex);
      st->sessions.emplace(id, self);
    }
    asio::co_spawn(executor, session(st, std::move(self), id, std::move(socket)), asio::detached);
  }
}

awaitable<void> stop_on_strand(std::shared_ptr<Server::State> st) {
  {
    std::lock_guard lock(st->sessions_mutex);
    st->stopping = true;
  }
  error_code ec;
  st->acceptor.close(ec);
  for (auto& s : st->current()) {
    asio::dispatch(s->executor, [s] {
      if (s->tcp && !s->busy) s->tcp->close();
    });
  }
  for (;;) {
    {
      std::lock_guard lock(st->sessions_mutex);
      if (st->sessions.empty()) break;
    }
    st->drained.expires_at(asio::steady_timer::time_point::max());
    co_await st->drained.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace

Server::Server(asio::any_io_executor executor, Options options, Handler handler)
    : state_(std::make_shared<State>(std::move(executor), std::move(options), std::move(handler))) {
  auto& a = state_->acceptor;
  const auto& ep = state_->options.endpoint;
  error_code ec;
  const int fd = open_cloexec_socket(ep.protocol().family(), SOCK_STREAM, IPPROTO_TCP, ec);
  if (fd < 0) throw boost::system::system_error(ec, "socket");
  a.assign(ep.protocol(), fd);
  a.set_option(tcp::acceptor::reuse_address(true));
  a.bind(ep);
  a.listen();
  state_->bound = a.local_endpoint();
}

Server::~Server() {
  asio::dispatch(state_->strand, [st = state_] { st->close_all(); });
}

tcp::endpoint Server::local_endpoint() const {
  return state_->bound;
}

tcp::acceptor::native_handle_type Server::native_listener() const {
  return state_->acceptor.native_handle();
}

void Server::start() {
  asio::co_spawn(state_->strand, accept_loop(state_), asio::detached);
}

awaitable<void> Server::stop() {
  co_await asio::co_spawn(state_->strand, stop_on_strand(state_), asio::use_awaitable);
}

std::uint64_t Server::accepted() const noexcept {
  return state_->accepted.load();
}

}  // namespace kelvo::net
