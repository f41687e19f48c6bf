// JWT access tokens (RFC 7519) signed with RS256 in the JWS compact serialization (RFC 7515).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo/oauth/signing_key.hpp"
#include "kelvo/platform/result.hpp"

namespace kelvo::oauth {

// The claims of an issued token, written in this member order: iss, sub, scope (null when absent), exp, iat.
struct AccessTokenClaims {
  std::string iss;
  std::string sub;
  std::optional<std::string> scope;
  std::uint64_t exp = 0;
  std::uint64_t iat = 0;
  bool operator==(const AccessTokenClaims&) const = default;
};

// A token stays valid for this long after its exp.
inline constexpr std::uint64_t expiry_leeway_secs = 60;

// {"typ":"JWT","alg":"RS256","kid":<kid>}
std::string access_token_header_json(std::string_view kid);
// The claims as compact JSON in their member order.
std::string access_token_claims_json(const AccessTokenClaims& claims);

// base64url(header) "." base64url(claims) "." base64url(RS256 signature), with the key's kid in the header.
// The error is the signing component's text.
Result<std::string> encode_access_token(const AccessTokenClaims& claims, const OAuthSigningKeys& keys);

// The claims of a token that passes every check, else nullopt (the reason is deliberately not kept):
// three dot-separated base64url parts whose header and claims are JSON objects; header alg exactly "RS256";
// a valid signature under the verification key; exp present and not more than the leeway in the past at
// `now_secs`; iss equal to `issuer` byte for byte; no audience (an aud claim other than null fails); iss, sub
// texts, exp, iat non-negative integers, scope a text, null or missing. nbf, iat, sub, kid and typ are not
// compared with anything.
std::optional<AccessTokenClaims> decode_access_token(std::string_view token, const OAuthSigningKeys& keys,
                                                     std::string_view issuer, std::uint64_t now_secs);

}  // namespace kelvo::oauth
