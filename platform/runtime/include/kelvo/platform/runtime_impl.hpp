// Template definitions of runtime.hpp.
#pragma once

#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace kelvo::rt {

// Bridges coroutines and threads in both directions: a coroutine can wait for blocking work, and a
// plain thread can wait for a coroutine. Work that runs elsewhere catches its own exception and
// hands it over beside the value, and the waiting side then returns the one or rethrows the other.
// Where the waiter cannot leave early, the result lies in its own frame; block_on and
// on_new_thread share ownership of a state or channel instead, because there either side may go
// first. Groups, deadlines and retry loops are built on the same awaitables.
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
        // The job is passed on as a std::function, which must be copyable, while the handler can
        // only be moved; the shared pointer makes the closure copyable.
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
          // Must stay the last step: once the handler is posted, the caller may resume and end the
          // frame that holds fn and slot.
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
    // A moved-from guard has a null state, so only the guard that ended up in the coroutine frame
    // can mark the state done.
    if (!state) return;
    std::lock_guard lock(state->mutex);
    // After a normal finish complete() has already set done, and this does nothing. When the
    // operation is dropped, done is set with value and error still empty, which block_on reports
    // as an abort.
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

// Turns an operation's failure into data, so that one failing item never ends the group it runs
// in. For a void T nothing is written on success: an empty error is the sign of it.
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
  // Blocking pool threads are refused as well as workers, since both carry the current runtime in
  // their thread-local state.
  if (on_any_runtime_thread())
    throw Abort("block_on called from a runtime thread: the thread would wait for work it has to run itself");
  auto state = std::make_shared<detail::BlockOnState<T>>();
  // The callback runs before start_if_running returns, so capturing by reference is enough. It
  // runs under the lock that shutdown takes to set its stopped flag, so the operation is either
  // spawned before the flag is set or not at all.
  bool started = runtime.start_if_running([&](asio::any_io_executor ex) {
    asio::co_spawn(ex, detail::fulfil<T>(std::move(op), detail::BlockOnGuard<T>(state)), asio::detached);
  });
  if (!started) throw Abort("the runtime is shut down");
  std::unique_lock lock(state->mutex);
  state->done_changed.wait(lock, [&] { return state->done; });
  // Value and error are moved out under the lock, so the shared state keeps neither, however long
  // the runtime thread still holds its reference to it.
  std::exception_ptr error = std::move(state->error);
  auto value = std::move(state->value);
  lock.unlock();
  if (error) std::rethrow_exception(std::move(error));
  // Works for void too: value is then a bool that becomes true only when the operation ran to its
  // end.
  if (!value) throw Abort("the runtime shut down before the operation finished");
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

template <class T>
awaitable<std::vector<Outcome<T>>> run_all(std::vector<awaitable<T>> items) {
  // Sized once and not resized while the items run, because each one writes through a pointer to
  // its own element. Outcome i belongs to item i, whatever order they finish in.
  std::vector<Outcome<T>> outcomes(items.size());
  if (items.empty()) co_return outcomes;
  std::vector<awaitable<void>> captured;
  captured.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i)
    captured.push_back(detail::capture<T>(std::move(items[i]), &outcomes[i]));
  // The returned error needs no look: capture stores each exception in its outcome. With false, no
  // item's failure cancels the others.
  co_await detail::join_on_strand(std::move(captured), false);
  co_return outcomes;
}

// ---------------------------------------------------------------------------------------------------------
// Time

template <class T>
awaitable<std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>> with_deadline(
    awaitable<T> op, Clock::duration limit) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  timer.expires_after(limit);
  if constexpr (std::is_void_v<T>) {
    // The group cancels the loser once one side completes, but resumes here only when both have
    // ended. So op is no longer running on return, and an op that is slow to react to cancellation
    // delays the return beyond limit.
    auto [order, failure, timer_ec] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_ec;
    // order lists the finishers by index, op being 0 and the timer 1. With a limit of 50 ms and an
    // op needing 80 ms the timer comes first, order[0] is 1, and whatever op still delivered is
    // dropped, its exception included.
    if (order[0] == 1) co_return false;
    if (failure) std::rethrow_exception(failure);
    co_return true;
  } else {
    auto [order, failure, value, timer_ec] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_ec;
    if (order[0] == 1) co_return std::nullopt;
    // Checked before value is used: an operation that threw delivers only a default-constructed T
    // beside the exception.
    if (failure) std::rethrow_exception(failure);
    co_return std::optional<T>(std::move(value));
  }
}

