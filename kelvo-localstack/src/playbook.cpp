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

// Its own rule for the thread's failures: an abort is the thread's panic, any other exception (no thread, no
// runtime for it) is named.
Result<void> LocalstackPlaybook::cleanup(bool) {
  if (generation_.expired()) {
    // The container these queues belonged to is gone; a new one of the same name is not ours to purge.
    KELVO_WARN(ev::field("playbook_id", id_), ev::field("dependency", dependency()),
               ev::message("drop cleanup: dependency container changed; purge skipped"));
    return {};
  }
  try {
    return rt::run_to_completion_on_fresh_thread(purge_all_queues(id_, endpoint_, queues_, dependency()));
  } catch (const Abort&) {
    return make_error(std::string(cleanup_thread_panicked_text));
  } catch (const std::exception& e) {
    return make_error(std::string("ActivePlaybook::drop: cleanup failed: ") + e.what());
  }
}

}  // namespace kelvo::localstack
