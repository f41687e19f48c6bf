#include "base64.hpp"

#include <array>

#include "kelvo/oauth/base64url.hpp"

namespace kelvo::oauth {
namespace detail {
namespace {

// Value of a character in the given alphabet, or -1.
constexpr std::array<std::int16_t, 256> reverse_table(const char* alphabet) {
  std::array<std::int16_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int16_t>(i);
  return t;
}
constexpr auto standard_values = reverse_table(standard_alphabet);
constexpr auto url_values = reverse_table(url_alphabet);

}  // namespace

std::size_t base64_length(std::size_t n, bool pad) {
  if (pad) return (n + 2) / 3 * 4;
  return n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1);
}

void base64_append(const std::uint8_t* data, std::size_t n, const char* alphabet, bool pad,
                   std::string& out) {
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const std::size_t rest = n - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{data[i]} << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
}

std::optional<SecretBytes> base64_decode_lines(std::string_view text) {
  // First pass: count the significant characters and check the padding's place.
  std::size_t chars = 0;
  std::size_t padding = 0;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++padding;
    } else if (padding > 0 || standard_values[static_cast<unsigned char>(c)] < 0) {
      return std::nullopt;  // a character after padding, or outside the alphabet
    }
    ++chars;
  }
  if (chars % 4 != 0 || padding > 2) return std::nullopt;
  SecretBytes out(chars / 4 * 3);
  std::size_t written = 0;
  std::uint32_t acc = 0;
  int have = 0;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '=') continue;
    acc = (acc << 6) | static_cast<std::uint32_t>(standard_values[static_cast<unsigned char>(c)]);
    if (++have == 4) {
      out.data()[written++] = static_cast<std::uint8_t>(acc >> 16);
      out.data()[written++] = static_cast<std::uint8_t>(acc >> 8);
      out.data()[written++] = static_cast<std::uint8_t>(acc);
      acc = 0, have = 0;
    }
  }
  if (have == 3) {  // one "="
    if (acc & 0x3) return std::nullopt;
    out.data()[written++] = static_cast<std::uint8_t>(acc >> 10);
    out.data()[written++] = static_cast<std::uint8_t>(acc >> 2);
  } else if (have == 2) {  // "=="
    if (acc & 0xF) return std::nullopt;
    out.data()[written++] = static_cast<std::uint8_t>(acc >> 4);
  }
  out.truncate(written);
  acc = 0;
  return out;
}

}  // namespace detail

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(detail::base64_length(bytes.size(), false));
  detail::base64_append(bytes.data(), bytes.size(), detail::url_alphabet, false, out);
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  return base64url_encode(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::string> base64url_decode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int have = 0;
  for (char c : text) {
    const int v = static_cast<int>(detail::url_values[static_cast<unsigned char>(c)]);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (++have == 4) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>(acc >> 8));
      out.push_back(static_cast<char>(acc));
      acc = 0, have = 0;
    }
  }
  if (have == 3) {
    if (acc & 0x3) return std::nullopt;
    out.push_back(static_cast<char>(acc >> 10));
    out.push_back(static_cast<char>(acc >> 2));
  } else if (have == 2) {
    if (acc & 0xF) return std::nullopt;
    out.push_back(static_cast<char>(acc >> 4));
  }
  return out;
}

}  // namespace kelvo::oauth
