/*
 * Turns OpenSSL's error queue into text. Both functions leave the queue empty, so a later call
 * cannot report an old failure.
 */
#include "kelvo/platform/tls/openssl.hpp"

#include <array>

namespace kelvo::tls {

std::string openssl_reason(ErrorEntry entry) {
  const unsigned long first = ERR_get_error();
  unsigned long chosen = first;
  if (entry == ErrorEntry::last) {
    // ERR_get_error removes the oldest entry, so the last nonzero code is the newest.
    for (unsigned long code = first; code != 0; code = ERR_get_error()) chosen = code;
  }
  ERR_clear_error();
  if (chosen == 0) return {};
  std::array<char, 256> buf{};
  ERR_error_string_n(chosen, buf.data(), buf.size());
  return buf.data();
}

std::string openssl_error(std::string_view what) {
  std::string text(what);
  if (std::string reason = openssl_reason(ErrorEntry::last); !reason.empty()) {
    text += ": ";
    text += reason;
  }
  return text;
}

}  // namespace kelvo::tls
