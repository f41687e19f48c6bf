// Reading the host's JSON documents into configuration records.
//
// Each function reads one whole JSON text (UTF-8, checked by the caller). On failure the error is the
// reader's text, e.g. "missing field `type` at line 1 column 38", to be passed on unchanged behind the
// caller's own prefix. Reading is all or nothing.
#pragma once

#include <string_view>

#include "kelvo/config/records.hpp"
#include "kelvo/platform/result.hpp"

namespace kelvo::config {

// The configuration text of kelvo_open. The text is read as given: a missing or empty configuration is the
// caller's to treat as MatchConfig{} before calling this (an empty text here is "EOF while parsing a value").
// A configuration that reads is then checked: names Docker accepts, bounded lengths, one identifier per
// dependency; the first rule that fails is the error, naming where it is ("dependencies[1].children[0]: …").
kelvo::Result<MatchConfig> read_match_config(std::string_view text);

// The `spec` of kelvo_http_playbook_open.
kelvo::Result<PlaybookSpec> read_playbook_spec(std::string_view text);

// The `verify_spec` of kelvo_http_playbook_verify.
kelvo::Result<HttpVerifySpec> read_http_verify_spec(std::string_view text);

// The `verify_spec` of kelvo_mssql_playbook_verify and kelvo_postgres_playbook_verify.
kelvo::Result<SqlVerifySpec> read_sql_verify_spec(std::string_view text);

}  // namespace kelvo::config
