/*
 * Empties a database's tables between uses and checks values by query. Discovery lists the user
 * tables, reset deletes their rows in a single batch, and verify reads one integer from the first
 * row. Each operation opens its own connection with a short timeout. Clean-up runs the same reset
 * with the connection string and table list the playbook holds, and gives them up so that it
 * happens once.
 */
#include "kelvo/mssql/playbook.hpp"

#include <fmt/format.h>

#include <charconv>

#include "kelvo/mssql/connection.hpp"
#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/events.hpp"
#include "kelvo/platform/quote.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_mssql::playbook";
}

namespace kelvo::mssql {
namespace ev = kelvo::events;
using namespace std::chrono_literals;

namespace {
constexpr std::chrono::milliseconds playbook_connect_timeout = 3s;
}

// Closing brackets are doubled so that a name cannot end its quoting early: schema dbo and table
// a]b give [dbo].[a]]b].
std::string quote_mssql_table(std::string_view schema, std::string_view table) {
  return "[" + replace_char(schema, ']', "]]") + "].[" + replace_char(table, ']', "]]") + "]";
}

// Constraints are switched off on all tables before the first DELETE, so foreign keys between the
// listed tables impose no deletion order. They come back on only after the last DELETE. XACT_ABORT
// makes a run-time error roll the transaction back, so a failed reset does not leave some tables
// emptied and others not.
std::string reset_batch(const std::vector<TableRef>& tables) {
  std::vector<std::string> refs;
  refs.reserve(tables.size());
  for (const auto& [s, t] : tables) refs.push_back(quote_mssql_table(s, t));
  std::string b = "SET XACT_ABORT ON;\nBEGIN TRANSACTION;\n";
  for (const auto& r : refs) b += "ALTER TABLE " + r + " NOCHECK CONSTRAINT ALL;\n";
  for (const auto& r : refs) b += "DELETE FROM " + r + ";\n";
  // The doubled word is intended: WITH CHECK validates existing rows, and CHECK CONSTRAINT turns
  // the constraints on again. Rows in an unlisted table that still refer to deleted rows make this
  // step fail.
  for (const auto& r : refs) b += "ALTER TABLE " + r + " WITH CHECK CHECK CONSTRAINT ALL;\n";
  b += "COMMIT TRANSACTION;\n";
  return b;
}

std::string quoted_query(std::string_view q) {
  return debug_quoted(q);
}

Result<void> MssqlPlaybook::reset(const std::string& connection_string, const std::string& id,
                                  const std::vector<TableRef>& tables, std::string_view dependency) {
  // Returns before connecting, so an empty list succeeds even when the server cannot be reached.
  if (tables.empty()) {
    KELVO_DEBUG(ev::field("playbook_id", id), ev::field("dependency", dependency),
                ev::message("reset skipped: no managed tables"));
    return {};
  }
  auto client = connect_mssql_with_retry(playbook_connect_timeout, connection_string);
  if (!client)
    return make_error(fmt::format("[MssqlPlaybook-{}] reset: connect failed: {}", id, client.error()));
  try {
    client->execute(reset_batch(tables));
  } catch (const ClientError& e) {
    return make_error(fmt::format("[MssqlPlaybook-{}] reset: delete failed: {}", id, e.what()));
  }
  return {};
}

Result<std::vector<TableRef>> MssqlPlaybook::discover_user_tables(const std::string& connection_string,
                                                                  const std::string& id) {
  auto client = connect_mssql_with_retry(playbook_connect_timeout, connection_string);
  if (!client) {
    return make_error(
        fmt::format("[MssqlPlaybook-{}] discover_user_tables: connect failed: {}", id, client.error()));
  }
  ResultSet rs;
  try {
    rs = client->query(std::string(user_tables_query));
  } catch (const Client::QueryError& e) {
    const char* what = e.stage == Client::Stage::Fetch ? "read" : "query";
    return make_error(
        fmt::format("[MssqlPlaybook-{}] discover_user_tables: {} failed: {}", id, what, e.what()));
  } catch (const ClientError& e) {
    return make_error(fmt::format("[MssqlPlaybook-{}] discover_user_tables: query failed: {}", id, e.what()));
  }
  std::vector<TableRef> tables;
  for (const auto& row : rs.rows) {
    std::string schema = row.size() > 0 && row[0] ? *row[0] : std::string();
    std::string table = row.size() > 1 && row[1] ? *row[1] : std::string();
    // Rows lacking a schema or table name cannot form a reference and are dropped.
    if (schema.empty() || table.empty()) continue;
    tables.emplace_back(std::move(schema), std::move(table));
  }
  return tables;
}

// The state is moved out and cleared before any work, so a second call finds an empty connection
// string and returns at once. This also means that a failed reset is not repeated by calling
// again.
Result<void> MssqlPlaybook::cleanup(bool) {
  std::string cs = std::move(connection_string_);
  std::vector<TableRef> tables = std::move(managed_tables_);
  connection_string_.clear();
  managed_tables_.clear();
  if (cs.empty()) return {};
  // The clean-up blocks on the database: a thread of its own, waited for, whatever thread drops the playbook.
  return on_cleanup_thread([&]() -> Result<void> { return reset(cs, id_, tables, dependency()); });
}

// Runs the query and returns the first column of the first row; further rows and columns are
// ignored. Failures to connect, to run or to read, and an empty result, each throw an Abort with
// its own text.
std::int32_t MssqlPlaybook::verify_blocking(const std::string& connection_string, const std::string& id,
                                            const std::string& query) {
  const std::string q = quoted_query(query);
  auto client = connect_mssql_with_retry(playbook_connect_timeout, connection_string);
  if (!client) throw Abort(fmt::format("[MssqlPlaybook-{}] verify: connect failed: {}", id, client.error()));
  ResultSet rs;
  try {
    rs = client->query(query);
  } catch (const Client::QueryError& e) {
    if (e.stage == Client::Stage::Fetch) {
      throw Abort(fmt::format("[MssqlPlaybook-{}] verify: read row for {} failed: {}", id, q, e.what()));
    }
    throw Abort(fmt::format("[MssqlPlaybook-{}] verify: query {} failed: {}", id, q, e.what()));
  } catch (const ClientError& e) {
    throw Abort(fmt::format("[MssqlPlaybook-{}] verify: query {} failed: {}", id, q, e.what()));
  }
  if (rs.rows.empty())
    throw Abort(fmt::format("[MssqlPlaybook-{}] verify: query {} returned no rows", id, q));
  const auto not_i32 = [&] {
    return Abort(fmt::format("[MssqlPlaybook-{}] verify: query {} first column is not an i32", id, q));
  };
  // The column must have the integer type, not merely text that looks like a number, and the value
  // must not be NULL.
  if (rs.columns.empty() || rs.columns[0] != ColumnType::Int || rs.rows[0].empty() || !rs.rows[0][0])
    throw not_i32();
  const std::string& text = *rs.rows[0][0];
  std::int32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text has to be consumed and fit 32 bits: "42" gives 42, while "42x" stops early and
  // "3000000000" is out of range, and both are refused.
  if (ec != std::errc() || end != text.data() + text.size()) throw not_i32();
  return v;
}

awaitable<std::int32_t> MssqlPlaybook::verify(std::string query) const {
  // The closure owns copies of the connection string and id, so the pool thread does not read the
  // playbook's members.
  auto work = [cs = connection_string_, id = id_, query = std::move(query)] {
    return verify_blocking(cs, id, query);
  };
  const std::int32_t value = co_await rt::run_blocking(std::move(work));
  co_return value;
}

}  // namespace kelvo::mssql
