/*
 * Sends one HTTP/1.1 request per call over a plain or TLS connection and keeps connections open
 * for later requests. An exchange works out its deadlines and pool key, takes an idle connection
 * or opens one, writes the message, reads the answer, then gives the connection back or closes it.
 * Idle connections sit in a pool per execution context; when a context shuts down, its plain ones
 * move as bare descriptors to a process-wide store that later contexts draw from. Both stores are
 * guarded by mutexes because exchanges may run on different strands. Work on one connection must
 * stay serialised, so callers on an executor that does not serialise are moved to a new strand.
 */
#include "kelvo/platform/http/client.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <map>
#include <mutex>

#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/http/socket.hpp"
#include "kelvo/platform/per_process.hpp"
#include "kelvo/platform/url.hpp"
#include "strand.hpp"

namespace kelvo::net {

namespace bhttp = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Errors come back as values in a tuple instead of being thrown, so each step can turn its own
// error into a Failure that names the step, or try again.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Idle connections kept per key, and how long one may stay idle before it is closed.
constexpr std::size_t kMaxIdlePerKey = 8;
// No timer enforces this: expired entries are removed when a take or give next sweeps the store,
// so a descriptor can stay open longer while nothing calls in.
constexpr auto kIdleExpiry = std::chrono::seconds(10);

Clock::time_point after(Clock::time_point from, std::chrono::milliseconds d) {
  // A negative duration yields the starting time itself, that is, a deadline that has already been
  // reached.
  if (d.count() < 0) return from;
  if (Clock::time_point::max() - from <= d) return Clock::time_point::max();
  return from + d;
}

bool is_timeout(const error_code& ec) {
  return ec == beast::error::timeout;
}

// An end of stream shows up differently by layer: eof from the socket, end_of_stream from the HTTP
// parser, and stream_truncated when a TLS peer closes without its closing alert.
bool is_eof(const error_code& ec) {
  return ec == asio::error::eof || ec == bhttp::error::end_of_stream ||
         ec == asio::ssl::error::stream_truncated;
}

std::string host_text(const Origin& o) {
  return url_host(o.host);
}

// Plain connections a context kept when it went, as bare descriptors for the whole process: they belong to
// no execution context, so work that runs on a fresh io_context of its own (a release, a destructor) reuses
// them too. TLS connections cannot leave their stream and close with their context.
class Descriptors {
 public:
  // The protocol (IPv4 or IPv6) travels with the descriptor because a socket object needs it to
  // adopt the descriptor again.
  struct Kept {
    int fd = -1;
    tcp protocol = tcp::v4();
  };

  // Tries the entry added last first and discards those that fail the check until one passes. The
  // returned descriptor is out of the store and belongs to the caller, who must adopt or close it;
  // an empty result means none was usable.
  std::optional<Kept> take(const std::string& key) {
    std::vector<int> stale;
    std::optional<Kept> found;
    {
      std::lock_guard lock(mutex_);
      sweep(stale);
      auto it = idle_.find(key);
      if (it != idle_.end()) {
        auto& list = it->second;
        while (!list.empty() && !found) {
          Idle i = list.back();
          list.pop_back();
          if (open_and_quiet(i.kept.fd)) {
            found = i.kept;
          } else {
            stale.push_back(i.kept.fd);
          }
        }
        if (list.empty()) idle_.erase(it);
      }
    }
    // Closed after the lock is released, so that other threads do not wait for these system calls;
    // the descriptors have already left the map.
    for (int fd : stale) ::close(fd);
    return found;
  }

  // Takes ownership of the descriptor in either case. `since` is when the connection went idle,
  // not when it was handed over: one idle from second 0 and given here at second 6 expires at
  // second 10, not 16.
  void give(const std::string& key, Kept kept, Clock::time_point since) {
    std::vector<int> stale;
    {
      std::lock_guard lock(mutex_);
      sweep(stale);
      auto& list = idle_[key];
      // With the list full it is the newcomer that is closed; the entries already kept stay.
      if (list.size() >= kMaxIdlePerKey) {
        stale.push_back(kept.fd);
      } else {
        list.push_back(Idle{since, kept});
      }
    }
    for (int fd : stale) ::close(fd);
  }

  // Counts without sweeping, so entries past their expiry are included until the next take or
  // give.
  std::size_t idle() {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [key, list] : idle_) n += list.size();
    return n;
  }

