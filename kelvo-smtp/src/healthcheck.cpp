// The SMTP readiness probe: one greeting read per attempt, over TLS when the server speaks it at once.
#include "kelvo/smtp/healthcheck.hpp"

#include <array>
#include <chrono>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/events.hpp"
#include "kelvo/platform/http/socket.hpp"
#include "kelvo/platform/runtime.hpp"
#include "kelvo/platform/tls/context.hpp"
#include "kelvo/platform/url.hpp"
#include "kelvo/platform/utf8.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_smtp::smtp_dependency::healthcheck";
}

namespace kelvo::smtp {

namespace asio = boost::asio;
namespace ev = kelvo::events;
using tcp = asio::ip::tcp;

namespace {

constexpr std::chrono::seconds kStepLimit{2};
constexpr std::chrono::milliseconds kRetryInterval{100};

// "host:port", the host possibly an IPv6 address in brackets.
bool split_target(const std::string& target, std::string& host, std::string& port) {
  auto split = split_host_port(target);
  if (!split || !split->port || split->port->empty() || split->host.empty()) return false;
  host = std::move(split->host);
  port = std::move(*split->port);
  return true;
}

bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// The three bytes as text, invalid UTF-8 replaced.
std::string shown(const std::array<char, 3>& bytes) {
  return kelvo::utf8::to_valid(std::string_view(bytes.data(), bytes.size()));
}

// Reads the first three bytes of the greeting from `stream` within the step limit.
template <class Stream>
awaitable<Result<void>> read_greeting(Stream& stream) {
  std::array<char, 3> bytes{};
  boost::system::error_code ec;
  auto read = [&]() -> awaitable<void> {
    co_await asio::async_read(stream, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
  };
  if (!co_await rt::with_deadline(read(), kStepLimit)) co_return make_error("banner read timed out");
  if (ec) co_return make_error(is_end_of_stream(ec) ? std::string("early eof") : ec.message());
  if (std::string_view(bytes.data(), 3) != "220")
    co_return make_error("unexpected smtp banner prefix: " + shown(bytes));
  co_return Result<void>{};
}

}  // namespace

awaitable<Result<void>> smtp_banner_attempt(const std::string& target,
                                            const std::optional<std::string>& certificate) {
  std::string host, port;
  if (!split_target(target, host, port)) co_return make_error("invalid socket address syntax");
  auto ex = co_await asio::this_coro::executor;

  // The connection, resolution included, within the step limit.
  tcp::socket socket(ex);
  std::optional<std::string> connect_error;
  auto connect = [&]() -> awaitable<void> {
    tcp::resolver resolver(ex);
    boost::system::error_code ec;
    auto endpoints =
        co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      connect_error = ec.message();
      co_return;
    }
    if (endpoints.empty()) {
      connect_error = "could not resolve to any address";
      co_return;
    }
    // Opened close-on-exec, as every connection of the library is.
    ec = co_await net::connect_cloexec(socket, endpoints);
    if (ec) connect_error = ec.message();
  };
  if (!co_await rt::with_deadline(connect(), kStepLimit)) co_return make_error("connect timed out");
  if (connect_error) co_return make_error(*connect_error);

  if (!certificate) co_return co_await read_greeting(socket);

  // Implicit TLS: the dependency's own certificate is trusted beside the system's roots, and whichever
  // certificate the server shows must name the host.
  tls::ClientOptions options;
  auto pem = tls::read_pem_certificates(*certificate);
  if (pem.certificates.empty()) co_return make_error("tls certificate: " + pem.reason);
  options.extra_roots = std::move(pem.certificates);
  auto context = tls::ClientContext::create(options);
  if (!context) co_return make_error("tls context: " + context.error());
  asio::ssl::stream<tcp::socket> stream(std::move(socket), (*context)->native());
  (*context)->prepare(stream.native_handle(), host);
  boost::system::error_code ec;
  auto handshake = [&]() -> awaitable<void> {
    co_await stream.async_handshake(asio::ssl::stream_base::client,
                                    asio::redirect_error(asio::use_awaitable, ec));
  };
  if (!co_await rt::with_deadline(handshake(), kStepLimit)) co_return make_error("tls handshake timed out");
  if (ec) {
    if (is_end_of_stream(ec)) co_return make_error("tls handshake: early eof");
    co_return make_error("tls handshake: " + ec.message());
  }
  co_return co_await read_greeting(stream);
}

awaitable<Result<void>> SmtpReadinessProbe::check(std::string identifier, std::string target,
                                                  std::uint64_t timeout_ms) const {
  const auto limit = readiness_budget(timeout_ms);
  const auto begin = rt::Clock::now();
  // At least one attempt; the time is looked at after each, so that the failure names the last one.
  auto attempt = [&](rt::Clock::duration) -> awaitable<std::optional<Result<void>>> {
    auto outcome = co_await smtp_banner_attempt(target, certificate_);
    if (outcome) co_return Result<void>{};
    if (rt::Clock::now() - begin >= limit) {
      co_return make_error(fmt::format("[Smtp-{}] readiness probe against {} did not succeed within {}: {}",
                                       identifier, target, ev::format_duration(limit), outcome.error()));
    }
    KELVO_DEBUG(ev::field("subsystem", "smtp"), ev::field("error", outcome.error()),
                ev::field("dependency", identifier), ev::message("readiness probe failed (will retry)"));
    co_return std::nullopt;
  };
  co_return std::move(*co_await rt::retry_until(rt::Clock::duration::max(), kRetryInterval, attempt));
}

}  // namespace kelvo::smtp
