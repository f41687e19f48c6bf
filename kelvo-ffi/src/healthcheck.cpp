/*
 * Polls a TCP address or an HTTP(S) URL until it answers or a time budget runs out. run_check
 * starts wait_ready on a new strand; wait_ready makes one attempt after another, giving each the
 * time still left, and pauses between them. An attempt runs its work through within, which
 * enforces that limit. Attempts report by optional string: empty means ready, a text says why not.
 * The texts go only to the trace log, so a caller that runs out of time gets the time-out error
 * alone.
 */
#include "healthcheck.hpp"

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cctype>
#include <memory>
#include <utility>
#include <vector>

#include "kelvo/platform/events.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_ffi::healthcheck";
}  // namespace

namespace kelvo::ffi {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ev = kelvo::events;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The pause runs from the end of one failed attempt to the start of the next, so attempts never
// overlap on purpose and a slow one stretches the polling period.
constexpr auto kRetryInterval = std::chrono::milliseconds(100);

// The formatter is given nanoseconds, so a budget of 1500 ms is passed on as 1500000000.
std::string format_budget(std::chrono::milliseconds budget) {
  return ev::format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(budget));
}

namespace detail {
namespace {

// Runs op on the calling coroutine's executor (a strand: everything here runs serialised on it) and waits
// at most `limit` for it. On time-out the op is asked to stop (terminal cancellation) and left to end by
// itself; its result is dropped.
rt::awaitable<std::optional<std::optional<std::string>>> within(rt::awaitable<std::optional<std::string>> op,
                                                                Clock::duration limit) {
  // The two optional layers of the result differ: an empty outer one means the limit passed, while
  // the inner one is the op's own outcome, where empty means success.
  auto ex = co_await asio::this_coro::executor;
  struct State {
    explicit State(const asio::any_io_executor& e) : timer(e) {}
    asio::steady_timer timer;
    asio::cancellation_signal cancel;
    bool done = false;
    std::exception_ptr error;
    std::optional<std::string> result;
  };
  // Shared with the completion handler, because an op that is left behind finishes after this
  // coroutine has returned and still writes here. The cancellation signal must also outlive the op
  // that is bound to its slot.
  auto st = std::make_shared<State>(ex);
  st->timer.expires_after(limit);
  asio::co_spawn(ex, std::move(op),
                 asio::bind_cancellation_slot(st->cancel.slot(),
                                              [st](std::exception_ptr e, std::optional<std::string> r) {
                                                st->done = true;
                                                st->error = e;
                                                st->result = std::move(r);
                                                // Ends the wait below early; the timer is both the
                                                // time limit and the wake-up for completion.
                                                st->timer.cancel();
                                              }));
  // Cancelling a timer reaches only waits already pending. If the op has finished by now, starting
  // the wait would sleep for the whole limit.
  if (!st->done) {
    boost::system::error_code ec;
    co_await st->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // The flag decides, not ec: a result that came in just as the timer expired is still used.
  if (!st->done) {
    st->cancel.emit(asio::cancellation_type::terminal);
    co_return std::nullopt;
  }
  // Exceptions of the op surface in the awaiting attempt, as if it had awaited the op directly.
  // After a time-out they are dropped with the result.
  if (st->error) std::rethrow_exception(st->error);
  co_return std::move(st->result);
}

// host:port, [v6]:port or ip:port split into host and port; std::nullopt without a port.
std::optional<std::pair<std::string, std::string>> split_host_port(const std::string& target) {
  // The last colon separates the port, so [::1]:5432 splits into [::1] and 5432.
  auto colon = target.rfind(':');
  if (colon == std::string::npos || colon + 1 == target.size()) return std::nullopt;
  std::string host = target.substr(0, colon);
  std::string port = target.substr(colon + 1);
  // The digit and length tests come first so that stoul can neither throw nor overflow; 65535
  // passes and 65536 is refused.
  if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c) != 0; }) ||
      port.size() > 5 || std::stoul(port) > 65535) {
    return std::nullopt;
  }
  // The brackets are only notation: the address parser and the resolver take the bare ::1.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return std::nullopt;  // an IPv6 literal needs brackets when a port follows
  }
  return std::make_pair(std::move(host), std::move(port));
}