  // Nothing has arrived on the idle descriptor and the peer has not closed it.
  static bool open_and_quiet(int fd) {
    char byte = 0;
    // MSG_PEEK leaves a waiting byte unread and MSG_DONTWAIT keeps the call from blocking.
    // Would-block is the one good result; any other error counts as unusable too.
    const auto n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // Bytes or an end on an idle connection: the server is done with it.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

 private:
  struct Idle {
    Clock::time_point since;
    Kept kept;
  };

  // Expects the mutex to be held. Entries carry idle times from different contexts and so need not
  // be in order of age, which is why every one is checked. Lists that become empty are erased with
  // their key.
  void sweep(std::vector<int>& out) {
    const auto now = Clock::now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& list = it->second;
      for (auto i = list.begin(); i != list.end();) {
        if (now - i->since >= kIdleExpiry) {
          out.push_back(i->kept.fd);
          i = list.erase(i);
        } else {
          ++i;
        }
      }
      it = list.empty() ? idle_.erase(it) : std::next(it);
    }
  }

  std::mutex mutex_;
  std::map<std::string, std::vector<Idle>> idle_;
};

// Lives to the end of the process, like the descriptors it holds. A forked child keeps none of its parent's:
// a connection both used would carry both processes' requests.
Descriptors& descriptors() {
  static kelvo::process::PerProcess<Descriptors> kept;
  return kept.get();
}

// The idle connections of one execution context.
class Pool : public asio::execution_context::service {
 public:
  // Asio finds the service by this id: use_service creates one Pool per execution context on first
  // use and returns the same one afterwards.
  static asio::execution_context::id id;

  explicit Pool(asio::execution_context& context) : asio::execution_context::service(context) {}

  // The context goes: its plain connections stay kept as descriptors, its TLS ones close.
  void shutdown() override {
    std::map<std::string, std::vector<Idle>> dropping;
    {
      std::lock_guard lock(mutex_);
      // Set under the same lock as the swap, so a connection given back later is closed instead of
      // being stored in a pool nobody will empty again.
      shut_down_ = true;
      dropping.swap(idle_);
    }
    for (auto& [key, list] : dropping) {
      for (auto& i : list) {
        // A successful handover leaves the socket without a descriptor, and the close() after it
        // then does nothing. If the socket's local endpoint cannot be read, the connection still
        // owns its descriptor and that close() ends it.
        if (!i.connection->secure()) keep_descriptor(key, *i.connection, i.since);
        i.connection->close();
      }
    }
  }

  // A kept connection for the origin that still looks usable: this context's own, else (plain) one kept by
  // a context gone before; or null.
  std::unique_ptr<Connection> take(const Origin& origin, const std::string& key,
                                   const asio::any_io_executor& ex);

  // Hands a plain connection's descriptor over to the process (the connection is left without one).
  static void keep_descriptor(const std::string& key, Connection& connection, Clock::time_point since);

  // Looks in this context's pool alone, last added first, and counts the reuse itself. Connections
  // found expired or no longer quiet are collected and closed once the lock is released.
  std::unique_ptr<Connection> take_own(const std::string& key) {
    std::vector<std::unique_ptr<Connection>> stale;
    std::unique_ptr<Connection> found;
    {
      std::lock_guard lock(mutex_);
      sweep(stale);
      auto it = idle_.find(key);
      if (it != idle_.end()) {
        auto& list = it->second;
        while (!list.empty() && !found) {
          auto c = std::move(list.back().connection);
          list.pop_back();
          if (c->idle_and_open()) {
            found = std::move(c);
            ++reused_;
          } else {
            stale.push_back(std::move(c));
          }
        }
        if (list.empty()) idle_.erase(it);
      }
    }
    for (auto& c : stale) c->close();
    return found;
  }

  // Takes ownership and starts the idle time now. After shutdown, or with the key's list full, the
  // connection is closed instead of kept.
  void give(const std::string& key, std::unique_ptr<Connection> connection) {
    std::vector<std::unique_ptr<Connection>> stale;
    {
      std::lock_guard lock(mutex_);
      sweep(stale);
      auto& list = idle_[key];
      if (shut_down_ || list.size() >= kMaxIdlePerKey) {
        stale.push_back(std::move(connection));
      } else {
        list.push_back(Idle{Clock::now(), std::move(connection)});
      }
    }
    for (auto& c : stale) c->close();
  }

  // Counted by an exchange after it has connected; connections made through connect() directly are
  // not included.
  void opened() {
    std::lock_guard lock(mutex_);
    ++opened_;
  }
  void reused() {
    std::lock_guard lock(mutex_);
    ++reused_;
  }

