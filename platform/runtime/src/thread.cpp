// Detached threads with a chosen stack size (POSIX threads; the standard thread has no stack-size setting).
#include <pthread.h>

#include <cstring>
#include <memory>

#include "kelvo/platform/runtime.hpp"

namespace kelvo::rt {
namespace {

void* thread_main(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

}  // namespace

std::optional<std::string> spawn_detached_thread(std::function<void()> fn, std::size_t stack_size) {
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr); e != 0) return std::string(std::strerror(e));
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (int e = pthread_attr_setstacksize(&attr, stack_size); e != 0) {
    pthread_attr_destroy(&attr);
    return std::string(std::strerror(e));
  }
  auto boxed = std::make_unique<std::function<void()>>(std::move(fn));
  pthread_t thread;
  int e = pthread_create(&thread, &attr, thread_main, boxed.get());
  pthread_attr_destroy(&attr);
  if (e != 0) return std::string(std::strerror(e));
  boxed.release();  // owned by the thread now
  return std::nullopt;
}

}  // namespace kelvo::rt
