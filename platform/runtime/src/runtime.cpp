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

// Growth by busy workers. A worker that has run this many handlers in a row that it found waiting (without
// once waiting for work itself) sends a probe to the back of the queue, at most one per probe_spacing; the
// probe counts the handlers that run before it (see probe_queue). When that shows a queue, one more worker
// takes its share: a parked one first, else a new one up to the maximum, at most one per probe_spacing.
constexpr unsigned busy_streak_min = 8;
constexpr auto probe_spacing = std::chrono::milliseconds(2);
// Handlers ahead of a probe that show a queue: one chain of steps that follow one another (a client's
// requests one at a time) has at most two or three queued at any time, however fast its next step comes.
constexpr std::size_t queue_min = 4;
// A worker that finds no work while another one runs parks (it costs nothing until it is woken again), so
// that work that needs one thread goes back to one and is not handed between workers. Not
// within park_hold of a growth, and one at a time park_spacing apart, so that workers added for a queue are
// not given up at the first gap between requests.
constexpr auto park_hold = std::chrono::milliseconds(100);
constexpr auto park_spacing = std::chrono::milliseconds(5);
// A worker that has waited this long without being given anything parks if another one runs.
constexpr auto idle_park = std::chrono::milliseconds(50);

// Handlers the calling worker has found waiting in a row since it last waited for work.
thread_local unsigned tl_busy_streak = 0;

// A worker that finds no work looks again for a short while before it sleeps, when work came back within
// that while the last time it ran out: waking a sleeping thread costs tens of microseconds on a virtual
// machine, more than a client's next request over loopback takes to come. Work that comes back later (a
// daemon's answer, a timer) makes the worker sleep at once the next time; a look that finds nothing too.
constexpr auto spin_window = std::chrono::microseconds(100);
thread_local bool tl_spin = false;

Clock::rep ticks(Clock::time_point t) {
  return t.time_since_epoch().count();
}
Clock::rep ticks(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<Clock::duration>(d).count();
}
}  // namespace

