// kelvo_mssql_playbook_verify: the SQL Server twin of the PostgreSQL verify export.
#include <string>
#include <string_view>

#include "kelvo.h"
#include "kelvo/platform/events.hpp"
#include "sql_verify.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_ffi::dependency::mssql::playbook";

// Called by run_sql_verify only when the query throws. A value that differs from the expected one,
// or work the runtime refuses, sets the error text without this event.
void report_failure(const std::string& abort_text) {
  namespace ev = kelvo::events;
  KELVO_ERROR(ev::message("playbook verify failed"), ev::field("error", ev::display(abort_text)),
              ev::field("op", "mssql_playbook_verify"));
}

// The second string is the key for the kind table lookup and must match the table's entry; without
// a verifier there, calls that pass the argument checks end with the third string.
constexpr kelvo::ffi::SqlVerifyExport kExport{"kelvo_mssql_playbook_verify", "mssql",
                                              "playbook handle is not an MSSQL playbook", report_failure};
}  // namespace

extern "C" KELVO_API KelvoStatus kelvo_mssql_playbook_verify(PlaybookHandle* handle, const char* verify_spec,
                                                             char** out_error) {
  return kelvo::ffi::run_sql_verify(kExport, handle, verify_spec, out_error);
}
