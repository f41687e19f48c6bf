#include "kelvo/localstack/playbook.hpp"

#include <fmt/format.h>

#include <exception>

#include "kelvo/localstack/resource_creator.hpp"
#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/events.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_localstack::playbook";
}

namespace kelvo::localstack {
namespace ev = kelvo::events;

awaitable<Result<void>> purge_all_queues(std::string playbook_id, std::string endpoint, QueueList queues,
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

// The purge runs on a thread of its own with a runtime of its own. No thread: "failed to spawn thread: …"; a
// runtime that cannot be made is only a warning (nothing is purged); any other throw is the thread's panic.
Result<void> LocalstackPlaybook::cleanup(bool) {
  if (generation_.expired()) {
    // The container these queues belonged to is gone; a new one of the same name is not ours to purge.
    KELVO_WARN(ev::field("playbook_id", id_), ev::field("dependency", dependency()),
               ev::message("drop cleanup: dependency container changed; purge skipped"));
    return {};
  }
  return on_cleanup_thread([this]() -> Result<void> {
    try {
      return rt::run_to_completion(purge_all_queues(id_, endpoint_, queues_, dependency()));
    } catch (const rt::ContextUnavailable& e) {
      KELVO_WARN(ev::field("playbook_id", id_), ev::field("error", std::string_view(e.what())),
                 ev::field("dependency", dependency()), ev::message("drop cleanup: runtime build failed"));
      return {};
    }
  });
}

}  // namespace kelvo::localstack
