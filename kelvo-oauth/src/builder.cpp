/*
 * Turns optional settings into the finished parts of a server dependency: key material, a unique
 * name, TLS texts and effective values. build_parts consumes the builder, wiping the configured
 * key text and moving the other strings out, and throws Abort when the TLS settings cannot be
 * used. The free functions at the end turn loose text settings into the typed values such a
 * builder works with.
 */
#include "kelvo/oauth/builder.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>

#include "kelvo/container/identifier.hpp"
#include "kelvo/oauth/text.hpp"
#include "kelvo/platform/abort.hpp"
#include "openssl_util.hpp"

namespace kelvo::oauth {

std::vector<std::string> default_oauth_scopes() {
  return {"openid", "profile"};
}

OAuthDependencyBuilder::~OAuthDependencyBuilder() {
  // Covers a builder that is dropped without being built; after build_parts the optional is empty
  // and nothing is left to wipe.
  if (signing_key_pem) detail::cleanse(*signing_key_pem);
}

OAuthDependencyParts OAuthDependencyBuilder::build_parts() && {
  // 1. Key material; the configured text is wiped as soon as it has been read.
  OAuthSigningKeys keys = [&] {
    // The wipe sits in a destructor so that it also runs when signing_keys_for_build leaves by an
    // exception. On the normal path the returned keys are made first, then the text is overwritten
    // and the optional reset.
    struct Wipe {
      std::optional<std::string>& pem;
      ~Wipe() {
        if (pem) detail::cleanse(*pem);
        pem.reset();
      }
    } wipe{signing_key_pem};
    return signing_keys_for_build(signing_key_pem, identifier);
  }();

  // 2. Effective values.
  const std::uint64_t lifetime = token_lifetime_secs.value_or(default_token_lifetime_secs);
  const boost::asio::ip::address ip = listen_ip.value_or(boost::asio::ip::make_address_v4("127.0.0.1"));
  // Port 0 lets the operating system pick a free port when the listener binds.
  const std::uint16_t effective_port = port.value_or(0);

  // 3. Configured PEM texts must hold something; their content is only read when a start builds the listener.
  if (const auto* pem = std::get_if<OAuthTlsPem>(&tls)) {
    // Checked before the unique name is made, which is why this message carries the plain
    // identifier while the later one carries the id.
    if (trim_white_space(pem->certificate_pem).empty() || trim_white_space(pem->private_key_pem).empty()) {
      throw Abort(
          fmt::format("[Oauth-{}] TLS certificate PEM and private key PEM must be non-empty", identifier));
    }
  }

  // 4. The unique name.
  std::string id = container::unique_container_name("kelvo-oauth", identifier);

  // 5. TLS material.
  std::optional<OAuthTlsPemPair> tls_pem;
  if (auto* pem = std::get_if<OAuthTlsPem>(&tls)) {
    // The texts are moved out of the variant, so tls must not be read for them after this point.
    tls_pem = OAuthTlsPemPair{std::move(pem->certificate_pem), std::move(pem->private_key_pem)};
  } else if (std::holds_alternative<OAuthTlsEphemeral>(tls)) {
    // An unset generator becomes an error Result, so that it and a failing generator share the one
    // abort below.
    auto cert = generate_certificate
                    ? generate_certificate()
                    : Result<tls::EphemeralTlsCertificate>(make_error("no certificate generator"));
    if (!cert) {
      throw Abort(
          fmt::format("[Oauth-{}] ephemeral TLS certificate generation failed: {}", id, cert.error()));
    }
    tls_pem = OAuthTlsPemPair{std::move(cert->certificate_pem), std::move(cert->private_key_pem)};
  }

  return OAuthDependencyParts{std::move(keys),
                              std::move(id),
                              std::move(scopes),
                              std::move(tls_pem),
                              std::move(metadata_base_url),
                              lifetime,
                              effective_port,
                              ip};
}

OAuthTlsMode choose_oauth_tls_mode(const std::optional<std::string>& transport,
                                   const std::optional<std::string>& certificate_pem,
                                   const std::optional<std::string>& private_key_pem) {
  // The explicit "http" wins over configured certificates, and the comparison is exact: "HTTP"
  // does not switch TLS off. A single PEM text, or a blank one, leads to the ephemeral certificate
  // rather than an error.
  if (transport && *transport == "http") return OAuthTlsDisabled{};
  if (certificate_pem && private_key_pem && !trim_white_space(*certificate_pem).empty() &&
      !trim_white_space(*private_key_pem).empty()) {
    return OAuthTlsPem{*certificate_pem, *private_key_pem};
  }
  return OAuthTlsEphemeral{};
}

Result<boost::asio::ip::address> parse_oauth_listen_ip(const std::optional<std::string>& text) {
  if (!text || trim_white_space(*text).empty())
    return boost::asio::ip::address(boost::asio::ip::make_address_v4("127.0.0.1"));
  const std::string& s = *text;
  // inet_pton reads exactly the standard forms: four dotted decimal parts (no leading zeros), or the IPv6
  // text forms with "::" and an embedded IPv4 tail; no scope ids, no blanks. A NUL inside would cut the text.
  if (s.find('\0') == std::string::npos) {
    std::array<unsigned char, 4> v4{};
    if (::inet_pton(AF_INET, s.c_str(), v4.data()) == 1)
      return boost::asio::ip::address(boost::asio::ip::address_v4(v4));
    std::array<unsigned char, 16> v6{};
    if (::inet_pton(AF_INET6, s.c_str(), v6.data()) == 1)
      return boost::asio::ip::address(boost::asio::ip::address_v6(v6));
  }
  return make_error("oauth listen_ip: invalid IP: invalid IP address syntax");
}

std::optional<std::string> normalize_metadata_base_url(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // Trailing slashes stay in place here; metadata_base removes them later.
  const std::string_view trimmed = trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace kelvo::oauth
