// Owning handles for OpenSSL objects and the text of OpenSSL's error queue (the TLS layer's), and buffers
// that are wiped before their memory goes back.
#pragma once

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "kelvo/platform/tls/openssl.hpp"

namespace kelvo::oauth::detail {

using tls::Owned;

using tls::Bignum;
using tls::PKey;
using PKeyCtx = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdCtx = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using Pkcs8 = Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;

// A fixed-size byte buffer whose contents are overwritten with zeros before it is released. Its size is set
// once, so no reallocation ever leaves a copy of the contents behind.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size)
      : data_(size ? new std::uint8_t[size]() : nullptr), size_(size), capacity_(size) {}
  SecretBytes(SecretBytes&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        capacity_(std::exchange(o.capacity_, 0)) {}
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      wipe();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      capacity_ = std::exchange(o.capacity_, 0);
    }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { wipe(); }

  std::uint8_t* data() noexcept { return data_; }
  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  // Keeps only the first n bytes (n <= size); the memory stays allocated and is wiped with the rest.
  void truncate(std::size_t n) noexcept {
    if (n < size_) {
      OPENSSL_cleanse(data_ + n, size_ - n);
      size_ = n;
    }
  }

 private:
  void wipe() noexcept {
    if (data_) {
      OPENSSL_cleanse(data_, capacity_);
      delete[] data_;
      data_ = nullptr;
    }
    size_ = capacity_ = 0;
  }
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// A text holding secret material; its whole buffer is wiped when it is released. Callers reserve the final
// size up front so that appending never moves the contents.
class SecretText {
 public:
  explicit SecretText(std::size_t capacity) { text_.reserve(capacity); }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { OPENSSL_cleanse(text_.data(), text_.capacity()); }
  std::string& str() noexcept { return text_; }
  const std::string& str() const noexcept { return text_; }

 private:
  std::string text_;
};

// Overwrites a text's whole buffer with zeros and empties it.
inline void cleanse(std::string& s) noexcept {
  OPENSSL_cleanse(s.data(), s.capacity());
  s.clear();
}

using tls::openssl_error;

}  // namespace kelvo::oauth::detail
