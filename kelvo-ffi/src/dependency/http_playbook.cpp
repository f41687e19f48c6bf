// The HTTP stub playbook exports: verifying an applied playbook's requests (and, with the Kelvo handle,
// opening an ad-hoc playbook). What the playbooks are and do is the kind's, reached through the kind table;
// when this build has no such kind, every dependency and playbook is of another kind.
#include <fmt/format.h>

#include "boundary.hpp"
#include "handles.hpp"
#include "kelvo.h"
#include "kelvo/config/read.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/events.hpp"
#include "kelvo_handle.hpp"
#include "kinds.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_ffi::dependency::http::playbook";

// Null both when the kind table has no http entry and when that entry carries no playbook
// functions, so callers need a single check. The result points to what the entry holds, not to a
// copy.
const kelvo::HttpPlaybooks* http_playbooks() {
  const auto* kind = kelvo::ffi::find_kind("http");
  return kind != nullptr && kind->http_playbooks ? &*kind->http_playbooks : nullptr;
}
}  // namespace

namespace ev = kelvo::events;
using kelvo::awaitable;

// A null argument, a stale handle, invalid UTF-8 or a spec that does not parse gives
// INVALID_ARGUMENT; a spec or playbook the kind cannot use, a verification that fails and an abort
// give FAILED.
extern "C" KELVO_API KelvoStatus kelvo_http_playbook_verify(PlaybookHandle* handle, const char* verify_spec,
                                                            char** out_error) {
  using namespace kelvo::ffi;
  constexpr std::string_view prefix = "kelvo_http_playbook_verify: ";
  clear_out_error(out_error);
  if (handle == nullptr)
    return fail_static(out_error, "kelvo_http_playbook_verify: handle must not be null",
                       KELVO_STATUS_INVALID_ARGUMENT);
  // The host's pointer may be stale, and a failed pin is how that is noticed. From here on the
  // code goes through pinned and leaves the raw pointer alone.
  const auto pinned = pin_playbook_handle(handle);
  if (!pinned) {
    set_out_error(out_error, std::string(prefix) + std::string(kStalePlaybookHandleText));
    return KELVO_STATUS_INVALID_ARGUMENT;
  }
  if (verify_spec == nullptr) {
    return fail_static(out_error, "kelvo_http_playbook_verify: verify_spec must not be null",
                       KELVO_STATUS_INVALID_ARGUMENT);
  }
  auto text = copy_text(verify_spec);
  if (!text)
    return fail_static(out_error, "kelvo_http_playbook_verify: verify_spec is not valid UTF-8",
                       KELVO_STATUS_INVALID_ARGUMENT);

  // Reading and checking the request: errors without an event.
  KelvoStatus status = KELVO_STATUS_OK;
  // Filled while the request is checked and called in the second stage. It stays empty when there
  // is no HTTP kind, but that case is refused below, so a status still OK means it can be called.
  std::function<awaitable<void>(kelvo::ActivePlaybook&)> check;
  auto abort = contain_abort([&] {
    auto spec = kelvo::config::read_http_verify_spec(*text);
    if (!spec) {
      set_out_error(out_error, fmt::format("{}parse failed: {}", prefix, spec.error()));
      status = KELVO_STATUS_INVALID_ARGUMENT;
      return;
    }
    // Records the refusal in locals outside the contained work; the return at each call site then
    // ends that work normally, without an abort.
    auto refuse = [&](std::string why) {
      set_out_error(out_error, std::string(prefix) + why);
      status = KELVO_STATUS_FAILED;
    };
    // Equal flags mean both counts or neither. With expected_count 2 and minimum_count 1 both
    // sides are true and the spec is refused; with minimum_count 1 alone they differ and it
    // passes.
    if (spec->expected_count.has_value() == spec->minimum_count.has_value()) {
      return refuse("verify spec requires exactly one of expected_count or minimum_count");
    }
    const kelvo::HttpPlaybooks* kind = http_playbooks();
    if (kind != nullptr) {
      // The spec is prepared before the playbook is looked at, so a spec the kind refuses is the
      // error reported even when the playbook is dropped or of another kind.
      auto prepared = kind->prepare_verify(*spec);
      if (!prepared) return refuse(prepared.error());
      check = std::move(*prepared);
    }
    // Must come before the kind test, which dereferences the playbook.
    if (!pinned->playbook) return refuse("playbook is already dropped");
    if (kind == nullptr || !kind->is_playbook(*pinned->playbook)) {
      return refuse("playbook handle is not an HTTP playbook");
    }
  });
  // Tested before status, because work that threw may have left status at OK and check empty.
  if (abort) {
    set_out_error(out_error, "panic in kelvo_http_playbook_verify: " + *abort);
    return KELVO_STATUS_FAILED;
  }
  if (status != KELVO_STATUS_OK) return status;

  // The verification itself: a report or any abort is the failure text, with an event.
  std::optional<std::string> failure;
  // The check yields no value, so a failure arrives as run's error result or as an abort; failure
  // collects either text.
  abort = contain_abort([&] {
    auto ran = pinned->runtime_handle->run(check(*pinned->playbook));
    if (!ran) failure = ran.error();
  });
  if (abort) failure = std::move(abort);
  if (!failure) return KELVO_STATUS_OK;
  KELVO_ERROR(ev::message("playbook verify failed"), ev::field("error", ev::display(*failure)),
              ev::field("op", "http_playbook_verify"));
  set_out_error(out_error, std::string(prefix) + *failure);
  return KELVO_STATUS_FAILED;
}

