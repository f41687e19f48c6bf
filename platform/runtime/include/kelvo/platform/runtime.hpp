// The task runtime: an io_context run by worker threads, at most one per CPU available to the process, an
// elastic pool for blocking calls, and the helpers every module drives asynchronous work with.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>
#include "kelvo/platform/awaitable.hpp"

#include "kelvo/platform/abort.hpp"

namespace kelvo::rt {

namespace asio = boost::asio;
// CPUs this process may run on (affinity mask), at least 1.
std::size_t available_parallelism() noexcept;

class Runtime {
 public:
  // Workers are started as the work needs them: one with the runtime, another whenever every running one
  // is held up in a blocking region (below), and another whenever work from several sources keeps waiting
  // in the queue behind busy workers (CPU-bound work spread over the cores), up to worker_threads. A worker
  // that finds no work while another one runs parks until it is needed again, so work that needs one thread
  // runs on one and is not handed between workers.
  struct Options {
    std::size_t worker_threads = 0;  // the most workers; 0: available_parallelism()
    std::size_t max_blocking_threads = 512;
    std::chrono::milliseconds blocking_keep_alive{10'000};
  };

  Runtime();
  explicit Runtime(Options options);
  ~Runtime();  // shutdown()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Valid until shutdown().
  asio::io_context& context() noexcept;
  asio::any_io_executor executor() noexcept;
  // shutdown() has begun.
  bool is_shut_down() const noexcept;
  // Calls start(executor()) unless shutdown() has begun, excluding a concurrent shutdown while it runs: the
  // way for threads outside the runtime to hand it work. Returns whether start ran.
  bool start_if_running(const std::function<void(asio::any_io_executor)>& start);

  // This runtime's thread (worker or blocking pool) is the calling thread.
  bool on_runtime_thread() const noexcept;
  // The runtime whose worker or blocking thread is calling, or null.
  static Runtime* current() noexcept;

  // Runs fn on a blocking-pool thread (made on demand up to the maximum; idle threads retire after the
  // keep-alive). When every thread up to the maximum is busy, fn waits for the first one to free up.
  // Throws an Abort once the runtime is shut down.
  void spawn_blocking(std::function<void()> fn);

  // The most workers this runtime may have.
  std::size_t worker_count() const noexcept;
  // The workers started so far (parked ones included).
  std::size_t started_worker_count() const noexcept;
  // Times a worker was started or woken because work kept waiting behind busy workers.
  std::size_t grown_count() const noexcept;
  std::size_t blocking_thread_count() const noexcept;

  // Stops the workers (each finishes the handler it is running); coroutines still suspended are destroyed,
  // blocking jobs already running are waited for, queued ones dropped. Idempotent. Called from one of the
  // runtime's own threads it only stops the workers (joining there would deadlock); the destructor, run
  // elsewhere, completes it.
  void shutdown() noexcept;

 private:
  friend class BlockingRegion;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  void blocking_thread_main();
  void start_worker();
  bool add_worker() noexcept;
  void worker_main();
  void probe_queue(std::chrono::steady_clock::time_point now) noexcept;
  void grow(std::chrono::steady_clock::time_point now) noexcept;
  enum class Parked { no, woken, closed };
  Parked park(bool idle_timeout) noexcept;
  void worker_blocked() noexcept;
  void worker_unblocked() noexcept;
};

// For its lifetime, marks the calling worker thread as held up by something outside the runtime (a thread it
// joins, an executor of its own it runs): when no other started worker is free, the runtime starts one more,
// up to its maximum, so that the rest of its work goes on. Does nothing on any other thread.
class BlockingRegion {
 public:
  BlockingRegion() noexcept;
  ~BlockingRegion();
  BlockingRegion(const BlockingRegion&) = delete;
  BlockingRegion& operator=(const BlockingRegion&) = delete;

 private:
  Runtime* runtime_;
};

// True on a worker or blocking thread of any runtime.
bool on_any_runtime_thread() noexcept;

// Runs fn on the blocking pool of the current runtime and resumes the caller on its own executor with fn's
// result; an exception from fn is rethrown unchanged in the caller. Off any runtime (a local executor), fn
// gets a thread of its own.
template <class F>
awaitable<std::invoke_result_t<F>> run_blocking(F fn);

// Runs op with everything it does on one thread: directly when the caller's executor is an io_context made
// for one thread; otherwise on a blocking-pool thread with an io_context of its own (run_to_completion), the
// caller resuming on its own executor afterwards. For a sequence of requests that would otherwise hop
// between the workers at every completion. A cancellation of the caller does not reach op.
template <class T>
awaitable<T> run_on_one_thread(awaitable<T> op);
// The executor is an io_context made for one thread.
bool runs_on_one_thread(const asio::any_io_executor& ex);

// Runs the awaitable on the runtime and blocks the calling (host) thread until it completes; its result or
// exception comes back unchanged. Refuses with an Abort when called from a runtime thread (it would
// deadlock).
template <class T>
T block_on(Runtime& runtime, awaitable<T> op);

// A FIFO asynchronous mutex: waiters suspend (never block a thread) and acquire in arrival order.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept;
    ~Guard() { unlock(); }
    void unlock() noexcept;

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex();
  ~AsyncMutex();  // no waiter may remain
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  awaitable<Guard> lock();
  std::optional<Guard> try_lock();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  void release() noexcept;
};

// Outcome of one item of a concurrent phase.
template <class T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr error;
  bool ok() const noexcept { return !error; }
};
template <>
struct Outcome<void> {
  std::exception_ptr error;
  bool ok() const noexcept { return !error; }
};

