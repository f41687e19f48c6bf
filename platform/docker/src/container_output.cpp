#include "container_output.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "kelvo/platform/docker/container.hpp"

namespace kelvo::docker {

namespace detail {

std::string tail_text(const std::string& text, std::size_t max_lines) {
  std::string_view t = text;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
  std::size_t pos = t.size();
  for (std::size_t n = 0; n < max_lines && pos != std::string_view::npos && pos > 0; ++n) {
    pos = t.rfind('\n', pos - 1);
  }
  if (pos == std::string_view::npos || pos == 0) return std::string(t);
  return std::string(t.substr(pos + 1));
}

}  // namespace detail

namespace {

// Letters, digits, '_' and every byte of a multi-byte UTF-8 character: what makes up a word.
bool is_word_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || u == '_' || (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether the form found at [at, at + size) stands as a token of its own: an edge that is part of a word
// must not continue one in the text. A "%XY" escape just before counts as a separator, as in a URL.
bool stands_alone(std::string_view text, std::size_t at, std::size_t size) {
  const std::string_view form = text.substr(at, size);
  if (at > 0 && is_word_byte(form.front()) && is_word_byte(text[at - 1])) {
    const bool after_escape =
        at >= 3 && text[at - 3] == '%' && is_hex_digit(text[at - 2]) && is_hex_digit(text[at - 1]);
    if (!after_escape) return false;
  }
  const std::size_t end = at + size;
  return !(end < text.size() && is_word_byte(form.back()) && is_word_byte(text[end]));
}

// The secret as a URL's user information holds it: every byte but the unreserved ones as %XY.
std::string percent_encoded(std::string_view secret, bool upper) {
  static constexpr char kUpper[] = "0123456789ABCDEF";
  static constexpr char kLower[] = "0123456789abcdef";
  const char* digits = upper ? kUpper : kLower;
  std::string out;
  for (char c : secret) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += digits[u >> 4];
      out += digits[u & 0xf];
    }
  }
  return out;
}

}  // namespace

std::string mask_secrets(std::string text, const std::vector<std::string>& secrets) {
  // Each secret as it is, as an SQL string literal writes it (every ' doubled) and URL-encoded, longer texts
  // first; each only where it stands as a token of its own, so that a short or common-word secret leaves
  // the words that merely contain it alone.
  std::vector<std::string> forms;
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    forms.push_back(secret);
    std::string quoted;
    for (char c : secret) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    if (quoted != secret) forms.push_back(std::move(quoted));
    for (bool upper : {true, false}) {
      std::string encoded = percent_encoded(secret, upper);
      if (encoded != secret) forms.push_back(std::move(encoded));
    }
  }
  std::sort(forms.begin(), forms.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  for (const auto& form : forms) {
    for (auto at = text.find(form); at != std::string::npos;) {
      if (stands_alone(text, at, form.size())) {
        text.replace(at, form.size(), secret_mask);
        at = text.find(form, at + secret_mask.size());
      } else {
        at = text.find(form, at + 1);
      }
    }
  }
  return text;
}
}  // namespace kelvo::docker
