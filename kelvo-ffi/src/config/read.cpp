/*
 * Answers each configuration read with the same fixed error and ignores the text it is given, so a
 * caller gets no record and takes its error path whatever the input holds.
 */
#include "kelvo/config/read.hpp"

namespace kelvo::config {

kelvo::Result<MatchConfig> read_match_config(std::string_view) {
  return kelvo::make_error("configuration reader not built yet");
}
kelvo::Result<PlaybookSpec> read_playbook_spec(std::string_view) {
  return kelvo::make_error("configuration reader not built yet");
}
kelvo::Result<HttpVerifySpec> read_http_verify_spec(std::string_view) {
  return kelvo::make_error("configuration reader not built yet");
}
kelvo::Result<SqlVerifySpec> read_sql_verify_spec(std::string_view) {
  return kelvo::make_error("configuration reader not built yet");
}

}  // namespace kelvo::config
