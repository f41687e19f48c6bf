#include "handles.hpp"

#include <exception>
#include <new>

#include "kelvo/platform/per_process.hpp"

namespace kelvo::ffi {

Result<std::shared_ptr<HandleRuntime>> HandleRuntime::create() {
  try {
    rt::Runtime::Options options;
    options.worker_threads = 0;  // one worker per available CPU
    options.max_blocking_threads = 512;
    return std::make_shared<HandleRuntime>(std::make_unique<rt::Runtime>(options));
  } catch (const std::exception& e) {
    return make_error(std::string("failed to create the task runtime: ") + e.what());
  }
}

HandleRuntime::~HandleRuntime() {
  // The last reference may go away on a runtime thread (a playbook handle dropped from a log callback);
  // the runtime of a closed Kelvo is already shut down, so destroying it there waits for nothing.
  shutdown();
}

bool HandleRuntime::enter() noexcept {
  std::lock_guard lock(m_);
  if (closed_) return false;
  ++in_flight_;
  return true;
}

void HandleRuntime::leave() noexcept {
  std::lock_guard lock(m_);
  if (--in_flight_ == 0) idle_.notify_all();
}

void HandleRuntime::shutdown() noexcept {
  {
    std::unique_lock lock(m_);
    closed_ = true;
    idle_.wait(lock, [this] { return in_flight_ == 0; });
  }
  if (runtime_) runtime_->shutdown();
}

bool HandleRuntime::is_shut_down() const noexcept {
  std::lock_guard lock(m_);
  return closed_;
}

namespace {
// This process's (never destroyed: exports may run during exit); a forked child has none of its parent's.
LiveHandles<PlaybookHandle>& live_playbooks() {
  static process::PerProcess<LiveHandles<PlaybookHandle>> set;
  return set.get();
}
}  // namespace

PlaybookHandle* make_playbook_handle(std::shared_ptr<HandleRuntime> runtime,
                                     std::unique_ptr<ActivePlaybook> playbook) {
  return live_playbooks().add(
      std::make_shared<PlaybookHandle>(PlaybookHandle{std::move(runtime), std::move(playbook)}));
}

std::shared_ptr<PlaybookHandle> pin_playbook_handle(PlaybookHandle* handle) noexcept {
  return live_playbooks().pin(handle);
}

std::shared_ptr<PlaybookHandle> unregister_playbook_handle(PlaybookHandle* handle) noexcept {
  return live_playbooks().take(handle);
}

}  // namespace kelvo::ffi
