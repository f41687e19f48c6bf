// base64url (RFC 4648 section 5) without padding, as JOSE uses it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelvo::oauth {

// The URL- and file-name-safe alphabet (A-Z a-z 0-9 - _), no trailing "=".
std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::string base64url_encode(std::string_view bytes);

// Strict decoding: only the base64url alphabet, no padding, no white space, a length that is not 1 modulo 4
// and zero bits in the unused low bits of the last character (the one canonical text of every byte string).
// Anything else gives nullopt.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace kelvo::oauth
