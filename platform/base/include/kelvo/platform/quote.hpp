#pragma once

#include <string>
#include <string_view>

namespace kelvo {

// The two bytes some texts quote otherwise (a peer's message shown as it was sent).
struct QuoteOptions {
  bool nul_escape = true;  // NUL as \0; false: as \u{0}
  bool quote_del = true;   // DEL as \u{7f}; false: unchanged
};

// `text` in double quotes as error texts show a value: `"` and `\` escaped, \n \r \t and \0 by their
// escapes, every other control character and DEL as \u{hex}; other bytes (UTF-8 included) unchanged.
std::string debug_quoted(std::string_view text, QuoteOptions options = {});

}  // namespace kelvo
