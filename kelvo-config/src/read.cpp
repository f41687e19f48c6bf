/*
 * Parses a text into one of four configuration types through the JSON reader; the match
 * configuration alone then passes through check_match_config, whose refusal comes back as an error
 * in the reader's own form.
 */
#include "kelvo/config/read.hpp"

#include "kelvo/config/json_reader.hpp"

#include "limits.hpp"
#include "record_specs.hpp"

namespace kelvo::config {

kelvo::Result<MatchConfig> read_match_config(std::string_view text) {
  auto read = json::read_document<MatchConfig>(text);
  if (read) {
    if (auto refused = check_match_config(*read)) {
      // A rule over the whole document, placed where the document ends, as every reader text is placed.
      const auto last = text.find_last_not_of(" \t\r\n");
      // Trailing whitespace is skipped: for `{}` and a newline last is 1, so the offset is 2, just
      // past the brace.
      return make_error(json::error_text(
          text, json::ReadFailure{std::move(*refused), true, last == std::string_view::npos ? 0 : last + 1}));
    }
  }
  return read;
}
kelvo::Result<PlaybookSpec> read_playbook_spec(std::string_view text) {
  return json::read_document<PlaybookSpec>(text);
}
kelvo::Result<HttpVerifySpec> read_http_verify_spec(std::string_view text) {
  return json::read_document<HttpVerifySpec>(text);
}
kelvo::Result<SqlVerifySpec> read_sql_verify_spec(std::string_view text) {
  return json::read_document<SqlVerifySpec>(text);
}

}  // namespace kelvo::config
