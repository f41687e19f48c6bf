// kelvo_match_playbook_run and kelvo_active_playbook_drop: playbook handles of managed playbooks, and their
// release.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "boundary.hpp"
#include "handles.hpp"
#include "kelvo.h"
#include "kelvo/platform/events.hpp"
#include "kelvo_handle.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_ffi::active_playbook";
}  // namespace

namespace kelvo::ffi {

namespace {

namespace ev = kelvo::events;

// Holds the Kelvo mutex for the whole search and run; the first match that has the playbook runs it.
awaitable<Result<std::unique_ptr<ActivePlaybook>>> run_match_playbook(KelvoSlot& slot, std::string id) {
  auto guard = co_await slot.mutex.lock();
  if (!slot.kelvo) co_return make_error(std::string(kClosedText));
  for (auto& match : slot.kelvo->matches()) {
    auto playbook = co_await match->run_playbook(id);
    if (playbook) co_return std::move(playbook);
  }
  co_return make_error("playbook '" + id + "' is not registered on any match");
}

}  // namespace

}  // namespace kelvo::ffi

extern "C" KELVO_API PlaybookHandle* kelvo_match_playbook_run(KelvoHandle* handle, const char* identifier,
                                                              char** out_error) {
  using namespace kelvo::ffi;
  namespace ev = kelvo::events;
  clear_out_error(out_error);
  if (handle == nullptr) {
    return fail_static<PlaybookHandle*>(out_error, "kelvo_match_playbook_run: kelvo handle must not be null",
                                        nullptr);
  }
  if (identifier == nullptr) {
    return fail_static<PlaybookHandle*>(out_error, "kelvo_match_playbook_run: identifier must not be null",
                                        nullptr);
  }
  bool invalid = false;
  bool on_runtime_thread = false;
  std::optional<std::string> error;
  PlaybookHandle* result = nullptr;
  auto abort = contain_abort([&] {
    auto id = copy_text(identifier);
    if (!id) {
      invalid = true;
      return;
    }
    if (kelvo::rt::on_any_runtime_thread()) {
      on_runtime_thread = true;
      return;
    }
    auto pinned = pin_kelvo_handle(handle);
    if (!pinned) {
      error = std::string(kClosedText);
      return;
    }
    std::shared_ptr<HandleRuntime> runtime_handle = pinned->runtime;
    auto ran = runtime_handle->run(run_match_playbook(pinned->slot, std::move(*id)));
    if (!ran) {
      error = ran.error();
      return;
    }
    if (!*ran) {
      error = ran->error();
      return;
    }
    result = make_playbook_handle(std::move(runtime_handle), std::move(**ran));
  });
  if (invalid) {
    return fail_static<PlaybookHandle*>(out_error, "kelvo_match_playbook_run: identifier is not valid UTF-8",
                                        nullptr);
  }
  if (on_runtime_thread) {
    // No event: it would reach the very callback that is calling.
    set_out_error(out_error, "kelvo_match_playbook_run: " + std::string(kRuntimeThreadText));
    return nullptr;
  }
  if (abort) {
    KELVO_ERROR(ev::message("panic during playbook run"), ev::field("panic_message", ev::display(*abort)),
                ev::field("op", "match_playbook_run"));
    set_out_error(out_error, "panic in kelvo_match_playbook_run: " + *abort);
    return nullptr;
  }
  if (error) {
    KELVO_ERROR(ev::message("playbook run failed"), ev::field("error", ev::display(*error)),
                ev::field("op", "match_playbook_run"));
    set_out_error(out_error, "kelvo_match_playbook_run: " + *error);
    return nullptr;
  }
  return result;
}

extern "C" KELVO_API KelvoStatus kelvo_active_playbook_drop(PlaybookHandle* handle, char** out_error) {
  using namespace kelvo::ffi;
  namespace ev = kelvo::events;
  clear_out_error(out_error);
  if (handle == nullptr) return KELVO_STATUS_OK;
  auto owned = unregister_playbook_handle(handle);
  if (!owned) {
    set_out_error(out_error,
                  std::string("kelvo_active_playbook_drop: ") + std::string(kStalePlaybookHandleText));
    return KELVO_STATUS_INVALID_ARGUMENT;
  }
  auto abort = contain_abort([&] {
    owned->runtime_handle.reset();
    if (owned->playbook) {
      owned->playbook->release();  // the kind's clean-up, finished before this returns
      owned->playbook.reset();
    }
  });
  // The handle is released on both paths; a playbook whose clean-up failed is destroyed with it.
  auto released = contain_abort([&] { owned.reset(); });
  if (!abort) abort = std::move(released);
  if (abort) {
    KELVO_ERROR(ev::message("playbook drop failed"), ev::field("error", ev::display(*abort)),
                ev::field("op", "active_playbook_drop"));
    set_out_error(out_error, "kelvo_active_playbook_drop: " + *abort);
    return KELVO_STATUS_FAILED;
  }
  return KELVO_STATUS_OK;
}
