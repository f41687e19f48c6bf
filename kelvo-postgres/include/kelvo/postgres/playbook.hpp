// PostgreSQL playbooks: running one empties every user table of the dependency's database; the applied
// playbook verifies queries against it and empties the same tables again when it is released.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kelvo/core/playbook_base.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/result.hpp"
#include "kelvo/postgres/postgres_dependency.hpp"

namespace kelvo::postgres {

namespace pq {
class Connection;
}

// Its clean-up (release, or the destructor without one) empties the managed tables again, on a thread of its
// own, and waits for it.
class PostgresPlaybook final : public PlaybookBase {
 public:
  // `dependency`: the id of the dependency the tables belong to, named in the events.
  PostgresPlaybook(std::string connection_string, std::string playbook_id,
                   std::vector<TableRef> managed_tables, std::string dependency = {})
      : PlaybookBase("kelvo_postgres::playbook", std::move(dependency)),
        connection_string_(std::move(connection_string)),
        playbook_id_(std::move(playbook_id)),
        managed_tables_(std::move(managed_tables)) {}
  ~PostgresPlaybook() override { release_on_drop(); }

  std::string_view id() const override { return playbook_id_; }

  // Runs `query` as one prepared statement on a worker thread and yields the first column of the first row
  // (int4, or int8 within the 32-bit range); aborts with the reason otherwise.
  awaitable<std::int32_t> verify(std::string query) const;
  // The blocking work of verify.
  static std::int32_t verify_blocking(const std::string& connection_string, const std::string& playbook_id,
                                      const std::string& query);

  const std::string& connection_string() const noexcept { return connection_string_; }
  const std::vector<TableRef>& managed_tables() const noexcept { return managed_tables_; }

  // Empties `tables` in one batch with their triggers disabled; an empty list sends nothing.
  static Result<void> reset(pq::Connection& client, const std::string& playbook_id,
                            const std::vector<TableRef>& tables, std::string_view dependency = {});

 private:
  Result<void> cleanup(bool unwinding) override;
  std::string connection_string_;
  std::string playbook_id_;
  std::vector<TableRef> managed_tables_;
};

// The batch that empties `tables`: all triggers off, the deletes, all triggers on; names quoted with the
// client's identifier quoting.
std::string reset_batch(pq::Connection& client, const std::vector<TableRef>& tables);

// The user tables of the database, ordered by schema and name.
inline constexpr std::string_view discover_user_tables_query =
    "SELECT schemaname, tablename FROM pg_catalog.pg_tables WHERE schemaname NOT IN ('pg_catalog', "
    "'information_schema') ORDER BY schemaname, tablename;";

// The blocking work of a run: connect, discover the tables when none are given, reset them; yields the list.
std::vector<TableRef> postgres_playbook_open_worker(const std::string& connection_string,
                                                    const std::string& playbook_id,
                                                    std::vector<TableRef> tables,
                                                    std::string_view dependency = {});

}  // namespace kelvo::postgres
