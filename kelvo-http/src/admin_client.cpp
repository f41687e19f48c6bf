#include "kelvo/http/admin_client.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <mutex>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "kelvo/platform/abort.hpp"

namespace kelvo::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kClientName = "Boost.Beast";

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

std::string openssl_error(std::string_view fallback) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Unicode white space at either end of a UTF-8 text.
std::string_view trim_unicode_space(std::string_view s) {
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
  return s;
}

struct Url {
  bool https = false;
  std::string host;       // without brackets
  std::string host_port;  // as written, for the Host header
  std::string port;
  std::string target;  // path and query, at least "/"
};

Result<Url> parse_url(std::string_view url) {
  Url u;
  std::string_view rest;
  if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else if (url.starts_with("https://")) {
    u.https = true;
    rest = url.substr(8);
  } else {
    return make_error(fmt::format("unsupported URL {}: the scheme must be http or https", url));
  }
  auto slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  std::string_view target = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  if (authority.find('@') != std::string_view::npos) {
    return make_error(fmt::format("unsupported URL {}: user information is not accepted", url));
  }
  u.host_port = std::string(authority);
  std::string_view host = authority, port;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return make_error(fmt::format("invalid URL {}", url));
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return make_error(fmt::format("invalid URL {}", url));
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return make_error(fmt::format("invalid URL {}: no host", url));
  for (char c : port) {
    if (c < '0' || c > '9') return make_error(fmt::format("invalid URL {}: bad port", url));
  }
  u.host = std::string(host);
  u.port = port.empty() ? std::string(u.https ? "443" : "80") : std::string(port);
  u.target = target.empty()            ? std::string("/")
             : target.starts_with("?") ? "/" + std::string(target)
                                       : std::string(target);
  return u;
}

template <class Stream>
asio::awaitable<Result<AdminResponse>> exchange(Stream& stream, bhttp::request<bhttp::string_body>& req,
                                                const std::string& url) {
  auto [wec, wn] = co_await bhttp::async_write(stream, req, use_tuple);
  (void)wn;
  if (wec) co_return make_error(fmt::format("request to {} failed: {}", url, wec.message()));
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(boost::none);
  auto [hec, hn] = co_await bhttp::async_read_header(stream, buf, parser, use_tuple);
  (void)hn;
  if (hec) co_return make_error(fmt::format("request to {} failed: {}", url, hec.message()));
  AdminResponse resp;
  resp.status = parser.get().result_int();
  if (!parser.is_done()) {
    auto [bec, bn] = co_await bhttp::async_read(stream, buf, parser, use_tuple);
    (void)bn;
    if (bec) {
      resp.body_error = fmt::format("reading the response body of {} failed: {}", url, bec.message());
      co_return resp;
    }
  }
  resp.body = std::move(parser.get().body());
  co_return resp;
}

}  // namespace

struct AdminClient::Tls {
  std::vector<X509Ptr> extra_roots;
  std::mutex mu;
  std::unique_ptr<asio::ssl::context> ctx;  // made on first HTTPS request

  Result<asio::ssl::context*> context() {
    std::lock_guard lock(mu);
    if (ctx) return ctx.get();
    auto c = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    boost::system::error_code ec;
    c->set_default_verify_paths(ec);
    if (ec) return make_error(fmt::format("loading the system's root certificates failed: {}", ec.message()));
    X509_STORE* store = SSL_CTX_get_cert_store(c->native_handle());
    for (const auto& cert : extra_roots) {
      if (X509_STORE_add_cert(store, cert.get()) != 1) {
        ERR_clear_error();  // the same certificate twice is not a failure
      }
    }
    c->set_verify_mode(asio::ssl::verify_peer);
    ctx = std::move(c);
    return ctx.get();
  }
};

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

AdminClient build_admin_client(std::string_view /*admin_url*/,
                               const std::optional<std::string>& admin_ca_pem) {
  AdminClient client;
  client.tls_ = std::make_shared<AdminClient::Tls>();
  if (admin_ca_pem) {
    std::string_view pem = trim_unicode_space(*admin_ca_pem);
    if (!pem.empty()) {
      ERR_clear_error();
      BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
      if (bio == nullptr) {
        throw Abort(
            fmt::format("{} client for HTTP admin API: {}", kClientName, openssl_error("out of memory")));
      }
      while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        client.tls_->extra_roots.emplace_back(cert);
      }
      BIO_free(bio);
      if (client.tls_->extra_roots.empty()) {
        throw Abort(fmt::format("{} client for HTTP admin API: admin CA PEM holds no certificate ({})",
                                kClientName, openssl_error("no PEM data")));
      }
      ERR_clear_error();  // the end of the PEM text leaves a "no start line" entry behind
    }
  }
  return client;
}

asio::awaitable<Result<AdminResponse>> AdminClient::send(std::string_view method, std::string url,
                                                         std::vector<RequestHeader> headers,
                                                         std::optional<std::string> body) const {
  auto parsed = parse_url(url);
  if (!parsed) co_return make_error(parsed.error());
  const Url& u = *parsed;

  bhttp::request<bhttp::string_body> req;
  req.method_string(beast::string_view(method.data(), method.size()));
  req.target(u.target);
  req.version(11);
  req.set(bhttp::field::host, u.host_port);
  for (const auto& h : headers) req.set(h.name, h.value);
  if (body) {
    req.body() = std::move(*body);
    req.prepare_payload();
  } else if (method == "POST" || method == "PUT") {
    req.content_length(0);
  }

  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(u.host, u.port, use_tuple);
  if (rec)
    co_return make_error(fmt::format("request to {} failed: resolving {}: {}", url, u.host, rec.message()));

  if (!u.https) {
    beast::tcp_stream stream(ex);
    auto [cec, ep] = co_await stream.async_connect(endpoints, use_tuple);
    (void)ep;
    if (cec) co_return make_error(fmt::format("request to {} failed: connect: {}", url, cec.message()));
    auto result = co_await exchange(stream, req, url);
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return result;
  }

  auto ctx = tls_->context();
  if (!ctx) co_return make_error(fmt::format("request to {} failed: {}", url, ctx.error()));
  beast::ssl_stream<beast::tcp_stream> stream(ex, **ctx);
  boost::system::error_code addr_ec;
  auto addr = asio::ip::make_address(u.host, addr_ec);
  X509_VERIFY_PARAM* param = SSL_get0_param(stream.native_handle());
  if (!addr_ec) {
    X509_VERIFY_PARAM_set1_ip_asc(param, u.host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, u.host.c_str(), 0);
    SSL_set_tlsext_host_name(stream.native_handle(), u.host.c_str());
  }
  (void)addr;
  auto [cec, ep] = co_await beast::get_lowest_layer(stream).async_connect(endpoints, use_tuple);
  (void)ep;
  if (cec) co_return make_error(fmt::format("request to {} failed: connect: {}", url, cec.message()));
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (hec) co_return make_error(fmt::format("request to {} failed: TLS handshake: {}", url, hec.message()));
  auto result = co_await exchange(stream, req, url);
  boost::system::error_code ignored;
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
  co_return result;
}

asio::awaitable<Result<AdminResponse>> AdminClient::get(std::string url) const {
  return send("GET", std::move(url));
}
asio::awaitable<Result<AdminResponse>> AdminClient::del(std::string url) const {
  return send("DELETE", std::move(url));
}
asio::awaitable<Result<AdminResponse>> AdminClient::post_json(std::string url,
                                                              std::optional<std::string> json) const {
  return send("POST", std::move(url), {RequestHeader{"Content-Type", "application/json"}}, std::move(json));
}

}  // namespace kelvo::http
