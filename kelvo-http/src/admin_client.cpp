/*
 * Sends admin requests to the stub server over HTTP or HTTPS and turns failures into error texts.
 * build_admin_client parses the optional CA certificates up front; the TLS context is built from
 * them on the first HTTPS request and then shared by the client's copies. The request methods all
 * go through send, which checks the URL, settles the time limits and returns either an error or a
 * response with its status. A client from for_operation holds its requests to one common deadline
 * and one timed-out flag, so a server that stopped answering is not waited for again.
 */
#include "kelvo/http/admin_client.hpp"

#include <array>
#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/events.hpp"
#include "kelvo/platform/http/client.hpp"
#include "kelvo/platform/url.hpp"

namespace kelvo::http {
namespace {

namespace asio = boost::asio;
namespace hc = kelvo::net;

constexpr std::string_view kClientName = "Boost.Beast";

// Unicode white space at either end of a UTF-8 text.
std::string_view trim_unicode_space(std::string_view s) {
  // Each multi-byte entry is matched as a whole sequence from its UTF-8 lead byte on, so trimming
  // valid UTF-8 cannot cut a character in half.
  static constexpr std::array<std::string_view, 25> spaces = {" ",
                                                              "\t",
                                                              "\n",
                                                              "\v",
                                                              "\f",
                                                              "\r",
                                                              "\xc2\x85",
                                                              "\xc2\xa0",
                                                              "\xe1\x9a\x80",
                                                              "\xe2\x80\x80",
                                                              "\xe2\x80\x81",
                                                              "\xe2\x80\x82",
                                                              "\xe2\x80\x83",
                                                              "\xe2\x80\x84",
                                                              "\xe2\x80\x85",
                                                              "\xe2\x80\x86",
                                                              "\xe2\x80\x87",
                                                              "\xe2\x80\x88",
                                                              "\xe2\x80\x89",
                                                              "\xe2\x80\x8a",
                                                              "\xe2\x80\xa8",
                                                              "\xe2\x80\xa9",
                                                              "\xe2\x80\xaf",
                                                              "\xe2\x81\x9f",
                                                              "\xe3\x80\x80"};
  // One pass may not be enough, because removing one entry can uncover another that was already
  // tried: for "\t x" the space is tried first and fails, the tab is removed next, and only the
  // second pass strips the space. The loop ends after a pass that removes nothing.
  for (bool changed = true; changed && !s.empty();) {
    changed = false;
    for (std::string_view sp : spaces) {
      if (s.starts_with(sp)) {
        s.remove_prefix(sp.size());
        changed = true;
      }
      if (s.ends_with(sp)) {
        s.remove_suffix(sp.size());
        changed = true;
      }
    }
  }
  // Still a view into the caller's text, so it must not outlive that text.
  return s;
}

// The admin URL as a request needs it: http or https in lower case, no user information, a numeric port.
Result<hc::Request> admin_request(std::string_view url) {
  const bool https = url.starts_with("https://");
  if (!https && !url.starts_with("http://")) {
    return make_error(fmt::format("unsupported URL {}: the scheme must be http or https", url));
  }
  const std::string_view rest = url.substr(https ? 8 : 7);
  if (rest.substr(0, rest.find_first_of("/?#")).find('@') != std::string_view::npos) {
    return make_error(fmt::format("unsupported URL {}: user information is not accepted", url));
  }
  auto parsed = parse_url(url);
  if (!parsed) return make_error(fmt::format("invalid URL {}", url));
  const Url& u = *parsed;
  if (u.host.empty()) return make_error(fmt::format("invalid URL {}: no host", url));
  auto port = u.port_number(https ? 443 : 80);
  if (!port) return make_error(fmt::format("invalid URL {}: bad port", url));
  hc::Request r;
  r.origin = hc::Origin{https, u.host, *port};
  r.host = u.authority;
  r.path = u.target;
  return r;
}

// The text of a request that got no answer.
std::string failure_text(const std::string& url, const std::string& host, const hc::Failure& f,
                         std::chrono::milliseconds timeout) {
  // A timeout comes first, whichever step it struck, and quotes the limit passed in rather than
  // the time really waited. Steps without a case of their own get the plain text after the switch.
  if (f.timed_out()) {
    return fmt::format(
        "request to {} failed: timed out after {}", url,
        events::format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout)));
  }
  switch (f.step()) {
    case hc::Step::resolve:
      return fmt::format("request to {} failed: resolving {}: {}", url, host, f.what());
    case hc::Step::connect:
      return fmt::format("request to {} failed: connect: {}", url, f.what());
    case hc::Step::handshake:
      return fmt::format("request to {} failed: TLS handshake: {}", url, f.what());
    default:
      break;
  }
  return fmt::format("request to {} failed: {}", url, f.what());
}

}  // namespace

