#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/runtime.hpp"

namespace asio = boost::asio;
using kelvo::Abort;
using kelvo::awaitable;
using kelvo::rt::Runtime;
using namespace std::chrono_literals;

namespace {

struct Custom : std::runtime_error {
  explicit Custom(int c) : std::runtime_error("custom " + std::to_string(c)), code(c) {}
  int code;
};

awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Journal shared by concurrent items.
struct Journal {
  std::mutex m;
  std::vector<std::string> lines;
  void add(std::string s) {
    std::lock_guard l(m);
    lines.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    std::lock_guard l(m);
    return lines;
  }
};

Runtime::Options small(std::size_t workers) {
  Runtime::Options o;
  o.worker_threads = workers;
  return o;
}

}  // namespace

TEST(Runtime, WorkersFollowAvailableParallelism) {
  EXPECT_GE(kelvo::rt::available_parallelism(), 1u);
  Runtime rt;
  EXPECT_EQ(rt.worker_count(), kelvo::rt::available_parallelism());
  Runtime three(small(3));
  EXPECT_EQ(three.worker_count(), 3u);
}

namespace {

// Threads of this process, as the system lists them.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace

// A runtime that is given work which never blocks a worker runs it on one worker, whatever its maximum.
TEST(Runtime, WorkThatNeverBlocksRunsOnOneWorker) {
  const std::size_t before = thread_count();
  Runtime rt;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(kelvo::rt::block_on(rt,
                                  []() -> awaitable<int> {
                                    co_await sleep_for(1ms);
                                    co_return 7;
                                  }()),
              7);
  }
  EXPECT_EQ(rt.started_worker_count(), 1u);
#if !defined(__SANITIZE_THREAD__)
  // (ThreadSanitizer starts a thread of its own along the way.)
  EXPECT_EQ(thread_count(), before + 1) << "one worker, no other thread left behind";
#else
  (void)before;
#endif
  EXPECT_EQ(rt.worker_count(), kelvo::rt::available_parallelism()) << "the maximum is unchanged";
}

// A worker that ran out of work looks again briefly before it sleeps when work came back quickly, as it
// does for requests one after another; once work stops coming it sleeps and the runtime costs no CPU.
TEST(Runtime, AWorkerThatLooksAgainForQuickWorkSleepsOnceItStops) {
  Runtime rt(small(2));
  const auto quick = []() -> awaitable<int> { co_return 1; };
  int sum = 0;
  for (int i = 0; i < 2000; ++i) sum += kelvo::rt::block_on(rt, quick());
  ASSERT_EQ(sum, 2000);
  const std::clock_t cpu_before = std::clock();
  std::this_thread::sleep_for(300ms);
  const double idle_cpu_ms = 1000.0 * static_cast<double>(std::clock() - cpu_before) / CLOCKS_PER_SEC;
  EXPECT_LT(idle_cpu_ms, 60.0) << "an idle runtime kept a core busy";
  EXPECT_EQ(kelvo::rt::block_on(rt, quick()), 1) << "work after the rest is run";
  EXPECT_EQ(rt.started_worker_count(), 1u);
}

// A worker held up in a blocking region (here: joining a thread that waits for other work of the runtime)
// gets a colleague while the maximum allows; the regions nest without counting twice; the maximum holds.
TEST(Runtime, AWorkerHeldUpInABlockingRegionGetsAnotherUpToTheMaximum) {
  struct Case {
    std::size_t maximum;
    int held;             // workers held up at once, each waiting for the next to have started
    bool nested;          // each region is entered through run_to_completion, then run_on_joined_thread
    std::size_t started;  // workers started in the end
  };
  for (const Case c : {Case{4, 1, false, 2}, Case{4, 3, false, 4}, Case{4, 3, true, 4}, Case{2, 1, true, 2},
                       Case{8, 2, true, 3}}) {
    Runtime rt(small(c.maximum));
    std::atomic<int> reached{0};
    // Held workers wait until the last of them has begun; the last one needs a free worker to run at all.
    std::function<awaitable<void>(int)> hold = [&](int level) -> awaitable<void> {
      ++reached;
      if (level == c.held) co_return;
      auto ex = rt.executor();
      auto wait_for_next = [&, ex, level] {
        std::promise<void> next_done;
        asio::co_spawn(ex, hold(level + 1), [&](std::exception_ptr) { next_done.set_value(); });
        return next_done.get_future().wait_for(5s) == std::future_status::ready;
      };
      bool ok = false;
      if (c.nested) {
        ok = kelvo::rt::run_to_completion(
            [&]() -> awaitable<bool> { co_return kelvo::rt::run_on_joined_thread(wait_for_next); }());
      } else {
        ok = kelvo::rt::run_on_joined_thread(wait_for_next);
      }
      if (!ok) throw std::runtime_error("the next level never ran");
    };
    EXPECT_NO_THROW(kelvo::rt::block_on(rt, hold(0))) << c.maximum << "/" << c.held;
    EXPECT_EQ(reached.load(), c.held + 1);
    EXPECT_EQ(rt.started_worker_count(), c.started) << c.maximum << "/" << c.held << "/" << c.nested;
  }
}

