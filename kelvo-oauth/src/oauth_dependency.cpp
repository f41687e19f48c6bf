// The OAuth server dependency's own steps (the lifecycle is the dependency base's): the listener bound before
// start returns, the readiness wait on its own discovery document, and a stop that lets requests in flight
// finish within 10 s.
#include "kelvo/oauth/oauth_dependency.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "kelvo/oauth/urls.hpp"
#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/events.hpp"
#include "kelvo/platform/http/client.hpp"
#include "kelvo/platform/http/server.hpp"
#include "kelvo/platform/runtime.hpp"
#include "kelvo/platform/tls/context.hpp"
#include "kelvo/platform/url.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_oauth::oauth_server";
constexpr std::string_view dependency_target = "kelvo_oauth::oauth_dependency";
}  // namespace

namespace kelvo::oauth {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace ev = kelvo::events;

namespace {

constexpr std::chrono::seconds kReadyBudget{30};
constexpr std::chrono::milliseconds kPollEvery{100};
constexpr std::chrono::milliseconds kMinAttempt{1000};
constexpr std::chrono::seconds kStopBound{10};

std::string status_text(unsigned status) {
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  return fmt::format(
      "{} {}", status,
      reason.empty() || reason == "<unknown-status>" ? "<unknown status code>" : std::string(reason));
}

// The outcome as Some("...") with backslash escapes, or None.
std::string debug_outcome(const std::optional<std::string>& outcome) {
  if (!outcome) return "None";
  std::string out = "Some(\"";
  for (unsigned char c : *outcome) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\")";
}

std::string endpoint_text(const asio::ip::address& ip, std::uint16_t port) {
  return fmt::format("{}:{}", url_host(ip.to_string()), port);
}

http_client::ServerResponse to_beast(HttpResponse answer, unsigned version) {
  http_client::ServerResponse res{static_cast<bhttp::status>(answer.status), version};
  for (auto& h : answer.headers) {
    if (bhttp::string_to_field(h.name) == bhttp::field::content_length) continue;  // the server sets it
    res.set(h.name, h.value);
  }
  res.body() = std::move(answer.body);
  return res;
}

}  // namespace

// One running server: the listener, what it serves, and the runtime it runs on.
class OAuthServer {
 public:
  std::string issuer;
  std::string base_url;
  std::shared_ptr<const OAuthServerState> state;
  std::unique_ptr<http_client::Server> server;
  rt::Runtime* runtime = nullptr;  // the runtime the server's connections live on
  int listener_fd = -1;            // the listening socket's descriptor, for a drop after that runtime is gone
};

namespace {
// Servers whose runtime went before they were stopped: their Asio objects cannot be destroyed any more, so
// they are kept here for the rest of the process (a few hundred bytes each).
void keep_orphaned(http_client::Server* server) {
  static std::mutex mutex;
  static auto* servers = new std::vector<http_client::Server*>();
  std::lock_guard lock(mutex);
  servers->push_back(server);
}

}  // namespace

OAuthDependency::OAuthDependency(OAuthDependencyParts parts,
                                 std::optional<std::vector<std::unique_ptr<Dependency>>> children)
    : DependencyBase({.target = dependency_target,
                      .started = "started",
                      .restarting = "restarting oauth server",
                      .drop_while_running = "drop while oauth server running; forcing stop",
                      .step_timings = false,
                      .hard_reset = HardReset::stop_then_start},
                     parts.id, std::move(children)),
      parts_(std::move(parts)) {}

OAuthDependency::~OAuthDependency() {
  stop_on_drop();
}

asio::awaitable<void> OAuthDependency::soft_reset() {
  if (!running()) co_return;
  log_event(ev::Level::Debug, "no-op", {ev::field("phase", "soft_reset")});
}

void OAuthDependency::log_started(Clock::time_point since) const {
  log_event(ev::Level::Debug, "started",
            {ev::field("issuer", server_ ? server_->issuer : std::string()),
             ev::field("elapsed", ev::elapsed<Clock>(since, Clock::now()))});
}

void OAuthDependency::log_stopped(Clock::time_point) const {
  log_event(ev::Level::Debug, "stopped", {ev::field("phase", "stopped")});
}

std::optional<std::string> OAuthDependency::base_url() const {
  if (!server_) return std::nullopt;
  return server_->base_url;
}

std::optional<std::string> OAuthDependency::issuer() const {
  if (!server_) return std::nullopt;
  return server_->issuer;
}

std::optional<asio::ip::tcp::endpoint> OAuthDependency::local_endpoint() const {
  if (!server_) return std::nullopt;
  return server_->server->local_endpoint();
}

asio::awaitable<void> OAuthDependency::start_container() {
  const std::string name(id());
  if (server_) throw Abort(fmt::format("[Oauth-{}] oauth server already running", name));

  std::shared_ptr<asio::ssl::context> tls;
  if (parts_.tls_pem) {
    auto made = tls::server_context(parts_.tls_pem->certificate_pem, parts_.tls_pem->private_key_pem);
    if (!made) throw Abort(fmt::format("[Oauth-{}] invalid TLS PEM: {}", name, made.error()));
    tls = std::move(*made);
  }

  // The route table sees the state through a slot filled once the bound port (and so the issuer) is known.
  auto slot = std::make_shared<std::shared_ptr<const OAuthEndpoints>>();
  auto handler = [slot](http_client::ServerRequest request) -> asio::awaitable<http_client::ServerResponse> {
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

  http_client::Server::Options options;
  options.endpoint = asio::ip::tcp::endpoint(parts_.listen_ip, parts_.port);
  options.tls = tls;
  // The handlers only read the shared state: requests of different connections are signed at the same time.
  options.concurrent = true;
  auto executor = co_await asio::this_coro::executor;
  std::unique_ptr<http_client::Server> server;
  try {
    server = std::make_unique<http_client::Server>(executor, options, handler);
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

asio::awaitable<void> OAuthDependency::wait_ready() {
  const std::string name(id());
  if (!server_) throw Abort(fmt::format("[Oauth-{}] readiness: server not started", name));
  const auto start = rt::Clock::now();
  const std::string url = server_->base_url + "/.well-known/oauth-authorization-server";
  auto target = http_client::parse_target(url);
  if (!target) throw Abort(fmt::format("[Oauth-{}] readiness: HTTP client: {}", name, target.error()));

  std::shared_ptr<tls::ClientContext> trust;
  if (parts_.tls_pem) {
    // Exactly the server's own certificate is accepted, whatever names it holds: the probe reaches its own
    // listener by address.
    auto certs = tls::read_pem_certificates(parts_.tls_pem->certificate_pem);
    if (certs.certificates.empty())
      throw Abort(fmt::format("[Oauth-{}] readiness: HTTP client: {}", name, certs.reason));
    tls::ClientOptions client_options;
    client_options.pinned = certs.certificates.front();
    auto made = tls::ClientContext::create(client_options);
    if (!made) throw Abort(fmt::format("[Oauth-{}] readiness: HTTP client: {}", name, made.error()));
    trust = std::move(*made);
  }

  KELVO_DEBUG(ev::field("subsystem", "oauth"), ev::field("log_label", name), ev::field("dependency", name),
              ev::field("url", url), ev::field("overall", ev::duration(kReadyBudget)),
              ev::field("poll_every", ev::duration(kPollEvery)),
              ev::message("readiness probe loop starting"));
  std::uint64_t attempts = 0;
  std::optional<std::string> last_outcome;
  for (;;) {
    const auto spent = rt::Clock::now() - start;
    if (spent >= kReadyBudget) {
      throw Abort(
          fmt::format("[Oauth-{}] did not become ready within 30s. url={}, attempts={}, last_outcome={}",
                      name, url, attempts, debug_outcome(last_outcome)));
    }
    if (attempts != UINT64_MAX) ++attempts;
    const auto attempt_start = rt::Clock::now();
    // Every attempt is bounded by the time left (at least a second), so a stalled peer cannot hang start.
    const auto left = std::max<rt::Clock::duration>(kReadyBudget - spent, kMinAttempt);
    http_client::Request request;
    request.origin = target->origin;
    request.path = target->path;
    request.host = target->authority;
    request.tls = trust;
    request.reuse = false;
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(left);
    request.connect_timeout = request.timeout;
    try {
      auto response = co_await http_client::send(std::move(request));
      if (response.status >= 200 && response.status <= 299) {
        KELVO_DEBUG(ev::field("subsystem", "oauth"), ev::field("log_label", name),
                    ev::field("dependency", name), ev::field("attempts", attempts),
                    ev::field("elapsed_total", ev::duration(rt::Clock::now() - start)),
                    ev::field("status", status_text(response.status)),
                    ev::message("readiness probe succeeded"));
        co_return;
      }
      last_outcome = "http " + status_text(response.status);
      KELVO_ERROR(ev::field("subsystem", "oauth"), ev::field("log_label", name),
                  ev::field("dependency", name), ev::field("attempt", attempts),
                  ev::field("elapsed", ev::duration(rt::Clock::now() - attempt_start)),
                  ev::field("status", status_text(response.status)),
                  ev::message("readiness probe non-success (will retry)"));
    } catch (const http_client::Failure& failure) {
      last_outcome = std::string("send error: ") + failure.what();
      KELVO_ERROR(ev::field("subsystem", "oauth"), ev::field("log_label", name),
                  ev::field("dependency", name), ev::field("attempt", attempts),
                  ev::field("elapsed", ev::duration(rt::Clock::now() - attempt_start)),
                  ev::field("error", std::string(failure.what())),
                  ev::message("readiness probe send failed (will retry)"));
    }
    co_await rt::sleep_for(kPollEvery);
  }
}

asio::awaitable<void> OAuthDependency::stop_container() {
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
  const auto executor = co_await asio::this_coro::executor;
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto on_done = [done](std::exception_ptr) { done->store(true); };
  asio::co_spawn(executor, record->server->stop(), std::move(on_done));
  constexpr auto poll = std::chrono::milliseconds(5);
  const auto polls = static_cast<int>(std::chrono::milliseconds(kStopBound) / poll);
  for (int i = 0; i < polls; ++i) {
    if (done->load()) break;
    co_await rt::sleep_for(poll);
  }
  if (!done->load()) {
    KELVO_WARN(ev::field("subsystem", "oauth"), ev::field("phase", "stop"),
               ev::field("dependency", std::string(id())),
               ev::message("oauth server shutdown timed out; aborting task"));
    // Dropping the server closes the listener and every connection still open.
    record->server.reset();
    for (int i = 0; i < 400; ++i) {
      if (done->load()) break;
      co_await rt::sleep_for(poll);
    }
  }
  record.reset();
}

std::unique_ptr<OAuthDependency> OAuthDependencyBuilder::build() && {
  auto taken = std::move(children);
  children.reset();
  auto parts = std::move(*this).build_parts();
  return std::make_unique<OAuthDependency>(std::move(parts), std::move(taken));
}

std::unique_ptr<OAuthDependency> build_oauth_dependency(OAuthDependencyBuilder&& builder) {
  return std::move(builder).build();
}

}  // namespace kelvo::oauth
