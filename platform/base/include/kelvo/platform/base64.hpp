// base64 (RFC 4648): the standard alphabet and the URL- and file-name-safe one, with or without padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::base64 {

enum class Alphabet {
  standard,  // A-Z a-z 0-9 + /
  url,       // A-Z a-z 0-9 - _
};

// The length of the encoding of n bytes, with or without padding.
std::size_t encoded_size(std::size_t n, bool pad) noexcept;

// Appends the encoding of n bytes to `out` (which the caller may have reserved), without line breaks.
void append(std::string& out, const std::uint8_t* data, std::size_t n, Alphabet alphabet, bool pad);

std::string encode(std::string_view bytes, Alphabet alphabet = Alphabet::standard, bool pad = true);

// What a decoder accepts. Always refused: a character outside the alphabet, a text that ends one character
// into a quantum, and bits set in the unused low bits of the last character.
struct DecodeRules {
  Alphabet alphabet = Alphabet::standard;
  // true: the text is whole quantums, the last one padded with one or two "=" (nothing but blanks after
  // them); false: no "=" at all.
  bool padded = true;
  // Blanks, tabs, CR and LF anywhere are skipped (the lines of a PEM body); else they are refused.
  bool skip_line_breaks = false;
};

// At least the size of the decoding of any text of this size.
std::size_t decoded_size_bound(std::size_t text_size) noexcept;

// Decodes into `out` (room for decoded_size_bound(text.size()) bytes); the number of bytes written, or
// std::nullopt for a text the rules refuse (`out` then holds a partial result the caller discards).
std::optional<std::size_t> decode_into(std::string_view text, const DecodeRules& rules,
                                       std::uint8_t* out) noexcept;

std::optional<std::string> decode(std::string_view text, const DecodeRules& rules);

}  // namespace kelvo::base64