// TLS state held through a shared pointer, so a client and its copies use one mutex and one
// context. extra_roots must be filled before the first context() call: the context made then is
// kept, and later changes to the list would not reach it.
struct AdminClient::Tls {
  std::vector<tls::Certificate> extra_roots;
  std::mutex mu;
  std::shared_ptr<tls::ClientContext> ctx;  // made on first HTTPS request

  Result<std::shared_ptr<tls::ClientContext>> context() {
    // The lock covers both the check and the creation, so two simultaneous first requests cannot
    // build two contexts. A failed creation leaves ctx null, so the next HTTPS request tries
    // again.
    std::lock_guard lock(mu);
    if (ctx) return ctx;
    tls::ClientOptions options;
    options.extra_roots = extra_roots;
    options.require_system_roots = true;
    auto made = tls::ClientContext::create(options);
    if (!made) return made;
    ctx = *made;
    return ctx;
  }
};

// Shared by the copies of one operation's client, hence the atomic flag. The deadline and limit
// are written once, before the client is handed out. Nothing here clears the flag, so after one
// timeout the operation's later requests fail at once.
struct AdminClient::Operation {
  std::chrono::steady_clock::time_point deadline;
  std::chrono::milliseconds limit;
  std::atomic<bool> timed_out{false};
};

// The clock starts here, not at the first request. Calling this on a client already within an
// operation starts a separate one with its own deadline and flag. The limit is kept beside the
// deadline because the error texts quote it.
AdminClient AdminClient::for_operation(std::chrono::milliseconds limit) const {
  AdminClient copy = *this;
  copy.operation_ = std::make_shared<Operation>();
  copy.operation_->deadline = std::chrono::steady_clock::now() + limit;
  copy.operation_->limit = limit;
  return copy;
}

// False for a client outside an operation, where timeouts are not remembered.
bool AdminClient::timed_out() const {
  return operation_ && operation_->timed_out.load();
}

