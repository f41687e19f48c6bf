// The readiness probe of the OAuth server dependency: ready once the server's own discovery document answers
// with a 2xx status.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kelvo/core/readiness.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/tls/context.hpp"

namespace kelvo::oauth {

class OAuthReadinessProbe final : public ReadinessProbe {
 public:
  // certificate_pem: the PEM text of the server's certificate chain; over HTTPS exactly its first
  // certificate is accepted, whatever names it holds. None for a server over plain HTTP.
  explicit OAuthReadinessProbe(std::optional<std::string> certificate_pem = std::nullopt)
      : certificate_pem_(std::move(certificate_pem)) {}
  // target: the server's base URL ("<scheme>://<host>:<port>"). GET
  // <target>/.well-known/oauth-authorization-server right away and then 100 ms after every failed attempt,
  // each attempt bounded by the time left (at least a second); then the error text "[Oauth-<identifier>] did
  // not become ready within <limit>. url=<url>, attempts=<attempts>, last_outcome=<None or
  // Some("<outcome>")>".
  awaitable<Result<void>> check(std::string identifier, std::string target,
                                std::uint64_t timeout_ms) const override;

 private:
  std::optional<std::string> certificate_pem_;
  // The client context that accepts exactly that certificate, made by the first check over HTTPS.
  mutable std::mutex trust_mutex_;
  mutable std::shared_ptr<tls::ClientContext> trust_;
};

}  // namespace kelvo::oauth
