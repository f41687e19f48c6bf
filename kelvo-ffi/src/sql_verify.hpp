// The SQL verify exports (kelvo_postgres_playbook_verify, kelvo_mssql_playbook_verify): twins that differ
// only in the playbook kind, whose verifier the kind table holds, and in their texts.
#pragma once

#include <string>
#include <string_view>

#include "handles.hpp"
#include "kelvo.h"

namespace kelvo::ffi {

struct SqlVerifyExport {
  std::string_view name;        // the export's name, which prefixes its texts
  std::string_view kind;        // the kind in the kind table whose playbooks it verifies
  std::string_view wrong_kind;  // the text for a handle of another kind
  // Emits the export's "playbook verify failed" event for the abort text of a failed query.
  void (*report_failure)(const std::string& abort_text);
};

// Checks the arguments, reads the request, runs the query on the handle's runtime and compares its value.
// When this build has no such kind, every handle is of another kind.
KelvoStatus run_sql_verify(const SqlVerifyExport& e, PlaybookHandle* handle, const char* verify_spec,
                           char** out_error);

// The query in double quotes, with the quote, the backslash and control characters escaped by a backslash.
std::string quoted_query(std::string_view text);

}  // namespace kelvo::ffi
