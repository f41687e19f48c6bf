/*
 * Checks, decodes, repairs and trims UTF-8 on top of one classifier, sequence_at. next_invalid
 * runs it along a text, and checking, repairing and error texts rest on that scan; decode calls it
 * for one character, and trimming walks from character to character by decode. A sequence has at
 * least one byte even when it is invalid, so these walks always move forward and end.
 */
#include "kelvo/platform/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace kelvo::utf8 {

Sequence sequence_at(std::string_view text, std::size_t pos) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const unsigned char lead = p[pos];
  if (lead < 0x80) return {1, true, false};
  std::size_t width = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  // 0xC0 and 0xC1 could only start overlong forms of ASCII. They end in the last branch, together
  // with stray continuation bytes and leads above 0xF4.
  if (lead >= 0xC2 && lead <= 0xDF) {
    width = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    width = 3;
    if (lead == 0xE0) lo = 0xA0;  // no overlong forms
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    width = 4;
    if (lead == 0xF0) lo = 0x90;  // no overlong forms
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {1, false, false};
  }
  for (std::size_t k = 1; k < width; ++k) {
    // The bytes so far fit, but the text is over: E2 82 at the end gives size 2 and truncated.
    if (pos + k >= n) return {k, false, true};
    const unsigned char b = p[pos + k];
    // Only the second byte has a narrowed range; later ones may be anything from 0x80 to 0xBF.
    const bool fits = k == 1 ? (b >= lo && b <= hi) : (b & 0xC0) == 0x80;
    // The byte that does not fit is left out of the size, so it is read afresh as the start of the
    // next sequence: E2 41 gives size 1, then 'A'.
    if (!fits) return {k, false, false};
  }
  return {width, true, false};
}

Decoded decode(std::string_view text, std::size_t& pos) noexcept {
  const Sequence s = sequence_at(text, pos);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  pos += s.size;
  if (!s.valid) return {kReplacement, false};
  // Indexed by the size of the sequence, to strip the length marker from the lead. E2 82 AC gives
  // 0x2, then 0x82, then 0x20AC.
  static constexpr unsigned char lead_bits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t cp = p[0] & lead_bits[s.size];
  for (std::size_t k = 1; k < s.size; ++k) cp = (cp << 6) | (p[k] & 0x3F);
  return {cp, true};
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

// Where the first invalid sequence at or after `pos` begins (text.size() when there is none); `found` is that
// sequence. ASCII is skipped eight bytes at a time.
std::size_t next_invalid(std::string_view text, std::size_t pos, Sequence& found) noexcept {
  const std::size_t n = text.size();
  while (pos < n) {
    if (n - pos >= 8) {
      std::uint64_t word;
      // memcpy because the address need not be aligned for a 64-bit read. The mask tests the top
      // bit of all eight bytes, so the byte order does not matter.
      std::memcpy(&word, text.data() + pos, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        pos += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    // `found` is overwritten by valid sequences too, so it describes a fault only when the result
    // is less than text.size().
    found = sequence_at(text, pos);
    if (!found.valid) return pos;
    pos += found.size;
  }
  return n;
}

}  // namespace

bool is_valid(std::string_view text) noexcept {
  Sequence found;
  return next_invalid(text, 0, found) == text.size();
}

std::string to_valid(std::string_view text) {
  std::string out;
  // A first guess only: one invalid byte grows to the three bytes of U+FFFD.
  out.reserve(text.size());
  Sequence found;
  std::size_t kept = 0;  // start of the bytes not copied yet, all valid up to the next fault
  // For "a", FF, "b" the fault is at 1: "a" and U+FFFD are appended, kept becomes 2, and the "b"
  // is copied after the loop.
  for (std::size_t at; (at = next_invalid(text, kept, found)) < text.size(); kept = at + found.size) {
    out.append(text.substr(kept, at - kept));
    out.append(kReplacementText);
  }
  out.append(text.substr(kept));
  return out;
}

void make_valid(std::string& text) {
  // to_valid builds a separate string, so `text` is not changed while it is still being read.
  if (!is_valid(text)) text = to_valid(text);
}

std::optional<std::string> validation_error(std::string_view bytes) noexcept {
  Sequence found;
  const std::size_t at = next_invalid(bytes, 0, found);
  if (at == bytes.size()) return std::nullopt;
  try {
    if (found.truncated) return "incomplete utf-8 byte sequence from index " + std::to_string(at);
    return "invalid utf-8 sequence of " + std::to_string(found.size) + " bytes from index " +
           std::to_string(at);
  } catch (...) {
    // The function is noexcept, so a failed allocation that got out would end the program.
    return std::nullopt;
  }
}

bool is_white_space(char32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    // decode moves a copy, so `begin` stays before the first character to keep.
    std::size_t next = begin;
    if (!is_white_space(decode(text, next).code_point)) break;
    begin = next;
  }
  return trim_trailing_white_space(text.substr(begin));
}

std::string_view trim_trailing_white_space(std::string_view text) noexcept {
  // Walk forward, remembering where the last character that is not white space ended.
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // decode has already moved pos, so `end` lies just past the character. An invalid sequence
    // decodes to U+FFFD and is kept; a text of white space alone leaves `end` at 0 and gives an
    // empty view.
    if (!is_white_space(decode(text, pos).code_point)) end = pos;
  }
  return text.substr(0, end);
}

}  // namespace kelvo::utf8