namespace {

// The lookup and conversion under the Kelvo lock, then the apply without it. Ordinary failures are the error
// result; aborts propagate.
awaitable<kelvo::Result<std::unique_ptr<kelvo::ActivePlaybook>>> open_playbook(
    KelvoHandle& handle, kelvo::config::PlaybookSpec spec) {
  using Out = kelvo::Result<std::unique_ptr<kelvo::ActivePlaybook>>;
  // Held in an optional so that the apply can be prepared inside the locked block and awaited
  // after it.
  std::optional<awaitable<std::unique_ptr<kelvo::ActivePlaybook>>> apply;
  {
    auto guard = co_await handle.slot.mutex.lock();
    // Looked at only once the lock is held: a close may have emptied the slot after the caller
    // pinned the handle.
    if (!handle.slot.kelvo) co_return Out(kelvo::make_error(std::string(kelvo::ffi::kClosedText)));
    kelvo::Dependency* found = nullptr;
    // The first match that knows the identifier wins; the same identifier in a later match is not
    // reached.
    for (auto& match : handle.slot.kelvo->matches()) {
      found = match->find_dependency_mut(spec.dependency_identifier);
      if (found != nullptr) break;
    }
    if (found == nullptr) {
      co_return Out(kelvo::make_error(fmt::format("dependency '{}' not found", spec.dependency_identifier)));
    }
    const kelvo::HttpPlaybooks* kind = http_playbooks();
    if (kind == nullptr || !kind->is_dependency(*found)) {
      co_return Out(kelvo::make_error(
          fmt::format("dependency '{}' is not an HttpDependency", spec.dependency_identifier)));
    }
    auto prepared = kind->prepare_open(*found, spec.mappings);
    if (!prepared) co_return Out(kelvo::make_error(prepared.error()));
    // Taking the apply out of the block lets the guard go before the await, so a slow apply does
    // not hold up a reset that waits for the same mutex.
    apply.emplace(std::move(*prepared));
  }
  co_return Out(co_await std::move(*apply));
}

}  // namespace

// Reads and checks the spec before the handle is pinned, then runs open_playbook on the handle's
// runtime. Null is returned for a failure, with its text in the error slot.
extern "C" KELVO_API PlaybookHandle* kelvo_http_playbook_open(KelvoHandle* handle, const char* spec,
                                                              char** out_error) {
  using namespace kelvo::ffi;
  constexpr std::string_view prefix = "kelvo_http_playbook_open: ";
  clear_out_error(out_error);
  if (handle == nullptr)
    return fail_static(out_error, "kelvo_http_playbook_open: kelvo handle must not be null", nullptr);
  if (spec == nullptr)
    return fail_static(out_error, "kelvo_http_playbook_open: spec must not be null", nullptr);
  auto text = copy_text(spec);
  if (!text) return fail_static(out_error, "kelvo_http_playbook_open: spec is not valid UTF-8", nullptr);

  // Stays empty when reading fails. The error text is already stored by then, so the later test
  // for an empty value just returns null.
  std::optional<kelvo::config::PlaybookSpec> parsed;
  auto abort = contain_abort([&] {
    auto r = kelvo::config::read_playbook_spec(*text);
    if (!r) {
      set_out_error(out_error, fmt::format("{}spec parse failed: {}", prefix, r.error()));
      return;
    }
    parsed.emplace(std::move(*r));
  });
  if (abort) {
    set_out_error(out_error, "panic in kelvo_http_playbook_open: " + *abort);
    return nullptr;
  }
  if (!parsed) return nullptr;
  // Refused here, before the handle is pinned or anything is run, so an empty list produces no
  // event.
  if (parsed->mappings.empty()) {
    return fail_static(out_error, "kelvo_http_playbook_open: mappings must not be empty", nullptr);
  }

  std::optional<std::string> error;
  std::unique_ptr<kelvo::ActivePlaybook> playbook;
  std::shared_ptr<HandleRuntime> runtime;
  abort = contain_abort([&] {
    auto pinned = pin_kelvo_handle(handle);
    if (!pinned) {
      error = std::string(kClosedText);
      return;
    }
    // Copied out of the contained work because the pin ends with it, while the playbook handle
    // made at the end still needs the runtime.
    runtime = pinned->runtime;
    auto ran = runtime->run(open_playbook(*pinned, std::move(*parsed)));
    // Two results are nested: the outer one is run's own, the inner one is open_playbook's. An
    // error in either becomes the same kind of failure, and only **ran is the playbook.
    if (!ran) {
      error = ran.error();
    } else if (!*ran) {
      error = ran->error();
    } else {
      playbook = std::move(**ran);
    }
  });
  if (abort) {
    KELVO_ERROR(ev::message("panic during playbook open"), ev::field("panic_message", ev::display(*abort)),
                ev::field("op", "http_playbook_open"));
    set_out_error(out_error, "panic in kelvo_http_playbook_open: " + *abort);
    return nullptr;
  }
  if (error) {
    KELVO_ERROR(ev::message("playbook open failed"), ev::field("error", ev::display(*error)),
                ev::field("op", "http_playbook_open"));
    set_out_error(out_error, std::string(prefix) + *error);
    return nullptr;
  }
  // Reached only with neither abort nor error, so both runtime and playbook were set by the work
  // above; their ownership passes to the new handle.
  return make_playbook_handle(std::move(runtime), std::move(playbook));
}