// A sequence of waits run through run_on_one_thread resumes on one thread every time, also on a runtime
// whose workers have all been started; from a one-thread io_context it runs right there.
TEST(Runtime, RunOnOneThreadKeepsASequenceOnOneThread) {
  Runtime rt(small(4));
  // Three workers held up in blocking regions at once, each waiting for the next to run, start every worker.
  std::function<awaitable<void>(int)> hold = [&](int level) -> awaitable<void> {
    if (level == 3) co_return;
    auto ex = rt.executor();
    const bool ok = kelvo::rt::run_on_joined_thread([&, ex, level] {
      std::promise<void> next_done;
      asio::co_spawn(ex, hold(level + 1), [&](std::exception_ptr) { next_done.set_value(); });
      return next_done.get_future().wait_for(5s) == std::future_status::ready;
    });
    if (!ok) throw std::runtime_error("the next level never ran");
  };
  kelvo::rt::block_on(rt, hold(0));
  ASSERT_EQ(rt.started_worker_count(), 4u);
  auto sequence = []() -> awaitable<std::set<std::thread::id>> {
    std::set<std::thread::id> threads{std::this_thread::get_id()};
    for (int i = 0; i < 30; ++i) {
      co_await sleep_for(1ms);
      threads.insert(std::this_thread::get_id());
    }
    co_return threads;
  };
  const auto on_runtime = kelvo::rt::block_on(rt, [&]() -> awaitable<std::set<std::thread::id>> {
    co_return co_await kelvo::rt::run_on_one_thread(sequence());
  }());
  EXPECT_EQ(on_runtime.size(), 1u);
  std::thread::id caller;
  const auto local = kelvo::rt::run_to_completion([&]() -> awaitable<std::set<std::thread::id>> {
    caller = std::this_thread::get_id();
    co_return co_await kelvo::rt::run_on_one_thread(sequence());
  }());
  EXPECT_EQ(local, std::set<std::thread::id>{caller});
}

// With a maximum of one, a worker held up stays the only one: its work waits, and goes on after it.
TEST(Runtime, TheMaximumBoundsTheWorkersEvenWhenAllAreHeldUp) {
  Runtime rt(small(1));
  std::atomic<bool> other_ran{false};
  kelvo::rt::block_on(rt, [&]() -> awaitable<void> {
    asio::post(rt.executor(), [&] { other_ran = true; });
    kelvo::rt::run_on_joined_thread([] { std::this_thread::sleep_for(20ms); });
    EXPECT_FALSE(other_ran.load()) << "no second worker ran it meanwhile";
    co_await sleep_for(1ms);
  }());
  EXPECT_TRUE(other_ran.load());
  EXPECT_EQ(rt.started_worker_count(), 1u);
}

namespace {

// Chains of CPU-bound steps (each spins for half a millisecond), run at once on the runtime; each step notes
// the thread it ran on. Between steps a chain queues its next step at once, or waits 1ms on a timer.
struct Chains {
  std::mutex m;
  std::vector<std::vector<std::thread::id>> threads;  // per chain, per step

