// Percent-encoding of URL path segments, query names and values, and URL user information.
#pragma once

#include <string>
#include <string_view>

namespace kelvo {

// Every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~) as %XX with upper-case hex digits.
std::string percent_encode(std::string_view text);

}  // namespace kelvo
