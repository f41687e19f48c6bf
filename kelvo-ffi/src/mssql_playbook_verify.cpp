// kelvo_mssql_playbook_verify: the SQL Server twin of the PostgreSQL verify export. This build has no SQL
// Server dependency, so no playbook handle can be of its kind: after the argument and request checks every
// handle gets the wrong-kind text.
#include "kelvo.h"
#include "sql_verify.hpp"

extern "C" KELVO_API KelvoStatus kelvo_mssql_playbook_verify(PlaybookHandle* handle, const char* verify_spec,
                                                             char** out_error) {
  auto request = kelvo::ffi::read_sql_verify_request(
      "kelvo_mssql_playbook_verify", handle, verify_spec, out_error,
      [](const kelvo::ActivePlaybook&) { return false; }, "playbook handle is not an MSSQL playbook");
  return request.status;
}
