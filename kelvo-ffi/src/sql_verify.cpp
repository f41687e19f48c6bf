#include "sql_verify.hpp"

#include <fmt/format.h>

#include <optional>

#include "boundary.hpp"
#include "kelvo/config/read.hpp"
#include "kelvo/platform/quote.hpp"
#include "kinds.hpp"

namespace kelvo::ffi {

std::string quoted_query(std::string_view text) {
  return debug_quoted(text);
}

namespace {

struct SqlVerifyRequest {
  KelvoStatus status = KELVO_STATUS_OK;  // not Ok: out_error holds the text already
  std::optional<config::SqlVerifySpec> spec;
  std::shared_ptr<PlaybookHandle> handle;  // pinned while the export works with it
};

// Checks the arguments in order, reads the request and makes sure the playbook is still there and of the
// export's kind; failures store their text (prefixed with the export's name) and give the status to return.
SqlVerifyRequest read_request(const SqlVerifyExport& e, const SqlVerifier* verifier, PlaybookHandle* handle,
                              const char* verify_spec, char** out_error) {
  SqlVerifyRequest r;
  clear_out_error(out_error);
  if (handle == nullptr) {
    set_out_error(out_error, fmt::format("{}: handle must not be null", e.name));
    r.status = KELVO_STATUS_INVALID_ARGUMENT;
    return r;
  }
  r.handle = pin_playbook_handle(handle);
  if (!r.handle) {
    set_out_error(out_error, fmt::format("{}: {}", e.name, kStalePlaybookHandleText));
    r.status = KELVO_STATUS_INVALID_ARGUMENT;
    return r;
  }
  if (verify_spec == nullptr) {
    set_out_error(out_error, fmt::format("{}: verify_spec must not be null", e.name));
    r.status = KELVO_STATUS_INVALID_ARGUMENT;
    return r;
  }
  auto abort = contain_abort([&] {
    auto text = copy_text(verify_spec);
    if (!text) {
      set_out_error(out_error, fmt::format("{}: verify_spec is not valid UTF-8", e.name));
      r.status = KELVO_STATUS_INVALID_ARGUMENT;
      return;
    }
    auto read = config::read_sql_verify_spec(*text);
    if (!read) {
      set_out_error(out_error, fmt::format("{}: parse failed: {}", e.name, read.error()));
      r.status = KELVO_STATUS_INVALID_ARGUMENT;
      return;
    }
    r.spec.emplace(std::move(read.value()));
    // The database's client library takes the query as a NUL-terminated text: it would run only the part
    // before the NUL.
    if (r.spec->query.find('\0') != std::string::npos) {
      set_out_error(out_error, fmt::format("{}: query must not contain a NUL character", e.name));
      r.status = KELVO_STATUS_INVALID_ARGUMENT;
      return;
    }
    if (!r.handle->playbook) {
      set_out_error(out_error, fmt::format("{}: playbook is already dropped", e.name));
      r.status = KELVO_STATUS_FAILED;
      return;
    }
    if (verifier == nullptr || !verifier->is_kind(*r.handle->playbook)) {
      set_out_error(out_error, fmt::format("{}: {}", e.name, e.wrong_kind));
      r.status = KELVO_STATUS_FAILED;
    }
  });
  if (abort) {
    set_out_error(out_error, fmt::format("panic in {}: {}", e.name, *abort));
    r.status = KELVO_STATUS_FAILED;
  }
  return r;
}

}  // namespace

KelvoStatus run_sql_verify(const SqlVerifyExport& e, PlaybookHandle* handle, const char* verify_spec,
                           char** out_error) {
  const auto* kind = find_kind(e.kind);
  const SqlVerifier* verifier = kind != nullptr && kind->sql_verifier ? &*kind->sql_verifier : nullptr;
  auto request = read_request(e, verifier, handle, verify_spec, out_error);
  if (request.status != KELVO_STATUS_OK) return request.status;
  const config::SqlVerifySpec& spec = *request.spec;
  PlaybookHandle& pinned = *request.handle;
  auto prefixed = [&](std::string_view text) { return fmt::format("{}: {}", e.name, text); };

  // The query, on the handle's runtime; the calling thread waits for it.
  std::optional<Result<std::int32_t>> outcome;
  auto abort = contain_abort(
      [&] { outcome.emplace(pinned.runtime_handle->run(verifier->query(*pinned.playbook, spec.query))); });
  if (abort) {
    e.report_failure(*abort);
    set_out_error(out_error, prefixed(*abort));
    return KELVO_STATUS_FAILED;
  }
  if (!*outcome) {  // the runtime refused the work (closed Kelvo, called from a runtime thread)
    set_out_error(out_error, prefixed(outcome->error()));
    return KELVO_STATUS_FAILED;
  }
  const std::int32_t value = outcome->value();
  if (value != spec.expected_value) {
    set_out_error(out_error, prefixed(fmt::format("verify failed for query {}: expected {}, got {}",
                                                  quoted_query(spec.query), spec.expected_value, value)));
    return KELVO_STATUS_FAILED;
  }
  return KELVO_STATUS_OK;
}

}  // namespace kelvo::ffi
