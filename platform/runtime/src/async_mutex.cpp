/*
 * A mutex for coroutines: a caller that finds it taken is suspended and queued instead of blocking
 * its thread. The inner std::mutex guards only the flag and the queue and is never held across a
 * suspension. Ownership travels as a Guard, whose unlock either frees the mutex or resumes the
 * next waiter.
 */
#include <deque>
#include <mutex>

#include "kelvo/platform/runtime.hpp"

namespace kelvo::rt {

struct AsyncMutex::Impl {
  std::mutex m;
  bool locked = false;
  std::deque<std::function<void()>> waiters;  // each resumes one waiter on its own executor
};

AsyncMutex::AsyncMutex() : impl_(std::make_unique<Impl>()) {}
AsyncMutex::~AsyncMutex() = default;

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    unlock();
    m_ = std::exchange(o.m_, nullptr);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() noexcept {
  if (auto* m = std::exchange(m_, nullptr)) m->release();
}

awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        using H = decltype(handler);
        std::unique_lock lock(impl_->m);
        if (!impl_->locked) {
          impl_->locked = true;
          lock.unlock();
          asio::post(std::move(handler));
          return;
        }
        auto held = std::make_shared<H>(std::move(handler));
        impl_->waiters.push_back([held] { asio::post(std::move(*held)); });
      },
      asio::use_awaitable);
  // Reached with locked already true on this caller's behalf, whether it took the free mutex or
  // was handed it by release().
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(impl_->m);
  if (impl_->locked) return std::nullopt;
  impl_->locked = true;
  return Guard(this);
}

void AsyncMutex::release() noexcept {
  std::function<void()> next;
  {
    std::lock_guard lock(impl_->m);
    if (impl_->waiters.empty()) {
      impl_->locked = false;
      return;
    }
    // The mutex passes straight to the longest waiter: nobody can overtake it.
    next = std::move(impl_->waiters.front());
    impl_->waiters.pop_front();
  }
  // Called after the inner lock is dropped; locked stays true throughout, so try_lock fails during
  // the handover.
  next();
}

}  // namespace kelvo::rt
