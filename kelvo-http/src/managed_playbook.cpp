#include "kelvo/http/managed_playbook.hpp"

#include "kelvo/http/http_dependency.hpp"
#include "kelvo/platform/awaitable.hpp"

namespace kelvo::http {

awaitable<std::unique_ptr<::kelvo::ActivePlaybook>> ManagedHttpPlaybook::run(
    std::span<Dependency* const> dependencies) {
  const HttpDependency& dependency = find_dependency<HttpDependency>(dependencies);
  HttpPlaybook playbook = configure_(HttpPlaybook::for_dependency(dependency));
  playbook.playbook_id = identifier();
  co_return co_await HttpPlaybook::apply(std::move(playbook));
}

}  // namespace kelvo::http
