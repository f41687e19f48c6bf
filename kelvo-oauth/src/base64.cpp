/*
 * Adapts the platform's base64 codec to the two forms used here: padded standard text with line
 * breaks for PEM bodies, and unpadded URL-alphabet text.
 */
#include "base64.hpp"

#include "kelvo/oauth/base64url.hpp"
#include "kelvo/platform/base64.hpp"

namespace kelvo::oauth {
namespace detail {

std::optional<SecretBytes> base64_decode_lines(std::string_view text) {
  // The buffer starts at an upper bound, because the padding and skipped white space make the
  // exact length known only after decoding; it is then cut to the bytes written.
  SecretBytes out(base64::decoded_size_bound(text.size()));
  const auto written = base64::decode_into(text, {base64::Alphabet::standard, true, true}, out.data());
  if (!written) return std::nullopt;  // the partial result is wiped with `out`
  out.truncate(*written);
  return out;
}

}  // namespace detail

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(base64::encoded_size(bytes.size(), false));
  base64::append(out, bytes.data(), bytes.size(), base64::Alphabet::url, false);
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  return base64::encode(bytes, base64::Alphabet::url, false);
}

std::optional<std::string> base64url_decode(std::string_view text) {
  return base64::decode(text, {base64::Alphabet::url, false, false});
}

}  // namespace kelvo::oauth
