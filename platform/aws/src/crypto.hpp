// SHA-256 and HMAC-SHA256 through OpenSSL 3, and the base layer's base64.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvo::aws::crypto {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::string_view data);
Digest hmac_sha256(std::string_view key, std::string_view message);
inline Digest hmac_sha256(const Digest& key, std::string_view message) {
  return hmac_sha256(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), message);
}
std::string hex(const Digest& digest);
// Standard base64 (RFC 4648 section 4) with padding and without line breaks.
std::string base64(std::string_view data);

}  // namespace kelvo::aws::crypto