// The addresses of host:port: the literal address itself, else what the resolver gives (anew every time).
rt::awaitable<std::pair<std::vector<tcp::endpoint>, std::string>> resolve(const std::string& host,
                                                                          const std::string& port) {
  // Callers look at the list first and read the text only when the list is empty, so every path
  // that leaves it empty must supply a reason.
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  // The parse doubles as the test for a literal: an error here just means that host is a name to
  // look up.
  auto address = asio::ip::make_address(host, ec);
  // Both callers have already limited the port to digits and at most 65535, so the conversion and
  // the narrowing lose nothing.
  const auto port_number = static_cast<unsigned short>(std::stoul(port));
  if (!ec) {
    endpoints.emplace_back(address, port_number);
    co_return std::make_pair(std::move(endpoints), std::string());
  }
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto results = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::make_pair(std::move(endpoints), ec.message());
  for (const auto& r : results) endpoints.push_back(r.endpoint());
  if (endpoints.empty())
    co_return std::make_pair(std::move(endpoints), std::string("could not resolve to any address"));
  co_return std::make_pair(std::move(endpoints), std::string());
}

}  // namespace

// Splits an http or https URL into what the attempt needs, or gives std::nullopt. For https, the
// remainder me@[::1]:8443?x=1#top yields host ::1, port 8443, authority [::1]:8443 and target
// /?x=1.
std::optional<HttpUrl> parse_http_url(const std::string& url) {
  auto sep = url.find("://");
  if (sep == std::string::npos) return std::nullopt;
  std::string scheme = url.substr(0, sep);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  HttpUrl out;
  if (scheme == "http") {
    out.tls = false;
  } else if (scheme == "https") {
    out.tls = true;
  } else {
    return std::nullopt;
  }
  std::string rest = url.substr(sep + 3);
  // The fragment goes first, so that a slash or question mark inside it is not taken for the start
  // of the path.
  if (auto hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
  auto path_start = rest.find_first_of("/?");
  std::string authority = rest.substr(0, path_start);
  std::string path = path_start == std::string::npos ? std::string() : rest.substr(path_start);
  // User information is dropped and takes no part in the request; cutting at the last @ leaves
  // host and port.
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return std::nullopt;
  // Both parts are written into the request head, where a space would split the request line and a
  // line break would end it.
  if (authority.find_first_of(" \t\r\n") != std::string::npos ||
      path.find_first_of(" \t\r\n") != std::string::npos) {
    return std::nullopt;
  }
  std::string host = authority;
  // The scheme's default also stands when the authority ends in a bare colon, as in db: with
  // nothing after it.
  std::string port = out.tls ? "443" : "80";
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      if (after.size() > 1) port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    if (colon + 1 < authority.size()) port = authority.substr(colon + 1);
    // A colon left in the host means an IPv6 literal without brackets, whose last group cannot be
    // told from a port.
    if (host.find(':') != std::string::npos) return std::nullopt;
  }
  // Empty brackets end up here as an empty host. As in split_host_port, the checks before stoul
  // keep it from throwing.
  if (host.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c) != 0; }) ||
      std::stoul(port) > 65535) {
    return std::nullopt;
  }
  out.host = host;
  out.port = port;
  // Kept as written, with brackets and any explicit port, because it becomes the Host header; host
  // alone serves for connecting and for the certificate check.
  out.authority = authority;
  // A request target must start with a slash, so an empty path becomes / and ?x=1 becomes /?x=1.
  if (path.empty() || path.front() == '?') path.insert(path.begin(), '/');
  out.target = path;
  return out;
}

