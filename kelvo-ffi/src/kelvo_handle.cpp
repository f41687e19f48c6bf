#include "kelvo_handle.hpp"

#include <openssl/ssl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "kelvo.h"
#include "kelvo/platform/events.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_ffi::kelvo_handle";
}  // namespace

namespace kelvo::ffi {

namespace {

namespace ev = kelvo::events;

LiveHandles<KelvoHandle>& live() {
  static auto* registry =
      new LiveHandles<KelvoHandle>();  // never destroyed: exports may still run while the process exits
  return *registry;
}

// How long the process's exit waits for the Kelvos still open to close, all of them together.
constexpr std::chrono::seconds kExitCloseLimit{30};

// The process that registered the exit hook: a child forked from it inherits the live set, but none of the
// runtimes' threads, so it must not try to close them (nor does it close Kelvos of its own at exit: the
// next open reclaims what they leave).
std::atomic<pid_t> g_hook_owner{0};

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

// Run by exit() (and by the library's unloading): closes every Kelvo the host left open, each on a thread of
// its own as kelvo_close would, and waits for them at most kExitCloseLimit. Nothing when the exit comes from
// one of the library's runtime threads (a log callback): closing would wait for that very thread.
void close_live_kelvos() {
  if (::getpid() != g_hook_owner || rt::on_any_runtime_thread()) return;
  const std::vector<KelvoHandle*> handles = live().keys();
  if (handles.empty()) return;
  log_closing_at_exit(handles.size());

  struct Progress {
    std::mutex m;
    std::condition_variable cv;
    std::size_t left = 0;
  };
  // Shared with the closing threads, which may outlive the wait.
  auto progress = std::make_shared<Progress>();
  std::vector<std::thread> closers;
  for (KelvoHandle* handle : handles) {
    {
      std::lock_guard lock(progress->m);
      ++progress->left;
    }
    try {
      closers.emplace_back([handle, progress] {
        kelvo_close(handle);
        std::lock_guard lock(progress->m);
        if (--progress->left == 0) progress->cv.notify_all();
      });
    } catch (...) {
      std::lock_guard lock(progress->m);
      --progress->left;  // no thread to be had: this one stays open
    }
  }
  bool finished = false;
  {
    std::unique_lock lock(progress->m);
    finished = progress->cv.wait_for(lock, kExitCloseLimit, [&] { return progress->left == 0; });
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
    g_hook_owner = ::getpid();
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

std::shared_ptr<KelvoHandle> pin_kelvo_handle(KelvoHandle* handle) noexcept { return live().pin(handle); }

std::shared_ptr<KelvoHandle> unregister_kelvo_handle(KelvoHandle* handle) noexcept { return live().take(handle); }

}  // namespace kelvo::ffi
