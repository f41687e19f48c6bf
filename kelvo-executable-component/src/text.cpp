/*
 * Copies a byte string and puts U+FFFD in place of malformed UTF-8, so that the result is valid
 * UTF-8.
 */
#include "kelvo/executable_component/text.hpp"

#include <algorithm>

namespace kelvo::components {

std::string lossy_utf8(std::string_view s) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0, n = s.size();
  auto cont = [&](std::size_t k) { return k < n && (p[k] & 0xC0) == 0x80; };
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t len = 0;
    // These bounds apply to the second byte alone. E0 and F0 raise lo to shut out overlong forms,
    // ED lowers hi to shut out surrogates, and F4 lowers it to stop at U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    std::size_t k = i + 1;
    bool ok = k < n && p[k] >= lo && p[k] <= hi;
    if (ok) {
      ++k;
      while (k < i + len && cont(k)) ++k;
      ok = k == i + len;
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // k stands on the byte that broke the sequence, which is then read as a new start: E2 82 41
      // gives one U+FFFD and then "A".
      i = std::max(k, i + 1);
    }
  }
  return out;
}

}  // namespace kelvo::components