  void run(Runtime& rt, int chains, int steps, bool pause) {
    threads.assign(static_cast<std::size_t>(chains), {});
    auto chain = [&, steps, pause](std::size_t index) -> awaitable<void> {
      for (int step = 0; step < steps; ++step) {
        const auto until = std::chrono::steady_clock::now() + 500us;
        while (std::chrono::steady_clock::now() < until) {
        }
        {
          std::lock_guard l(m);
          threads[index].push_back(std::this_thread::get_id());
        }
        if (pause) {
          co_await sleep_for(1ms);
        } else {
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
      }
    };
    kelvo::rt::block_on(rt, [&]() -> awaitable<void> {
      std::vector<std::future<void>> ends;
      for (int i = 0; i < chains; ++i)
        ends.push_back(asio::co_spawn(rt.executor(), chain(static_cast<std::size_t>(i)), asio::use_future));
      co_await kelvo::rt::run_blocking([&] {
        for (auto& e : ends) e.get();
      });
    }());
  }

  // Threads the steps ran on, from the given step of each chain on.
  std::set<std::thread::id> used(std::size_t from = 0) {
    std::lock_guard l(m);
    std::set<std::thread::id> out;
    for (const auto& chain : threads)
      for (std::size_t i = from; i < chain.size(); ++i) out.insert(chain[i]);
    return out;
  }
};

}  // namespace

// CPU-bound work queued from several sources while every running worker is busy gets more workers, up to the
// maximum, and runs on them; one chain of steps, each queued as the one before ends, never has a queue behind
// it and stays on one worker, as does work that waits between its steps. What is asserted is what the runtime
// did (workers started or woken for a queue, threads the steps ran on), not how fast it was.
TEST(Runtime, CpuBoundWorkFromSeveralSourcesGetsMoreWorkersAndOneChainKeepsOne) {
  struct Case {
    std::size_t maximum;
    int chains;
    bool pause;
    bool grows;
  };
  for (const Case c : {Case{4, 8, false, true}, Case{8, 1, false, false}, Case{3, 1, true, false},
                       Case{1, 8, false, false}}) {
    const std::string name =
        std::to_string(c.maximum) + "/" + std::to_string(c.chains) + (c.pause ? "/pause" : "");
    Runtime rt(small(c.maximum));
    Chains chains;
    chains.run(rt, c.chains, 100, c.pause);
    const auto used = chains.used();
    if (c.grows) {
      EXPECT_GE(rt.grown_count(), 1u) << name;
      EXPECT_GE(rt.started_worker_count(), 2u) << name;
      EXPECT_LE(rt.started_worker_count(), c.maximum) << name;
      EXPECT_GE(used.size(), 2u) << name << ": the steps ran on one thread";
    } else {
      EXPECT_EQ(rt.grown_count(), 0u) << name;
      EXPECT_EQ(rt.started_worker_count(), 1u) << name;
      EXPECT_EQ(used.size(), 1u) << name;
    }
  }
}

// Workers added for a queue park once the queue is gone: one chain run after a load that started several
// workers settles on one thread and is no longer handed between them.
TEST(Runtime, WorkersAddedForAQueueParkWhenItIsGone) {
  Runtime rt(small(4));
  Chains load;
  load.run(rt, 8, 100, false);
  ASSERT_GE(rt.started_worker_count(), 2u);
  const auto grown = rt.grown_count();
  Chains one;
  one.run(rt, 1, 1000, false);
  EXPECT_EQ(one.used(800).size(), 1u) << "the last 200 steps ran on more than one thread";
  EXPECT_EQ(rt.grown_count(), grown) << "one chain added a worker";
}

TEST(Runtime, BlockOnCarriesResultsAndExceptionsUnchanged) {
  Runtime rt(small(2));
  EXPECT_EQ(kelvo::rt::block_on(rt, []() -> awaitable<std::string> { co_return "value"; }()), "value");
  // A type without a default constructor comes through too.
  struct NoDefault {
    explicit NoDefault(int v) : v(v) {}
    int v;
  };
  EXPECT_EQ(kelvo::rt::block_on(rt, []() -> awaitable<NoDefault> { co_return NoDefault(7); }()).v, 7);
  try {
    kelvo::rt::block_on(rt, []() -> awaitable<void> {
      co_await sleep_for(1ms);
      throw Custom(42);
    }());
    FAIL() << "no exception";
  } catch (const Custom& e) {
    EXPECT_EQ(e.code, 42);
    EXPECT_STREQ(e.what(), "custom 42");
  }
}

TEST(Runtime, BlockOnFromARuntimeThreadRefuses) {
  Runtime rt(small(1));
  Runtime other(small(1));
  // From a worker (of this or any runtime) and from a blocking-pool thread.
  auto from_worker = kelvo::rt::block_on(rt, [&]() -> awaitable<std::string> {
    try {
      kelvo::rt::block_on(other, []() -> awaitable<void> { co_return; }());
    } catch (const Abort& e) {
      co_return e.what();
    }
    co_return "not refused";
  }());
  EXPECT_THAT(from_worker, testing::HasSubstr("block_on called from a runtime thread"));
  auto from_pool = kelvo::rt::block_on(rt, [&]() -> awaitable<std::string> {
    co_return co_await kelvo::rt::run_blocking([&]() -> std::string {
      try {
        kelvo::rt::block_on(rt, []() -> awaitable<void> { co_return; }());
      } catch (const Abort& e) {
        return e.what();
      }
      return "not refused";
    });
  }());
  EXPECT_THAT(from_pool, testing::HasSubstr("block_on called from a runtime thread"));
}

TEST(Runtime, RunBlockingLeavesTheWorkersAndComesBackToTheCaller) {
  Runtime rt(small(1));
  auto ids = kelvo::rt::block_on(rt, []() -> awaitable<std::vector<std::thread::id>> {
    std::vector<std::thread::id> ids{std::this_thread::get_id()};
    ids.push_back(co_await kelvo::rt::run_blocking([] { return std::this_thread::get_id(); }));
    ids.push_back(std::this_thread::get_id());
    co_return ids;
  }());
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_NE(ids[0], ids[1]);  // the job ran on a pool thread
  EXPECT_EQ(ids[0], ids[2]);  // the only worker resumed the caller
  // Inside a phase the caller comes back on the phase's strand.
  auto on_strand = kelvo::rt::block_on(rt, []() -> awaitable<std::vector<kelvo::rt::Outcome<bool>>> {
    std::vector<awaitable<bool>> items;
    for (int i = 0; i < 3; ++i)
      items.push_back([]() -> awaitable<bool> {
        co_await kelvo::rt::run_blocking([] { std::this_thread::sleep_for(1ms); });
        auto ex = co_await asio::this_coro::executor;
        auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>();
        co_return strand != nullptr && strand->running_in_this_thread();
      }());
    co_return co_await kelvo::rt::run_all(std::move(items));
  }());
  for (auto& o : on_strand) EXPECT_EQ(o.value, true);
}

TEST(Runtime, RunBlockingCarriesExceptionsUnchanged) {
  Runtime rt(small(1));
  kelvo::rt::block_on(rt, []() -> awaitable<void> {
    try {
      co_await kelvo::rt::run_blocking([]() -> int { throw Custom(5); });
      ADD_FAILURE() << "no exception";
    } catch (const Custom& e) {
      EXPECT_EQ(e.code, 5);
    }
    try {
      co_await kelvo::rt::run_blocking([] { throw Abort("blocked call failed"); });
      ADD_FAILURE() << "no exception";
    } catch (const Abort& e) {
      EXPECT_STREQ(e.what(), "blocked call failed");
    }
  }());
}

TEST(Runtime, BlockingPoolGrowsOnDemandAndRetiresIdleThreads) {
  Runtime::Options o = small(1);
  o.blocking_keep_alive = 50ms;
  Runtime rt(o);
  // Eight calls that each hold a thread for 100ms, from one worker: they overlap only if the pool grows.
  auto start = std::chrono::steady_clock::now();
  kelvo::rt::block_on(rt, []() -> awaitable<void> {
    std::vector<awaitable<void>> items;
    for (int i = 0; i < 8; ++i)
      items.push_back(kelvo::rt::run_blocking([] { std::this_thread::sleep_for(100ms); }));
    for (auto& out : co_await kelvo::rt::run_all(std::move(items))) EXPECT_TRUE(out.ok());
  }());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 600ms);
  EXPECT_GE(rt.blocking_thread_count(), 2u);
  for (int i = 0; i < 100 && rt.blocking_thread_count() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(rt.blocking_thread_count(), 0u);
}

TEST(Runtime, BlockingPoolStopsAtItsMaximumAndQueues) {
  Runtime::Options o = small(1);
  o.max_blocking_threads = 2;
  Runtime rt(o);
  std::atomic<int> running{0}, most{0};
  kelvo::rt::block_on(rt, [&]() -> awaitable<void> {
    std::vector<awaitable<void>> items;
    for (int i = 0; i < 6; ++i)
      items.push_back(kelvo::rt::run_blocking([&] {
        int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(20ms);
        --running;
      }));
    for (auto& out : co_await kelvo::rt::run_all(std::move(items))) EXPECT_TRUE(out.ok());
  }());
  EXPECT_EQ(most.load(), 2);
  EXPECT_LE(rt.blocking_thread_count(), 2u);
}

TEST(Runtime, HostThreadsBlockingTogetherDoNotDeadlock) {
  Runtime rt(small(1));
  std::vector<std::thread> hosts;
  std::atomic<int> done{0};
  for (int h = 0; h < 8; ++h)
    hosts.emplace_back([&, h] {
      int v = kelvo::rt::block_on(rt, [h]() -> awaitable<int> {
        co_await sleep_for(5ms);
        co_return co_await kelvo::rt::run_blocking([h] {
          std::this_thread::sleep_for(10ms);
          return h;
        });
      }());
      if (v == h) ++done;
    });
  for (auto& t : hosts) t.join();
  EXPECT_EQ(done.load(), 8);
}

TEST(Runtime, ShutdownDestroysPendingWorkAndWaitsForRunningJobs) {
  struct Sentinel {
    std::atomic<bool>* destroyed;
    ~Sentinel() { destroyed->store(true); }
  };
  std::atomic<bool> frame_destroyed{false}, frame_waiting{false}, job_finished{false}, job_started{false};
  std::string host_error;
  auto rt = std::make_unique<Runtime>(small(2));
  // A coroutine suspended for an hour, and a host thread waiting for it.
  std::thread host([&] {
    try {
      kelvo::rt::block_on(*rt, [](std::atomic<bool>* flag, std::atomic<bool>* waiting) -> awaitable<void> {
        Sentinel s{flag};
        *waiting = true;
        co_await sleep_for(std::chrono::hours(1));
      }(&frame_destroyed, &frame_waiting));
    } catch (const Abort& e) {
      host_error = e.what();
    }
  });
  // A blocking job that is running when the shutdown begins.
  asio::co_spawn(
      rt->executor(),
      [&]() -> awaitable<void> {
        co_await kelvo::rt::run_blocking([&] {
          job_started = true;
          std::this_thread::sleep_for(100ms);
          job_finished = true;
        });
      },
      asio::detached);
  // Both must be under way before the shutdown begins. A host thread that is slow to get there would see
  // its block_on refused ("the runtime is shut down") and no frame made; a frame whose body has not run yet
  // holds no sentinel.
  while (!job_started || !frame_waiting) std::this_thread::sleep_for(1ms);
  auto start = std::chrono::steady_clock::now();
  rt->shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(job_finished);
  EXPECT_TRUE(frame_destroyed);
  host.join();
  EXPECT_EQ(host_error, "the runtime shut down before the operation finished");
  EXPECT_TRUE(rt->is_shut_down());
  rt->shutdown();  // idempotent
  try {
    kelvo::rt::block_on(*rt, []() -> awaitable<void> { co_return; }());
    ADD_FAILURE() << "no exception";
  } catch (const Abort& e) {
    EXPECT_STREQ(e.what(), "the runtime is shut down");
  }
  rt.reset();
}

// Host threads keep handing work over while the runtime shuts down: each call ends with its result or one of
// the two shutdown refusals, and none is left waiting.
TEST(Runtime, BlockOnRacingShutdownEndsWithAResultOrARefusal) {
  const std::set<std::string> allowed{"done", "the runtime is shut down",
                                      "the runtime shut down before the operation finished"};
  for (int round = 0; round < 20; ++round) {
    auto rt = std::make_unique<Runtime>(small(2));
    std::mutex m;
    std::set<std::string> outcomes;
    std::vector<std::thread> hosts;
    for (int h = 0; h < 4; ++h)
      hosts.emplace_back([&, h] {
        for (int i = 0; i < 50; ++i) {
          std::string outcome;
          try {
            outcome = kelvo::rt::block_on(*rt, [](bool blocking) -> awaitable<std::string> {
              co_await sleep_for(1ms);
              if (blocking) co_await kelvo::rt::run_blocking([] { std::this_thread::sleep_for(1ms); });
              co_return "done";
            }(h % 2 == 1));
          } catch (const Abort& e) {
            outcome = e.what();
          }
          std::lock_guard lock(m);
          outcomes.insert(outcome);
        }
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
    rt->shutdown();
    for (auto& t : hosts) t.join();
    for (const auto& o : outcomes) EXPECT_TRUE(allowed.count(o)) << o;
    EXPECT_TRUE(outcomes.count("the runtime is shut down"));  // the calls after the shutdown
  }
}

TEST(Runtime, ShutdownFromManyThreadsAtOnce) {
  Runtime rt(small(2));
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] { rt.shutdown(); });
  for (auto& t : ts) t.join();
  EXPECT_TRUE(rt.is_shut_down());
}

TEST(AsyncMutex, WaitersAcquireInArrivalOrder) {
  Runtime rt(small(4));
  kelvo::rt::AsyncMutex mutex;
  Journal journal;
  auto waiter = [](kelvo::rt::AsyncMutex& m, Journal& j, int i) -> awaitable<void> {
    auto g = co_await m.lock();
    j.add("acquired " + std::to_string(i));
    co_await sleep_for(i == 0 ? 20ms : 1ms);  // the first holds it while the others queue
    j.add("released " + std::to_string(i));
  };
  kelvo::rt::block_on(rt, [&]() -> awaitable<void> {
    std::vector<awaitable<void>> items;
    for (int i = 0; i < 8; ++i) items.push_back(waiter(mutex, journal, i));
    co_await kelvo::rt::run_all(std::move(items));
  }());
  std::vector<std::string> expected;
  for (int i = 0; i < 8; ++i) {
    expected.push_back("acquired " + std::to_string(i));
    expected.push_back("released " + std::to_string(i));
  }
  EXPECT_EQ(journal.get(), expected);
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, ExcludesAcrossWorkers) {
  Runtime rt(small(4));
  kelvo::rt::AsyncMutex mutex;
  int counter = 0;  // guarded by the mutex only
  int inside = 0, most_inside = 0;
  std::promise<void> all_done;
  std::atomic<int> remaining{40};
  for (int i = 0; i < 40; ++i)
    asio::co_spawn(
        rt.executor(),
        [&]() -> awaitable<void> {
          for (int k = 0; k < 5; ++k) {
            auto g = co_await mutex.lock();
            most_inside = std::max(most_inside, ++inside);
            int seen = counter;
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            counter = seen + 1;
            --inside;
          }
          if (--remaining == 0) all_done.set_value();
        },
        asio::detached);
  all_done.get_future().wait();
  auto g = mutex.try_lock();  // the last unlock happened before the last decrement
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(counter, 200);
  EXPECT_EQ(most_inside, 1);
}

TEST(AsyncMutex, GuardMovesAndUnlocksOnce) {
  kelvo::rt::AsyncMutex mutex;
  auto g = mutex.try_lock();
  ASSERT_TRUE(g.has_value());
  kelvo::rt::AsyncMutex::Guard moved = std::move(*g);
  EXPECT_FALSE(mutex.try_lock().has_value());
  g.reset();  // the moved-from guard releases nothing
  EXPECT_FALSE(mutex.try_lock().has_value());
  moved.unlock();
  moved.unlock();
  auto again = mutex.try_lock();
  EXPECT_TRUE(again.has_value());
}

// run_all: items of different delays begin in list order, interleave on one strand, finish in delay order
// and report in list order; a failure does not stop the others.
TEST(RunAll, OrderOutcomesAndInterleaving) {
  Runtime rt(small(4));
  Journal journal;
  std::atomic<int> inside{0}, most_inside{0};
  auto item = [&](int i, std::chrono::milliseconds d, bool fail) -> awaitable<int> {
    journal.add("begin " + std::to_string(i));
    most_inside = std::max(most_inside.load(), ++inside);
    std::this_thread::sleep_for(2ms);  // a busy stretch: another item running now would be seen
    --inside;
    co_await sleep_for(d);
    journal.add("end " + std::to_string(i));
    if (fail) throw Custom(i);
    co_return i * 10;
  };
  auto start = std::chrono::steady_clock::now();
  auto outcomes = kelvo::rt::block_on(rt, [&]() -> awaitable<std::vector<kelvo::rt::Outcome<int>>> {
    std::vector<awaitable<int>> items;
    items.push_back(item(0, 300ms, false));
    items.push_back(item(1, 80ms, true));
    items.push_back(item(2, 180ms, false));
    items.push_back(item(3, 0ms, false));
    co_return co_await kelvo::rt::run_all(std::move(items));
  }());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);  // concurrent, not 560ms+ in a row
  EXPECT_EQ(journal.get(), (std::vector<std::string>{"begin 0", "begin 1", "begin 2", "begin 3", "end 3",
                                                     "end 1", "end 2", "end 0"}));
  EXPECT_EQ(most_inside.load(), 1);
  ASSERT_EQ(outcomes.size(), 4u);
  EXPECT_EQ(outcomes[0].value, 0);
  EXPECT_EQ(outcomes[2].value, 20);
  EXPECT_EQ(outcomes[3].value, 30);
  ASSERT_FALSE(outcomes[1].ok());
  EXPECT_FALSE(outcomes[1].value.has_value());
  try {
    std::rethrow_exception(outcomes[1].error);
  } catch (const Custom& e) {
    EXPECT_EQ(e.code, 1);
  }
}

