// Percent-encoding of URL path segments, query names and values, and URL user information; and its
// decoding.
#pragma once

#include <string>
#include <string_view>

namespace kelvo {

// Every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~) as %XX with upper-case hex digits.
std::string percent_encode(std::string_view text);

// Every %XX (two hex digits of either case) as its byte; a "%" without two hex digits after it stays as
// written. With `plus_as_space` (form bodies) a "+" is a blank.
std::string percent_decode(std::string_view text, bool plus_as_space = false);

}  // namespace kelvo
