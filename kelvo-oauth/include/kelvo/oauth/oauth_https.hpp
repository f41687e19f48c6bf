// The request handlers of the built-in OAuth 2.0 / OpenID test server, as pure functions from a request to
// an answer, independent of any HTTP stack:
//
//   GET  /.well-known/oauth-authorization-server   authorization server metadata (RFC 8414)
//   GET  /.well-known/openid-configuration         the same document, byte for byte
//   GET  /.well-known/jwks.json                    the key set (RFC 7517) with the one signing key
//   POST /oauth/token                              client-credentials grant (RFC 6749 section 4.4)
//   POST /oauth/introspect                         token introspection (RFC 7662)
//
// It is a test server: it keeps no client registry, issues a token to any caller that asks for the client
// credentials grant (client_id only names the subject; no secret is read), and every token is signed with the
// same fixed key id. Other paths are 404 with an empty body; another method on a listed path is 405 with an
// Allow header; HEAD is answered on the GET paths.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/oauth/form.hpp"
#include "kelvo/oauth/signing_key.hpp"

namespace kelvo::oauth {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method;  // "GET", "POST", ... (case-sensitive, as HTTP defines methods)
  std::string target;  // origin-form request target; a query string is ignored for routing
  std::vector<HttpHeader> headers;
  std::string body;

  // The first header of that name (compared without regard to case).
  std::optional<std::string_view> header(std::string_view name) const;
};

// The answer. `headers` holds Content-Type when there is a body, Allow for 405, and Content-Length only in
// the answer to HEAD (the length of the GET body, the body itself being empty); otherwise the server sets the
// length from the body.
struct HttpResponse {
  unsigned status = 200;
  std::vector<HttpHeader> headers;
  std::string body;

  std::optional<std::string_view> header(std::string_view name) const;
};

inline constexpr std::string_view json_content_type = "application/json";
inline constexpr std::string_view text_content_type = "text/plain; charset=utf-8";

// The discovery document, members written in this order; absent and empty members are left out.
struct AuthorizationServerMetadata {
  std::string issuer;
  std::optional<std::string> authorization_endpoint;  // never set by this server
  std::string token_endpoint;
  std::string jwks_uri;
  std::vector<std::string> scopes_supported;
  std::vector<std::string> response_types_supported;
  std::vector<std::string> grant_types_supported;
  std::vector<std::string> token_endpoint_auth_methods_supported;
  std::optional<std::string> introspection_endpoint;

  std::string to_json() const;
};

// The document of a server whose metadata base (a URL without trailing "/") is `base`.
AuthorizationServerMetadata make_metadata(std::string_view base, std::vector<std::string> scopes);

// Seconds since the Unix epoch.
using SecondsClock = std::function<std::uint64_t()>;
std::uint64_t system_clock_secs();

// What every request of one server shares, read-only. Built anew at every start of the dependency.
struct OAuthServerState {
  AuthorizationServerMetadata metadata;
  OAuthSigningKeys keys;
  std::uint64_t token_lifetime_secs = 3600;
  SecondsClock now_secs = system_clock_secs;  // replaceable for tests
  std::string dependency;                     // the serving dependency's id, named in its events
};

// The handlers, one per route (the POST ones take the decoded form).
HttpResponse handle_authorization_server_metadata(const OAuthServerState& state);
HttpResponse handle_openid_configuration(const OAuthServerState& state);
HttpResponse handle_jwks(const OAuthServerState& state);
HttpResponse handle_token(const OAuthServerState& state, const TokenRequest& request);
HttpResponse handle_introspect(const OAuthServerState& state, const IntrospectionRequest& request);

// The route table with form decoding in front of the POST handlers: 415 "Form requests must have
// `Content-Type: application/x-www-form-urlencoded`" for another content type, 422 "Failed to deserialize
// form body: <error>" for a body that does not decode (both plain text). Safe to call from many threads at
// once; each call only reads the shared state.
class OAuthEndpoints {
 public:
  explicit OAuthEndpoints(std::shared_ptr<const OAuthServerState> state) : state_(std::move(state)) {}
  HttpResponse handle(const HttpRequest& request) const;
  const OAuthServerState& state() const { return *state_; }
  const std::shared_ptr<const OAuthServerState>& shared_state() const { return state_; }

 private:
  std::shared_ptr<const OAuthServerState> state_;
};

}  // namespace kelvo::oauth
