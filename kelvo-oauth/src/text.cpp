#include "kelvo/oauth/text.hpp"

#include <cstddef>
#include <cstdint>

namespace kelvo::oauth {
namespace {

// Decodes the well-formed UTF-8 sequence at text[i]; sets len to its length. Returns -1 (len 1) for a byte
// that does not start one.
long decode_at(std::string_view text, std::size_t i, std::size_t& len) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t c = b(i);
  len = 1;
  if (c < 0x80) return c;
  std::size_t n = 0;
  std::uint32_t cp = 0;
  std::uint32_t min = 0;
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  if (i + n > text.size()) return -1;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  len = n;
  return static_cast<long>(cp);
}

bool is_white_space(long cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last non-white code point
  bool seen = false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    const long cp = decode_at(text, i, len);
    if (!is_white_space(cp)) {
      if (!seen) begin = i, seen = true;
      end = i + len;
    }
    i += len;
  }
  return seen ? text.substr(begin, end - begin) : std::string_view{};
}

std::vector<std::string> split_white_space(std::string_view text) {
  std::vector<std::string> words;
  std::size_t start = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    const long cp = decode_at(text, i, len);
    if (is_white_space(cp)) {
      if (in_word) words.emplace_back(text.substr(start, i - start)), in_word = false;
    } else if (!in_word) {
      start = i, in_word = true;
    }
    i += len;
  }
  if (in_word) words.emplace_back(text.substr(start));
  return words;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    if (decode_at(text, i, len) < 0) return false;
    i += len;
  }
  return true;
}

}  // namespace kelvo::oauth
