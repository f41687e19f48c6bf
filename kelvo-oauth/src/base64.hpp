// The base64 codec behind base64url and the PEM bodies (standard alphabet, padded, in lines).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "openssl_util.hpp"

namespace kelvo::oauth::detail {

inline constexpr char standard_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr char url_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Length of the encoding of n bytes, with or without padding.
std::size_t base64_length(std::size_t n, bool pad);

// Appends the encoding to `out` (which the caller may have reserved).
void base64_append(const std::uint8_t* data, std::size_t n, const char* alphabet, bool pad, std::string& out);

// Decodes standard base64 with padding, ignoring blanks, tabs, CR and LF anywhere (the body of a PEM
// document). nullopt for any other character, misplaced or missing padding, or a length that is not a whole
// number of quantums. The result is wiped when released.
std::optional<SecretBytes> base64_decode_lines(std::string_view text);

}  // namespace kelvo::oauth::detail
