// libFuzzer target over the four document readers. The first byte chooses the reader, the rest is the text.
// Besides crashes and sanitizer reports, a finding is an error text that lacks its place or carries a control
// character (quoted input must be escaped).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kelvo/config/read.hpp"

namespace {

void check_error_text(const std::string& e) {
  if (e.find(" at line ") == std::string::npos) std::abort();
  for (std::size_t k = 0; k < e.size(); ++k) {
    auto c = static_cast<unsigned char>(e[k]);
    if (c < 0x20 || c == 0x7F) std::abort();
    if (c == 0xC2 && k + 1 < e.size() && static_cast<unsigned char>(e[k + 1]) >= 0x80 &&
        static_cast<unsigned char>(e[k + 1]) <= 0x9F)
      std::abort();
  }
}

template <class R>
void check(const R& r) {
  if (!r.ok()) check_error_text(r.error());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
      check(kelvo::config::read_match_config(text));
      break;
    case 1:
      check(kelvo::config::read_playbook_spec(text));
      break;
    case 2:
      check(kelvo::config::read_http_verify_spec(text));
      break;
    default:
      check(kelvo::config::read_sql_verify_spec(text));
      break;
  }
  return 0;
}
