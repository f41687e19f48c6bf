// UTF-8: checking, decoding and repairing byte strings.
//
// Valid UTF-8 is the strict form: no overlong encodings, no surrogates (U+D800..U+DFFF), nothing above
// U+10FFFF. Where bytes are not valid, the unit is the maximal subpart: the longest prefix of a valid
// sequence that starts there, at least one byte. Replacing invalid bytes puts one U+FFFD in place of each
// maximal subpart; a reader that refuses them names the first one.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;
inline constexpr std::string_view kReplacementText = "\xEF\xBF\xBD";

// The sequence that starts at text[pos] (pos < text.size()): its size in bytes and whether it is one valid
// character; an invalid one is its maximal subpart, `truncated` when the text ends inside it.
struct Sequence {
  std::size_t size = 1;
  bool valid = true;
  bool truncated = false;
};
Sequence sequence_at(std::string_view text, std::size_t pos) noexcept;

// The code point at text[pos] (pos < text.size()); pos advances past its sequence. An invalid sequence gives
// U+FFFD with `valid` false.
struct Decoded {
  char32_t code_point = 0;
  bool valid = true;
};
Decoded decode(std::string_view text, std::size_t& pos) noexcept;

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void append(std::string& out, char32_t code_point);

bool is_valid(std::string_view text) noexcept;

// The text with each invalid sequence replaced by U+FFFD (unchanged when it is valid).
std::string to_valid(std::string_view text);
// The same in place; allocates nothing when the text is valid already.
void make_valid(std::string& text);

// Why the bytes are not valid UTF-8, in the words of the standard library of a well-known systems language:
// "invalid utf-8 sequence of <n> bytes from index <i>" (n: the size of the maximal subpart) or "incomplete
// utf-8 byte sequence from index <i>" (the bytes end inside it). std::nullopt when they are valid (or when
// the text cannot be allocated).
std::optional<std::string> validation_error(std::string_view bytes) noexcept;

// The White_Space property of Unicode.
bool is_white_space(char32_t code_point) noexcept;
// The text without the white space at either end (an invalid sequence is not white space).
std::string_view trim_white_space(std::string_view text) noexcept;
// The text without the white space at its end.
std::string_view trim_trailing_white_space(std::string_view text) noexcept;

}  // namespace kelvo::utf8
