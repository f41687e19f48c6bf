// Template definitions of runtime.hpp.
#pragma once

#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

namespace kelvo::rt {

template <class F>
awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
  using R = std::invoke_result_t<F>;
  struct Slot {
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
    std::exception_ptr error;
  } slot;
  // The caller stays suspended until the handler runs, so the job may refer to fn and slot on its frame.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&fn, &slot](auto handler) {
        using H = decltype(handler);
        auto held = std::make_shared<H>(std::move(handler));
        detail::run_detached_blocking([held, &fn, &slot] {
          try {
            if constexpr (std::is_void_v<R>) {
              fn();
              slot.value = true;
            } else {
              slot.value.emplace(fn());
            }
          } catch (...) {
            slot.error = std::current_exception();
          }
          asio::post(std::move(*held));
        });
      },
      asio::use_awaitable);
  if (slot.error) std::rethrow_exception(slot.error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*slot.value);
}

namespace detail {

// What a block_on caller waits for. The runtime thread hands over the value or the exception under the
// lock and keeps no reference to either afterwards: whatever the caller received is released on the
// caller's thread only (an exception object shared between two threads would be freed by whichever
// thread let go last, through reference counting that thread checkers cannot see).
template <class T>
struct BlockOnState {
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
  std::exception_ptr error;

  void complete(std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> v, std::exception_ptr e) {
    std::lock_guard lock(mutex);
    value = std::move(v);
    error = std::move(e);
    done = true;
    done_changed.notify_all();
  }
};

// The operation's hold on the state. It is a parameter of the operation's coroutine, so it goes with the
// frame even when the frame is destroyed before it ever ran (the runtime shut down first), and then marks
// the state done without a value.
template <class T>
struct BlockOnGuard {
  std::shared_ptr<BlockOnState<T>> state;
  explicit BlockOnGuard(std::shared_ptr<BlockOnState<T>> s) : state(std::move(s)) {}
  BlockOnGuard(BlockOnGuard&&) noexcept = default;
  BlockOnGuard& operator=(BlockOnGuard&&) = delete;
  ~BlockOnGuard() {
    if (!state) return;
    std::lock_guard lock(state->mutex);
    if (!state->done) {
      state->done = true;
      state->done_changed.notify_all();
    }
  }
};

template <class T>
awaitable<void> fulfil(awaitable<T> op, BlockOnGuard<T> guard) {
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      value = true;
    } else {
      value.emplace(co_await std::move(op));
    }
  } catch (...) {
    error = std::current_exception();
  }
  // Outside the handler: this frame now holds the exception only through `error`, which it hands over.
  guard.state->complete(std::move(value), std::move(error));
}

template <class T>
awaitable<void> capture(awaitable<T> op, Outcome<T>* slot) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
    } else {
      slot->value.emplace(co_await std::move(op));
    }
  } catch (...) {
    slot->error = std::current_exception();
  }
}

}  // namespace detail

template <class T>
T block_on(Runtime& runtime, awaitable<T> op) {
  if (on_any_runtime_thread())
    throw Abort("block_on called from a runtime thread: the thread would wait for work it has to run itself");
  auto state = std::make_shared<detail::BlockOnState<T>>();
  bool started = runtime.start_if_running([&](asio::any_io_executor ex) {
    asio::co_spawn(ex, detail::fulfil<T>(std::move(op), detail::BlockOnGuard<T>(state)), asio::detached);
  });
  if (!started) throw Abort("the runtime is shut down");
  std::unique_lock lock(state->mutex);
  state->done_changed.wait(lock, [&] { return state->done; });
  std::exception_ptr error = std::move(state->error);
  auto value = std::move(state->value);
  lock.unlock();
  if (error) std::rethrow_exception(std::move(error));
  if (!value) throw Abort("the runtime shut down before the operation finished");
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

template <class T>
awaitable<std::vector<Outcome<T>>> run_all(std::vector<awaitable<T>> items) {
  std::vector<Outcome<T>> outcomes(items.size());
  if (items.empty()) co_return outcomes;
  std::vector<awaitable<void>> captured;
  captured.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i)
    captured.push_back(detail::capture<T>(std::move(items[i]), &outcomes[i]));
  co_await detail::join_on_strand(std::move(captured), false);
  co_return outcomes;
}

}  // namespace kelvo::rt