TEST(RunAll, EmptyAndVoidItems) {
  Runtime rt(small(1));
  auto none = kelvo::rt::block_on(rt, kelvo::rt::run_all(std::vector<awaitable<void>>{}));
  EXPECT_TRUE(none.empty());
  auto two = kelvo::rt::block_on(rt, []() -> awaitable<std::vector<kelvo::rt::Outcome<void>>> {
    std::vector<awaitable<void>> items;
    items.push_back([]() -> awaitable<void> { co_return; }());
    items.push_back([]() -> awaitable<void> {
      throw Abort("second");
      co_return;
    }());
    co_return co_await kelvo::rt::run_all(std::move(items));
  }());
  ASSERT_EQ(two.size(), 2u);
  EXPECT_TRUE(two[0].ok());
  EXPECT_EQ(kelvo::abort_text(two[1].error), "second");
}

TEST(RunAll, NestedGroupsShareTheCallersStrand) {
  Runtime rt(small(4));
  std::atomic<int> inside{0}, most_inside{0};
  auto leaf = [&]() -> awaitable<void> {
    most_inside = std::max(most_inside.load(), ++inside);
    std::this_thread::sleep_for(1ms);
    --inside;
    co_await sleep_for(1ms);
  };
  auto branch = [&]() -> awaitable<void> {
    std::vector<awaitable<void>> items;
    for (int i = 0; i < 4; ++i) items.push_back(leaf());
    co_await kelvo::rt::run_all(std::move(items));
  };
  kelvo::rt::block_on(rt, [&]() -> awaitable<void> {
    std::vector<awaitable<void>> items;
    for (int i = 0; i < 4; ++i) items.push_back(branch());
    co_await kelvo::rt::run_all(std::move(items));
  }());
  EXPECT_EQ(most_inside.load(), 1);
}

