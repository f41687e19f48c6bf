// The base64 of the PEM bodies (the base layer's codec), decoded into memory that is wiped.
#pragma once

#include <optional>
#include <string_view>

#include "openssl_util.hpp"

namespace kelvo::oauth::detail {

// Decodes standard base64 with padding, ignoring blanks, tabs, CR and LF anywhere (the body of a PEM
// document). nullopt for any other character, misplaced or missing padding, or a length that is not a whole
// number of quantums. The result is wiped when released.
std::optional<SecretBytes> base64_decode_lines(std::string_view text);

}  // namespace kelvo::oauth::detail