// Each attempt is told the time left but is not cut off by this loop. With a budget of 1000 ms, an
// interval of 300 ms and attempts that fail at once, they start at about 0, 300, 600 and 900 ms
// with 1000, 700, 400 and 100 ms left; at 1200 ms the loop gives up. A budget of zero makes no
// attempt.
template <class Attempt>
auto retry_until(Clock::duration budget, Clock::duration interval, Attempt attempt)
    -> awaitable<typename std::invoke_result_t<Attempt&, Clock::duration>::value_type> {
  const auto start = Clock::now();
  for (;;) {
    const auto spent = Clock::now() - start;
    if (spent >= budget) co_return std::nullopt;
    auto outcome = co_await attempt(budget - spent);
    if (outcome) co_return outcome;
    co_await sleep_for(interval);
  }
}

// Bounds the number of attempts instead of the time, so each is given the largest duration,
// meaning no limit. A count of zero yields nullopt without an attempt.
template <class Attempt>
auto retry_until(Attempts budget, Clock::duration interval, Attempt attempt)
    -> awaitable<typename std::invoke_result_t<Attempt&, Clock::duration>::value_type> {
  for (unsigned i = 0; i < budget.count; ++i) {
    auto outcome = co_await attempt(Clock::duration::max());
    if (outcome) co_return outcome;
    co_await sleep_for(interval);
  }
  co_return std::nullopt;
}

// The same time budget for callers that are not coroutines: attempt returns its optional directly,
// and the calling thread sleeps between attempts.
template <class Attempt>
auto retry_until_blocking(Clock::duration budget, Clock::duration interval, Attempt attempt)
    -> std::invoke_result_t<Attempt&, Clock::duration> {
  const auto start = Clock::now();
  for (;;) {
    const auto spent = Clock::now() - start;
    if (spent >= budget) return std::nullopt;
    auto outcome = attempt(budget - spent);
    if (outcome) return outcome;
    std::this_thread::sleep_for(interval);
  }
}

// ---------------------------------------------------------------------------------------------------------
// Threads

namespace detail {

// Lets a void result live in a std::optional, which cannot hold void: an engaged monostate then
// means finished.
template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
awaitable<void> store_into(awaitable<T> op, std::optional<Stored<T>>& slot) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    slot.emplace();
  } else {
    slot.emplace(co_await std::move(op));
  }
}

}  // namespace detail

template <class T>
T run_to_completion(awaitable<T> op) {
  std::optional<asio::io_context> context;
  try {
    // The hint of 1 promises that a single thread runs the context; runs_on_one_thread recognises
    // it by this number.
    context.emplace(1);
  } catch (const std::exception& e) {
    throw ContextUnavailable(e.what());
  }
  std::optional<detail::Stored<T>> value;
  std::exception_ptr failure;
  asio::co_spawn(*context, detail::store_into<T>(std::move(op), value),
                 [&failure](std::exception_ptr e) { failure = e; });
  {
    // Tells the runtime that this worker is held up, so that it can bring in another if all its
    // active ones are. Off a worker it has no effect.
    const BlockingRegion region;
    // Returns when the context has no work left, so anything else op started on it has ended too,
    // and value or failure is set.
    context->run();
  }
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

// Only a bare io_context executor is recognised; a strand or any other wrapper gives a null target
// and counts as not single-threaded. A Runtime with one worker also passes the hint 1.
inline bool runs_on_one_thread(const asio::any_io_executor& ex) {
  const auto* io = ex.target<asio::io_context::executor_type>();
  return io != nullptr && asio::use_service<asio::detail::scheduler>(io->context()).concurrency_hint() == 1;
}

template <class T>
awaitable<T> run_on_one_thread(awaitable<T> op) {
  if (runs_on_one_thread(co_await asio::this_coro::executor)) co_return co_await std::move(op);
  // op stays in this suspended frame while a blocking thread drives it on a context of its own, so
  // the reference remains valid.
  co_return co_await run_blocking([&op]() -> T { return run_to_completion(std::move(op)); });
}

template <class F>
std::invoke_result_t<F> run_on_joined_thread(F fn) {
  using R = std::invoke_result_t<F>;
  std::optional<detail::Stored<R>> value;
  std::exception_ptr failure;
  std::thread worker;
  try {
    // The thread writes value and failure without a lock; the join below orders those writes
    // before the reads.
    worker = std::thread([&] {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          value.emplace();
        } else {
          value.emplace(fn());
        }
      } catch (...) {
        failure = std::current_exception();
      }
    });
  } catch (const std::system_error& e) {
    // Only a failed thread start gets here, as exceptions from fn are caught inside the thread.
    // Callers can thus tell the two apart.
    throw ThreadUnavailable(e.what());
  }
  {
    const BlockingRegion region;
    worker.join();
  }
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<R>) return std::move(*value);
}

