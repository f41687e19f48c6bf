// kelvo_postgres_playbook_verify: runs the host's query against a PostgreSQL playbook's database and compares
// the integer it returns with the expected value.
#include <string>
#include <string_view>

#include "kelvo.h"
#include "kelvo/platform/events.hpp"
#include "sql_verify.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_ffi::dependency::postgres::playbook";

void report_failure(const std::string& abort_text) {
  namespace ev = kelvo::events;
  KELVO_ERROR(ev::message("playbook verify failed"), ev::field("error", ev::display(abort_text)),
              ev::field("op", "postgres_playbook_verify"));
}

constexpr kelvo::ffi::SqlVerifyExport kExport{"kelvo_postgres_playbook_verify", "postgres",
                                              "playbook handle is not a Postgres playbook", report_failure};
}  // namespace

extern "C" KELVO_API KelvoStatus kelvo_postgres_playbook_verify(PlaybookHandle* handle,
                                                                const char* verify_spec, char** out_error) {
  return kelvo::ffi::run_sql_verify(kExport, handle, verify_spec, out_error);
}
