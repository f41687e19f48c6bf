// Text forms of the host log line: number forms, quoting, Unicode white space, target cut, file names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::ffi::logging {

// One code point of UTF-8 text starting at `pos`, which advances past it. A byte sequence that is not
// valid UTF-8 yields U+FFFD and advances past the longest prefix that could have begun a valid sequence
// (at least one byte).
char32_t decode_utf8(std::string_view text, std::size_t& pos) noexcept;
void append_utf8(std::string& out, char32_t cp);
// The text with every invalid sequence replaced by U+FFFD (unchanged when it is valid).
std::string to_valid_utf8(std::string_view text);
// The same in place; allocates nothing when the text is valid already.
void make_valid_utf8(std::string& text);
bool is_valid_utf8(std::string_view text) noexcept;

// The White_Space property of Unicode.
bool is_unicode_whitespace(char32_t cp) noexcept;
std::string_view trim_unicode_whitespace(std::string_view text) noexcept;

// 64-bit floats. Debug form: shortest round-trip decimal with at least one fractional digit (1.0), in
// exponent form (1e16, 1.5e-5) when the magnitude is at least 1e16 or below 1e-4, zero excepted. Plain form:
// shortest round-trip decimal, never an exponent, no fractional part for whole values (1, 0.5).
// Not-a-number and the infinities read NaN, inf and -inf in both.
std::string float_debug(double value);
std::string float_plain(double value);

std::string int128_decimal(__int128 value);
std::string uint128_decimal(unsigned __int128 value);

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

}  // namespace kelvo::ffi::logging