TEST(RunAllUntilError, FirstFailureEndsTheGroup) {
  Runtime rt(small(4));
  Journal journal;
  auto slow = [&](int i) -> awaitable<void> {
    journal.add("begin " + std::to_string(i));
    co_await sleep_for(10s);
    journal.add("end " + std::to_string(i));
  };
  auto failing = [&](int i, std::chrono::milliseconds d) -> awaitable<void> {
    journal.add("begin " + std::to_string(i));
    co_await sleep_for(d);
    journal.add("fail " + std::to_string(i));
    throw Custom(i);
  };
  auto start = std::chrono::steady_clock::now();
  try {
    kelvo::rt::block_on(rt, [&]() -> awaitable<void> {
      std::vector<awaitable<void>> items;
      items.push_back(slow(0));
      items.push_back(failing(1, 30ms));
      items.push_back(failing(2, 10ms));
      items.push_back(slow(3));
      co_await kelvo::rt::run_all_until_error(std::move(items));
    }());
    FAIL() << "no exception";
  } catch (const Custom& e) {
    EXPECT_EQ(e.code, 2);  // the first to fail, not the first in the list
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(journal.get(), (std::vector<std::string>{"begin 0", "begin 1", "begin 2", "begin 3", "fail 2"}));
}

TEST(RunAllUntilError, AllSucceeding) {
  Runtime rt(small(2));
  std::atomic<int> done{0};
  kelvo::rt::block_on(rt, [&]() -> awaitable<void> {
    std::vector<awaitable<void>> items;
    for (int i = 0; i < 5; ++i)
      items.push_back([](std::atomic<int>& d, int i) -> awaitable<void> {
        co_await sleep_for(std::chrono::milliseconds(i));
        ++d;
      }(done, i));
    co_await kelvo::rt::run_all_until_error(std::move(items));
    co_await kelvo::rt::run_all_until_error({});
  }());
  EXPECT_EQ(done.load(), 5);
}

// A group inside an item of a failing group is cancelled with it: its items are no longer driven either.
TEST(RunAllUntilError, CancellationReachesNestedGroups) {
  Runtime rt(small(2));
  Journal journal;
  auto slow = [&](std::string name) -> awaitable<void> {
    try {
      co_await sleep_for(10s);
      journal.add(name + " done");
    } catch (...) {
      journal.add(name + " cancelled");
      throw;
    }
  };
  auto nested = [&]() -> awaitable<void> {
    std::vector<awaitable<void>> items;
    items.push_back(slow("inner 0"));
    items.push_back(slow("inner 1"));
    co_await kelvo::rt::run_all_until_error(std::move(items));
  };
  auto failing = []() -> awaitable<void> {
    co_await sleep_for(5ms);
    throw Custom(3);
  };
  auto start = std::chrono::steady_clock::now();
  try {
    kelvo::rt::block_on(rt, [&]() -> awaitable<void> {
      std::vector<awaitable<void>> items;
      items.push_back(nested());
      items.push_back(failing());
      co_await kelvo::rt::run_all_until_error(std::move(items));
    }());
    FAIL() << "no exception";
  } catch (const Custom& e) {
    EXPECT_EQ(e.code, 3);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  auto lines = journal.get();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"inner 0 cancelled", "inner 1 cancelled"}));
}

