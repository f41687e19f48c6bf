// The OAuth server dependency: its lifecycle is the dependency base's, its server steps are
// oauth_server.cpp's.
#include "kelvo/oauth/oauth_dependency.hpp"

#include <vector>

#include "kelvo/oauth/healthcheck.hpp"
#include "kelvo/platform/events.hpp"
#include "kelvo/platform/http/server.hpp"
#include "oauth_server.hpp"

namespace {
constexpr std::string_view dependency_target = "kelvo_oauth::oauth_dependency";
}  // namespace

namespace kelvo::oauth {

namespace asio = boost::asio;
namespace ev = kelvo::events;

// parts.id is read for the base before parts is moved, and the probe reads parts_, not the emptied
// argument; as members are initialised in declaration order, parts_ must be declared before
// readiness_probe_. With TLS the probe is given the server's own certificate, otherwise nothing.
OAuthDependency::OAuthDependency(OAuthDependencyParts parts,
                                 std::optional<std::vector<std::unique_ptr<Dependency>>> children)
    : DependencyBase({.target = dependency_target,
                      .started = "started",
                      .restarting = "restarting oauth server",
                      .drop_while_running = "drop while oauth server running; forcing stop",
                      .step_timings = false,
                      .hard_reset = HardReset::stop_then_start},
                     parts.id, std::move(children)),
      parts_(std::move(parts)),
      readiness_probe_(std::make_unique<OAuthReadinessProbe>(
          parts_.tls_pem ? std::optional<std::string>(parts_.tls_pem->certificate_pem) : std::nullopt)) {}

// The stop has to run here: once this body ends, server_ and the other members are destroyed
// before the base's destructor begins.
OAuthDependency::~OAuthDependency() {
  stop_on_drop();
}

awaitable<void> OAuthDependency::soft_reset() {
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

// Empty until a start has set up the server and again as soon as a stop begins, because
// stop_container first moves the record out of server_.
std::optional<std::string> OAuthDependency::base_url() const {
  if (!server_) return std::nullopt;
  return server_->base_url;
}

std::optional<std::string> OAuthDependency::issuer() const {
  if (!server_) return std::nullopt;
  return server_->issuer;
}

// Asks the live listener, so a configured port of 0 shows up here as the port really bound.
std::optional<asio::ip::tcp::endpoint> OAuthDependency::local_endpoint() const {
  if (!server_) return std::nullopt;
  return server_->server->local_endpoint();
}

std::unique_ptr<OAuthDependency> OAuthDependencyBuilder::build() && {
  auto taken = std::move(children);
  // A moved-from optional still counts as set, so it is reset to leave the builder without
  // children before build_parts consumes it.
  children.reset();
  auto parts = std::move(*this).build_parts();
  return std::make_unique<OAuthDependency>(std::move(parts), std::move(taken));
}

std::unique_ptr<OAuthDependency> build_oauth_dependency(OAuthDependencyBuilder&& builder) {
  return std::move(builder).build();
}

}  // namespace kelvo::oauth
