// PEM documents (RFC 7468): reading the first document of a text and writing one.
#pragma once

#include <string>
#include <string_view>

#include "kelvo/platform/result.hpp"
#include "openssl_util.hpp"

namespace kelvo::oauth::detail {

struct PemDocument {
  std::string label;
  SecretBytes der;  // the decoded body, wiped when released
};

// The first PEM document of the text: "-----BEGIN <label>-----", a base64 body in lines, and
// "-----END <label>-----". Explanatory text before the document and anything after it are ignored. Errors:
// no document, no matching end line, headers or other non-base64 text in the body, malformed base64.
Result<PemDocument> read_pem(std::string_view text);

// "-----BEGIN <label>-----\n", the base64 of the bytes in lines of 64 characters, "-----END <label>-----\n",
// every line ended by LF. The text is wiped when released.
void write_pem(std::string_view label, const std::uint8_t* der, std::size_t n, SecretText& out);
std::size_t pem_length(std::string_view label, std::size_t n);

}  // namespace kelvo::oauth::detail
