// The playbook handle of the C interface and the runtime that Kelvo and playbook handles run their work on.
//
// KelvoHandle (kelvo_handle.hpp) holds a HandleRuntime; PlaybookHandle shares it.
//
// PlaybookHandle: returned by kelvo_http_playbook_open and kelvo_match_playbook_run, released by
// kelvo_active_playbook_drop (see make_playbook_handle). Every export that takes one pins it first with
// pin_playbook_handle(): a handle that is not live (dropped, or never returned) gives null and must not be
// touched (kStalePlaybookHandleText). It outlives its Kelvo; its `runtime_handle` then refuses work with
// kClosedText. Verify exports reach their kind through
// dynamic_cast<Kind*>(handle->playbook.get()) and run their work with handle->runtime_handle->run(op):
//
//   auto outcome = h->runtime_handle->run(verify(*playbook, spec));   // Result<T>, never hangs
//   if (!outcome) ...  // the runtime refused: outcome.error() is the reason (closed Kelvo, runtime thread)
//
// run() lets the operation's exceptions (aborts) through: wrap the call in contain_abort (boundary.hpp).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kelvo/core/contracts.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/result.hpp"
#include "kelvo/platform/runtime.hpp"

namespace kelvo::ffi {

// The handles the host holds: a pointer is live from registration until it is taken out again. The set
// owns each live handle; a pin keeps it allocated while an export works with it.
template <class Handle>
class LiveHandles {
 public:
  Handle* add(std::shared_ptr<Handle> handle) {
    Handle* key = handle.get();
    std::lock_guard lock(m_);
    handles_.emplace(key, std::move(handle));
    return key;
  }
  std::shared_ptr<Handle> pin(Handle* handle) const noexcept {
    if (handle == nullptr) return nullptr;
    std::lock_guard lock(m_);
    auto it = handles_.find(handle);
    return it == handles_.end() ? nullptr : it->second;
  }
  // The live handles as they are now.
  std::vector<Handle*> keys() const {
    std::lock_guard lock(m_);
    std::vector<Handle*> out;
    out.reserve(handles_.size());
    for (const auto& [key, handle] : handles_) out.push_back(key);
    return out;
  }
  std::shared_ptr<Handle> take(Handle* handle) noexcept {
    if (handle == nullptr) return nullptr;
    std::lock_guard lock(m_);
    auto it = handles_.find(handle);
    if (it == handles_.end()) return nullptr;
    auto out = std::move(it->second);
    handles_.erase(it);
    return out;
  }

 private:
  mutable std::mutex m_;
  std::unordered_map<Handle*, std::shared_ptr<Handle>> handles_;
};

// The text for a playbook handle that is not live.
inline constexpr std::string_view kStalePlaybookHandleText = "handle is not a live playbook handle";

// Why a runtime refuses work.
inline constexpr std::string_view kClosedText = "kelvo is already closed";
inline constexpr std::string_view kRuntimeThreadText =
    "must not be called from a thread of the library's runtime (for example from a log callback)";

// The runtime of one Kelvo handle, shared with the playbook handles made from it. Work enters it through
// run(); shutdown() refuses new work, waits for the work in progress and stops the runtime.
class HandleRuntime {
 public:
  // A new multi-threaded runtime with the settings every handle uses. Error: "failed to create the task
  // runtime: <system error>".
  static Result<std::shared_ptr<HandleRuntime>> create();

  explicit HandleRuntime(std::unique_ptr<rt::Runtime> runtime) : runtime_(std::move(runtime)) {}
  ~HandleRuntime();
  HandleRuntime(const HandleRuntime&) = delete;
  HandleRuntime& operator=(const HandleRuntime&) = delete;

  rt::Runtime& runtime() noexcept { return *runtime_; }

  // Runs op to completion on the runtime, blocking the calling thread, and returns its value. An exception
  // of op propagates unchanged. Refuses, without running op, with kRuntimeThreadText on one of the library's
  // runtime threads and with kClosedText once shutdown() has begun.
  template <class T>
  Result<T> run(awaitable<T> op);

  // Idempotent. Must not be called from a runtime thread.
  void shutdown() noexcept;
  bool is_shut_down() const noexcept;

 private:
  bool enter() noexcept;
  void leave() noexcept;

  mutable std::mutex m_;
  std::condition_variable idle_;
  std::size_t in_flight_ = 0;
  bool closed_ = false;
  std::unique_ptr<rt::Runtime> runtime_;
};

template <class T>
Result<T> HandleRuntime::run(awaitable<T> op) {
  if (rt::on_any_runtime_thread()) return make_error(std::string(kRuntimeThreadText));
  if (!enter()) return make_error(std::string(kClosedText));
  struct Leave {
    HandleRuntime* self;
    ~Leave() { self->leave(); }
  } leave{this};
  if constexpr (std::is_void_v<T>) {
    rt::block_on(*runtime_, std::move(op));
    return Result<void>{};
  } else {
    return Result<T>(rt::block_on(*runtime_, std::move(op)));
  }
}

}  // namespace kelvo::ffi

// The handle type kelvo.h declares, so it lives in the global namespace.
struct PlaybookHandle {
  std::shared_ptr<kelvo::ffi::HandleRuntime> runtime_handle;
  std::unique_ptr<kelvo::ActivePlaybook> playbook;
};

namespace kelvo::ffi {

// A new live playbook handle for the host over the applied playbook, sharing the Kelvo's runtime.
PlaybookHandle* make_playbook_handle(std::shared_ptr<HandleRuntime> runtime,
                                     std::unique_ptr<ActivePlaybook> playbook);
// The live handle, or null; and the live handle taken out of the live set (kelvo_active_playbook_drop).
std::shared_ptr<PlaybookHandle> pin_playbook_handle(PlaybookHandle* handle) noexcept;
std::shared_ptr<PlaybookHandle> unregister_playbook_handle(PlaybookHandle* handle) noexcept;

}  // namespace kelvo::ffi
