#include "kelvo_handle.hpp"

#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "kelvo.h"
#include "kelvo/platform/events.hpp"
#include "kelvo/platform/per_process.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_ffi::kelvo_handle";
}  // namespace

namespace kelvo::ffi {

namespace {

namespace ev = kelvo::events;

// This process's live handles (never destroyed: exports may still run while the process exits). A child
// forked from a host has none of its parent's: it must not use or close them, their runtimes' threads are
// the parent's.
LiveHandles<KelvoHandle>& live() {
  static process::PerProcess<LiveHandles<KelvoHandle>> registry;
  return registry.get();
}

// How long the process's exit waits for the Kelvos still open to close, all of them together.
constexpr std::chrono::seconds kExitCloseLimit{30};

// The closes running in this process: those of kelvo_close on any thread, and those the exit hook starts.
// The exit hook waits for all of them, so a close that another thread began is not cut short by exit.
struct Closes {
  std::mutex m;
  std::condition_variable ended;
  std::size_t running = 0;
};

Closes& closes() {
  static process::PerProcess<Closes> state;
  return state.get();
}

// The closes the calling thread is inside (a log callback on it may call exit): not waited for.
thread_local std::size_t t_own_closes = 0;

void log_closing_at_exit(std::size_t count) noexcept try {
  KELVO_INFO(ev::message("closing kelvo left open at process exit"), ev::field("count", std::uint64_t{count}),
             ev::field("op", "kelvo_close"));
} catch (...) {
  // Nothing to report with.
}

void log_exit_close_timed_out(std::size_t count) noexcept try {
  KELVO_WARN(ev::message("kelvo close at process exit did not finish in time; exit goes on"),
             ev::field("count", std::uint64_t{count}),
             ev::field("limit_seconds", std::uint64_t(kExitCloseLimit.count())),
             ev::field("op", "kelvo_close"));
} catch (...) {
  // Nothing to report with.
}

// Run by exit() (and by the library's unloading): closes every Kelvo this process left open, each on a
// thread of its own as kelvo_close would, and waits at most kExitCloseLimit for them and for the closes that
// other threads are running. Nothing when the exit comes from one of the library's runtime threads (a log
// callback): closing would wait for that very thread. A child forked from a host sees only the Kelvos it
// opened itself (the live set is per process).
void close_live_kelvos() {
  if (rt::on_any_runtime_thread()) return;
  const std::vector<KelvoHandle*> handles = live().keys();
  Closes& state = closes();
  const std::size_t own = t_own_closes;
  {
    std::lock_guard lock(state.m);
    if (handles.empty() && state.running <= own) return;
  }
  if (!handles.empty()) log_closing_at_exit(handles.size());

  struct Progress {
    std::size_t left = 0;  // under the closes' mutex
  };
  // Shared with the closing threads, which may outlive the wait.
  auto progress = std::make_shared<Progress>();
  std::vector<std::thread> closers;
  for (KelvoHandle* handle : handles) {
    {
      std::lock_guard lock(state.m);
      ++progress->left;
    }
    try {
      closers.emplace_back([handle, progress, &state] {
        kelvo_close(handle);
        std::lock_guard lock(state.m);
        --progress->left;
        state.ended.notify_all();
      });
    } catch (...) {
      std::lock_guard lock(state.m);
      --progress->left;  // no thread to be had: this one stays open
    }
  }
  bool finished = false;
  {
    std::unique_lock lock(state.m);
    finished = state.ended.wait_for(lock, kExitCloseLimit,
                                    [&] { return progress->left == 0 && state.running <= own; });
  }
  for (auto& t : closers) {
    if (finished) {
      t.join();
    } else {
      t.detach();
    }
  }
  if (!finished) log_exit_close_timed_out(handles.size());
}

void close_live_kelvos_at_exit() noexcept {
  try {
    close_live_kelvos();
  } catch (...) {
    // Out of memory on the way out: what stays open is reclaimed by the next open.
  }
}

void register_exit_hook() {
  static std::once_flag once;
  std::call_once(once, [] {
    // OpenSSL registers its own clean-up with atexit when it is first initialised; initialised now, that
    // clean-up runs after the hook, whose closes may still speak TLS.
    OPENSSL_init_ssl(0, nullptr);
    std::atexit(close_live_kelvos_at_exit);
  });
}

}  // namespace

KelvoHandle* register_kelvo_handle(std::shared_ptr<KelvoHandle> handle) {
  // Registered after the first open has run, so that what that open brought to life (and may destroy at exit)
  // is destroyed after the hook has closed the Kelvos.
  register_exit_hook();
  return live().add(std::move(handle));
}

std::shared_ptr<KelvoHandle> pin_kelvo_handle(KelvoHandle* handle) noexcept {
  return live().pin(handle);
}

std::shared_ptr<KelvoHandle> unregister_kelvo_handle(KelvoHandle* handle) noexcept {
  return live().take(handle);
}

CloseInProgress::CloseInProgress() {
  Closes& state = closes();
  std::lock_guard lock(state.m);
  ++state.running;
  ++t_own_closes;
}

CloseInProgress::~CloseInProgress() {
  Closes& state = closes();
  std::lock_guard lock(state.m);
  --state.running;
  --t_own_closes;
  state.ended.notify_all();
}

}  // namespace kelvo::ffi
