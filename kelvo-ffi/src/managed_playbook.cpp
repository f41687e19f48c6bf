/*
 * Turns one declared playbook into its runtime object by looking its kind up in the kind table and
 * calling that entry's maker. A kind that is missing from the table, or has no maker, gets a
 * placeholder that keeps the identifier and kind name and throws only when it is run.
 */
#include "managed_playbook.hpp"

#include <utility>

#include "kelvo/platform/abort.hpp"
#include "kinds.hpp"

namespace kelvo::ffi {

std::unique_ptr<ManagedPlaybook> make_managed_playbook(const config::ManagedPlaybookConfig& config) {
  const auto* kind = find_kind(config.kind.kind_name());
  // Both cases lead to the placeholder, so callers get an object and the problem surfaces at run.
  if (kind == nullptr || kind->make_managed_playbook == nullptr) {
    return make_not_built_playbook(config.identifier, config.kind.kind_name());
  }
  return kind->make_managed_playbook(config);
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
    // Never reached, but the co_return makes this a coroutine, so the Abort travels through the
    // awaitable to whoever awaits it.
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
