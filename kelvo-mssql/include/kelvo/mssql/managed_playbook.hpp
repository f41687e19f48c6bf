// A SQL Server playbook declared in the match configuration and run by identifier.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "kelvo/core/playbook_base.hpp"
#include "kelvo/platform/awaitable.hpp"

namespace kelvo::mssql {

class ManagedMssqlPlaybook final : public ManagedPlaybookBase {
 public:
  ManagedMssqlPlaybook(std::string identifier, std::string dependency_identifier)
      : ManagedPlaybookBase(std::move(identifier), std::move(dependency_identifier),
                            {"ManagedMssqlPlaybook", "an MssqlDependency"}) {}
  // Finds the started MssqlDependency, empties its managed tables (or, without a snapshot, every user table
  // found now) and yields the MssqlPlaybook.
  awaitable<std::unique_ptr<ActivePlaybook>> run(std::span<Dependency* const> dependencies) override;
};

}  // namespace kelvo::mssql
