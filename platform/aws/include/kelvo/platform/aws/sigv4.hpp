// AWS Signature Version 4 (header form, HMAC-SHA256).
//
// sign() computes the canonical request from the request as it will be sent (method, the path as encoded on
// the wire, the query, every header but User-Agent, Expect, X-Amzn-Trace-Id and Authorization, the SHA-256 of
// the body), the string to sign over the credential scope <date>/<region>/<service>/aws4_request, derives the
// signing key and adds the Authorization header. Signing again (a retry) replaces what an earlier signing
// added.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo/platform/aws/http.hpp"

namespace kelvo::aws {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;  // sent as X-Amz-Security-Token (signed) when present
};

struct SigningScope {
  std::string region;   // e.g. "us-east-1"
  std::string service;  // the signing name: "sqs", "events", "lambda"
};

struct SigningOptions {
  // Also send the payload hash as X-Amz-Content-SHA256 (signed). SQS, EventBridge and Lambda do not need it.
  bool content_sha256_header = false;
};

// "YYYYMMDDTHHMMSSZ" in UTC, whole seconds.
std::string amz_date(std::chrono::system_clock::time_point time);

// The canonical URI: the wire path with dot segments and empty segments removed (a trailing "/" kept), each
// byte outside A-Z a-z 0-9 - . _ ~ and "/" percent-encoded (so an encoded "%" is encoded once more). An
// empty path is "/".
std::string canonical_uri(std::string_view path);
// The canonical query: each name and value percent-encoded, pairs sorted by name, then by value.
std::string canonical_query(const std::vector<std::pair<std::string, std::string>>& query);

struct CanonicalRequest {
  std::string text;            // the canonical request itself
  std::string signed_headers;  // lower-case names joined by ";"
};
// The canonical request of a request whose headers are complete (Host and X-Amz-Date among them).
// payload_hash is the lower-case hex SHA-256 of the body.
CanonicalRequest canonical_request(const HttpRequest& request, std::string_view payload_hash);

// "<date>/<region>/<service>/aws4_request" for the date part (YYYYMMDD) of an amz_date.
std::string credential_scope(std::string_view amz_date, const SigningScope& scope);
std::string string_to_sign(std::string_view amz_date, std::string_view credential_scope,
                           std::string_view canonical_request);
// kSigning = HMAC(HMAC(HMAC(HMAC("AWS4" + secret, date), region), service), "aws4_request").
std::array<std::uint8_t, 32> signing_key(std::string_view secret, std::string_view date,
                                         std::string_view region, std::string_view service);
// Lower-case hex HMAC-SHA256 of the string to sign with the signing key.
std::string signature(const std::array<std::uint8_t, 32>& signing_key, std::string_view string_to_sign);
// Lower-case hex SHA-256.
std::string sha256_hex(std::string_view data);

// Signs the request in place at `time`: removes an earlier Authorization, X-Amz-Date, X-Amz-Security-Token
// and X-Amz-Content-SHA256, adds Host (the endpoint's authority) unless present, X-Amz-Date, the token and
// the payload hash when asked, then Authorization.
void sign(HttpRequest& request, const Credentials& credentials, const SigningScope& scope,
          std::chrono::system_clock::time_point time, SigningOptions options = {});

}  // namespace kelvo::aws
