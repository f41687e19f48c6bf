// The OAuth server dependency: an authorization server served inside the library itself (no container) on
// the Kelvo's runtime, over HTTP or HTTPS. Its start binds and listens before it returns, so a taken port
// fails at once; the key material and any certificate come from the build and stay the same across every
// restart (a hard reset is a stop and a start of the server).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include "kelvo/platform/awaitable.hpp"

#include "kelvo/core/contracts.hpp"
#include "kelvo/core/dependency_base.hpp"
#include "kelvo/core/readiness.hpp"
#include "kelvo/oauth/builder.hpp"
#include "kelvo/oauth/oauth_https.hpp"

namespace kelvo::oauth {

class OAuthServer;

class OAuthDependency final : public ::kelvo::DependencyBase {
 public:
  OAuthDependency(OAuthDependencyParts parts,
                  std::optional<std::vector<std::unique_ptr<Dependency>>> children = std::nullopt);
  // A dependency dropped while its server runs is stopped first, on a thread of its own.
  ~OAuthDependency() override;

  // Nothing to clear: the server keeps no data between requests.
  awaitable<void> soft_reset() override;

  // While the server runs: "<scheme>://<host>:<port>" of the bound listener, and the issuer.
  std::optional<std::string> base_url() const;
  std::optional<std::string> issuer() const;
  // While the server runs: the bound address.
  std::optional<boost::asio::ip::tcp::endpoint> local_endpoint() const;
  const OAuthSigningKeys& keys() const noexcept { return parts_.keys; }
  const std::optional<OAuthTlsPemPair>& tls_pem() const noexcept { return parts_.tls_pem; }
  std::uint16_t port() const noexcept { return parts_.port; }

 private:
  awaitable<void> start_container() override;
  awaitable<void> stop_container() override;
  awaitable<void> wait_ready() override;
  // "started" names the issuer, "stopped" carries its phase.
  void log_started(Clock::time_point since) const override;
  void log_stopped(Clock::time_point since) const override;

  OAuthDependencyParts parts_;
  // The server's TLS context, made from the PEM pair at the first start and kept for every later one (the
  // pair never changes; reading its key is the dearest step of a start).
  std::shared_ptr<boost::asio::ssl::context> server_tls_;
  std::unique_ptr<ReadinessProbe> readiness_probe_;
  std::unique_ptr<OAuthServer> server_;
};

// What build() returns.
std::unique_ptr<OAuthDependency> build_oauth_dependency(OAuthDependencyBuilder&& builder);

}  // namespace kelvo::oauth
