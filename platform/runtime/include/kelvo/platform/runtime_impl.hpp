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
#include <future>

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

struct BlockOnState {
  std::atomic<bool> finished{false};
};

template <class T>
awaitable<void> fulfil(awaitable<T> op, std::promise<T> promise, std::shared_ptr<BlockOnState> state) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      state->finished.store(true);
      promise.set_value();
    } else {
      T value = co_await std::move(op);
      state->finished.store(true);
      promise.set_value(std::move(value));
    }
  } catch (...) {
    state->finished.store(true);
    promise.set_exception(std::current_exception());
  }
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
  std::promise<T> promise;
  auto future = promise.get_future();
  auto state = std::make_shared<detail::BlockOnState>();
  bool started = runtime.start_if_running([&](asio::any_io_executor ex) {
    asio::co_spawn(ex, detail::fulfil<T>(std::move(op), std::move(promise), state), asio::detached);
  });
  if (!started) throw Abort("the runtime is shut down");
  future.wait();
  if (!state->finished.load()) throw Abort("the runtime shut down before the operation finished");
  return future.get();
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
