// kelvo_close: closes the Kelvo of a handle, shuts its runtime down and releases the handle.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "boundary.hpp"
#include "kelvo.h"
#include "kelvo/logging/logging.hpp"
#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/events.hpp"
#include "kelvo_handle.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_ffi::open_kelvo";

// How long the Docker requests of a close may take, all of them together: a daemon that answers its ping
// but stalls removals cannot hold a close for the sum of every request's own limit. What could not be
// removed in time stays for the next open's reclaim.
constexpr std::chrono::seconds kCloseDockerLimit{30};

// Set while this thread reports a refused close, so a log callback that closes again on the same thread
// is refused without another event (and without recursing).
thread_local bool t_reporting_refusal = false;
}  // namespace

extern "C" KELVO_API void kelvo_close(KelvoHandle* handle) {
  using namespace kelvo::ffi;
  namespace ev = kelvo::events;
  if (handle == nullptr) return;
  if (kelvo::rt::on_any_runtime_thread()) {
    // Closing would shut down the runtime from inside a runtime; the handle stays open for a host thread.
    if (!t_reporting_refusal) {
      t_reporting_refusal = true;
      KELVO_ERROR(ev::message("panic while closing kelvo"),
                  ev::field("panic_message", ev::display("kelvo_close " + std::string(kRuntimeThreadText))),
                  ev::field("op", "kelvo_close"));
      t_reporting_refusal = false;
    }
    return;
  }
  const CloseInProgress in_progress;
  std::shared_ptr<KelvoHandle> pinned = unregister_kelvo_handle(handle);
  if (!pinned) {
    // Not a live handle (closed already, or never opened): nothing of it is touched.
    KELVO_EVENT_TO(ev::Level::Warn, "kelvo::ffi",
                   ev::message("kelvo close skipped; kelvo slot empty (stale or duplicate close handle?)"),
                   ev::field("phase", "kelvo_close_skip"));
    kelvo::logging::reset_allow_lists();
    return;
  }
  if (pinned->docker && pinned->docker->client()) {
    (*pinned->docker->client())->end_requests_within(kCloseDockerLimit);
  }
  auto abort = contain_abort([&] {
    auto closed = pinned->runtime->run(kelvo::close_kelvo_slot(pinned->slot));
    if (!closed) throw kelvo::Abort(closed.error());
  });
  // Also after an abort: the runtime goes down, then the slot with whatever it still holds (a Kelvo left in
  // it closes itself as it is released), then the handle.
  auto released = contain_abort([&] {
    pinned->runtime->shutdown();
    pinned->slot.kelvo.reset();
    pinned.reset();
  });
  if (!abort) abort = std::move(released);
  kelvo::logging::reset_allow_lists();
  if (abort) {
    KELVO_ERROR(ev::message("panic while closing kelvo"), ev::field("panic_message", ev::display(*abort)),
                ev::field("op", "kelvo_close"));
  }
}
