// SQL Server playbooks: running one empties the managed tables of the dependency's database (or, without a
// snapshot, every user table found then); the applied playbook verifies queries against the database and
// empties the same tables again when it is released.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kelvo/core/contracts.hpp"
#include "kelvo/mssql/mssql_dependency.hpp"
#include "kelvo/platform/result.hpp"

namespace kelvo::mssql {

class MssqlPlaybook final : public ActivePlaybook {
 public:
  // `dependency`: the id of the dependency the tables belong to, named in the events.
  MssqlPlaybook(std::string connection_string, std::string id, std::vector<TableRef> managed_tables,
                std::string dependency = {})
      : connection_string_(std::move(connection_string)),
        id_(std::move(id)),
        managed_tables_(std::move(managed_tables)),
        dependency_(std::move(dependency)) {}
  // Without an earlier release(): runs the clean-up and logs a failure instead of throwing.
  ~MssqlPlaybook() override;

  std::string_view id() const override { return id_; }
  // Empties the managed tables again on a thread of its own and waits for it; throws the clean-up's failure
  // text. Later calls do nothing.
  void release() override;

  // The first column of the first row of `query` when it is a non-NULL int; aborts with the reason otherwise.
  rt::awaitable<std::int32_t> verify(std::string query) const;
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
  Result<void> cleanup();
  std::string connection_string_;
  std::string id_;
  std::vector<TableRef> managed_tables_;
  std::string dependency_;
  bool released_ = false;
};

// [schema].[table], with every "]" doubled.
std::string quote_mssql_table(std::string_view schema, std::string_view table);

// The reset batch: inside one transaction that any error rolls back, all constraints of all tables off,
// the deletes, all constraints back on with their rows checked.
std::string reset_batch(const std::vector<TableRef>& tables);

// The query as a quoted text: in double quotes, with '"', '\\' and control characters escaped by a backslash.
std::string quoted_query(std::string_view query);

class ManagedMssqlPlaybook final : public ManagedPlaybook {
 public:
  ManagedMssqlPlaybook(std::string identifier, std::string dependency_identifier)
      : identifier_(std::move(identifier)), dependency_identifier_(std::move(dependency_identifier)) {}
  std::string_view id() const override { return identifier_; }
  const std::string& dependency_identifier() const noexcept { return dependency_identifier_; }
  rt::awaitable<std::unique_ptr<ActivePlaybook>> run(std::span<Dependency* const> dependencies) override;

 private:
  std::string identifier_;
  std::string dependency_identifier_;
};

}  // namespace kelvo::mssql
