#include "managed_playbook.hpp"

#include <type_traits>
#include <utility>

#include "kelvo/platform/abort.hpp"

namespace kelvo::ffi {

std::unique_ptr<ManagedPlaybook> make_managed_playbook(const config::ManagedPlaybookConfig& config) {
  using K = config::ManagedPlaybookKind;
  return std::visit(
      [&](const auto& kind) -> std::unique_ptr<ManagedPlaybook> {
        using T = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<T, K::Http>) {
          return make_managed_http_playbook(config.identifier, kind.dependency_identifier, kind.mappings);
        } else if constexpr (std::is_same_v<T, K::Mssql>) {
          return make_managed_mssql_playbook(config.identifier, kind.dependency_identifier);
        } else if constexpr (std::is_same_v<T, K::Localstack>) {
          return make_managed_localstack_playbook(config.identifier, kind.dependency_identifier);
        } else {
          static_assert(std::is_same_v<T, K::Postgres>);
          return make_managed_postgres_playbook(config.identifier, kind.dependency_identifier);
        }
      },
      config.kind.value);
}

namespace {

class NotBuiltPlaybook final : public ManagedPlaybook {
 public:
  NotBuiltPlaybook(std::string identifier, std::string_view kind)
      : identifier_(std::move(identifier)), kind_(kind) {}
  std::string_view id() const override { return identifier_; }
  awaitable<std::unique_ptr<ActivePlaybook>> run(std::span<Dependency* const>) override {
    throw Abort("playbook '" + identifier_ + "': " + kind_ +
                " playbooks are not available in this build of the library");
    co_return nullptr;
  }

 private:
  std::string identifier_;
  std::string kind_;
};

}  // namespace

std::unique_ptr<ManagedPlaybook> make_not_built_playbook(std::string identifier, std::string_view kind) {
  return std::make_unique<NotBuiltPlaybook>(std::move(identifier), kind);
}

}  // namespace kelvo::ffi
