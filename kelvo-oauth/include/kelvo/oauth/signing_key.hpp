// The RSA key material of one OAuth server dependency: the private key, its RS256 signing and verification
// keys and the fixed key id. Made once when the dependency is built and never changed, so the same key serves
// every later start.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo/platform/result.hpp"

namespace kelvo::oauth {

// The key id of every instance in every process: there is no rotation and no second key.
inline constexpr std::string_view signing_key_id = "ovzxq-qeslm-5";

// The public half as a JWK: n and e are base64url (no padding) of the big-endian bytes without leading zeros.
struct RsaPublicJwk {
  std::string n;
  std::string e;
};

// Immutable key material. Copies share the same OpenSSL key objects (reference counted, read-only), which
// every request handler may use at once without locking. The private numbers are wiped when the last copy is
// released (OpenSSL clears an RSA key's private numbers when it frees them).
class OAuthSigningKeys {
 public:
  struct Material;

  const std::string& key_id() const;
  // The public modulus and exponent of the private key, read anew at every call.
  RsaPublicJwk public_jwk() const;
  // The JWK Set document with this one key: {"keys":[{"alg","e","kid","kty","n","use"}]}.
  std::string jwks_json() const;
  // RSASSA-PKCS1-v1_5 with SHA-256 over `input` with the signing key; the error is OpenSSL's text.
  Result<std::string> sign_rs256(std::string_view input) const;
  // Whether `signature` is a valid RS256 signature of `input` under the verification key.
  bool verify_rs256(std::string_view input, std::string_view signature) const;
  // Size of the modulus in bits.
  int modulus_bits() const;

  explicit OAuthSigningKeys(std::shared_ptr<const Material> material) : material_(std::move(material)) {}

 private:
  std::shared_ptr<const Material> material_;
};

// Makes the key material from an RSA private key (an EVP_PKEY of type RSA; the key is shared, not taken):
// the key as PKCS#8 PEM, the signing key read back from it, the public key as SubjectPublicKeyInfo PEM and
// the verification key read back from that. Every buffer on the way that holds private material is wiped.
// The error is the failing component's text.
Result<OAuthSigningKeys> encode_signing_keys(EVP_PKEY* rsa_private_key);

// The PEM text of an unencrypted PKCS#8 RSA private key ("PRIVATE KEY", algorithm rsaEncryption) made into
// key material. PKCS#1 ("RSA PRIVATE KEY"), encrypted PKCS#8, other algorithms (EC, RSA-PSS, Ed25519, ...),
// malformed base64 or DER are refused with a text that says which.
Result<OAuthSigningKeys> signing_keys_from_pkcs8_pem(std::string_view pem);

// A new RSA key (2048-bit modulus, two primes, e = 65537, from OpenSSL's default random generator) made into
// key material.
Result<OAuthSigningKeys> generate_signing_keys();

// The key material of a build: the configured PEM, or a new key when there is none. Aborts with
// "[Oauth-<identifier>] invalid PKCS#8 PEM: <error>" or "[Oauth-<identifier>] RSA generate failed: <error>".
OAuthSigningKeys signing_keys_for_build(const std::optional<std::string>& signing_key_pem,
                                        std::string_view identifier);

}  // namespace kelvo::oauth
