#include "sql_verify.hpp"

#include <fmt/format.h>

#include "boundary.hpp"
#include "kelvo/config/read.hpp"

namespace kelvo::ffi {

SqlVerifyRequest read_sql_verify_request(std::string_view export_name, PlaybookHandle* handle,
                                         const char* verify_spec, char** out_error,
                                         bool (*kind_matches)(const ActivePlaybook&),
                                         std::string_view wrong_kind) {
  SqlVerifyRequest r;
  clear_out_error(out_error);
  if (handle == nullptr) {
    set_out_error(out_error, fmt::format("{}: handle must not be null", export_name));
    r.status = KELVO_STATUS_INVALID_ARGUMENT;
    return r;
  }
  if (verify_spec == nullptr) {
    set_out_error(out_error, fmt::format("{}: verify_spec must not be null", export_name));
    r.status = KELVO_STATUS_INVALID_ARGUMENT;
    return r;
  }
  auto abort = contain_abort([&] {
    auto text = copy_text(verify_spec);
    if (!text) {
      set_out_error(out_error, fmt::format("{}: verify_spec is not valid UTF-8", export_name));
      r.status = KELVO_STATUS_INVALID_ARGUMENT;
      return;
    }
    auto read = config::read_sql_verify_spec(*text);
    if (!read) {
      set_out_error(out_error, fmt::format("{}: parse failed: {}", export_name, read.error()));
      r.status = KELVO_STATUS_INVALID_ARGUMENT;
      return;
    }
    r.spec.emplace(std::move(read.value()));
    if (!handle->playbook) {
      set_out_error(out_error, fmt::format("{}: playbook is already dropped", export_name));
      r.status = KELVO_STATUS_FAILED;
      return;
    }
    if (!kind_matches(*handle->playbook)) {
      set_out_error(out_error, fmt::format("{}: {}", export_name, wrong_kind));
      r.status = KELVO_STATUS_FAILED;
    }
  });
  if (abort) {
    set_out_error(out_error, fmt::format("panic in {}: {}", export_name, *abort));
    r.status = KELVO_STATUS_FAILED;
  }
  return r;
}

}  // namespace kelvo::ffi
