#pragma once

#include <string>
#include <string_view>

namespace kelvo {

// `text` in double quotes as error texts show a value: `"` and `\` escaped, \n \r \t and \0 by their
// escapes, every other control character and DEL as \u{hex}; other bytes (UTF-8 included) unchanged.
std::string debug_quoted(std::string_view text);

}  // namespace kelvo
