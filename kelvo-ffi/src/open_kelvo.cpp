// kelvo_open: a name and a JSON match configuration in, an open Kelvo handle out.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "boundary.hpp"
#include "kelvo.h"
#include "kelvo/config/read.hpp"
#include "kelvo/container/ownership.hpp"
#include "kelvo/logging/logging.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/child_records.hpp"
#include "kelvo/platform/docker/context.hpp"
#include "kelvo/platform/events.hpp"
#include "kelvo/platform/utf8.hpp"
#include "kelvo_handle.hpp"
#include "matches.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_ffi::closed_kelvo";
}  // namespace

namespace kelvo::ffi {

namespace ev = kelvo::events;

namespace {

void log_orphaned_child(const process::OrphanedChild& child) {
  if (child.killed) {
    KELVO_EVENT_TO(ev::Level::Info, "kelvo_ffi::open_kelvo", ev::message("killed orphaned child process"),
                   ev::field("pid", child.pid), ev::field("owner_pid", child.owner_pid));
  } else if (!child.error.empty()) {
    KELVO_EVENT_TO(ev::Level::Warn, "kelvo_ffi::open_kelvo", ev::message("orphaned child process not killed"),
                   ev::field("pid", child.pid), ev::field("owner_pid", child.owner_pid),
                   ev::field("error", ev::display(child.error)));
  }
}

// The programs of executable components that processes which ended without stopping them left running.
void reclaim_orphaned_children() noexcept {
  try {
    for (const auto& child : process::reclaim_orphaned_children()) log_orphaned_child(child);
  } catch (...) {
    // Best effort: the open goes on.
  }
}

using Opened = Result<std::unique_ptr<Kelvo>>;

// How long the reclaim beside an open may take once the daemon has answered.
constexpr std::chrono::seconds kReclaimLimit{10};

awaitable<void> open_into(std::string name, config::MatchConfig config, const MatchBuilders& builders,
                          std::shared_ptr<docker::DockerContext> docker, std::optional<Opened>& opened) {
  opened.emplace(co_await open_from_config(std::move(name), std::move(config), builders, std::move(docker)));
}

// The open goes on while what ended processes left is reclaimed: best effort and logged, bounded so that a
// daemon that does not answer holds the open up no longer than its first answer may take. The open's first
// create waits for the reclaim.
awaitable<Opened> open_beside_reclaim(std::string name, config::MatchConfig config,
                                      const MatchBuilders& builders,
                                      std::shared_ptr<docker::DockerContext> docker) {
  std::optional<Opened> opened;
  co_await container::run_beside_reclaim(
      docker, open_into(std::move(name), std::move(config), builders, docker, opened), kReclaimLimit);
  co_return std::move(*opened);
}

}  // namespace

KelvoHandle* open_kelvo_handle(std::string name, config::MatchConfig config, char** out_error,
                               const MatchBuilders& builders) noexcept {
  std::shared_ptr<HandleRuntime> runtime;
  std::optional<std::string> error;
  KelvoHandle* opened_handle = nullptr;
  auto abort = contain_abort([&] {
    auto created = HandleRuntime::create();
    if (!created) {
      error = created.error();
      return;
    }
    runtime = std::move(*created);
    // One Docker context for everything this Kelvo builds: the API version and the port access are settled
    // once per handle. Making it contacts no daemon; the reclaim of orphans is then a Kelvo's only use of
    // the daemon when it has no containers.
    auto docker = docker::DockerContext::from_env();
    if (builders.reclaim_orphans) reclaim_orphaned_children();
    auto opened =
        builders.reclaim_orphans
            ? runtime->run(open_beside_reclaim(std::move(name), std::move(config), builders, docker))
            : runtime->run(open_from_config(std::move(name), std::move(config), builders, docker));
    if (!opened) {
      error = opened.error();
      return;
    }
    if (!*opened) {
      error = opened->error();
      return;
    }
    auto handle = std::make_shared<KelvoHandle>();
    handle->runtime = runtime;
    handle->slot.kelvo = std::move(**opened);
    handle->docker = std::move(docker);
    opened_handle = register_kelvo_handle(std::move(handle));
  });
  if (opened_handle != nullptr) return opened_handle;
  // A failed open leaves nothing behind: its runtime goes down before the failure is reported.
  if (runtime) runtime->shutdown();
  if (abort) {
    KELVO_ERROR(ev::message("panic while opening kelvo"), ev::field("panic_message", ev::display(*abort)),
                ev::field("op", "kelvo_open"));
    set_out_error(out_error, "panic in kelvo_open: " + *abort);
  } else if (error) {
    KELVO_ERROR(ev::message("open failed"), ev::field("error", ev::display(*error)),
                ev::field("op", "kelvo_open"));
    set_out_error(out_error, std::move(*error));
  }
  return nullptr;
}

}  // namespace kelvo::ffi

extern "C" KELVO_API KelvoHandle* kelvo_open(const char* name, const char* config, char** out_error) {
  using namespace kelvo::ffi;
  try {
    kelvo::logging::init_logging();
  } catch (...) {
    // Without the subscriber the open still works; its events are not delivered.
  }
  clear_out_error(out_error);
  if (name == nullptr)
    return fail_static<KelvoHandle*>(out_error, "kelvo_open: name must not be null", nullptr);
  std::optional<std::string> owned_name;
  kelvo::config::MatchConfig match_config;
  std::optional<std::string> refused;
  auto abort = contain_abort([&] {
    owned_name = copy_text(name);
    if (!owned_name) {
      refused = "kelvo_open: name is not valid UTF-8";
      return;
    }
    if (config == nullptr) return;  // every field absent
    std::string_view text(config);
    if (auto bad = kelvo::utf8::validation_error(text)) {
      refused = "kelvo_open: config is not valid UTF-8: " + *bad;
      return;
    }
    if (text.empty()) return;
    auto read = kelvo::config::read_match_config(text);
    if (!read) {
      refused = "kelvo_open: config failed to parse: " + read.error();
      return;
    }
    match_config = std::move(*read);
  });
  if (abort) {
    // Only running out of memory while copying the arguments gets here.
    set_out_error(out_error, "panic in kelvo_open: " + *abort);
    return nullptr;
  }
  if (refused) {
    set_out_error(out_error, std::move(*refused));
    return nullptr;
  }
  // Blocking on the new runtime from one of the library's runtime threads would stall that thread's own
  // runtime; such a call is refused before anything is built.
  if (kelvo::rt::on_any_runtime_thread()) {
    set_out_error(out_error, "kelvo_open: " + std::string(kRuntimeThreadText));
    return nullptr;
  }
  return open_kelvo_handle(std::move(*owned_name), std::move(match_config), out_error,
                           MatchBuilders::standard());
}
