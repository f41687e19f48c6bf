// HTML form bodies (application/x-www-form-urlencoded) of the token and introspection requests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo/platform/result.hpp"

namespace kelvo::oauth {

// The name/value pairs of a form body, in order, as the URL standard's urlencoded parser reads them: split at
// "&" (empty pieces skipped), name and value at the first "=", "+" read as a blank, then percent-decoding,
// where a "%" not followed by two hex digits stays as it is. The texts are the decoded bytes.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view body);

// Whether a Content-Type value names application/x-www-form-urlencoded (the media type before any ";"
// parameters, white space around it ignored, compared without regard to case).
bool is_form_content_type(std::optional<std::string_view> content_type);

struct TokenRequest {
  std::string grant_type;
  std::optional<std::string> client_id;
  std::optional<std::string> scope;
};

struct IntrospectionRequest {
  std::string token;
};

// The fields of the requests; other fields are ignored. Errors (the text after "Failed to deserialize form
// body: "): "missing field `<name>`", "duplicate field `<name>`", "invalid UTF-8 in field `<name>`".
Result<TokenRequest> decode_token_request(std::string_view body);
Result<IntrospectionRequest> decode_introspection_request(std::string_view body);

}  // namespace kelvo::oauth
