// A LocalStack playbook declared in the match configuration and run by identifier.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "kelvo/core/playbook_base.hpp"
#include "kelvo/platform/awaitable.hpp"

namespace kelvo::localstack {

class ManagedLocalstackPlaybook final : public ManagedPlaybookBase {
 public:
  ManagedLocalstackPlaybook(std::string identifier, std::string dependency_identifier)
      : ManagedPlaybookBase(std::move(identifier), std::move(dependency_identifier),
                            {"ManagedLocalstackPlaybook", "a LocalstackDependency"}) {}
  // Finds the started LocalstackDependency, purges every queue it created and yields the LocalstackPlaybook.
  awaitable<std::unique_ptr<ActivePlaybook>> run(std::span<Dependency* const> dependencies) override;
};

}  // namespace kelvo::localstack