// Gives texts such as "404 Not Found". A code without a case keeps its number: 299 becomes "299
// <unknown status code>".
std::string status_text(unsigned code) {
  std::string_view phrase;
  switch (code) {
    case 100:
      phrase = "Continue";
      break;
    case 101:
      phrase = "Switching Protocols";
      break;
    case 102:
      phrase = "Processing";
      break;
    case 200:
      phrase = "OK";
      break;
    case 201:
      phrase = "Created";
      break;
    case 202:
      phrase = "Accepted";
      break;
    case 203:
      phrase = "Non Authoritative Information";
      break;
    case 204:
      phrase = "No Content";
      break;
    case 205:
      phrase = "Reset Content";
      break;
    case 206:
      phrase = "Partial Content";
      break;
    case 207:
      phrase = "Multi-Status";
      break;
    case 208:
      phrase = "Already Reported";
      break;
    case 226:
      phrase = "IM Used";
      break;
    case 300:
      phrase = "Multiple Choices";
      break;
    case 301:
      phrase = "Moved Permanently";
      break;
    case 302:
      phrase = "Found";
      break;
    case 303:
      phrase = "See Other";
      break;
    case 304:
      phrase = "Not Modified";
      break;
    case 305:
      phrase = "Use Proxy";
      break;
    case 307:
      phrase = "Temporary Redirect";
      break;
    case 308:
      phrase = "Permanent Redirect";
      break;
    case 400:
      phrase = "Bad Request";
      break;
    case 401:
      phrase = "Unauthorized";
      break;
    case 402:
      phrase = "Payment Required";
      break;
    case 403:
      phrase = "Forbidden";
      break;
    case 404:
      phrase = "Not Found";
      break;
    case 405:
      phrase = "Method Not Allowed";
      break;
    case 406:
      phrase = "Not Acceptable";
      break;
    case 407:
      phrase = "Proxy Authentication Required";
      break;
    case 408:
      phrase = "Request Timeout";
      break;
    case 409:
      phrase = "Conflict";
      break;
    case 410:
      phrase = "Gone";
      break;
    case 411:
      phrase = "Length Required";
      break;
    case 412:
      phrase = "Precondition Failed";
      break;
    case 413:
      phrase = "Payload Too Large";
      break;
    case 414:
      phrase = "URI Too Long";
      break;
    case 415:
      phrase = "Unsupported Media Type";
      break;
    case 416:
      phrase = "Range Not Satisfiable";
      break;
    case 417:
      phrase = "Expectation Failed";
      break;
    case 418:
      phrase = "I'm a teapot";
      break;
    case 421:
      phrase = "Misdirected Request";
      break;
    case 422:
      phrase = "Unprocessable Entity";
      break;
    case 423:
      phrase = "Locked";
      break;
    case 424:
      phrase = "Failed Dependency";
      break;
    case 426:
      phrase = "Upgrade Required";
      break;
    case 428:
      phrase = "Precondition Required";
      break;
    case 429:
      phrase = "Too Many Requests";
      break;
    case 431:
      phrase = "Request Header Fields Too Large";
      break;
    case 451:
      phrase = "Unavailable For Legal Reasons";
      break;
    case 500:
      phrase = "Internal Server Error";
      break;
    case 501:
      phrase = "Not Implemented";
      break;
    case 502:
      phrase = "Bad Gateway";
      break;
    case 503:
      phrase = "Service Unavailable";
      break;
    case 504:
      phrase = "Gateway Timeout";
      break;
    case 505:
      phrase = "HTTP Version Not Supported";
      break;
    case 506:
      phrase = "Variant Also Negotiates";
      break;
    case 507:
      phrase = "Insufficient Storage";
      break;
    case 508:
      phrase = "Loop Detected";
      break;
    case 510:
      phrase = "Not Extended";
      break;
    case 511:
      phrase = "Network Authentication Required";
      break;
    default:
      phrase = "<unknown status code>";
  }
  return fmt::format("{} {}", code, phrase);
}

// Parsing the certificates here makes an unusable PEM abort at construction instead of at the
// first HTTPS request. They are stored before the client is returned, and so before a context can
// be built without them.
AdminClient build_admin_client(std::string_view /*admin_url*/, const std::optional<std::string>& admin_ca_pem,
                               std::chrono::milliseconds request_timeout) {
  AdminClient client;
  client.tls_ = std::make_shared<AdminClient::Tls>();
  client.timeout_ = request_timeout;
  if (admin_ca_pem) {
    // A PEM of white space alone counts as none given: the client gets no extra roots, where
    // parsing it could end in the abort for a missing certificate.
    std::string_view pem = trim_unicode_space(*admin_ca_pem);
    if (!pem.empty()) {
      auto read = tls::read_pem_certificates(pem);
      switch (read.problem) {
        case tls::PemCertificates::Problem::none:
          break;
        case tls::PemCertificates::Problem::out_of_memory:
          throw Abort(fmt::format("{} client for HTTP admin API: {}", kClientName, read.reason));
        case tls::PemCertificates::Problem::no_certificate:
          throw Abort(fmt::format("{} client for HTTP admin API: admin CA PEM holds no certificate ({})",
                                  kClientName, read.reason));
      }
      client.tls_->extra_roots = std::move(read.certificates);
    }
  }
  return client;
}

