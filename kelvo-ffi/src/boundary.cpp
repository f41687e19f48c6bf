#include "boundary.hpp"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "kelvo/platform/utf8.hpp"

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

std::optional<std::string> copy_text(const char* text) {
  std::string_view view(text);
  if (!kelvo::utf8::is_valid(view)) return std::nullopt;
  return std::string(view);
}

}  // namespace kelvo::ffi
