// kelvo_postgres_playbook_verify: runs the host's query against a PostgreSQL playbook's database and compares
// the integer it returns with the expected value.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

#include "boundary.hpp"
#include "handles.hpp"
#include "kelvo.h"
#include "kelvo/platform/events.hpp"
#include "kelvo/postgres/playbook.hpp"
#include "sql_verify.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_ffi::dependency::postgres::playbook";
constexpr std::string_view kExport = "kelvo_postgres_playbook_verify";
}  // namespace

namespace kelvo::ffi {
namespace {

// The text in double quotes, with the quote, the backslash and control characters escaped by a backslash.
std::string quoted_query(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    auto b = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (b < 0x20 || b == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", b);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string prefixed(std::string_view text) {
  return fmt::format("{}: {}", kExport, text);
}

}  // namespace
}  // namespace kelvo::ffi

extern "C" KELVO_API KelvoStatus kelvo_postgres_playbook_verify(PlaybookHandle* handle,
                                                                const char* verify_spec, char** out_error) {
  using namespace kelvo::ffi;
  namespace ev = kelvo::events;
  auto request = read_sql_verify_request(
      kExport, handle, verify_spec, out_error,
      [](const kelvo::ActivePlaybook& p) {
        return dynamic_cast<const kelvo::postgres::PostgresPlaybook*>(&p) != nullptr;
      },
      "playbook handle is not a Postgres playbook");
  if (request.status != KELVO_STATUS_OK) return request.status;
  const kelvo::config::SqlVerifySpec* spec = &*request.spec;
  auto* playbook = dynamic_cast<kelvo::postgres::PostgresPlaybook*>(handle->playbook.get());

  // The query, on a worker thread that the Kelvo's runtime waits for.
  std::optional<kelvo::Result<std::int32_t>> outcome;
  auto abort =
      contain_abort([&] { outcome.emplace(handle->runtime_handle->run(playbook->verify(spec->query))); });
  if (abort) {
    KELVO_ERROR(ev::message("playbook verify failed"), ev::field("error", ev::display(*abort)),
                ev::field("op", "postgres_playbook_verify"));
    set_out_error(out_error, prefixed(*abort));
    return KELVO_STATUS_FAILED;
  }
  if (!*outcome) {  // the runtime refused the work (closed Kelvo, called from a runtime thread)
    set_out_error(out_error, prefixed(outcome->error()));
    return KELVO_STATUS_FAILED;
  }
  const std::int32_t value = outcome->value();
  if (value != spec->expected_value) {
    set_out_error(out_error, prefixed(fmt::format("verify failed for query {}: expected {}, got {}",
                                                  quoted_query(spec->query), spec->expected_value, value)));
    return KELVO_STATUS_FAILED;
  }
  return KELVO_STATUS_OK;
}
