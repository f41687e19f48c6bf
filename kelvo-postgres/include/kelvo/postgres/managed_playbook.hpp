// A PostgreSQL playbook declared in the match configuration and run by identifier.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "kelvo/core/contracts.hpp"

namespace kelvo::postgres {

class ManagedPostgresPlaybook final : public ManagedPlaybook {
 public:
  ManagedPostgresPlaybook(std::string identifier, std::string dependency_identifier)
      : identifier_(std::move(identifier)), dependency_identifier_(std::move(dependency_identifier)) {}

  std::string_view id() const override { return identifier_; }
  const std::string& dependency_identifier() const noexcept { return dependency_identifier_; }
  // Finds the started PostgresDependency, empties its user tables and yields the PostgresPlaybook.
  rt::awaitable<std::unique_ptr<ActivePlaybook>> run(std::span<Dependency* const> dependencies) override;

 private:
  std::string identifier_;
  std::string dependency_identifier_;
};

}  // namespace kelvo::postgres
