/*
 * Computes SHA-256 and HMAC-SHA256 digests through OpenSSL and renders bytes as hex or base64
 * text. Both digest functions throw std::runtime_error when OpenSSL reports failure or a length
 * other than 32 bytes, so a partial Digest is not returned.
 */
#include "crypto.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

#include "kelvo/platform/base64.hpp"

namespace kelvo::aws::crypto {

Digest sha256(std::string_view data) {
  Digest out{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != out.size()) {
    throw std::runtime_error("SHA-256 failed");
  }
  return out;
}

Digest hmac_sha256(std::string_view key, std::string_view message) {
  Digest out{};
  std::size_t length = 0;
  // EVP_Q_mac: the one-shot MAC of OpenSSL 3 (HMAC with the digest named by the sub-algorithm).
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(),
                out.size(), &length) == nullptr ||
      length != out.size()) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return out;
}

std::string hex(const Digest& digest) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (auto b : digest) {
    // The high half of the byte goes first: 0x3f becomes "3f", and a 32-byte digest gives 64
    // characters.
    out += digits[b >> 4];
    out += digits[b & 0xf];
  }
  return out;
}

std::string base64(std::string_view data) {
  return kelvo::base64::encode(data);
}

}  // namespace kelvo::aws::crypto
