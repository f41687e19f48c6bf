#include "kelvo/platform/runtime.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "kelvo/platform/events.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo::runtime";
}  // namespace

namespace kelvo::rt {

namespace ev = kelvo::events;

namespace {
thread_local Runtime* tl_runtime = nullptr;
// The calling thread is a worker of tl_runtime (not one of its blocking pool).
thread_local bool tl_worker = false;
// Blocking regions the calling worker is in; only the outermost one counts.
thread_local unsigned tl_region_depth = 0;
// A worker that finds the queue empty is idle. When no started worker has been idle for this long, work has
// been waiting the whole time while every one of them was busy, and one more worker starts (up to the
// maximum). Work that leaves a worker idle between its handlers (I/O, timers, a client's next request) never
// adds one.
// (A worker must also have found work waiting several times in a row: one handler held up by the system's
// scheduler is not a queue.)
constexpr auto busy_window = std::chrono::milliseconds(5);
constexpr unsigned busy_streak_min = 8;
// The handler the calling worker has just run was a wake-up (see handler_ran).
thread_local bool tl_ran_wake = false;
}  // namespace

struct Runtime::Impl {
  explicit Impl(Options o) : options(o) {
    if (options.worker_threads == 0) options.worker_threads = available_parallelism();
    if (options.max_blocking_threads == 0) options.max_blocking_threads = 1;
    context.emplace(static_cast<int>(options.worker_threads));
    last_idle.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    work.emplace(context->get_executor());
  }

  Options options;
  std::optional<asio::io_context> context;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  // The workers: started one by one, never more than options.worker_threads, none once shutdown has begun.
  mutable std::mutex workers_mutex;
  std::vector<std::thread> workers;
  std::size_t blocked_workers = 0;  // workers in a blocking region
  bool workers_closed = false;
  std::atomic<std::size_t> started_workers{0};  // workers.size(), read without the lock

  // Growth by busy workers (see busy_window).
  std::atomic<std::size_t> idle_workers{0};  // workers waiting for work
  std::atomic<Clock::rep> last_idle{0};      // when a worker last found the queue empty or left a wait

  // The blocking pool.
  std::mutex pool_mutex;
  std::condition_variable pool_cv;       // jobs queued or stopping
  std::condition_variable pool_idle_cv;  // a pool thread has ended
  std::deque<std::function<void()>> jobs;
  std::unordered_map<std::thread::id, std::thread> pool_threads;
  std::vector<std::thread> retired;  // ended threads, joined by the next spawner or by shutdown
  std::size_t idle = 0;
  bool pool_stopping = false;

