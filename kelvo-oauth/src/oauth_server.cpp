// The OAuth server's steps, called by the dependency's start and stop: the listener bound before start
// returns, the readiness wait on its own discovery document, and a stop that lets requests in flight finish
// within 10 s.
#include "oauth_server.hpp"
#include "kelvo/oauth/oauth_dependency.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "kelvo/oauth/healthcheck.hpp"
#include "kelvo/oauth/urls.hpp"
#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/events.hpp"
#include "kelvo/platform/http/server.hpp"
#include "kelvo/platform/runtime.hpp"
#include "kelvo/platform/tls/context.hpp"
#include "kelvo/platform/url.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_oauth::oauth_server";
}  // namespace

namespace kelvo::oauth {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace ev = kelvo::events;

namespace {

constexpr std::uint64_t kReadyBudgetMs = 30000;
constexpr std::chrono::seconds kStopBound{10};

std::string endpoint_text(const asio::ip::address& ip, std::uint16_t port) {
  return fmt::format("{}:{}", url_host(ip.to_string()), port);
}

net::ServerResponse to_beast(HttpResponse answer, unsigned version) {
  net::ServerResponse res{static_cast<bhttp::status>(answer.status), version};
  for (auto& h : answer.headers) {
    if (bhttp::string_to_field(h.name) == bhttp::field::content_length) continue;  // the server sets it
    res.set(h.name, h.value);
  }
  res.body() = std::move(answer.body);
  return res;
}

// Servers whose runtime went before they were stopped: their Asio objects cannot be destroyed any more, so
// they are kept here for the rest of the process (a few hundred bytes each).
void keep_orphaned(net::Server* server) {
  static std::mutex mutex;
  static auto* servers = new std::vector<net::Server*>();
  std::lock_guard lock(mutex);
  servers->push_back(server);
}

}  // namespace

awaitable<void> OAuthDependency::start_container() {
  const std::string name(id());
  if (server_) throw Abort(fmt::format("[Oauth-{}] oauth server already running", name));

  if (parts_.tls_pem && !server_tls_) {
    auto made = tls::server_context(parts_.tls_pem->certificate_pem, parts_.tls_pem->private_key_pem);
    if (!made) throw Abort(fmt::format("[Oauth-{}] invalid TLS PEM: {}", name, made.error()));
    server_tls_ = std::move(*made);
    // No session tickets: nothing resumes a session with a test server, and writing two of them after every
    // handshake is a good part of what an HTTPS start costs.
    SSL_CTX_set_num_tickets(server_tls_->native_handle(), 0);
  }
  const std::shared_ptr<asio::ssl::context> tls = server_tls_;

  // The route table sees the state through a slot filled once the bound port (and so the issuer) is known.
  auto slot = std::make_shared<std::shared_ptr<const OAuthEndpoints>>();
  auto handler = [slot](net::ServerRequest request) -> awaitable<net::ServerResponse> {
    HttpRequest req;
    // The answer to HEAD is the GET answer's head: the server writes its headers and length, not its body.
    req.method = request.method() == bhttp::verb::head ? "GET" : std::string(request.method_string());
    req.target = std::string(request.target());
    for (const auto& f : request)
      req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    req.body = std::move(request.body());
    const auto endpoints = std::atomic_load(slot.get());
    if (!endpoints) co_return to_beast(HttpResponse{503, {}, {}}, request.version());
    co_return to_beast(endpoints->handle(req), request.version());
  };

  net::Server::Options options;
  options.endpoint = asio::ip::tcp::endpoint(parts_.listen_ip, parts_.port);
  options.tls = tls;
  // The handlers only read the shared state: requests of different connections are signed at the same time.
  options.concurrent = true;
  auto executor = co_await asio::this_coro::executor;
  std::unique_ptr<net::Server> server;
  try {
    server = std::make_unique<net::Server>(executor, options, handler);
  } catch (const boost::system::system_error& e) {
    throw Abort(fmt::format("[Oauth-{}] bind {}: {}", name, endpoint_text(parts_.listen_ip, parts_.port),
                            e.code().message()));
  }
  const std::uint16_t bound = server->local_endpoint().port();
  const std::string base = server_base_url(parts_.tls_pem.has_value(), parts_.listen_ip, bound);
  std::string issuer = metadata_base(parts_.metadata_base_url, base);

  auto state = std::make_shared<OAuthServerState>(
      OAuthServerState{make_metadata(issuer, parts_.scopes), parts_.keys, parts_.token_lifetime_secs});
  state->dependency = name;
  std::shared_ptr<const OAuthServerState> shared = state;
  std::atomic_store(slot.get(), std::make_shared<const OAuthEndpoints>(shared));

  auto record = std::make_unique<OAuthServer>();
  record->issuer = std::move(issuer);
  record->base_url = base;
  record->state = std::move(shared);
  record->runtime = rt::Runtime::current();
  record->listener_fd = server->native_listener();
  server->start();
  record->server = std::move(server);
  server_ = std::move(record);
}

awaitable<void> OAuthDependency::wait_ready() {
  const std::string name(id());
  if (!server_) throw Abort(fmt::format("[Oauth-{}] readiness: server not started", name));
  // Always the bound address, never the advertised metadata base.
  auto ready = co_await readiness_probe_->check(name, server_->base_url, kReadyBudgetMs);
  if (!ready) throw Abort(ready.error());
}

awaitable<void> OAuthDependency::stop_container() {
  if (!server_) co_return;
  std::unique_ptr<OAuthServer> record = std::move(server_);
  rt::Runtime* owner = record->runtime;
  if (owner != nullptr && owner->is_shut_down()) {
    // The runtime the listener lived on is gone, and with it every connection it served. The listener's
    // descriptor is closed here; its Asio object belonged to that runtime and must not be touched again, so
    // it is left unreleased.
    if (record->listener_fd >= 0) {
      ::shutdown(record->listener_fd, SHUT_RDWR);
      ::close(record->listener_fd);
    }
    keep_orphaned(record->server.release());
    co_return;
  }
  // Graceful: no new connections, idle keep-alive connections closed at once, requests in flight finish.
  // How the graceful stop ends does not matter, only that it has.
  auto graceful = [](net::Server& server) -> awaitable<void> {
    try {
      co_await server.stop();
    } catch (const std::exception&) {
    }
  };
  if (!co_await rt::with_deadline(graceful(*record->server), kStopBound)) {
    KELVO_WARN(ev::field("subsystem", "oauth"), ev::field("phase", "stop"),
               ev::field("dependency", std::string(id())),
               ev::message("oauth server shutdown timed out; aborting task"));
  }
  // Dropping the server closes the listener and every connection still open.
  record.reset();
}

}  // namespace kelvo::oauth
