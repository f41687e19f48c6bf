// The Kelvo handle of the C interface: the handle's runtime and the slot holding its Kelvo.
//
// Every export that takes a KelvoHandle pins it first with pin_kelvo_handle(): a handle that is not live
// (closed, or never returned by kelvo_open) gives null and must not be touched (report the Kelvo as closed);
// a pinned handle stays allocated until the pin is dropped, even when kelvo_close runs meanwhile. The Kelvo
// sits in `slot.kelvo`, guarded by `slot.mutex`: lock it inside the work, on the handle's runtime, and treat
// an empty slot as kClosedText. Run the work with `runtime->run(op)` (handles.hpp).
#pragma once

#include <memory>
#include <string>

#include "handles.hpp"
#include "kelvo/config/records.hpp"
#include "kelvo/core/kelvo.hpp"
#include "kelvo/platform/docker/context.hpp"

namespace kelvo::ffi {
struct MatchBuilders;
}  // namespace kelvo::ffi

// Declared by kelvo.h, so it lives in the global namespace.
struct KelvoHandle {
  std::shared_ptr<kelvo::ffi::HandleRuntime> runtime;
  kelvo::KelvoSlot slot;
  // The Docker context everything of the Kelvo uses (null for handles opened without one): the close bounds
  // its requests as a whole.
  std::shared_ptr<kelvo::docker::DockerContext> docker;
};

namespace kelvo::ffi {

// Live Kelvo handles. register_kelvo_handle makes a handle live and returns the pointer given to the host
// (the first registration also sets up the process's exit hook: the Kelvos still live when the process exits
// normally are closed as kelvo_close would, each on a thread of its own, and the closes other threads are
// running are waited for, within 30 s for all of them). The live set is this process's: a child forked from
// a host finds none of the parent's handles live;
// pin_kelvo_handle returns a live handle or null; unregister_kelvo_handle takes it out of the live set
// (kelvo_close) and returns it, or null when it was not live.
KelvoHandle* register_kelvo_handle(std::shared_ptr<KelvoHandle> handle);
std::shared_ptr<KelvoHandle> pin_kelvo_handle(KelvoHandle* handle) noexcept;
std::shared_ptr<KelvoHandle> unregister_kelvo_handle(KelvoHandle* handle) noexcept;

// Held by kelvo_close for the whole close, from before the handle leaves the live set: the exit hook waits
// (within its limit) for every close in progress on another thread.
class CloseInProgress {
 public:
  CloseInProgress();
  ~CloseInProgress();
  CloseInProgress(const CloseInProgress&) = delete;
  CloseInProgress& operator=(const CloseInProgress&) = delete;
};

// What kelvo_open does once its arguments are read: a runtime of its own, the open from the configuration
// with `builders`, and the boundary's reporting. Tests open handles over stand-in parts through it.
KelvoHandle* open_kelvo_handle(std::string name, config::MatchConfig config, char** out_error,
                               const MatchBuilders& builders) noexcept;

}  // namespace kelvo::ffi
