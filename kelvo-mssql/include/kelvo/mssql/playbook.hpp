// SQL Server playbooks: running one empties the managed tables of the dependency's database (or, without a
// snapshot, every user table found then); the applied playbook verifies queries against the database and
// empties the same tables again when it is released.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kelvo/core/playbook_base.hpp"
#include "kelvo/mssql/mssql_dependency.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/result.hpp"

namespace kelvo::mssql {

// Its clean-up (release, or the destructor without one) empties the managed tables again on a thread of its
// own and waits for it.
class MssqlPlaybook final : public PlaybookBase {
 public:
  // `dependency`: the id of the dependency the tables belong to, named in the events.
  MssqlPlaybook(std::string connection_string, std::string id, std::vector<TableRef> managed_tables,
                std::string dependency = {})
      : PlaybookBase("kelvo_mssql::playbook", std::move(dependency)),
        connection_string_(std::move(connection_string)),
        id_(std::move(id)),
        managed_tables_(std::move(managed_tables)) {}
  ~MssqlPlaybook() override { release_on_drop(); }

  std::string_view id() const override { return id_; }

  // The first column of the first row of `query` when it is a non-NULL int; aborts with the reason otherwise.
  awaitable<std::int32_t> verify(std::string query) const;
  static std::int32_t verify_blocking(const std::string& connection_string, const std::string& id,
                                      const std::string& query);

  const std::string& connection_string() const noexcept { return connection_string_; }
  const std::vector<TableRef>& managed_tables() const noexcept { return managed_tables_; }

  // Empties the tables in one batch (blocking); an empty list opens no connection. The failure text.
  static Result<void> reset(const std::string& connection_string, const std::string& id,
                            const std::vector<TableRef>& tables, std::string_view dependency = {});
  // The user tables of the database (blocking). The failure text.
  static Result<std::vector<TableRef>> discover_user_tables(const std::string& connection_string,
                                                            const std::string& id);

 private:
  Result<void> cleanup(bool unwinding) override;
  std::string connection_string_;
  std::string id_;
  std::vector<TableRef> managed_tables_;
};

// [schema].[table], with every "]" doubled.
std::string quote_mssql_table(std::string_view schema, std::string_view table);

// The reset batch: inside one transaction that any error rolls back, all constraints of all tables off,
// the deletes, all constraints back on with their rows checked.
std::string reset_batch(const std::vector<TableRef>& tables);

// The query as a quoted text: in double quotes, with '"', '\\' and control characters escaped by a backslash.
std::string quoted_query(std::string_view query);

}  // namespace kelvo::mssql
