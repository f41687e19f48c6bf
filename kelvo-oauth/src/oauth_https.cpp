/*
 * Answers the HTTP requests of a small OAuth authorization server without touching a socket: a
 * plain request goes in, a plain response comes out. OAuthEndpoints::handle matches the path
 * against the route table, checks the method and, for POST, the content type and form, then calls
 * the handler for that route. The handlers share one read-only state with the metadata, the keys,
 * the token lifetime and the clock. The issuer in that metadata is written into tokens and
 * expected again on introspection, so both must see the same value.
 */
#include "kelvo/oauth/oauth_https.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <chrono>
#include <limits>

#include "kelvo/oauth/jwt.hpp"
#include "kelvo/oauth/text.hpp"
#include "kelvo/platform/events.hpp"

namespace kelvo::oauth {
namespace {

constexpr std::string_view kelvo_module_path = "kelvo_oauth::oauth_https";
namespace ev = kelvo::events;

// Folds only A to Z, so the result does not depend on the locale; other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The first match wins when a header is repeated. The returned view points into headers and is
// valid only as long as that vector is left unchanged.
std::optional<std::string_view> find_header(const std::vector<HttpHeader>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

HttpResponse json_answer(unsigned status, std::string body) {
  return HttpResponse{status, {{"Content-Type", std::string(json_content_type)}}, std::move(body)};
}

HttpResponse text_answer(unsigned status, std::string body) {
  return HttpResponse{status, {{"Content-Type", std::string(text_content_type)}}, std::move(body)};
}

HttpResponse error_answer(unsigned status, std::string_view code) {
  boost::json::object o;
  o.emplace("error", code);
  return json_answer(status, boost::json::serialize(o));
}

boost::json::array text_array(const std::vector<std::string>& items) {
  boost::json::array a;
  a.reserve(items.size());
  for (const auto& s : items) a.emplace_back(s);
  return a;
}

// Stops at the largest 64-bit value instead of wrapping: with a two below the maximum and b = 5, a
// is greater than the maximum minus 5, so the maximum is returned. A wrapped expiry would be a
// small number, long past.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out.push_back(' ');
    out += w;
  }
  return out;
}

enum class Route { Metadata, OpenIdConfiguration, Jwks, Token, Introspect };

struct RouteEntry {
  std::string_view path;
  Route route;
  bool post;  // else GET (and HEAD)
};

constexpr RouteEntry routes[] = {
    {"/.well-known/oauth-authorization-server", Route::Metadata, false},
    {"/.well-known/openid-configuration", Route::OpenIdConfiguration, false},
    {"/.well-known/jwks.json", Route::Jwks, false},
    {"/oauth/token", Route::Token, true},
    {"/oauth/introspect", Route::Introspect, true},
};

}  // namespace

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  return find_header(headers, name);
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  return find_header(headers, name);
}

// Optional endpoints that are unset and lists that are empty are left out of the document instead
// of being written as null or [].
std::string AuthorizationServerMetadata::to_json() const {
  boost::json::object o;
  o.emplace("issuer", issuer);
  if (authorization_endpoint) o.emplace("authorization_endpoint", *authorization_endpoint);
  o.emplace("token_endpoint", token_endpoint);
  o.emplace("jwks_uri", jwks_uri);
  if (!scopes_supported.empty()) o.emplace("scopes_supported", text_array(scopes_supported));
  if (!response_types_supported.empty())
    o.emplace("response_types_supported", text_array(response_types_supported));
  if (!grant_types_supported.empty()) o.emplace("grant_types_supported", text_array(grant_types_supported));
  if (!token_endpoint_auth_methods_supported.empty()) {
    o.emplace("token_endpoint_auth_methods_supported", text_array(token_endpoint_auth_methods_supported));
  }
  if (introspection_endpoint) o.emplace("introspection_endpoint", *introspection_endpoint);
  return boost::json::serialize(o);
}

// The paths appended here must stay equal to those in routes, or clients would be sent to paths
// that answer 404. base has to come without a trailing slash, since each path begins with one.
AuthorizationServerMetadata make_metadata(std::string_view base, std::vector<std::string> scopes) {
  AuthorizationServerMetadata m;
  m.issuer = std::string(base);
  m.token_endpoint = fmt::format("{}/oauth/token", base);
  m.jwks_uri = fmt::format("{}/.well-known/jwks.json", base);
  m.scopes_supported = std::move(scopes);
  m.response_types_supported = {"token"};
  m.grant_types_supported = {"client_credentials"};
  m.token_endpoint_auth_methods_supported = {"client_secret_post", "none"};
  m.introspection_endpoint = fmt::format("{}/oauth/introspect", base);
  return m;
}

std::uint64_t system_clock_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives a negative count, which the cast alone would turn into a huge
  // time.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

