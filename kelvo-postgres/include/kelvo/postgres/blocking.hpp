// Blocking database work off the runtime: each call runs its work on a new detached thread and the awaiting
// task is resumed, on its own executor, with the work's value or its exception.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "kelvo/platform/abort.hpp"

namespace kelvo::postgres {

// Stack size of the worker threads.
inline constexpr std::size_t worker_stack_size = 2 * 1024 * 1024;

// Starts `fn` on a new detached thread with the given stack size. On failure returns the system's error text
// and `fn` is not run.
std::optional<std::string> spawn_detached_thread(std::function<void()> fn, std::size_t stack_size);

namespace detail {

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// What reached the awaiting side of a worker thread.
template <class T>
struct ThreadOutcome {
  enum class Kind { value, exception, lost, spawn_failed, cancelled };
  Kind kind = Kind::lost;
  std::optional<Stored<T>> value;
  std::exception_ptr exception;
  std::string spawn_error;
};

// The one-shot channel between a worker thread and the task that awaits it. The first of delivery and
// cancellation completes the awaiting task; the other finds nobody. A worker that ends without delivering
// (its closure destroyed unrun) completes it as lost.
template <class T, class Handler>
class OneShot : public std::enable_shared_from_this<OneShot<T, Handler>> {
 public:
  explicit OneShot(Handler h)
      : work_(boost::asio::prefer(boost::asio::get_associated_executor(h),
                                  boost::asio::execution::outstanding_work.tracked)),
        handler_(std::move(h)) {}

  void arm_cancellation() {
    auto slot = boost::asio::get_associated_cancellation_slot(*handler_);
    if (slot.is_connected()) {
      std::weak_ptr<OneShot> weak = this->shared_from_this();
      slot.assign([weak](boost::asio::cancellation_type) {
        if (auto self = weak.lock()) self->complete(ThreadOutcome<T>{ThreadOutcome<T>::Kind::cancelled});
      });
    }
  }

  void complete(ThreadOutcome<T> outcome) {
    std::optional<Handler> h;
    {
      std::lock_guard lock(mutex_);
      if (handler_) {
        h.emplace(std::move(*handler_));
        handler_.reset();
      }
    }
    if (!h) return;  // already completed: the outcome is discarded
    boost::asio::post(work_, [h = std::move(*h), o = std::move(outcome)]() mutable {
      boost::asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(std::move(o));
    });
  }

 private:
  using WorkExecutor =
      std::decay_t<decltype(boost::asio::prefer(std::declval<boost::asio::associated_executor_t<Handler>>(),
                                                boost::asio::execution::outstanding_work.tracked))>;
  WorkExecutor work_;
  std::mutex mutex_;
  std::optional<Handler> handler_;
};

// Delivers the outcome of the worker; delivers "lost" when destroyed without having delivered.
template <class T, class Channel>
class Sender {
 public:
  explicit Sender(std::shared_ptr<Channel> c) : channel_(std::move(c)) {}
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(Sender&&) = delete;
  ~Sender() {
    if (channel_) channel_->complete(ThreadOutcome<T>{});
  }
  void send(ThreadOutcome<T> o) { std::exchange(channel_, nullptr)->complete(std::move(o)); }

 private:
  std::shared_ptr<Channel> channel_;
};

template <class F>
ThreadOutcome<std::invoke_result_t<F>> run_catching(F& work) {
  using T = std::invoke_result_t<F>;
  ThreadOutcome<T> o;
  try {
    if constexpr (std::is_void_v<T>) {
      work();
      o.value.emplace();
    } else {
      o.value.emplace(work());
    }
    o.kind = ThreadOutcome<T>::Kind::value;
  } catch (...) {
    o.kind = ThreadOutcome<T>::Kind::exception;
    o.exception = std::current_exception();
  }
  return o;
}

// Runs `work` on a new detached thread and completes with what happened to it.
template <class F>
boost::asio::awaitable<ThreadOutcome<std::invoke_result_t<F>>> on_new_thread(F work, std::size_t stack_size) {
  using T = std::invoke_result_t<F>;
  using Outcome = ThreadOutcome<T>;
  auto initiation = [](auto handler, F work, std::size_t stack_size) {
    using Channel = OneShot<T, decltype(handler)>;
    auto channel = std::make_shared<Channel>(std::move(handler));
    channel->arm_cancellation();
    auto sender = std::make_shared<Sender<T, Channel>>(channel);
    auto failed = spawn_detached_thread(
        [sender, work = std::move(work)]() mutable { sender->send(run_catching(work)); }, stack_size);
    if (failed) {
      Outcome o;
      o.kind = Outcome::Kind::spawn_failed;
      o.spawn_error = *failed;
      channel->complete(std::move(o));
    }
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Outcome)>(
      initiation, boost::asio::use_awaitable, std::move(work), stack_size);
}

[[noreturn]] void throw_cancelled();

}  // namespace detail

// Runs blocking `work` on a new thread (2 MiB stack, detached) and completes with its value. An exception
// of the work is rethrown unchanged on the awaiting task. Aborts with "failed to spawn thread: <error>" when
// no thread can be made and with "kelvo-postgres: blocking worker thread unexpectedly stopped" when the
// worker ends without an outcome. When the awaiting task is cancelled it completes at once with
// operation_aborted; the worker still runs to its end and its outcome is discarded.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F work) {
  using T = std::invoke_result_t<F>;
  using Kind = typename detail::ThreadOutcome<T>::Kind;
  auto o = co_await detail::on_new_thread(std::move(work), worker_stack_size);
  switch (o.kind) {
    case Kind::value:
      if constexpr (std::is_void_v<T>) {
        co_return;
      } else {
        co_return std::move(*o.value);
      }
    case Kind::exception:
      std::rethrow_exception(o.exception);
    case Kind::spawn_failed:
      throw Abort("failed to spawn thread: " + o.spawn_error);
    case Kind::cancelled:
      detail::throw_cancelled();
    case Kind::lost:
      break;
  }
  throw Abort("kelvo-postgres: blocking worker thread unexpectedly stopped");
}

}  // namespace kelvo::postgres
