// A playbook of stub mappings declared in the match configuration and run by its identifier.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "kelvo/core/contracts.hpp"
#include "kelvo/http/playbook.hpp"

namespace kelvo::http {

class ManagedHttpPlaybook final : public ::kelvo::ManagedPlaybook {
 public:
  // Adds the playbook's stubs to a fresh playbook; called once per run; may abort.
  using Configure = std::function<HttpPlaybook(HttpPlaybook)>;

  ManagedHttpPlaybook(std::string identifier, std::string dependency_identifier, Configure configure)
      : identifier_(std::move(identifier)),
        dependency_identifier_(std::move(dependency_identifier)),
        configure_(std::move(configure)) {}

  std::string_view id() const override { return identifier_; }
  const std::string& dependency_identifier() const noexcept { return dependency_identifier_; }
  // Finds the HTTP stub dependency (depth first, exact id), builds a playbook with the configured stubs,
  // names it after this playbook's identifier and applies it.
  boost::asio::awaitable<std::unique_ptr<::kelvo::ActivePlaybook>> run(
      std::span<Dependency* const> dependencies) override;

 private:
  std::string identifier_;
  std::string dependency_identifier_;
  Configure configure_;
};

}  // namespace kelvo::http