  std::mutex entry_mutex;  // held by threads outside the runtime while they hand it work
  std::mutex shutdown_mutex;
  bool shut_down = false;
  std::atomic<bool> stopped{false};
};

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : impl_(std::make_unique<Impl>(options)) {
  // The first worker comes with the runtime, so a runtime that cannot have one is never made.
  std::lock_guard lock(impl_->workers_mutex);
  start_worker();
}

// Called with workers_mutex held.
void Runtime::start_worker() {
  auto& ctx = *impl_->context;
  impl_->workers.emplace_back([this, &ctx] {
    tl_runtime = this;
    tl_worker = true;
    for (;;) {
      // Handlers this worker has found waiting one after the other, since it was last idle.
      unsigned busy_streak = 0;
      impl_->last_idle.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      try {
        for (;;) {
          if (ctx.poll_one() != 0) {
            if (++busy_streak >= busy_streak_min) handler_ran(busy_streak);
            continue;
          }
          busy_streak = 0;
          // Nothing waiting: idle until the next handler (which this count includes), whichever way it ends.
          struct Idle {
            Impl& im;
            explicit Idle(Impl& i) : im(i) { mark(1); }
            ~Idle() { mark(-1); }
            void mark(int d) {
              im.idle_workers.fetch_add(static_cast<std::size_t>(d), std::memory_order_relaxed);
              im.last_idle.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
            }
          } idle(*impl_);
          if (ctx.run_one() == 0) break;
        }
        break;
      } catch (const std::exception& e) {
        KELVO_ERROR(ev::field("error", std::string_view(e.what())),
                    ev::message("a task ended with an uncaught exception"));
      } catch (...) {
        KELVO_ERROR(ev::message("a task ended with an uncaught exception"));
      }
    }
    tl_worker = false;
    tl_runtime = nullptr;
  });
  impl_->started_workers.store(impl_->workers.size(), std::memory_order_relaxed);
  // A new worker gets a whole window to take up the waiting work before the next one is considered.
  impl_->last_idle.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

// On a worker, after each handler it found waiting without having to wait itself.
void Runtime::handler_ran(unsigned busy_streak) noexcept {
  auto& im = *impl_;
  if (im.idle_workers.load(std::memory_order_relaxed) != 0) {
    // Work keeps waiting while a started worker sleeps (what this one collected from the sockets is not
    // handed to the others by itself): wake one, which takes its share of the queue. Once a streak, and
    // never for the wake itself.
    if (std::exchange(tl_ran_wake, false) || busy_streak != busy_streak_min) return;
    asio::post(*im.context, [] { tl_ran_wake = true; });
    return;
  }
  if (im.started_workers.load(std::memory_order_relaxed) >= im.options.worker_threads) return;
  const auto now = Clock::now().time_since_epoch().count();
  if (now - im.last_idle.load(std::memory_order_relaxed) < Clock::duration(busy_window).count()) return;
  std::lock_guard lock(im.workers_mutex);
  if (im.workers_closed || im.workers.size() >= im.options.worker_threads) return;
  if (Clock::now().time_since_epoch().count() - im.last_idle.load(std::memory_order_relaxed) <
      Clock::duration(busy_window).count())
    return;  // another worker has just started one
  try {
    start_worker();
  } catch (const std::system_error&) {
    // No thread to be had: the started workers carry on.
  }
}

void Runtime::worker_blocked() noexcept {
  auto& im = *impl_;
  std::lock_guard lock(im.workers_mutex);
  ++im.blocked_workers;
  // A worker held up is not busy with queued work: the busy window starts again.
  im.last_idle.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  if (im.workers_closed || im.blocked_workers < im.workers.size() ||
      im.workers.size() >= im.options.worker_threads)
    return;
  try {
    start_worker();
  } catch (const std::system_error&) {
    // No thread to be had: the started workers carry on once they are free again.
  }
}

void Runtime::worker_unblocked() noexcept {
  std::lock_guard lock(impl_->workers_mutex);
  --impl_->blocked_workers;
}

BlockingRegion::BlockingRegion() noexcept
    : runtime_(tl_worker && tl_region_depth++ == 0 ? tl_runtime : nullptr) {
  if (runtime_) runtime_->worker_blocked();
}

BlockingRegion::~BlockingRegion() {
  if (!tl_worker) return;
  --tl_region_depth;
  if (runtime_) runtime_->worker_unblocked();
}

Runtime::~Runtime() {
  if (on_runtime_thread()) {
    // Destroying a runtime from one of its own threads could only deadlock (it would join itself); the
    // threads are left to end on their own and the state is kept alive for them.
    KELVO_ERROR(
        ev::message("a runtime was destroyed from one of its own threads; its threads are left running"));
    impl_->context->stop();
    {
      std::lock_guard lock(impl_->pool_mutex);
      impl_->pool_stopping = true;
    }
    impl_->pool_cv.notify_all();
    {
      std::lock_guard lock(impl_->workers_mutex);
      impl_->workers_closed = true;
      for (auto& w : impl_->workers)
        if (w.joinable()) w.detach();
    }
    (void)impl_.release();
    return;
  }
  shutdown();
}

asio::io_context& Runtime::context() noexcept {
  return *impl_->context;
}
asio::any_io_executor Runtime::executor() noexcept {
  return impl_->context->get_executor();
}
bool Runtime::on_runtime_thread() const noexcept {
  return tl_runtime == this;
}
Runtime* Runtime::current() noexcept {
  return tl_runtime;
}
bool on_any_runtime_thread() noexcept {
  return tl_runtime != nullptr;
}
std::size_t Runtime::worker_count() const noexcept {
  return impl_->options.worker_threads;
}
std::size_t Runtime::started_worker_count() const noexcept {
  std::lock_guard lock(impl_->workers_mutex);
  return impl_->workers.size();
}
bool Runtime::is_shut_down() const noexcept {
  return impl_->stopped.load();
}

bool Runtime::start_if_running(const std::function<void(asio::any_io_executor)>& start) {
  std::lock_guard lock(impl_->entry_mutex);
  if (impl_->stopped.load()) return false;
  start(impl_->context->get_executor());
  return true;
}

std::size_t Runtime::blocking_thread_count() const noexcept {
  std::lock_guard lock(impl_->pool_mutex);
  return impl_->pool_threads.size();
}

void Runtime::spawn_blocking(std::function<void()> fn) {
  auto& im = *impl_;
  std::vector<std::thread> to_join;
  {
    std::unique_lock lock(im.pool_mutex);
    if (im.pool_stopping) throw Abort("the runtime is shut down");
    im.jobs.push_back(std::move(fn));
    to_join.swap(im.retired);
    if (im.idle >= im.jobs.size()) {
      im.pool_cv.notify_one();
    } else if (im.pool_threads.size() < im.options.max_blocking_threads) {
      std::thread t([this] { blocking_thread_main(); });
      auto id = t.get_id();
      im.pool_threads.emplace(id, std::move(t));
    }
    // Otherwise the job waits for the first pool thread that finishes its current one.
  }
  for (auto& t : to_join) t.join();
}

void Runtime::blocking_thread_main() {
  auto& im = *impl_;
  tl_runtime = this;
  std::unique_lock lock(im.pool_mutex);
  for (;;) {
    while (im.jobs.empty() && !im.pool_stopping) {
      ++im.idle;
      auto status = im.pool_cv.wait_for(lock, im.options.blocking_keep_alive);
      --im.idle;
      if (status == std::cv_status::timeout && im.jobs.empty()) goto retire;
    }
    if (im.jobs.empty()) break;  // stopping and nothing left
    {
      auto job = std::move(im.jobs.front());
      im.jobs.pop_front();
      lock.unlock();
      try {
        job();
      } catch (const std::exception& e) {
        KELVO_ERROR(ev::field("error", std::string_view(e.what())),
                    ev::message("a blocking job ended with an uncaught exception"));
      } catch (...) {
        KELVO_ERROR(ev::message("a blocking job ended with an uncaught exception"));
      }
      job = nullptr;  // its captures go while the lock is not held
      lock.lock();
    }
  }
retire : {
  auto it = im.pool_threads.find(std::this_thread::get_id());
  if (it != im.pool_threads.end()) {
    im.retired.push_back(std::move(it->second));
    im.pool_threads.erase(it);
  }
  tl_runtime = nullptr;
  im.pool_idle_cv.notify_all();
}
}

void Runtime::shutdown() noexcept {
  auto& im = *impl_;
  if (on_runtime_thread()) {
    // Joining from here would wait for this very thread: stop the workers and let the owner finish the job.
    {
      std::lock_guard entry(im.entry_mutex);
      im.stopped.store(true);
    }
    im.context->stop();
    return;
  }
  std::lock_guard once(im.shutdown_mutex);
  if (im.shut_down) return;
  {
    std::lock_guard entry(im.entry_mutex);
    im.stopped.store(true);
  }
  // Workers stop after the handler each one is running.
  im.work.reset();
  im.context->stop();
  // No worker starts after this; those started are joined without the lock (an ending one may still ask).
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(im.workers_mutex);
    im.workers_closed = true;
    workers.swap(im.workers);
  }
  for (auto& w : workers)
    if (w.joinable()) w.join();
  // Running blocking jobs are waited for; queued ones are dropped (their waiting callers with them).
  std::deque<std::function<void()>> dropped;
  std::vector<std::thread> to_join;
  {
    std::unique_lock lock(im.pool_mutex);
    im.pool_stopping = true;
    dropped.swap(im.jobs);
    im.pool_cv.notify_all();
    im.pool_idle_cv.wait(lock, [&] { return im.pool_threads.empty(); });
    to_join.swap(im.retired);
  }
  for (auto& t : to_join) t.join();
  dropped.clear();
  // Destroying the context destroys every coroutine still suspended on it.
  im.context.reset();
  im.shut_down = true;
}

namespace detail {

void run_detached_blocking(std::function<void()> job) {
  if (Runtime* rt = Runtime::current()) {
    rt->spawn_blocking(std::move(job));
    return;
  }
  // Not on a runtime (e.g. a local executor driving a release): a thread of its own for this one call.
  std::thread(std::move(job)).detach();
}

}  // namespace detail

}  // namespace kelvo::rt