  PoolStats stats() {
    PoolStats s;
    // Descriptors kept for the whole process are added to this context's own idle connections, so
    // the stats of two contexts both include them. The store's lock is released before this pool's
    // is taken; the two are not held together, and the sum is not one snapshot.
    s.idle = descriptors().idle();
    std::lock_guard lock(mutex_);
    s.opened = opened_;
    s.reused = reused_;
    for (const auto& [key, list] : idle_) s.idle += list.size();
    return s;
  }

 private:
  struct Idle {
    Clock::time_point since;
    std::unique_ptr<Connection> connection;
  };

  // Moves the connections idle for too long to `out` (closed outside the lock).
  void sweep(std::vector<std::unique_ptr<Connection>>& out) {
    const auto now = Clock::now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& list = it->second;
      for (auto i = list.begin(); i != list.end();) {
        if (now - i->since >= kIdleExpiry) {
          out.push_back(std::move(i->connection));
          i = list.erase(i);
        } else {
          ++i;
        }
      }
      it = list.empty() ? idle_.erase(it) : std::next(it);
    }
  }

  std::mutex mutex_;
  std::map<std::string, std::vector<Idle>> idle_;
  std::uint64_t opened_ = 0;
  std::uint64_t reused_ = 0;
  bool shut_down_ = false;
};

asio::execution_context::id Pool::id;

std::unique_ptr<Connection> Pool::take(const Origin& origin, const std::string& key,
                                       const asio::any_io_executor& ex) {
  // An https origin stops here even with nothing found, since the process-wide store holds plain
  // connections alone.
  if (auto own = take_own(key); own || origin.https) return own;
  auto kept = descriptors().take(key);
  if (!kept) return nullptr;
  auto stream = std::make_unique<beast::tcp_stream>(ex);
  error_code ec;
  // The descriptor belongs to no context at this point; assigning it ties it to the context of
  // `ex`. Until that succeeds it is still owned here, so the failure branch has to close it.
  stream->socket().assign(kept->protocol, kept->fd, ec);
  if (ec) {
    ::close(kept->fd);
    return nullptr;
  }
  reused();
  return std::make_unique<Connection>(origin, std::move(stream));
}

// Reads the local endpoint before releasing, because the protocol can no longer be asked of the
// socket once its descriptor is gone. The original idle time is passed on unchanged.
void Pool::keep_descriptor(const std::string& key, Connection& connection, Clock::time_point since) {
  auto& socket = connection.tcp().socket();
  error_code ec;
  const auto local = socket.local_endpoint(ec);
  if (ec) return;
  const int fd = socket.release(ec);
  if (ec || fd < 0) return;
  descriptors().give(key, Descriptors::Kept{fd, local.protocol()}, since);
}

// The pool belongs to the context behind the executor, so all strands of one context share it.
Pool& pool_of(const asio::any_io_executor& ex) {
  return asio::use_service<Pool>(asio::query(ex, asio::execution::context));
}

// An https key also carries the key of the TLS context, so a connection made under one context is
// not reused for a request whose context has a different key. The line break separates the two
// parts.
std::string pool_key(const Origin& o, const tls::ClientContext* tls) {
  std::string key = o.display();
  if (o.https && tls != nullptr) {
    key += '\n';
    key += tls->key();
  }
  return key;
}