// ---------------------------------------------------------------------------------------------------------
// Time and thread helpers

namespace {

template <class T>
T on_runtime(Runtime& rt, awaitable<T> op) {
  return kelvo::rt::block_on(rt, std::move(op));
}

}  // namespace

TEST(WithDeadline, GivesTheValueOrNoneAndCancelsWhatRanOver) {
  Runtime rt(small(2));
  struct Case {
    const char* name;
    std::chrono::milliseconds work, limit;
    bool in_time;
  };
  const Case cases[] = {{"in time", 10ms, 500ms, true}, {"too slow", 2000ms, 100ms, false}};
  for (const auto& c : cases) {
    auto work = [](std::chrono::milliseconds d) -> awaitable<int> {
      co_await kelvo::rt::sleep_for(d);
      co_return 7;
    };
    const auto begin = std::chrono::steady_clock::now();
    auto got = on_runtime(rt, kelvo::rt::with_deadline(work(c.work), c.limit));
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(got.has_value(), c.in_time) << c.name;
    if (got) {
      EXPECT_EQ(*got, 7);
    }
    EXPECT_LT(took, 1500ms) << c.name;  // the slow one was cancelled, not waited out
  }
  auto failing = []() -> awaitable<void> {
    throw Custom(3);
    co_return;
  };
  EXPECT_THROW(on_runtime(rt, kelvo::rt::with_deadline(failing(), 1s)), Custom);
}

