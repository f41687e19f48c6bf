// Text forms of the host log line: number forms, quoting, target cut, file names (UTF-8 and Unicode white
// space: kelvo/platform/utf8.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::logging {

// 64-bit floats. Debug form: shortest round-trip decimal with at least one fractional digit (1.0), in
// exponent form (1e16, 1.5e-5) when the magnitude is at least 1e16 or below 1e-4, zero excepted. Plain form:
// shortest round-trip decimal, never an exponent, no fractional part for whole values (1, 0.5).
// Not-a-number and the infinities read NaN, inf and -inf in both.
std::string float_debug(double value);
std::string float_plain(double value);
void append_float_debug(std::string& out, double value);
void append_float_plain(std::string& out, double value);

std::string int128_decimal(__int128 value);
std::string uint128_decimal(unsigned __int128 value);
void append_int128(std::string& out, __int128 value);
void append_uint128(std::string& out, unsigned __int128 value);

// Appends the quoted form of text: between double quotes, with \" \\ \t \r \n \0 and \u{hex} for every
// other control or non-printable character.
void append_quoted(std::string& out, std::string_view text);

// The target as shown in the line: cut to its first 72 characters followed by U+2026 when longer.
inline constexpr std::size_t kMaxShownTargetChars = 72;
void append_shown_target(std::string& out, std::string_view target);

// The last component of a source path when it is an ordinary name in valid UTF-8: empty components and
// "." components after the first are ignored, as in a/b/./c.cpp; a last component of ".." or a root-only
// path gives none.
std::optional<std::string_view> file_basename(std::string_view path) noexcept;

}  // namespace kelvo::logging
