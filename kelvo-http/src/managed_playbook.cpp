#include "kelvo/http/managed_playbook.hpp"

#include <fmt/format.h>

#include "kelvo/http/http_dependency.hpp"
#include "kelvo/platform/abort.hpp"

namespace kelvo::http {
namespace {

// Depth-first, pre-order: each dependency, then its children, before the next one; the first exact match.
Dependency* find_by_id(std::span<Dependency* const> list, std::string_view id) {
  for (Dependency* d : list) {
    if (d->id() == id) return d;
    auto children = d->children_mut();
    if (Dependency* found = find_by_id(children, id)) return found;
  }
  return nullptr;
}

}  // namespace

boost::asio::awaitable<std::unique_ptr<::kelvo::ActivePlaybook>> ManagedHttpPlaybook::run(
    std::span<Dependency* const> dependencies) {
  auto* dependency = dynamic_cast<HttpDependency*>(find_by_id(dependencies, dependency_identifier_));
  if (dependency == nullptr) {
    throw Abort(fmt::format("ManagedHttpPlaybook '{}': dependency '{}' not found or is not an HttpDependency",
                            identifier_, dependency_identifier_));
  }
  HttpPlaybook playbook = configure_(HttpPlaybook::for_dependency(*dependency));
  playbook.playbook_id = identifier_;
  co_return co_await HttpPlaybook::apply(std::move(playbook));
}

}  // namespace kelvo::http