TEST(RetryUntil, CountsAttemptsAndPassesTheTimeLeft) {
  Runtime rt(small(2));
  struct Case {
    const char* name;
    std::chrono::milliseconds budget;
    int succeed_at;  // 0: never
    int attempts_min, attempts_max;
    bool value;
  };
  const Case cases[] = {
      {"a zero budget makes no attempt", 0ms, 1, 0, 0, false},
      {"the first attempt succeeds", 1s, 1, 1, 1, true},
      {"the third attempt succeeds", 1s, 3, 3, 3, true},
      {"the budget runs out", 250ms, 0, 3, 6, false},
  };
  for (const auto& c : cases) {
    int attempts = 0;
    std::vector<kelvo::rt::Clock::duration> lefts;
    auto attempt = [&](kelvo::rt::Clock::duration left) -> awaitable<std::optional<int>> {
      lefts.push_back(left);
      if (++attempts == c.succeed_at) co_return attempts;
      co_return std::nullopt;
    };
    auto got = on_runtime(rt, kelvo::rt::retry_until(kelvo::rt::Clock::duration(c.budget), 50ms, attempt));
    EXPECT_EQ(got.has_value(), c.value) << c.name;
    EXPECT_GE(attempts, c.attempts_min) << c.name;
    EXPECT_LE(attempts, c.attempts_max) << c.name;
    for (std::size_t i = 0; i < lefts.size(); ++i) {
      EXPECT_LE(lefts[i], kelvo::rt::Clock::duration(c.budget)) << c.name;
      if (i > 0) {
        EXPECT_LE(lefts[i], lefts[i - 1] - 50ms) << c.name;  // a pause between attempts
      }
    }
  }
  // A number of attempts instead of a time, and the blocking form.
  int n = 0;
  auto never = [&](kelvo::rt::Clock::duration) -> awaitable<std::optional<int>> {
    ++n;
    co_return std::nullopt;
  };
  EXPECT_FALSE(on_runtime(rt, kelvo::rt::retry_until(kelvo::rt::Attempts{4}, 1ms, never)));
  EXPECT_EQ(n, 4);
  int m = 0;
  auto second = [&](kelvo::rt::Clock::duration) -> std::optional<int> {
    return ++m == 2 ? std::optional<int>(m) : std::nullopt;
  };
  EXPECT_EQ(kelvo::rt::retry_until_blocking(kelvo::rt::Clock::duration::max(), 1ms, second), 2);
}