// A coroutine member, so the client must outlive the awaited call. A request without an answer
// yields an error; one whose body could not be read still yields a response, with body_error set,
// so callers must check both.
awaitable<Result<AdminResponse>> AdminClient::send(std::string_view method, std::string url,
                                                   std::vector<RequestHeader> headers,
                                                   std::optional<std::string> body,
                                                   std::optional<std::chrono::milliseconds> timeout) const {
  auto prepared = admin_request(url);
  if (!prepared) co_return make_error(prepared.error());
  hc::Request r = std::move(*prepared);
  r.method = std::string(method);
  for (auto& h : headers) r.headers.push_back(hc::Header{std::move(h.name), std::move(h.value)});
  r.body = std::move(body);
  r.timeout = timeout ? *timeout : timeout_;
  // Within an operation: at most the time it has left, and nothing more once the server stopped answering.
  std::chrono::milliseconds limit = r.timeout;
  if (operation_) {
    // Rounding up keeps a remainder below a millisecond usable: 0.4 ms becomes 1 ms, where
    // truncation would give 0 and count as expired.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(operation_->deadline - std::chrono::steady_clock::now());
    // A passed deadline sets the flag even when no single request timed out, so timed_out() is
    // true for this case too.
    if (operation_->timed_out.load() || left <= std::chrono::milliseconds::zero()) {
      operation_->timed_out.store(true);
      co_return make_error(fmt::format(
          "request to {} failed: timed out after {}", url,
          events::format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(operation_->limit))));
    }
    // With an operation limit of 10 s, 3 s left and a request timeout of 5 s, the request gets 3
    // s, but a timeout is reported as 10 s, the limit that really ran out. With 7 s left it keeps
    // its 5 s and the text says so.
    if (left < r.timeout) {
      r.timeout = left;
      limit = operation_->limit;
    }
  }
  // Connecting may not outlast the whole request, whose timeout may just have been shortened.
  r.connect_timeout = std::min(r.connect_timeout, r.timeout);
  if (r.origin.https) {
    auto ctx = tls_->context();
    if (!ctx) co_return make_error(fmt::format("request to {} failed: {}", url, ctx.error()));
    r.tls = *ctx;
  }
  // Copied now because r is moved into the call below and the failure text still needs the host.
  const std::string host = r.origin.host;
  std::optional<hc::Failure> failure;
  AdminResponse resp;
  try {
    auto res = co_await hc::send(std::move(r));
    resp.status = res.status;
    if (res.body_failure) {
      // The status is already known, so it is kept and only the body is reported as failed. A
      // timeout at this point still ends the operation.
      if (operation_ && res.body_failure->timed_out()) operation_->timed_out.store(true);
      resp.body_error =
          fmt::format("reading the response body of {} failed: {}", url, res.body_failure->what());
    } else {
      resp.body = std::move(res.body);
    }
  } catch (const hc::Failure& f) {
    // Only hc::Failure becomes an error result; other exceptions pass on to the awaiting caller.
    failure = f;
  }
  if (failure) {
    // Only a timeout marks the operation. After another failure, such as a refused connection, its
    // later requests are still sent.
    if (operation_ && failure->timed_out()) operation_->timed_out.store(true);
    co_return make_error(failure_text(url, host, *failure, limit));
  }
  co_return resp;
}

// The method name must be a literal or otherwise long-lived: send takes it as a view and copies it
// only when the coroutine runs, which can be after this function has returned.
awaitable<Result<AdminResponse>> AdminClient::get(std::string url,
                                                  std::optional<std::chrono::milliseconds> timeout) const {
  return send("GET", std::move(url), {}, std::nullopt, timeout);
}
awaitable<Result<AdminResponse>> AdminClient::del(std::string url) const {
  return send("DELETE", std::move(url));
}
// The content type is sent even when json is absent and the request has no body.
awaitable<Result<AdminResponse>> AdminClient::post_json(std::string url,
                                                        std::optional<std::string> json) const {
  return send("POST", std::move(url), {RequestHeader{"Content-Type", "application/json"}}, std::move(json));
}

}  // namespace kelvo::http
