// Text helpers of the OAuth server: white space in the Unicode sense (the White_Space property) over UTF-8.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvo::oauth {

// The text without Unicode white space at either end (tab, line feed, vertical tab, form feed, carriage
// return, blank, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). Bytes
// that are not valid UTF-8 count as non-white space.
std::string_view trim_white_space(std::string_view text);

// The pieces between runs of Unicode white space, empty pieces dropped, in order.
std::vector<std::string> split_white_space(std::string_view text);

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace kelvo::oauth
