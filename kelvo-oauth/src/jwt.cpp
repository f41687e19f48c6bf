/*
 * Makes and reads RS256 access tokens in the compact form: header, claims and signature, each in
 * base64url and joined by dots. Encoding signs the first two parts with their dot; decoding splits
 * the token, verifies that same text and only then parses the claims and tests expiry, issuer and
 * the remaining members. Each refusal is a plain nullopt, so a caller cannot tell the reasons
 * apart.
 */
#include "kelvo/oauth/jwt.hpp"

#include <boost/json.hpp>
#include <limits>

#include "kelvo/oauth/base64url.hpp"

namespace kelvo::oauth {
namespace {

std::optional<boost::json::object> json_object(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

std::optional<std::uint64_t> unsigned_member(const boost::json::object& o, std::string_view name) {
  const boost::json::value* v = o.if_contains(name);
  if (v == nullptr) return std::nullopt;
  // Boost.JSON parses an integer that fits into int64 as int64 and only a larger one as uint64, so
  // both kinds must be read. Negative numbers and doubles such as 1700000000.0 give nullopt.
  if (v->is_uint64()) return v->as_uint64();
  if (v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint64_t>(v->as_int64());
  return std::nullopt;
}

std::optional<std::string> text_member(const boost::json::object& o, std::string_view name) {
  const boost::json::value* v = o.if_contains(name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

}  // namespace

std::string access_token_header_json(std::string_view kid) {
  // The object keeps insertion order, so the order of these calls is the order of the members in
  // the signed text.
  boost::json::object o;
  o.emplace("typ", "JWT");
  o.emplace("alg", "RS256");
  o.emplace("kid", kid);
  return boost::json::serialize(o);
}

std::string access_token_claims_json(const AccessTokenClaims& claims) {
  boost::json::object o;
  o.emplace("iss", claims.iss);
  o.emplace("sub", claims.sub);
  if (claims.scope) {
    o.emplace("scope", *claims.scope);
  } else {
    // An absent scope is written as null rather than left out; decode_access_token reads null and
    // a missing member alike.
    o.emplace("scope", nullptr);
  }
  o.emplace("exp", claims.exp);
  o.emplace("iat", claims.iat);
  return boost::json::serialize(o);
}

Result<std::string> encode_access_token(const AccessTokenClaims& claims, const OAuthSigningKeys& keys) {
  std::string token = base64url_encode(access_token_header_json(keys.key_id()));
  token.push_back('.');
  token += base64url_encode(access_token_claims_json(claims));
  // The signature must be made before the second dot is added, since it covers exactly
  // "header.claims".
  auto signature = keys.sign_rs256(token);
  if (!signature) return make_error(signature.error());
  token.push_back('.');
  token += base64url_encode(*signature);
  return token;
}

std::optional<AccessTokenClaims> decode_access_token(std::string_view token, const OAuthSigningKeys& keys,
                                                     std::string_view issuer, std::uint64_t now_secs) {
  const std::size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  // Exactly two dots are required: "a.b" and "a.b.c.d" are both refused.
  const std::size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  auto header_text = base64url_decode(token.substr(0, first));
  auto claims_text = base64url_decode(token.substr(first + 1, second - first - 1));
  auto signature = base64url_decode(token.substr(second + 1));
  if (!header_text || !claims_text || !signature) return std::nullopt;
  auto header = json_object(*header_text);
  if (!header) return std::nullopt;
  const boost::json::value* alg = header->if_contains("alg");
  // The algorithm is fixed by this comparison and not chosen by the token, so a header with "none"
  // or "HS256" ends here.
  if (alg == nullptr || !alg->is_string() || alg->as_string() != "RS256") return std::nullopt;
  // The received text itself is verified, not a new encoding of the parsed JSON, because other
  // spacing or member order would give other bytes.
  if (!keys.verify_rs256(token.substr(0, second), *signature)) return std::nullopt;

  auto claims = json_object(*claims_text);
  if (!claims) return std::nullopt;
  const auto exp = unsigned_member(*claims, "exp");
  if (!exp) return std::nullopt;
  // Near the top of the range the sum would wrap to a small number and make the token look
  // expired, so it stops at the maximum instead.
  const std::uint64_t limit = *exp > std::numeric_limits<std::uint64_t>::max() - expiry_leeway_secs
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : *exp + expiry_leeway_secs;
  // The limit itself still passes: a token is refused from one second after exp +
  // expiry_leeway_secs.
  if (now_secs > limit) return std::nullopt;
  auto iss = text_member(*claims, "iss");
  if (!iss || *iss != issuer) return std::nullopt;
  // Tokens made here carry no audience, and there is none to compare with, so a token that names
  // one is refused. A null counts as absent.
  if (const boost::json::value* aud = claims->if_contains("aud"); aud != nullptr && !aud->is_null()) {
    return std::nullopt;
  }
  auto sub = text_member(*claims, "sub");
  const auto iat = unsigned_member(*claims, "iat");
  if (!sub || !iat) return std::nullopt;
  AccessTokenClaims out{std::move(*iss), std::move(*sub), std::nullopt, *exp, *iat};
  if (const boost::json::value* scope = claims->if_contains("scope"); scope != nullptr && !scope->is_null()) {
    // A scope of another type invalidates the whole token instead of being dropped.
    if (!scope->is_string()) return std::nullopt;
    out.scope = std::string(scope->as_string());
  }
  return out;
}

}  // namespace kelvo::oauth
