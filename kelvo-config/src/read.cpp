#include "kelvo/config/read.hpp"

#include "limits.hpp"
#include "record_specs.hpp"

namespace kelvo::config {

kelvo::Result<MatchConfig> read_match_config(std::string_view text) {
  auto read = json::read_document<MatchConfig>(text);
  if (read) {
    if (auto refused = check_match_config(*read)) return make_error(std::move(*refused));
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