template <class T>
T run_to_completion_on_fresh_thread(awaitable<T> op) {
  return run_on_joined_thread([&op]() -> T { return run_to_completion(std::move(op)); });
}

namespace detail {

// The one-shot channel between a worker thread and the task that awaits it. The first of delivery and
// cancellation completes the awaiting task; the other finds nobody. A worker that ends without delivering
// (its closure destroyed unrun) completes it as lost.
template <class T, class Handler>
class OneShot : public std::enable_shared_from_this<OneShot<T, Handler>> {
 public:
  explicit OneShot(Handler h)
      : work_(asio::prefer(asio::get_associated_executor(h), asio::execution::outstanding_work.tracked)),
        handler_(std::move(h)) {}

  // Separate from the constructor because shared_from_this needs an existing shared owner. The
  // slot holds a weak pointer, so a registered cancellation does not keep the channel alive.
  void arm_cancellation() {
    auto slot = asio::get_associated_cancellation_slot(*handler_);
    if (slot.is_connected()) {
      std::weak_ptr<OneShot> weak = this->shared_from_this();
      slot.assign([weak](asio::cancellation_type) {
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
    // The handler runs through its own executor, not on the worker or cancelling thread. The slot
    // is cleared first, so that a later cancellation no longer reaches this finished wait.
    asio::post(work_, [h = std::move(*h), o = std::move(outcome)]() mutable {
      asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(std::move(o));
    });
  }

 private:
  using WorkExecutor = std::decay_t<decltype(asio::prefer(
      std::declval<asio::associated_executor_t<Handler>>(), asio::execution::outstanding_work.tracked))>;
  // Counts as outstanding work on the awaiting executor, so that a context such as the one in
  // run_to_completion does not run dry and return while the thread is busy.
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
  // Emptying channel_ before delivery keeps the destructor from reporting a loss afterwards; a
  // Sender can therefore send only once.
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
    // Set after the value is stored, so an exception thrown while storing it is reported as an
    // exception too.
    o.kind = ThreadOutcome<T>::Kind::value;
  } catch (...) {
    o.kind = ThreadOutcome<T>::Kind::exception;
    o.exception = std::current_exception();
  }
  return o;
}

}  // namespace detail

// Failures of the thread come back as an outcome kind instead of being thrown. Cancelling ends
// only the wait: the thread runs work to its end, and its late outcome is discarded.
template <class F>
awaitable<ThreadOutcome<std::invoke_result_t<F>>> on_new_thread(F work, std::size_t stack_size) {
  using T = std::invoke_result_t<F>;
  using Outcome = ThreadOutcome<T>;
  auto initiation = [](auto handler, F work, std::size_t stack_size) {
    using Channel = detail::OneShot<T, decltype(handler)>;
    auto channel = std::make_shared<Channel>(std::move(handler));
    channel->arm_cancellation();
    auto sender = std::make_shared<detail::Sender<T, Channel>>(channel);
    auto failed = spawn_detached_thread(
        [sender, work = std::move(work)]() mutable { sender->send(detail::run_catching(work)); }, stack_size);
    if (failed) {
      Outcome o;
      o.kind = Outcome::Kind::spawn_failed;
      o.spawn_error = *failed;
      // The local sender is still alive here, so a closure dropped by the failed start cannot
      // report a loss first; the sender's own later report finds the channel completed.
      channel->complete(std::move(o));
    }
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
      initiation, asio::use_awaitable, std::move(work), stack_size);
}

}  // namespace kelvo::rt
