// kelvo_soft_reset and kelvo_hard_reset: reset one dependency of an open Kelvo, found by its id.
#include <optional>
#include <string>
#include <string_view>

#include "boundary.hpp"
#include "kelvo.h"
#include "kelvo/core/dependency_base.hpp"
#include "kelvo/platform/events.hpp"
#include "kelvo_handle.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_ffi::dependency_reset";
}  // namespace

namespace kelvo::ffi {

namespace {

namespace ev = kelvo::events;

// The ordinary ends of a reset; reset turns each into a status, while aborts travel separately as
// exceptions.
enum class ResetOutcome { Done, Closed, NotFound };

// Holds the Kelvo mutex from the lookup to the end of the dependency's reset.
awaitable<ResetOutcome> reset_dependency(KelvoSlot& slot, std::string id, bool hard) {
  auto guard = co_await slot.mutex.lock();
  // Tested under the lock, since a close may have emptied the slot between the pin and this point.
  if (!slot.kelvo) co_return ResetOutcome::Closed;
  // Stops at the first match that has the id, so one call resets at most one dependency.
  for (auto& match : slot.kelvo->matches()) {
    Dependency* dependency = match->find_dependency_mut(id);
    if (dependency == nullptr) continue;
    if (hard) {
      co_await dependency->hard_reset();
    } else {
      // A dependency whose restart failed is down: it is started again before its soft reset.
      if (auto* base = dynamic_cast<DependencyBase*>(dependency)) co_await base->restart_if_down();
      co_await dependency->soft_reset();
    }
    co_return ResetOutcome::Done;
  }
  co_return ResetOutcome::NotFound;
}

// The body of both exports. It is noexcept, so the work that may throw runs inside contain_abort
// and leaves its result in the locals declared before it.
KelvoStatus reset(KelvoHandle* handle, const char* dependency_identifier, char** out_error,
                  bool hard) noexcept {
  clear_out_error(out_error);
  if (handle == nullptr)
    return fail_static<KelvoStatus>(out_error, "reset: handle must not be null",
                                    KELVO_STATUS_INVALID_ARGUMENT);
  if (dependency_identifier == nullptr) {
    return fail_static<KelvoStatus>(out_error, "reset: dependency_identifier must not be null",
                                    KELVO_STATUS_INVALID_ARGUMENT);
  }
  std::optional<std::string> id;
  std::optional<ResetOutcome> outcome;
  std::optional<std::string> refused;
  bool invalid = false;
  auto abort = contain_abort([&] {
    id = copy_text(dependency_identifier);
    if (!id) {
      invalid = true;
      return;
    }
    auto pinned = pin_kelvo_handle(handle);
    // A handle that is no longer live gives the same outcome as a live one whose slot is empty.
    if (!pinned) {
      outcome = ResetOutcome::Closed;
      return;
    }
    auto ran = pinned->runtime->run(reset_dependency(pinned->slot, *id, hard));
    // An error from run itself: the outcome stays unset, and the host gets FAILED with no event.
    if (!ran) {
      refused = ran.error();
    } else {
      outcome = *ran;
    }
  });
  if (invalid)
    return fail_static<KelvoStatus>(out_error, "reset: dependency_identifier is not valid UTF-8",
                                    KELVO_STATUS_INVALID_ARGUMENT);
  // Has to be handled before outcome is read, because an abort can leave it unset.
  if (abort) {
    KELVO_ERROR(ev::message("panic during dependency reset"), ev::field("panic_message", ev::display(*abort)),
                ev::field("op", "kelvo_reset"));
    set_out_error(out_error, "panic in kelvo reset: " + *abort);
    return KELVO_STATUS_ABORTED;
  }
  if (refused) {
    set_out_error(out_error, "reset: " + *refused);
    return KELVO_STATUS_FAILED;
  }
  // With invalid, abort and refused ruled out, the work has set both outcome and id, so
  // dereferencing them holds. For an unknown id such as db, NotFound breaks out of the switch and
  // the text below reads "dependency 'db' not found".
  switch (*outcome) {
    case ResetOutcome::Done:
      return KELVO_STATUS_OK;
    case ResetOutcome::Closed:
      set_out_error_static(out_error, "reset: kelvo is already closed");
      return KELVO_STATUS_FAILED;
    case ResetOutcome::NotFound:
      break;
  }
  set_out_error(out_error, "dependency '" + *id + "' not found");
  return KELVO_STATUS_NOT_FOUND;
}

}  // namespace

}  // namespace kelvo::ffi

extern "C" KELVO_API KelvoStatus kelvo_soft_reset(KelvoHandle* handle, const char* dependency_identifier,
                                                  char** out_error) {
  return kelvo::ffi::reset(handle, dependency_identifier, out_error, false);
}

// Differs from the soft reset only in the last argument; the checks, statuses and error texts are
// shared.
extern "C" KELVO_API KelvoStatus kelvo_hard_reset(KelvoHandle* handle, const char* dependency_identifier,
                                                  char** out_error) {
  return kelvo::ffi::reset(handle, dependency_identifier, out_error, true);
}
