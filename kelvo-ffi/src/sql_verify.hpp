// The part of the SQL verify exports that does not depend on the database: argument checks, the request
// and the playbook handle's state.
#pragma once

#include <optional>
#include <string_view>

#include "handles.hpp"
#include "kelvo.h"
#include "kelvo/config/records.hpp"

namespace kelvo::ffi {

struct SqlVerifyRequest {
  KelvoStatus status = KELVO_STATUS_OK;  // not Ok: out_error holds the text already
  std::optional<config::SqlVerifySpec> spec;
};

// Checks the arguments in order, reads the request and makes sure the playbook is still there; failures store
// their text (prefixed with the export's name) and give the status to return. `kind_matches` tells whether
// the handle's playbook is the export's kind; `wrong_kind` is the text when it is not.
SqlVerifyRequest read_sql_verify_request(std::string_view export_name, PlaybookHandle* handle,
                                         const char* verify_spec, char** out_error,
                                         bool (*kind_matches)(const ActivePlaybook&),
                                         std::string_view wrong_kind);

}  // namespace kelvo::ffi