struct Runtime::Impl {
  explicit Impl(Options o) : options(o) {
    if (options.worker_threads == 0) options.worker_threads = available_parallelism();
    if (options.max_blocking_threads == 0) options.max_blocking_threads = 1;
    context.emplace(static_cast<int>(options.worker_threads));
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
  std::condition_variable park_cv;  // a parked worker is woken, or the workers close
  std::size_t parked = 0;           // workers parked, woken ones included until they go
  std::size_t wakes = 0;            // parked workers woken that have not gone yet
  std::size_t grown = 0;            // workers added or woken for a queue behind busy ones (for the tests)
  Clock::rep last_park = 0;

  std::atomic<std::size_t> started_workers{0};  // workers.size(), read without the lock
  std::atomic<Clock::rep> last_grow{0};
  std::atomic<std::size_t> handlers_run{0};
  std::atomic<bool> probe_pending{false};
  std::atomic<Clock::rep> last_probe{0};

  // Workers running the io_context: started and not parked.
  std::size_t active_workers() const { return workers.size() - (parked - wakes); }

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
  impl_->workers.emplace_back([this] { worker_main(); });
  impl_->started_workers.store(impl_->workers.size(), std::memory_order_relaxed);
}

void Runtime::worker_main() {
  auto& im = *impl_;
  auto& ctx = *im.context;
  tl_runtime = this;
  tl_worker = true;
  const auto rested = [] { tl_busy_streak = 0; };
  rested();
  for (;;) {
    try {
      for (;;) {
        if (ctx.poll_one() != 0) {
          im.handlers_run.fetch_add(1, std::memory_order_relaxed);
          if (++tl_busy_streak < busy_streak_min) continue;
          tl_busy_streak = 0;
          probe_queue(Clock::now());
          continue;
        }
        if (ctx.stopped()) break;
        // Nothing waiting.
        const auto idle_from = Clock::now();
        if (tl_spin) {
          const auto until = idle_from + spin_window;
          std::size_t found = 0;
          while ((found = ctx.poll_one()) == 0 && !ctx.stopped() && Clock::now() < until) {
          }
          if (found != 0) {
            im.handlers_run.fetch_add(1, std::memory_order_relaxed);
            rested();
            continue;
          }
          tl_spin = false;
          if (ctx.stopped()) break;
        }
        const Parked parked = park(false);
        if (parked == Parked::closed) break;
        if (parked == Parked::woken) {
          rested();
          continue;
        }
        std::size_t ran = 0;
        ran = ctx.run_one_for(idle_park);
        if (ran != 0) im.handlers_run.fetch_add(1, std::memory_order_relaxed);
        tl_spin = ran != 0 && Clock::now() - idle_from < spin_window;
        rested();
        if (ran == 0) {
          if (ctx.stopped()) break;
          // Waited the whole time for nothing.
          if (park(true) == Parked::closed) break;
          rested();
        }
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
}

// On a worker that keeps finding work waiting: a probe goes to the back of the queue and counts the handlers
// that run before it. A chain of steps that follow one another (one client's requests one after the other)
// has two or three handlers queued at most, however fast its next step comes; work from several sources
// waiting at once has more, and gets one more worker.
void Runtime::probe_queue(Clock::time_point now) noexcept {
  auto& im = *impl_;
  auto last = im.last_probe.load(std::memory_order_relaxed);
  if (ticks(now) - last < ticks(probe_spacing)) return;
  if (!im.last_probe.compare_exchange_strong(last, ticks(now), std::memory_order_relaxed)) return;
  if (im.probe_pending.exchange(true)) return;
  try {
    asio::post(*im.context, [this, at = im.handlers_run.load(std::memory_order_relaxed)] {
      auto& im = *impl_;
      // (Each other running worker may have ended a handler it had begun before the probe was queued.)
      std::size_t others = 0;
      {
        std::lock_guard lock(im.workers_mutex);
        if (im.workers_closed) return;
        others = im.active_workers() - 1;
      }
      const auto ran = im.handlers_run.load(std::memory_order_relaxed) - at;
      const auto ahead = ran > others ? ran - others : 0;
      im.probe_pending.store(false);
      if (ahead >= queue_min) grow(Clock::now());
    });
  } catch (...) {
    im.probe_pending.store(false);
  }
}

void Runtime::grow(Clock::time_point now) noexcept {
  auto& im = *impl_;
  auto last = im.last_grow.load(std::memory_order_relaxed);
  if (ticks(now) - last < ticks(probe_spacing)) return;  // another worker has just added one
  if (!im.last_grow.compare_exchange_strong(last, ticks(now), std::memory_order_relaxed)) return;
  std::lock_guard lock(im.workers_mutex);
  if (!im.workers_closed && add_worker()) ++im.grown;
}

// Called with workers_mutex held: one more running worker, a parked one woken or else a new one up to the
// maximum. Whether there is one.
bool Runtime::add_worker() noexcept {
  auto& im = *impl_;
  if (im.parked > im.wakes) {
    ++im.wakes;
    im.park_cv.notify_one();
    return true;
  }
  if (im.workers.size() >= im.options.worker_threads) return false;
  try {
    start_worker();
    return true;
  } catch (const std::system_error&) {
    // No thread to be had: the started workers carry on once they are free again.
    return false;
  }
}

// On a worker that has found no work: parks it while another running worker is not held up in a blocking
// region (that one takes what comes, the sockets' events included), until it is woken or the workers close.
Runtime::Parked Runtime::park(bool idle_timeout) noexcept {
  auto& im = *impl_;
  if (im.started_workers.load(std::memory_order_relaxed) < 2) return Parked::no;  // (most often)
  std::unique_lock lock(im.workers_mutex);
  if (im.workers_closed) return Parked::closed;
  if (im.active_workers() < im.blocked_workers + 2) return Parked::no;
  const auto now = ticks(Clock::now());
  if (!idle_timeout && (now - im.last_grow.load(std::memory_order_relaxed) < ticks(park_hold) ||
                        now - im.last_park < ticks(park_spacing)))
    return Parked::no;
  im.last_park = now;
  ++im.parked;
  im.park_cv.wait(lock, [&] { return im.wakes > 0 || im.workers_closed; });
  --im.parked;
  if (im.workers_closed) return Parked::closed;
  --im.wakes;
  return Parked::woken;
}

void Runtime::worker_blocked() noexcept {
  auto& im = *impl_;
  std::lock_guard lock(im.workers_mutex);
  ++im.blocked_workers;
  if (im.workers_closed || im.blocked_workers < im.active_workers()) return;
  add_worker();
}

void Runtime::worker_unblocked() noexcept {
  // Held up, it was not running waiting work.
  tl_busy_streak = 0;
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
    impl_->park_cv.notify_all();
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

std::size_t Runtime::grown_count() const noexcept {
  std::lock_guard lock(impl_->workers_mutex);
  return impl_->grown;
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
  im.park_cv.notify_all();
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