// Runs every item concurrently, interleaved on one strand of the caller's executor (the caller's own when it
// runs on a strand; no thread of their own), beginning them in list order; waits for all and returns their
// outcomes in list order. A failing item does not cancel the others.
template <class T>
awaitable<std::vector<Outcome<T>>> run_all(std::vector<awaitable<T>> items);

// As run_all, but the first item to fail ends the group: the others are cancelled (their pending operation
// completes with operation_aborted and any further co_await of theirs throws) and that failure is rethrown.
awaitable<void> run_all_until_error(std::vector<awaitable<void>> items);

// ---------------------------------------------------------------------------------------------------------
// Time

using Clock = std::chrono::steady_clock;

// Suspends the caller for `d` on its own executor. A cancellation of the caller ends the wait by throwing
// boost::system::system_error (operation_aborted).
awaitable<void> sleep_for(Clock::duration d);

// Runs op on the caller's executor, bounded by `limit`: its value (true for a void op), or none when the time
// ran out first. Then op is cancelled (terminal) and its end is waited for; an exception of op that ends it
// before the time is up is rethrown unchanged.
template <class T>
awaitable<std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>> with_deadline(awaitable<T> op,
                                                                                       Clock::duration limit);

// A retry budget: a time (checked before every attempt), or a number of attempts.
struct Attempts {
  unsigned count;
};

// Keeps calling attempt(left) until one yields a value, pausing `interval` after every attempt that yields
// none; gives none when the budget is used up. With a time budget the check comes before every attempt (a
// budget of zero makes none) and `left` is what remains of it (never more than the budget: a budget too large
// for the clock never runs out). With Attempts{n}, at most n attempts are made and `left` is
// Clock::duration::max(). The pauses end early with the caller's cancellation, thrown as for sleep_for.
// attempt: (Clock::duration left) -> awaitable<std::optional<T>>.
template <class Attempt>
auto retry_until(Clock::duration budget, Clock::duration interval, Attempt attempt)
    -> awaitable<typename std::invoke_result_t<Attempt&, Clock::duration>::value_type>;
template <class Attempt>
auto retry_until(Attempts budget, Clock::duration interval, Attempt attempt)
    -> awaitable<typename std::invoke_result_t<Attempt&, Clock::duration>::value_type>;
// The same loop for a blocking attempt (attempt(left) -> std::optional<T>), pausing the calling thread.
template <class Attempt>
auto retry_until_blocking(Clock::duration budget, Clock::duration interval, Attempt attempt)
    -> std::invoke_result_t<Attempt&, Clock::duration>;

// ---------------------------------------------------------------------------------------------------------
// Threads

// No new thread could be made; what() is the system's text.
class ThreadUnavailable : public Exception {
 public:
  explicit ThreadUnavailable(const std::string& text) : Exception(text) {}
};
// No io_context could be made for a run to completion; what() is the system's text.
class ContextUnavailable : public Exception {
 public:
  explicit ContextUnavailable(const std::string& text) : Exception(text) {}
};

// Runs op to completion on the calling thread, with an io_context of its own that nothing else runs on; its
// value comes back, its exception is rethrown. Throws ContextUnavailable when no io_context can be made.
template <class T>
T run_to_completion(awaitable<T> op);

// Runs fn on a new thread and waits for that thread to end (joins it): fn's value, or its exception
// rethrown. For synchronous callers (destructors, releases) whose work must not run on the thread they are
// on. Throws ThreadUnavailable when no thread can be made (fn is then not run).
template <class F>
std::invoke_result_t<F> run_on_joined_thread(F fn);

// run_to_completion on a new, joined thread: how a destructor finishes asynchronous work without making a
// runtime worker wait for work queued behind itself.
template <class T>
T run_to_completion_on_fresh_thread(awaitable<T> op);

// What reached the awaiting side of on_new_thread.
template <class T>
struct ThreadOutcome {
  enum class Kind { value, exception, lost, spawn_failed, cancelled };
  Kind kind = Kind::lost;
  std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
  std::exception_ptr exception;
  std::string spawn_error;
};

// Starts fn on a new detached thread with the given stack size. On failure returns the system's error text
// and fn is not run.
std::optional<std::string> spawn_detached_thread(std::function<void()> fn, std::size_t stack_size);

// Runs blocking work on a new detached thread (of the given stack size) and completes, on the caller's
// executor, with what happened to it: its value or exception, a spawn failure, the caller's cancellation
// (the work then runs to its end and its outcome is discarded), or "lost" when the work was dropped unrun.
template <class F>
awaitable<ThreadOutcome<std::invoke_result_t<F>>> on_new_thread(F work, std::size_t stack_size);

namespace detail {
// Runs job on the current runtime's blocking pool, or on a thread of its own off any runtime.
void run_detached_blocking(std::function<void()> job);
// The strand items of a phase run on: the caller's executor when it is a strand, else a new strand of it.
asio::any_io_executor phase_strand(const asio::any_io_executor& caller);
// Runs the items on the caller's phase strand, begun in list order, and completes when every one has ended.
// With cancel_on_error the first item to fail cancels the others; yields the first failure (in completion
// order), or null.
awaitable<std::exception_ptr> join_on_strand(std::vector<awaitable<void>> items, bool cancel_on_error);
}  // namespace detail

}  // namespace kelvo::rt

#include "kelvo/platform/runtime_impl.hpp"  // template definitions
