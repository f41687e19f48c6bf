#include "kelvo/postgres/playbook.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>

#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/events.hpp"
#include "kelvo/postgres/blocking.hpp"
#include "pq.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_postgres::playbook";
}

namespace kelvo::postgres {
namespace ev = kelvo::events;

std::string reset_batch(pq::Connection& client, const std::vector<TableRef>& tables) {
  std::vector<std::string> refs;
  refs.reserve(tables.size());
  for (const auto& [schema, table] : tables) {
    refs.push_back(client.escape_identifier(schema) + "." + client.escape_identifier(table));
  }
  std::string batch;
  for (const auto& r : refs) batch += "ALTER TABLE " + r + " DISABLE TRIGGER ALL;\n";
  for (const auto& r : refs) batch += "DELETE FROM " + r + ";\n";
  for (const auto& r : refs) batch += "ALTER TABLE " + r + " ENABLE TRIGGER ALL;\n";
  return batch;
}

Result<void> PostgresPlaybook::reset(pq::Connection& client, const std::string& playbook_id,
                                     const std::vector<TableRef>& tables, std::string_view dependency) {
  if (tables.empty()) {
    KELVO_DEBUG(ev::field("playbook_id", playbook_id), ev::field("dependency", dependency),
                ev::message("reset skipped: no managed tables"));
    return {};
  }
  try {
    client.execute_batch(reset_batch(client, tables));
  } catch (const pq::ClientError& e) {
    return make_error(fmt::format("[PostgresPlaybook-{}] reset: delete failed: {}", playbook_id, e.what()));
  }
  return {};
}

namespace {

std::vector<TableRef> discover_user_tables(pq::Connection& client, const std::string& playbook_id) {
  std::optional<pq::Rows> rows;
  try {
    rows.emplace(client.query_prepared(std::string(discover_user_tables_query)));
  } catch (const pq::ClientError& e) {
    throw Abort(
        fmt::format("[PostgresPlaybook-{}] discover_user_tables: query failed: {}", playbook_id, e.what()));
  }
  std::vector<TableRef> tables;
  if (rows->column_count() < 2) return tables;
  for (int r = 0; r < rows->row_count(); ++r) {
    if (rows->is_null(r, 0) || rows->is_null(r, 1)) continue;
    auto schema = rows->text(r, 0);
    auto table = rows->text(r, 1);
    if (schema.empty() || table.empty()) continue;
    tables.emplace_back(std::string(schema), std::string(table));
  }
  return tables;
}

}  // namespace

std::vector<TableRef> postgres_playbook_open_worker(const std::string& connection_string,
                                                    const std::string& playbook_id,
                                                    std::vector<TableRef> tables,
                                                    std::string_view dependency) {
  std::optional<pq::Connection> client;
  try {
    client.emplace(pq::Connection::open(connection_string));
  } catch (const pq::ClientError& e) {
    throw Abort(fmt::format("[PostgresPlaybook-{}] connect failed: {}", playbook_id, e.what()));
  }
  if (tables.empty()) tables = discover_user_tables(*client, playbook_id);
  if (auto r = PostgresPlaybook::reset(*client, playbook_id, tables, dependency); !r) throw Abort(r.error());
  client->close();
  return tables;
}

Result<void> PostgresPlaybook::cleanup(bool) {
  std::string cs = std::move(connection_string_);
  std::string id = playbook_id_;
  std::vector<TableRef> tables = std::move(managed_tables_);
  connection_string_.clear();
  managed_tables_.clear();
  if (cs.empty()) return {};

  // The clean-up blocks on the database: a thread of its own, waited for.
  return on_cleanup_thread([&]() -> Result<void> {
    std::optional<pq::Connection> client;
    try {
      client.emplace(pq::Connection::open(cs));
    } catch (const pq::ClientError& e) {
      return make_error(fmt::format("[PostgresPlaybook-{}] drop: connect failed: {}", id, e.what()));
    }
    auto outcome = reset(*client, id, tables, dependency());
    client->close();
    return outcome;
  });
}

std::int32_t PostgresPlaybook::verify_blocking(const std::string& connection_string,
                                               const std::string& playbook_id, const std::string& query) {
  std::optional<pq::Connection> client;
  try {
    client.emplace(pq::Connection::open(connection_string));
  } catch (const pq::ClientError& e) {
    throw Abort(fmt::format("[PostgresPlaybook-{}] verify: connect failed: {}", playbook_id, e.what()));
  }
  std::optional<pq::Rows> rows;
  try {
    rows.emplace(client->query_prepared(query));
  } catch (const pq::ClientError& e) {
    throw Abort(
        fmt::format("[PostgresPlaybook-{}] verify: query {} failed: {}", playbook_id, query, e.what()));
  }
  if (rows->row_count() == 0) {
    throw Abort(fmt::format("[PostgresPlaybook-{}] verify: query {} returned no rows", playbook_id, query));
  }
  auto not_an_integer = [&](const std::string& why) {
    return Abort(fmt::format("[PostgresPlaybook-{}] verify: query {} first column is not an integer: {}",
                             playbook_id, query, why));
  };
  if (rows->column_count() == 0) throw not_an_integer("the row has no column 0");
  const Oid type = rows->column_type(0);
  if (type != pq::int4_oid && type != pq::int8_oid) {
    throw not_an_integer(fmt::format("cannot read column 0 of type {} as int4 or int8", pq::type_name(type)));
  }
  if (rows->is_null(0, 0)) throw not_an_integer("column 0 is NULL");
  auto text = rows->text(0, 0);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) {
    throw not_an_integer(fmt::format("column 0 holds '{}', not an integer", text));
  }
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    throw Abort(fmt::format("[PostgresPlaybook-{}] verify: query {} first column ({}) does not fit in i32",
                            playbook_id, query, v));
  }
  client->close();
  return static_cast<std::int32_t>(v);
}

awaitable<std::int32_t> PostgresPlaybook::verify(std::string query) const {
  auto work = [cs = connection_string_, id = playbook_id_, query = std::move(query)] {
    return verify_blocking(cs, id, query);
  };
  co_return co_await run_blocking(std::move(work));
}

}  // namespace kelvo::postgres