// One connection attempt: empty as soon as one of the target's addresses accepts, otherwise the
// reason. Nothing is sent.
rt::awaitable<std::optional<std::string>> tcp_attempt(std::string target, std::chrono::milliseconds limit) {
  // The lambda captures nothing and takes the target by value, so the text lives in the
  // coroutine's own frame. That matters when within gives up and the work runs on after
  // tcp_attempt has returned.
  auto work = [](std::string target) -> rt::awaitable<std::optional<std::string>> {
    auto hp = split_host_port(target);
    if (!hp) co_return std::string("invalid socket address");
    auto [endpoints, error] = co_await resolve(hp->first, hp->second);
    if (endpoints.empty()) co_return error;
    std::string last;
    // The addresses are tried in order under one common limit, with a new socket for each; if all
    // fail, the last error is reported.
    for (const auto& ep : endpoints) {
      tcp::socket socket(co_await asio::this_coro::executor);
      boost::system::error_code ec;
      co_await socket.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) {
        socket.close(ec);
        co_return std::nullopt;
      }
      last = ec.message();
    }
    co_return last;
  };
  auto outcome = co_await within(work(std::move(target)), limit);
  if (!outcome) co_return std::string("attempt did not finish within the time left");
  co_return *outcome;
}

// One GET request: any response whose header can be read counts as ready, and the status code is
// not looked at, so a 503 passes as a 200 does.
rt::awaitable<std::optional<std::string>> http_attempt(std::string target, std::chrono::milliseconds limit) {
  auto work = [](std::string url,
                 std::chrono::milliseconds limit) -> rt::awaitable<std::optional<std::string>> {
    auto parsed = parse_http_url(url);
    if (!parsed) co_return "builder error: invalid URL '" + url + "'";
    auto [endpoints, error] = co_await resolve(parsed->host, parsed->port);
    if (endpoints.empty()) co_return "error sending request: " + error;
    auto ex = co_await asio::this_coro::executor;
    beast::tcp_stream stream(ex);
    // Set once for the stream, so connecting, handshake, writing and reading share this one
    // deadline.
    stream.expires_after(limit);  // ends the attempt's own operations even when nobody waits for them
    boost::system::error_code ec;
    co_await stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return "error sending request: " + ec.message();

    beast::http::request<beast::http::empty_body> req{beast::http::verb::get, parsed->target, 11};
    req.set(beast::http::field::host, parsed->authority);
    req.set(beast::http::field::accept, "*/*");
    beast::flat_buffer buffer;
    beast::http::response_parser<beast::http::empty_body> parser;
    parser.skip(true);  // the body is not read
    if (!parsed->tls) {
      co_await beast::http::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return "error sending request: " + ec.message();
      co_await beast::http::async_read_header(stream, buffer, parser,
                                              asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return "error reading response: " + ec.message();
      co_return std::nullopt;
    }
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.set_default_verify_paths(ec);
    tls.set_verify_mode(asio::ssl::verify_peer);
    // The TLS layer only refers to stream, so the deadline set on it covers the encrypted traffic
    // too. Both stream and tls must outlive secure, which the order of declaration ensures.
    beast::ssl_stream<beast::tcp_stream&> secure(stream, tls);
    boost::system::error_code ignored;
    (void)asio::ip::make_address(parsed->host, ignored);
    // An error means the host is a name: it is sent as the server name, which TLS defines for
    // names only, and the certificate must match it. A literal address is matched against the
    // addresses in the certificate instead.
    if (ignored) {
      SSL_set_tlsext_host_name(secure.native_handle(), parsed->host.c_str());
      secure.set_verify_callback(asio::ssl::host_name_verification(parsed->host));
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(secure.native_handle()), parsed->host.c_str());
    }
    co_await secure.async_handshake(asio::ssl::stream_base::client,
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return "error sending request: " + ec.message();
    co_await beast::http::async_write(secure, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return "error sending request: " + ec.message();
    co_await beast::http::async_read_header(secure, buffer, parser,
                                            asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return "error reading response: " + ec.message();
    co_return std::nullopt;
  };
  auto outcome = co_await within(work(std::move(target), limit), limit);
  if (!outcome) co_return std::string("attempt did not finish within the time left");
  co_return *outcome;
}

}  // namespace detail

namespace {

enum class Kind { Tcp, Http };

// Tries until one attempt succeeds or the budget is spent. With 250 ms and a port that refuses at
// once, attempts start at about 0, 100 and 200 ms, and the time-out is reported at about 300 ms,
// since the budget is tested only between attempts.
rt::awaitable<Result<void>> wait_ready(Kind kind, std::string identifier, std::string target,
                                       std::uint64_t timeout_ms) {
  const auto start = Clock::now();
  const auto budget = std::chrono::milliseconds(timeout_ms);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto spent = Clock::now() - start;
    // Tested before the attempt, so a budget of 0 times out without trying at all.
    if (spent >= budget) {
      co_return make_error("[" + identifier + "] " + (kind == Kind::Tcp ? "TCP" : "HTTP") +
                           " healthcheck timed out after " + format_budget(budget));
    }
    // The attempt may use what is left of the budget, rounded up to a whole millisecond.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(budget - spent);
    std::optional<std::string> failure;
    if (kind == Kind::Tcp) {
      // The target is passed as a copy, because later rounds and the log lines need it again.
      failure = co_await detail::tcp_attempt(target, left);
    } else {
      failure = co_await detail::http_attempt(target, left);
    }
    if (!failure) {
      if (kind == Kind::Tcp) {
        KELVO_INFO(ev::message("tcp readiness passed"), ev::field("identifier", ev::display(identifier)),
                   ev::field("target", ev::display(target)));
      } else {
        KELVO_INFO(ev::message("http readiness passed"), ev::field("identifier", ev::display(identifier)),
                   ev::field("target", ev::display(target)));
      }
      co_return Result<void>{};
    }
    // A failed poll is normal while a service starts, so it is logged at trace level only, whereas
    // success is logged once at info level.
    if (kind == Kind::Tcp) {
      KELVO_TRACE(ev::message("tcp readiness poll failed"), ev::field("identifier", ev::display(identifier)),
                  ev::field("target", ev::display(target)), ev::field("error", ev::display(*failure)));
    } else {
      KELVO_TRACE(ev::message("http readiness poll failed"), ev::field("identifier", ev::display(identifier)),
                  ev::field("target", ev::display(target)), ev::field("error", ev::display(*failure)));
    }
    timer.expires_after(kRetryInterval);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw boost::system::system_error(ec);  // the wait was cancelled: give up with it
  }
}

// Every check runs on a strand of its own, so the bounded attempts touch their shared state from one
// thread at a time whatever runtime drives the check.
rt::awaitable<Result<void>> run_check(Kind kind, std::string identifier, std::string target,
                                      std::uint64_t timeout_ms) {
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  // Only the check runs on the strand; its result or exception comes back to the coroutine
  // awaiting here, on its own executor.
  co_return co_await asio::co_spawn(
      strand, wait_ready(kind, std::move(identifier), std::move(target), timeout_ms), asio::use_awaitable);
}

}  // namespace

// Not a coroutine itself: it hands on run_check's awaitable, which owns the strings and keeps no
// reference to this object. The work starts when the awaitable is awaited.
rt::awaitable<Result<void>> TcpHealthCheck::check(std::string identifier, std::string target,
                                                  std::uint64_t timeout_ms) const {
  return run_check(Kind::Tcp, std::move(identifier), std::move(target), timeout_ms);
}

rt::awaitable<Result<void>> HttpHealthCheck::check(std::string identifier, std::string target,
                                                   std::uint64_t timeout_ms) const {
  return run_check(Kind::Http, std::move(identifier), std::move(target), timeout_ms);
}

}  // namespace kelvo::ffi
