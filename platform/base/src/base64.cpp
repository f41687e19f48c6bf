/*
 * Turns bytes into base64 text and back, for two alphabets that differ only in their last two
 * characters. The encoder takes three bytes at a time and writes four characters; the decoder
 * gathers 6-bit values in an accumulator and writes three bytes whenever four have come in. The
 * reverse tables are computed at compile time from the encoder's own alphabets, so both directions
 * agree. encode and decode size a string first and leave the work to append and decode_into.
 */
#include "kelvo/platform/base64.hpp"

#include <array>

namespace kelvo::base64 {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The value of each character in an alphabet, or -1.
constexpr std::array<std::int16_t, 256> reverse_table(const char* alphabet) {
  std::array<std::int16_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int16_t>(i);
  return t;
}
constexpr auto kStandardValues = reverse_table(kStandard);
constexpr auto kUrlValues = reverse_table(kUrl);

// Blanks and tabs count as well, so skip_line_breaks passes over these four characters wherever
// they stand.
bool is_line_break(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

std::size_t encoded_size(std::size_t n, bool pad) noexcept {
  if (pad) return (n + 2) / 3 * 4;
  // One byte left over takes two characters and two bytes take three: n = 4 gives 4 + 2 = 6.
  return n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1);
}

void append(std::string& out, const std::uint8_t* data, std::size_t n, Alphabet alphabet, bool pad) {
  const char* chars = alphabet == Alphabet::url ? kUrl : kStandard;
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(chars[(v >> 18) & 63]);
    out.push_back(chars[(v >> 12) & 63]);
    out.push_back(chars[(v >> 6) & 63]);
    out.push_back(chars[v & 63]);
  }
  const std::size_t rest = n - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{data[i]} << 16;
    out.push_back(chars[(v >> 18) & 63]);
    out.push_back(chars[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out.push_back(chars[(v >> 18) & 63]);
    out.push_back(chars[(v >> 12) & 63]);
    out.push_back(chars[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
}

std::string encode(std::string_view bytes, Alphabet alphabet, bool pad) {
  std::string out;
  out.reserve(encoded_size(bytes.size(), pad));
  append(out, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), alphabet, pad);
  return out;
}

std::size_t decoded_size_bound(std::size_t text_size) noexcept {
  // Up to three characters left over give at most two bytes, hence the + 2: 7 characters give 3 +
  // 2 = 5.
  return text_size / 4 * 3 + 2;
}

// Does not check the room in `out`, which must hold decoded_size_bound(text.size()) bytes. On
// failure, bytes of earlier quanta may already have been written there.
std::optional<std::size_t> decode_into(std::string_view text, const DecodeRules& rules,
                                       std::uint8_t* out) noexcept {
  const auto& values = rules.alphabet == Alphabet::url ? kUrlValues : kStandardValues;
  std::size_t written = 0;
  std::size_t padding = 0;
  std::uint32_t acc = 0;
  int have = 0;  // characters of the current quantum
  for (char c : text) {
    if (rules.skip_line_breaks && is_line_break(c)) continue;
    // Signs are only counted here and judged after the loop. When the rules are not padded, '='
    // goes on to the table, where it is -1 and refused.
    if (rules.padded && c == '=') {
      ++padding;
      continue;
    }
    // The cast keeps bytes above 0x7F from becoming a negative index where char is signed.
    const int v = values[static_cast<unsigned char>(c)];
    if (v < 0 || padding > 0) return std::nullopt;  // outside the alphabet, or after the padding
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (++have == 4) {
      out[written++] = static_cast<std::uint8_t>(acc >> 16);
      out[written++] = static_cast<std::uint8_t>(acc >> 8);
      out[written++] = static_cast<std::uint8_t>(acc);
      acc = 0, have = 0;
    }
  }
  // A single character carries 6 bits, too few for a byte.
  if (have == 1) return std::nullopt;
  // Two characters left over need two signs, three need one, and a full quantum needs none.
  if (rules.padded && padding != static_cast<std::size_t>((4 - have) % 4)) return std::nullopt;
  if (have == 3) {
    // Three characters carry 18 bits for 16 bits of data, so the last two must be zero. "Zm9=" is
    // refused because '9' is 61, which ends in binary 01.
    if (acc & 0x3) return std::nullopt;
    out[written++] = static_cast<std::uint8_t>(acc >> 10);
    out[written++] = static_cast<std::uint8_t>(acc >> 2);
  } else if (have == 2) {
    if (acc & 0xF) return std::nullopt;
    out[written++] = static_cast<std::uint8_t>(acc >> 4);
  }
  return written;
}

std::optional<std::string> decode(std::string_view text, const DecodeRules& rules) {
  std::string out(decoded_size_bound(text.size()), '\0');
  const auto written = decode_into(text, rules, reinterpret_cast<std::uint8_t*>(out.data()));
  if (!written) return std::nullopt;
  out.resize(*written);
  return out;
}

}  // namespace kelvo::base64
