#include "boundary.hpp"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace kelvo::ffi {

char* new_c_string(std::string_view text) noexcept {
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

void set_out_error(char** out_error, std::string text) noexcept {
  if (out_error == nullptr) return;
  std::string_view stored = text;
  if (stored.find('\0') != std::string_view::npos) stored = kNulByteText;
  *out_error = new_c_string(stored);
}

void set_out_error_static(char** out_error, std::string_view text) noexcept {
  if (out_error == nullptr) return;
  if (text.find('\0') != std::string_view::npos) text = kNulByteText;
  *out_error = new_c_string(text);
}

std::string panic_message(const std::exception_ptr& payload) noexcept {
  try {
    try {
      if (payload) std::rethrow_exception(payload);
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
    }
    return "unknown panic payload";
  } catch (...) {
    // Copying the text itself failed (out of memory); the short fixed text is all that can be said.
    try {
      return "unknown panic payload";
    } catch (...) {
      return {};
    }
  }
}

std::optional<std::string> utf8_error(std::string_view bytes) noexcept {
  const auto* v = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  // Each failure names the index where the bad sequence begins and, unless the input ended inside it, the
  // number of bytes that form the longest prefix of a valid sequence there (at least 1).
  auto invalid = [&](std::size_t start, int len) -> std::optional<std::string> {
    try {
      return "invalid utf-8 sequence of " + std::to_string(len) + " bytes from index " +
             std::to_string(start);
    } catch (...) {
      return std::nullopt;
    }
  };
  auto incomplete = [&](std::size_t start) -> std::optional<std::string> {
    try {
      return "incomplete utf-8 byte sequence from index " + std::to_string(start);
    } catch (...) {
      return std::nullopt;
    }
  };
  auto is_cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  while (i < n) {
    const unsigned char first = v[i];
    if (first < 0x80) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    int width = 0;
    if (first >= 0xC2 && first <= 0xDF) {
      width = 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
      width = 3;
    } else if (first >= 0xF0 && first <= 0xF4) {
      width = 4;
    } else {
      return invalid(start, 1);
    }
    if (start + 1 >= n) return incomplete(start);
    const unsigned char second = v[start + 1];
    bool second_ok = false;
    switch (width) {
      case 2:
        second_ok = is_cont(second);
        break;
      case 3:
        if (first == 0xE0) {
          second_ok = second >= 0xA0 && second <= 0xBF;
        } else if (first == 0xED) {
          second_ok = second >= 0x80 && second <= 0x9F;  // no surrogates
        } else {
          second_ok = is_cont(second);
        }
        break;
      default:
        if (first == 0xF0) {
          second_ok = second >= 0x90 && second <= 0xBF;
        } else if (first == 0xF4) {
          second_ok = second >= 0x80 && second <= 0x8F;  // nothing above U+10FFFF
        } else {
          second_ok = is_cont(second);
        }
        break;
    }
    if (!second_ok) return invalid(start, 1);
    for (int k = 2; k < width; ++k) {
      if (start + k >= n) return incomplete(start);
      if (!is_cont(v[start + k])) return invalid(start, k);
    }
    i = start + width;
  }
  return std::nullopt;
}

std::optional<std::string> copy_text(const char* text) {
  std::string_view view(text);
  if (utf8_error(view)) return std::nullopt;
  return std::string(view);
}

}  // namespace kelvo::ffi