namespace kelvo::rt {

namespace detail {

asio::any_io_executor phase_strand(const asio::any_io_executor& caller) {
  using Plain = asio::io_context::executor_type;
  if (caller.target<asio::strand<Plain>>() != nullptr ||
      caller.target<asio::strand<asio::any_io_executor>>() != nullptr)
    return caller;
  // A strand of the plain io_context executor fits inside any_io_executor's own storage: no shared copy of
  // the target is made each time the executor is copied.
  if (const Plain* plain = caller.target<Plain>()) return asio::make_strand(*plain);
  return asio::make_strand(caller);
}

}  // namespace detail

namespace detail {

namespace {

// The shared state of one group: touched only on the group's strand, except for the count.
struct Join {
  explicit Join(std::size_t n) : remaining(n + 1), signals(n) {}
  std::atomic<std::size_t> remaining;  // items not yet ended, plus one for the launch
  std::function<void()> resume;        // resumes the waiting caller on its own executor
  std::vector<asio::cancellation_signal> signals;
  std::exception_ptr first_error;
  bool cancel_on_error = false;
  asio::cancellation_type cancelled = asio::cancellation_type::none;

  void ended() {
    if (remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) resume();
  }
};

}  // namespace

// The items are launched from a handler on the strand and complete on it, so a completion never races the
// launch; the caller resumes only after the launch and every item have ended.
awaitable<std::exception_ptr> join_on_strand(std::vector<awaitable<void>> items, bool cancel_on_error) {
  if (items.empty()) co_return nullptr;
  auto strand = phase_strand(co_await asio::this_coro::executor);
  auto join = std::make_shared<Join>(items.size());
  join->cancel_on_error = cancel_on_error;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        using H = decltype(handler);
        // A cancellation of the caller reaches every item of the group.
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto held = std::make_shared<H>(std::move(handler));
        join->resume = [held] { asio::post(std::move(*held)); };
        if (slot.is_connected()) {
          slot.assign([join, strand](asio::cancellation_type type) {
            asio::dispatch(strand, [join, type] {
              join->cancelled = type;
              for (auto& signal : join->signals) signal.emit(type);
            });
          });
        }
        asio::dispatch(strand, [join, strand, items = std::move(items)]() mutable {
          for (std::size_t i = 0; i < items.size(); ++i) {
            auto done = [join, i](std::exception_ptr e) {
              if (e && !join->first_error) {
                join->first_error = e;
                if (join->cancel_on_error)
                  for (std::size_t k = 0; k < join->signals.size(); ++k)
                    if (k != i) join->signals[k].emit(asio::cancellation_type::terminal);
              }
              join->ended();
            };
            asio::co_spawn(strand, std::move(items[i]),
                           asio::bind_cancellation_slot(join->signals[i].slot(),
                                                        asio::bind_executor(strand, std::move(done))));
          }
          // A cancellation that came before the launch reaches the items now.
          if (join->cancelled != asio::cancellation_type::none)
            for (auto& signal : join->signals) signal.emit(join->cancelled);
          join->ended();
        });
      },
      asio::use_awaitable);
  co_return join->first_error;
}

}  // namespace detail

awaitable<void> run_all_until_error(std::vector<awaitable<void>> items) {
  if (auto error = co_await detail::join_on_strand(std::move(items), true)) std::rethrow_exception(error);
}

}  // namespace kelvo::rt

namespace kelvo::rt {

awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace kelvo::rt
