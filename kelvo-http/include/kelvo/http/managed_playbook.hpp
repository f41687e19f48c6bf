// A playbook of stub mappings declared in the match configuration and run by its identifier.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "kelvo/core/playbook_base.hpp"
#include "kelvo/http/playbook.hpp"
#include "kelvo/platform/awaitable.hpp"

namespace kelvo::http {

class ManagedHttpPlaybook final : public ManagedPlaybookBase {
 public:
  // Adds the playbook's stubs to a fresh playbook; called once per run; may abort.
  using Configure = std::function<HttpPlaybook(HttpPlaybook)>;

  ManagedHttpPlaybook(std::string identifier, std::string dependency_identifier, Configure configure)
      : ManagedPlaybookBase(std::move(identifier), std::move(dependency_identifier),
                            {"ManagedHttpPlaybook", "an HttpDependency"}),
        configure_(std::move(configure)) {}

  // Finds the HTTP stub dependency (depth first, exact id), builds a playbook with the configured stubs,
  // names it after this playbook's identifier and applies it.
  awaitable<std::unique_ptr<::kelvo::ActivePlaybook>> run(std::span<Dependency* const> dependencies) override;

 private:
  Configure configure_;
};

}  // namespace kelvo::http