bhttp::request<bhttp::string_body> make_message(Request& r) {
  bhttp::request<bhttp::string_body> req;
  req.method_string(beast::string_view(r.method.data(), r.method.size()));
  req.target(r.path);
  // Beast writes the version as major times ten plus minor, so 11 is HTTP/1.1.
  req.version(11);
  req.set(bhttp::field::host, r.host.empty() ? r.origin.authority() : r.host);
  // set() replaces a field of the same name: a Host among the caller's headers overrides the one
  // set above, and of two headers with equal names the later one stays.
  for (const auto& h : r.headers) req.set(h.name, h.value);
  if (r.body) {
    // The body is moved out of the request, so a message can be built from it just once. The
    // length is set after the caller's headers and therefore follows the real body.
    req.body() = std::move(*r.body);
    req.prepare_payload();
  } else if (r.method == "POST" || r.method == "PUT") {
    // A POST or PUT without a body states a length of zero, so the server need not guess whether
    // one follows.
    req.content_length(0);
  }
  return req;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------

std::string Origin::display() const {
  return std::string(https ? "https://" : "http://") + host_text(*this) + ":" + std::to_string(port);
}

std::string Origin::authority() const {
  if (port == (https ? 443 : 80)) return host_text(*this);
  return host_text(*this) + ":" + std::to_string(port);
}

// Accepts http and https URLs, with the scheme in any case, and fills in port 443 or 80 when the
// URL names none. Everything refused gives the same error, which quotes the URL.
Result<Target> parse_target(std::string_view url) {
  auto invalid = [&] { return make_error("invalid URL '" + std::string(url) + "'"); };
  auto parsed = parse_url(url);
  if (!parsed) return invalid();
  const Url& u = *parsed;
  const std::string scheme = u.scheme_lower();
  Target t;
  if (scheme == "http") {
    t.origin.https = false;
  } else if (scheme == "https") {
    t.origin.https = true;
  } else {
    return invalid();
  }
  constexpr std::string_view white = " \t\r\n";
  if (u.authority.empty() || u.host.empty()) return invalid();
  // Blanks and line breaks separate the parts of a request line and its headers, so a host or path
  // containing one could not be sent as a single item.
  if (u.authority.find_first_of(white) != std::string::npos ||
      u.target.find_first_of(white) != std::string::npos)
    return invalid();
  if (!u.bracketed && u.host.find(':') != std::string::npos) return invalid();  // IPv6 needs brackets
  auto port = u.port_number(t.origin.https ? 443 : 80);
  if (!port) return invalid();
  t.origin.host = u.host;
  t.origin.port = *port;
  t.authority = u.authority;
  t.path = u.target;
  return t;
}

// A timeout has one fixed message whichever layer reported it; the underlying code is kept beside
// it.
Failure::Failure(Step step, error_code code, bool timed_out)
    : kelvo::Exception(timed_out ? std::string("timed out") : code.message()),
      step_(step),
      code_(code),
      timed_out_(timed_out) {}

// Decides whether an exchange may send a request again after a kept connection failed. The
// comparison is exact, so a method in lower case does not count.
bool idempotent(std::string_view method) noexcept {
  return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" ||
         method == "OPTIONS" || method == "TRACE";
}

// ---------------------------------------------------------------------------------------------------------

Connection::Connection(Origin origin, std::unique_ptr<Plain> stream)
    : origin_(std::move(origin)), stream_(std::move(stream)) {}
Connection::Connection(Origin origin, std::unique_ptr<Secure> stream, std::shared_ptr<tls::ClientContext> tls)
    : origin_(std::move(origin)), stream_(std::move(stream)), tls_(std::move(tls)) {}
Connection::~Connection() {
  close();
}

// Reaches the TCP stream beneath either kind of connection, so deadlines, closing and the idle
// check need no case of their own for TLS.
beast::tcp_stream& Connection::tcp() noexcept {
  return std::visit([](auto& p) -> beast::tcp_stream& { return beast::get_lowest_layer(*p); }, stream_);
}

// May be called repeatedly, and does nothing once the socket is closed or its descriptor released.
// Errors are ignored because the peer may already be gone.
void Connection::close() noexcept {
  auto& socket = tcp().socket();
  if (!socket.is_open()) return;
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

bool Connection::idle_and_open() noexcept {
  auto& socket = tcp().socket();
  if (!socket.is_open()) return false;
  // Bytes the TLS layer has already decrypted are no longer in the socket, so the peek below would
  // miss them.
  if (auto* secure = std::get_if<1>(&stream_); secure && SSL_pending((*secure)->native_handle()) > 0)
    return false;
  char byte = 0;
  const auto n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // Nothing to read and no end: open. Bytes or an end on an idle connection: the server is done with it.
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

namespace {

// Runs on a strand: a stream's timeout handler and the completion of the operation it bounds must not run
// at the same time on two threads of the executor.
awaitable<std::unique_ptr<Connection>> connect_on_strand(Origin origin,
                                                         std::shared_ptr<tls::ClientContext> tls,
                                                         Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  // A literal address needs no lookup. For a host name this fails, and the error merely selects
  // the resolver branch.
  const auto address = asio::ip::make_address(origin.host, ec);
  if (!ec) {
    endpoints.emplace_back(address, origin.port);
  } else {
    tcp::resolver resolver(ex);
    asio::steady_timer timer(ex);
    timer.expires_at(deadline);
    // The lookup races a timer, and whichever finishes first cancels the other. order[0] is the
    // index of the winner: 0 for the lookup, 1 for the timer. It is checked before resolve_ec,
    // which after a timeout would only report the cancellation.
    auto [order, resolve_ec, results, timer_ec] =
        co_await asio::experimental::make_parallel_group(
            resolver.async_resolve(origin.host, std::to_string(origin.port), asio::deferred),
            timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_ec;
    if (order[0] == 1) throw Failure(Step::resolve, asio::error::timed_out, true);
    if (resolve_ec) throw Failure(Step::resolve, resolve_ec, false);
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }

  auto stream = std::make_unique<beast::tcp_stream>(ex);
  // The deadline is a point in time, so all endpoints share it; a slow first attempt leaves less
  // for the next.
  stream->expires_at(deadline);
  // Remains the reported error when there is no endpoint to try.
  error_code last = asio::error::host_not_found;
  for (const auto& ep : endpoints) {
    error_code e;
    const int fd = open_cloexec_socket(ep.protocol().family(), SOCK_STREAM, IPPROTO_TCP, e);
    if (fd < 0) {
      last = e;
      continue;
    }
    stream->socket().assign(ep.protocol(), fd, e);
    if (e) {
      ::close(fd);
      last = e;
      continue;
    }
    auto [connect_ec] = co_await stream->async_connect(ep, use_tuple);
    if (!connect_ec) {
      last.clear();
      break;
    }
    // The shared deadline has passed, so further endpoints would have no time left.
    if (is_timeout(connect_ec)) throw Failure(Step::connect, connect_ec, true);
    last = connect_ec;
    // The socket must be closed before the next round, since assign() refuses one that is already
    // open.
    stream->socket().close(e);
  }
  if (last) throw Failure(Step::connect, last, false);
  stream->socket().set_option(tcp::no_delay(true), ec);

  if (!origin.https) {
    // Lifts the connect deadline, which would otherwise still apply to the caller's first
    // operations on the connection.
    stream->expires_never();
    co_return std::make_unique<Connection>(origin, std::move(stream));
  }
  // An exchange has already filled this in; the fallback serves callers of connect() that pass no
  // context.
  if (!tls) {
    auto trust = system_trust();
    if (!trust) throw std::runtime_error(trust.error());
    tls = *trust;
  }
  auto secure = std::make_unique<Connection::Secure>(std::move(*stream), tls->native());
  tls->prepare(secure->native_handle(), origin.host);
  // The handshake runs against the same deadline as the lookup and the TCP connect, not a fresh
  // one.
  beast::get_lowest_layer(*secure).expires_at(deadline);
  auto [handshake_ec] = co_await secure->async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (handshake_ec) throw Failure(Step::handshake, handshake_ec, is_timeout(handshake_ec));
  beast::get_lowest_layer(*secure).expires_never();
  co_return std::make_unique<Connection>(origin, std::move(secure), std::move(tls));
}

}  // namespace

awaitable<std::unique_ptr<Connection>> connect(const Origin& origin, std::shared_ptr<tls::ClientContext> tls,
                                               Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  // On a serialising executor the work runs in place; otherwise it runs on a new strand while the
  // caller waits for its result.
  if (detail::serialised(ex)) co_return co_await connect_on_strand(origin, std::move(tls), deadline);
  co_return co_await asio::co_spawn(detail::new_strand(ex),
                                    connect_on_strand(origin, std::move(tls), deadline), asio::use_awaitable);
}

Result<std::shared_ptr<tls::ClientContext>> system_trust() {
  // Created on the first call and shared by the whole process. A failure is stored as well, so
  // later calls return it without trying again.
  static const Result<std::shared_ptr<tls::ClientContext>> trust = tls::ClientContext::create({});
  return trust;
}

namespace {

// The exchange, on a strand of its own (see connect_on_strand).
awaitable<Response> exchange(Request r) {
  const auto start = Clock::now();
  const auto deadline = after(start, r.timeout);
  // Both limits count from the start of the exchange and the earlier one wins: with a timeout of 5
  // s and a connect timeout of 30 s, connecting ends at 5 s. A second connection after a failed
  // reuse gets only what is left.
  const auto connect_deadline = std::min(deadline, after(start, r.connect_timeout));
  auto& pool = pool_of(co_await asio::this_coro::executor);
  // The default context must be in place before the pool key is built, because the key includes
  // it.
  if (r.origin.https && !r.tls) {
    auto trust = system_trust();
    if (!trust) throw std::runtime_error(trust.error());
    r.tls = *trust;
  }
  const std::string key = pool_key(r.origin, r.tls.get());
  // A body left unread would still be on the connection and be taken for the start of the next
  // answer, so such requests neither take nor give back a connection.
  const bool keepable = r.reuse && r.read_body;
  const bool may_repeat = idempotent(r.method);
  // Built once, outside the loop, so that a repeat sends the same message again.
  auto message = make_message(r);

  std::unique_ptr<Connection> conn;
  bool reused = false;
  if (keepable) {
    conn = pool.take(r.origin, key, co_await asio::this_coro::executor);
    reused = conn != nullptr;
  }
  for (;;) {
    if (!conn) {
      conn = co_await connect_on_strand(r.origin, r.tls, connect_deadline);
      pool.opened();
    }
    // A kept connection the server closed fails at once, before any byte of an answer: once, a new one.
    auto again = [&](const error_code& ec, bool answer_began) {
      // Clearing `reused` before the repeat limits it to one: the second connection is new, and
      // its failure is thrown. A timeout is not repeated because the deadline is used up, nor a
      // cancellation because the caller asked for it.
      return reused && may_repeat && !answer_began && !is_timeout(ec) && ec != asio::error::operation_aborted;
    };
    // One deadline covers writing, the head and the body together. It replaces the unlimited
    // setting a new or previously kept connection comes with.
    conn->tcp().expires_at(deadline);
    auto [write_ec, written] =
        co_await conn->visit([&](auto& s) { return bhttp::async_write(s, message, use_tuple); });
    (void)written;
    if (write_ec) {
      conn->close();
      conn.reset();
      if (again(write_ec, false)) {
        reused = false;
        continue;
      }
      throw Failure(Step::send, write_ec, is_timeout(write_ec));
    }
    // Reading the head may pull in bytes of the body, which stay in this buffer for the body read.
    // Both buffer and parser are new for each attempt, so nothing of a failed one carries over.
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    // Lifts Beast's default limit, so the size of an answer is bounded only by the deadline and
    // memory.
    parser.body_limit(boost::none);
    parser.skip(r.method == "HEAD");  // the answer to HEAD has no body, whatever its length says
    auto [head_ec, head_n] =
        co_await conn->visit([&](auto& s) { return bhttp::async_read_header(s, buffer, parser, use_tuple); });
    (void)head_n;
    if (head_ec) {
      conn->close();
      conn.reset();
      if (again(head_ec, parser.got_some() || buffer.size() > 0)) {
        reused = false;
        continue;
      }
      throw Failure(Step::receive_head, head_ec, is_timeout(head_ec));
    }
    Response out;
    out.status = parser.get().result_int();
    out.reason = std::string(parser.get().reason());
    out.headers = parser.get().base();
    bool keep = keepable;
    if (r.read_body) {
      if (!parser.is_done()) {
        auto [body_ec, body_n] =
            co_await conn->visit([&](auto& s) { return bhttp::async_read(s, buffer, parser, use_tuple); });
        (void)body_n;
        // From here on a failure is recorded, not thrown: the caller still gets the status, the
        // headers and as much of the body as arrived. An end of stream is accepted if the parser
        // already has a complete message.
        if (body_ec && !(is_eof(body_ec) && parser.is_done()))
          out.body_failure.emplace(Step::receive_body, body_ec, is_timeout(body_ec));
        if (body_ec) keep = false;
      }
      out.body = std::move(parser.get().body());
    }
    // Leftover bytes in the buffer belong to no request and would be lost with it, leaving the
    // connection out of step; it is then closed, as it is when the server declines to keep it
    // alive.
    keep = keep && !out.body_failure && parser.is_done() && parser.get().keep_alive() && buffer.size() == 0;
    if (keep) {
      // The request's deadline must not follow the connection into the pool; the next exchange
      // sets its own.
      conn->tcp().expires_never();
      pool.give(key, std::move(conn));
    } else {
      conn->close();
    }
    co_return out;
  }
}

}  // namespace

awaitable<Response> send(Request request) {
  auto ex = co_await asio::this_coro::executor;
  // A caller on a strand (or a one-thread io_context) already serialises everything the exchange does.
  if (detail::serialised(ex)) co_return co_await exchange(std::move(request));
  co_return co_await asio::co_spawn(detail::new_strand(ex), exchange(std::move(request)),
                                    asio::use_awaitable);
}

// Asking creates the pool if the context has none yet; opened and reused are then zero, while idle
// still counts the process-wide descriptors.
PoolStats pool_stats(asio::execution_context& context) {
  return asio::use_service<Pool>(context).stats();
}

}  // namespace kelvo::net