HttpResponse handle_authorization_server_metadata(const OAuthServerState& state) {
  return json_answer(200, state.metadata.to_json());
}

HttpResponse handle_openid_configuration(const OAuthServerState& state) {
  return json_answer(200, state.metadata.to_json());
}

HttpResponse handle_jwks(const OAuthServerState& state) {
  return json_answer(200, state.keys.jwks_json());
}

HttpResponse handle_token(const OAuthServerState& state, const TokenRequest& request) {
  if (request.grant_type != "client_credentials") return error_answer(400, "unsupported_grant_type");
  const std::vector<std::string> words =
      request.scope ? split_white_space(*request.scope) : std::vector<std::string>{};
  AccessTokenClaims claims;
  claims.iss = state.metadata.issuer;
  claims.sub = request.client_id ? *request.client_id : std::string("client");
  // The claim holds the words joined by single spaces and stays unset when there are none, whereas
  // the answer below returns the scope text as it was sent.
  if (!words.empty()) claims.scope = join_words(words);
  claims.iat = state.now_secs();
  // With iat = 1000 and a lifetime of 3600 the token expires at 4600; an enormous lifetime stays
  // at the maximum.
  claims.exp = saturating_add(claims.iat, state.token_lifetime_secs);
  auto token = encode_access_token(claims, state.keys);
  if (!token) {
    KELVO_ERROR(ev::field("error", fmt::format("jwt: {}", token.error())),
                ev::field("op", "oauth_issue_token"), ev::field("dependency", state.dependency),
                ev::message("token issue failed"));
    return error_answer(500, "server_error");
  }
  boost::json::object o;
  o.emplace("access_token", std::move(*token));
  o.emplace("expires_in", state.token_lifetime_secs);
  o.emplace("scope", request.scope ? *request.scope : std::string());
  o.emplace("token_type", "Bearer");
  return json_answer(200, boost::json::serialize(o));
}

// Whatever makes decoding fail, the answer is status 200 with active set to false and no reason,
// so callers must read the body and not the status. client_id is the token's subject, which
// handle_token filled from the request or with "client".
HttpResponse handle_introspect(const OAuthServerState& state, const IntrospectionRequest& request) {
  boost::json::object o;
  auto claims = decode_access_token(request.token, state.keys, state.metadata.issuer, state.now_secs());
  if (!claims) {
    o.emplace("active", false);
    return json_answer(200, boost::json::serialize(o));
  }
  o.emplace("active", true);
  o.emplace("client_id", std::move(claims->sub));
  o.emplace("iss", std::move(claims->iss));
  o.emplace("scope", claims->scope ? std::move(*claims->scope) : std::string());
  o.emplace("token_type", "Bearer");
  return json_answer(200, boost::json::serialize(o));
}

HttpResponse OAuthEndpoints::handle(const HttpRequest& request) const {
  std::string_view path = request.target;
  // The query is cut off before matching, so "/oauth/token?a=1" finds the entry for
  // "/oauth/token".
  if (const std::size_t q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  const RouteEntry* entry = nullptr;
  for (const auto& r : routes) {
    if (r.path == path) entry = &r;
  }
  if (entry == nullptr) return HttpResponse{404, {}, {}};

  const OAuthServerState& state = *state_;
  if (!entry->post) {
    const bool head = request.method == "HEAD";
    if (request.method != "GET" && !head) return HttpResponse{405, {{"Allow", "GET,HEAD"}}, {}};
    // The last branch takes every remaining GET route, so a new one needs its own case here or it
    // would be answered with the key set.
    HttpResponse answer = entry->route == Route::Metadata ? handle_authorization_server_metadata(state)
                          : entry->route == Route::OpenIdConfiguration ? handle_openid_configuration(state)
                                                                       : handle_jwks(state);
    if (head) {
      // The length is taken before the body is cleared, so HEAD reports the size that GET would
      // send.
      answer.headers.push_back({"Content-Length", std::to_string(answer.body.size())});
      answer.body.clear();
    }
    return answer;
  }

  if (request.method != "POST") return HttpResponse{405, {{"Allow", "POST"}}, {}};
  if (!is_form_content_type(request.header("Content-Type"))) {
    return text_answer(415, "Form requests must have `Content-Type: application/x-www-form-urlencoded`");
  }
  if (entry->route == Route::Token) {
    auto form = decode_token_request(request.body);
    if (!form) return text_answer(422, fmt::format("Failed to deserialize form body: {}", form.error()));
    return handle_token(state, *form);
  }
  // Introspect is the only other POST route; another one would land here unless it is tested
  // first.
  auto form = decode_introspection_request(request.body);
  if (!form) return text_answer(422, fmt::format("Failed to deserialize form body: {}", form.error()));
  return handle_introspect(state, *form);
}

}  // namespace kelvo::oauth
