/*
 * Builds the quoted form in one pass: the switch takes the characters with short escapes, and its
 * default branch tells hex escapes from plain copies.
 */
#include "kelvo/platform/quote.hpp"

namespace kelvo {

std::string debug_quoted(std::string_view text, QuoteOptions options) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (char c : text) {
    // Unsigned, so that UTF-8 bytes do not compare as negative and pass the b < 0x20 test.
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (b == 0 && options.nul_escape) {
          out += "\\0";
        } else if (b < 0x20 || (b == 0x7F && options.quote_del)) {
          out += "\\u{";
          if (b >= 0x10) out += kHex[b >> 4];
          out += kHex[b & 0xF];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace kelvo
