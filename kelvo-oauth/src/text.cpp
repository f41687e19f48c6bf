#include "kelvo/oauth/text.hpp"

#include <cstddef>

#include "kelvo/platform/utf8.hpp"

namespace kelvo::oauth {

std::string_view trim_white_space(std::string_view text) {
  return utf8::trim_white_space(text);
}

std::vector<std::string> split_white_space(std::string_view text) {
  std::vector<std::string> words;
  std::size_t start = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t next = i;
    if (utf8::is_white_space(utf8::decode(text, next).code_point)) {
      if (in_word) words.emplace_back(text.substr(start, i - start)), in_word = false;
    } else if (!in_word) {
      start = i, in_word = true;
    }
    i = next;
  }
  if (in_word) words.emplace_back(text.substr(start));
  return words;
}

bool is_valid_utf8(std::string_view text) {
  return utf8::is_valid(text);
}

}  // namespace kelvo::oauth