TEST(RunToCompletion, FinishesAsynchronousWorkOnAFreshThread) {
  auto work = []() -> awaitable<std::thread::id> {
    co_await kelvo::rt::sleep_for(5ms);
    co_return std::this_thread::get_id();
  };
  EXPECT_EQ(kelvo::rt::run_to_completion(work()), std::this_thread::get_id());
  EXPECT_NE(kelvo::rt::run_to_completion_on_fresh_thread(work()), std::this_thread::get_id());
  auto failing = []() -> awaitable<void> {
    throw Custom(5);
    co_return;
  };
  EXPECT_THROW(kelvo::rt::run_to_completion_on_fresh_thread(failing()), Custom);
  // From a runtime worker too: the worker waits for a thread of its own, not for work queued behind it.
  Runtime rt(small(1));
  auto inner = [&]() -> awaitable<int> {
    co_return kelvo::rt::run_to_completion_on_fresh_thread([]() -> awaitable<int> {
      co_await kelvo::rt::sleep_for(1ms);
      co_return 11;
    }());
  };
  EXPECT_EQ(on_runtime(rt, inner()), 11);
}

TEST(OnNewThread, CarriesValuesExceptionsAndCancellation) {
  Runtime rt(small(2));
  auto value = []() -> awaitable<int> {
    auto o = co_await kelvo::rt::on_new_thread([] { return 42; }, 256 * 1024);
    co_return o.kind == kelvo::rt::ThreadOutcome<int>::Kind::value ? *o.value : -1;
  };
  EXPECT_EQ(on_runtime(rt, value()), 42);
  auto thrown = []() -> awaitable<bool> {
    auto o = co_await kelvo::rt::on_new_thread([]() -> int { throw Custom(1); }, 256 * 1024);
    co_return o.kind == kelvo::rt::ThreadOutcome<int>::Kind::exception&& o.exception;
  };
  EXPECT_TRUE(on_runtime(rt, thrown()));
  // Cancelled while the work still runs: the caller goes on at once.
  auto cancelled = []() -> awaitable<bool> {
    auto slow = []() -> awaitable<kelvo::rt::ThreadOutcome<void>> {
      co_return co_await kelvo::rt::on_new_thread([] { std::this_thread::sleep_for(300ms); }, 256 * 1024);
    };
    auto r = co_await kelvo::rt::with_deadline(slow(), 20ms);
    co_return !r.has_value();
  };
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(on_runtime(rt, cancelled()));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 250ms);
  std::this_thread::sleep_for(350ms);  // the work ends before the runtime does
}
