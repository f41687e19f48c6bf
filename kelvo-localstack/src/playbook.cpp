#include "kelvo/localstack/playbook.hpp"

#include <fmt/format.h>

#include <exception>

#include "kelvo/localstack/localstack_dependency.hpp"
#include "kelvo/localstack/resources.hpp"
#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/events.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_localstack::playbook";
}

namespace kelvo::localstack {
namespace ev = kelvo::events;

rt::awaitable<Result<void>> purge_all_queues(std::string playbook_id, std::string endpoint, QueueList queues,
                                             std::string dependency) {
  if (queues.empty()) {
    KELVO_DEBUG(ev::field("playbook_id", playbook_id), ev::field("dependency", dependency),
                ev::message("purge skipped: no queues"));
    co_return Result<void>{};
  }
  std::optional<std::string> first_failure;
  for (const auto& [name, url] : queues) {
    auto purged = co_await purge_queue(endpoint, url);
    if (!purged && !first_failure) {
      first_failure =
          fmt::format("[LocalstackPlaybook-{}] purge queue {} failed: {}", playbook_id, name, purged.error());
    }
  }
  if (first_failure) co_return make_error(std::move(*first_failure));
  co_return Result<void>{};
}

Result<void> LocalstackPlaybook::cleanup() {
  if (generation_.expired()) {
    // The container these queues belonged to is gone; a new one of the same name is not ours to purge.
    KELVO_WARN(ev::field("playbook_id", id_), ev::field("dependency", dependency_),
               ev::message("drop cleanup: dependency container changed; purge skipped"));
    return {};
  }
  try {
    return rt::run_to_completion_on_fresh_thread(purge_all_queues(id_, endpoint_, queues_, dependency_));
  } catch (const Abort&) {
    return make_error("ActivePlaybook::drop: cleanup thread panicked");
  } catch (const std::exception& e) {
    return make_error(std::string("ActivePlaybook::drop: cleanup failed: ") + e.what());
  }
}

void LocalstackPlaybook::release() {
  if (released_) return;
  released_ = true;
  if (auto r = cleanup(); !r) throw Abort(r.error());
}

LocalstackPlaybook::~LocalstackPlaybook() {
  if (released_) return;
  released_ = true;
  const bool unwinding = std::uncaught_exceptions() > 0;
  try {
    auto r = cleanup();
    if (!r && !unwinding) {
      KELVO_WARN(ev::field("playbook_id", id_), ev::field("error", r.error()),
                 ev::field("dependency", dependency_), ev::message("playbook cleanup failed"));
    }
  } catch (...) {
    // A destructor never throws.
  }
}

rt::awaitable<std::unique_ptr<ActivePlaybook>> ManagedLocalstackPlaybook::run(
    std::span<Dependency* const> dependencies) {
  auto* dependency = dynamic_cast<LocalstackDependency*>(
      find_dependency_by_identifier_mut(dependencies, dependency_identifier_));
  if (!dependency) {
    throw Abort(fmt::format(
        "ManagedLocalstackPlaybook '{}': dependency '{}' not found or is not a LocalstackDependency",
        identifier_, dependency_identifier_));
  }
  auto endpoint = dependency->endpoint();
  if (!endpoint) throw Abort("LocalstackDependency must be started before configuring a Playbook");
  QueueList queues(dependency->queue_urls().begin(), dependency->queue_urls().end());
  auto generation = dependency->container_generation();
  std::string id(dependency->id());
  auto purged = co_await purge_all_queues(identifier_, *endpoint, queues, id);
  if (!purged) throw Abort(purged.error());
  KELVO_DEBUG(ev::field("playbook_id", identifier_), ev::field("queue_count", std::uint64_t(queues.size())),
              ev::field("dependency", id), ev::message("purged queues; clean state"));
  co_return std::make_unique<LocalstackPlaybook>(std::move(*endpoint), identifier_, std::move(queues),
                                                 std::move(generation), std::move(id));
}

}  // namespace kelvo::localstack
