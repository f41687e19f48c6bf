// A PostgreSQL playbook declared in the match configuration and run by identifier.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "kelvo/core/playbook_base.hpp"
#include "kelvo/platform/awaitable.hpp"

namespace kelvo::postgres {

class ManagedPostgresPlaybook final : public ManagedPlaybookBase {
 public:
  ManagedPostgresPlaybook(std::string identifier, std::string dependency_identifier)
      : ManagedPlaybookBase(std::move(identifier), std::move(dependency_identifier),
                            {"ManagedPostgresPlaybook", "a PostgresDependency"}) {}

  // Finds the started PostgresDependency, empties its user tables and yields the PostgresPlaybook.
  awaitable<std::unique_ptr<ActivePlaybook>> run(std::span<Dependency* const> dependencies) override;
};

}  // namespace kelvo::postgres
