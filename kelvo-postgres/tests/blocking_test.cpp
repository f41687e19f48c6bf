// The blocking worker: work on a thread of its own, its value or exception back on the awaiting task.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <memory>
#include <thread>

#include "kelvo/platform/awaitable.hpp"
#include "kelvo/postgres/blocking.hpp"

namespace kelvo::postgres {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

template <class T>
T drive(awaitable<T> op) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(op), asio::use_future);
  io.run();
  return f.get();
}

class CustomError : public std::runtime_error {
 public:
  CustomError() : std::runtime_error("custom failure text") {}
};

TEST(RunBlocking, YieldsTheValueAndRunsOnAnotherThread) {
  const auto caller = std::this_thread::get_id();
  auto [value, worker] = drive([]() -> awaitable<std::pair<int, std::thread::id>> {
    auto work = [] { return std::pair{7, std::this_thread::get_id()}; };
    co_return co_await run_blocking(std::move(work));
  }());
  EXPECT_EQ(value, 7);
  EXPECT_NE(worker, caller);
}

TEST(RunBlocking, MoveOnlyValuesAndVoidWork) {
  auto p = drive(run_blocking([] { return std::make_unique<std::string>("moved"); }));
  EXPECT_EQ(*p, "moved");
  std::atomic<bool> ran{false};
  drive(run_blocking([&] { ran = true; }));
  EXPECT_TRUE(ran);
}

TEST(RunBlocking, ResumesTheCallerOnItsOwnExecutor) {
  asio::io_context io;
  std::thread::id io_thread;
  std::thread::id resumed;
  auto f = asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        auto work = [] { std::this_thread::sleep_for(10ms); };
        co_await run_blocking(std::move(work));
        resumed = std::this_thread::get_id();
      },
      asio::use_future);
  std::thread runner([&] {
    io_thread = std::this_thread::get_id();
    io.run();
  });
  runner.join();
  f.get();
  EXPECT_EQ(resumed, io_thread);
}

TEST(RunBlocking, TheWorksExceptionArrivesUnchanged) {
  try {
    drive(run_blocking([]() -> int { throw CustomError(); }));
    FAIL() << "no exception";
  } catch (const CustomError& e) {
    EXPECT_STREQ(e.what(), "custom failure text");
  }
  try {
    drive(run_blocking([] { throw Abort("[PostgresDependency-x] startup sql script 2/3 failed: e"); }));
    FAIL() << "no exception";
  } catch (const Abort& e) {
    EXPECT_STREQ(e.what(), "[PostgresDependency-x] startup sql script 2/3 failed: e");
  }
}

TEST(RunBlocking, AnAbandonedWaitEndsAtOnceWhileTheWorkRunsToItsEnd) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto t0 = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration waited{};
  auto winner = drive([&]() -> awaitable<int> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    auto work = [finished] {
      std::this_thread::sleep_for(800ms);
      *finished = true;
      return 1;
    };
    auto r = co_await (run_blocking(std::move(work)) || timer.async_wait(asio::use_awaitable));
    waited = std::chrono::steady_clock::now() - t0;
    co_return static_cast<int>(r.index());
  }());
  EXPECT_EQ(winner, 1);  // the timer
  EXPECT_LT(waited, 500ms);
  // The io_context counted the worker as outstanding work: it ran until the worker had finished.
  EXPECT_TRUE(*finished);
}

TEST(RunBlocking, ManyWorkersAtOnce) {
  auto sum = drive([]() -> awaitable<int> {
    int total = 0;
    for (int i = 1; i <= 50; ++i) {
      auto work = [i] { return i; };
      total += co_await run_blocking(std::move(work));
    }
    co_return total;
  }());
  EXPECT_EQ(sum, 1275);
}

}  // namespace
}  // namespace kelvo::postgres
