// Building an OAuth server dependency: the settings, their defaults, the TLS mode and the key material, all
// fixed once at build time so every later start (and every hard reset) serves the same key and certificate.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvo/core/contracts.hpp"
#include "kelvo/oauth/signing_key.hpp"
#include "kelvo/platform/result.hpp"
#include "kelvo/platform/tls/certificate.hpp"

namespace kelvo::oauth {

class OAuthDependency;

// Plain HTTP.
struct OAuthTlsDisabled {
  bool operator==(const OAuthTlsDisabled&) const = default;
};
// HTTPS with a self-signed certificate for localhost and 127.0.0.1, made by the build.
struct OAuthTlsEphemeral {
  bool operator==(const OAuthTlsEphemeral&) const = default;
};
// HTTPS with a configured certificate (chain) and private key, both PEM texts.
struct OAuthTlsPem {
  std::string certificate_pem;
  std::string private_key_pem;
  bool operator==(const OAuthTlsPem&) const = default;
};
using OAuthTlsMode = std::variant<OAuthTlsDisabled, OAuthTlsEphemeral, OAuthTlsPem>;

// The listener's certificate PEM text and private key PEM text.
struct OAuthTlsPemPair {
  std::string certificate_pem;
  std::string private_key_pem;
};

// The default scopes of a new builder, in order.
std::vector<std::string> default_oauth_scopes();

inline constexpr std::uint64_t default_token_lifetime_secs = 3600;

// Everything a built OAuth dependency holds before its first start.
struct OAuthDependencyParts {
  OAuthSigningKeys keys;
  std::string id;  // unique_container_name("kelvo-oauth", identifier)
  std::vector<std::string> scopes;
  std::optional<OAuthTlsPemPair> tls_pem;  // absent: plain HTTP
  std::optional<std::string> metadata_base_url;
  std::uint64_t token_lifetime_secs = default_token_lifetime_secs;
  std::uint16_t port = 0;  // 0: an ephemeral port at every start
  boost::asio::ip::address listen_ip;
};

// The settings of one OAuth server dependency; setting a field is a plain assignment.
struct OAuthDependencyBuilder {
  std::string identifier;
  std::optional<boost::asio::ip::address> listen_ip;  // 127.0.0.1
  std::optional<std::uint16_t> port;                  // 0
  OAuthTlsMode tls = OAuthTlsEphemeral{};             // the factory chooses it (choose_oauth_tls_mode)
  std::optional<std::string> metadata_base_url;       // absent: the bound address is advertised
  std::vector<std::string> scopes = default_oauth_scopes();
  std::optional<std::uint64_t> token_lifetime_secs;  // 3600
  std::optional<std::string> signing_key_pem;        // unencrypted PKCS#8 RSA key; absent: a new key
  // Child dependencies, started before the server and stopped after it.
  std::optional<std::vector<std::unique_ptr<Dependency>>> children;
  // The certificate generator of the ephemeral mode (replaceable for tests).
  std::function<Result<tls::EphemeralTlsCertificate>()> generate_certificate =
      tls::generate_ephemeral_tls_certificate;

  OAuthDependencyBuilder() = default;
  explicit OAuthDependencyBuilder(std::string id) : identifier(std::move(id)) {}
  OAuthDependencyBuilder(OAuthDependencyBuilder&&) = default;
  OAuthDependencyBuilder& operator=(OAuthDependencyBuilder&&) = default;
  OAuthDependencyBuilder(const OAuthDependencyBuilder&) = delete;
  OAuthDependencyBuilder& operator=(const OAuthDependencyBuilder&) = delete;
  // Wipes the signing key text when one is still held.
  ~OAuthDependencyBuilder();

  // Consumes the builder, in this order: the key material (aborts "[Oauth-<identifier>] invalid PKCS#8 PEM:
  // <error>" / "[Oauth-<identifier>] RSA generate failed: <error>"); the effective values; for Pem, both
  // texts non-empty after trimming (else abort "[Oauth-<identifier>] TLS certificate PEM and private key PEM
  // must be non-empty"; the untrimmed texts are kept, not parsed); the unique name; for Ephemeral, a new
  // certificate (abort "[Oauth-<name>] ephemeral TLS certificate generation failed: <error>", naming the
  // unique name). The signing key text is wiped once read. Nothing network-related happens.
  OAuthDependencyParts build_parts() &&;
  // build_parts, then the dependency (not started) with the children moved in.
  std::unique_ptr<OAuthDependency> build() &&;
};

// The configuration's choice of TLS mode: transport "http" is Disabled whatever PEM texts are given;
// otherwise ("tls" or no transport) Pem with the untrimmed texts when both are present and non-blank, else
// Ephemeral (a half-configured or blank pair falls back silently).
OAuthTlsMode choose_oauth_tls_mode(const std::optional<std::string>& transport,
                                   const std::optional<std::string>& certificate_pem,
                                   const std::optional<std::string>& private_key_pem);

// The configured listen address: absent or blank is 127.0.0.1; otherwise the untrimmed text must be an IPv4
// address in dotted-decimal form or an IPv6 address in a standard text form (no scope id), else the error
// "oauth listen_ip: invalid IP: invalid IP address syntax".
Result<boost::asio::ip::address> parse_oauth_listen_ip(const std::optional<std::string>& text);

// The configured metadata base URL trimmed of white space; absent when it is absent or blank.
std::optional<std::string> normalize_metadata_base_url(const std::optional<std::string>& text);

}  // namespace kelvo::oauth
