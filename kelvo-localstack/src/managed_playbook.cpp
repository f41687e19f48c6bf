/*
 * Turns a started LocalStack dependency into an active playbook that begins with empty queues. It
 * copies the endpoint, queue list, generation and id out of the dependency, purges the queues, and
 * hands the copies to the playbook, whose cleanup works from them later. A failed purge throws, so
 * no playbook is returned over leftover messages.
 */
#include "kelvo/localstack/managed_playbook.hpp"

#include "kelvo/localstack/localstack_dependency.hpp"
#include "kelvo/localstack/playbook.hpp"
#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/events.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_localstack::playbook";
}

namespace kelvo::localstack {
namespace ev = kelvo::events;

awaitable<std::unique_ptr<ActivePlaybook>> ManagedLocalstackPlaybook::run(
    std::span<Dependency* const> dependencies) {
  LocalstackDependency& dependency = find_dependency<LocalstackDependency>(dependencies);
  auto endpoint = dependency.endpoint();
  if (!endpoint) throw Abort("LocalstackDependency must be started before configuring a Playbook");
  QueueList queues(dependency.queue_urls().begin(), dependency.queue_urls().end());
  // Read before the first suspension, so that it matches the endpoint and URLs above. Read after
  // the purge, it could name a newer container than they do.
  auto generation = dependency.container_generation();
  std::string id(dependency.id());
  auto purged = co_await purge_all_queues(identifier(), *endpoint, queues, id);
  if (!purged) throw Abort(purged.error());
  KELVO_DEBUG(ev::field("playbook_id", identifier()), ev::field("queue_count", std::uint64_t(queues.size())),
              ev::field("dependency", id), ev::message("purged queues; clean state"));
  co_return std::make_unique<LocalstackPlaybook>(std::move(*endpoint), identifier(), std::move(queues),
                                                 std::move(generation), std::move(id));
}

}  // namespace kelvo::localstack
