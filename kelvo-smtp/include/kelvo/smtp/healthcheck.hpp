// The default readiness probe of the SMTP dependency: ready once the server greets with "220".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kelvo/core/readiness.hpp"
#include "kelvo/platform/awaitable.hpp"

namespace kelvo::smtp {

class SmtpReadinessProbe final : public ReadinessProbe {
 public:
  // `implicit_tls_certificate`: the server speaks TLS from the first byte; every attempt completes a
  // handshake that accepts only this certificate (PEM) for the target's host before it reads the greeting.
  // A bare connection proves nothing there: a published port is accepted by Docker's port proxy even while
  // nothing listens inside the container.
  explicit SmtpReadinessProbe(std::optional<std::string> implicit_tls_certificate = std::nullopt)
      : certificate_(std::move(implicit_tls_certificate)) {}

  // target: "<host>:<port>". One attempt at once, then one every 100 ms until one succeeds or the time is
  // used up; each attempt is bounded by 2 s for the connection (and 2 s for the handshake), then 2 s for the
  // first three bytes of the greeting. The error text is "[Smtp-<identifier>] readiness probe against
  // <target> did not succeed within <time>: <last attempt's error>".
  awaitable<Result<void>> check(std::string identifier, std::string target,
                                std::uint64_t timeout_ms) const override;

  const std::optional<std::string>& implicit_tls_certificate() const noexcept { return certificate_; }
  // The certificate accepted from now on (the dependency's own, made anew for the host its ports are reached
  // at); not while a check runs.
  void set_implicit_tls_certificate(std::string pem) { certificate_ = std::move(pem); }

 private:
  std::optional<std::string> certificate_;
};

// One attempt against "<host>:<port>": success, or the attempt's error text ("connect timed out", "could not
// resolve to any address", "tls handshake timed out", "banner read timed out", "early eof", "unexpected smtp
// banner prefix: <three bytes>", or the system's text).
awaitable<Result<void>> smtp_banner_attempt(const std::string& target,
                                            const std::optional<std::string>& implicit_tls_certificate);

}  // namespace kelvo::smtp
