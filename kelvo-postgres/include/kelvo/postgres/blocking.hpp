// Blocking database work off the runtime: each call runs its work on a new detached thread and the awaiting
// task is resumed, on its own executor, with the work's value or its exception.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <type_traits>
#include <utility>
#include "kelvo/platform/awaitable.hpp"

#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/runtime.hpp"

namespace kelvo::postgres {

// Stack size of the worker threads.
inline constexpr std::size_t worker_stack_size = 2 * 1024 * 1024;

namespace detail {
[[noreturn]] inline void throw_cancelled() {
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}
}  // namespace detail

// Runs blocking `work` on a new thread (2 MiB stack, detached) and completes with its value. An exception
// of the work is rethrown unchanged on the awaiting task. Aborts with "failed to spawn thread: <error>" when
// no thread can be made and with "kelvo-postgres: blocking worker thread unexpectedly stopped" when the
// worker ends without an outcome. When the awaiting task is cancelled it completes at once with
// operation_aborted; the worker still runs to its end and its outcome is discarded.
template <class F>
awaitable<std::invoke_result_t<F>> run_blocking(F work) {
  using T = std::invoke_result_t<F>;
  using Kind = typename rt::ThreadOutcome<T>::Kind;
  auto o = co_await rt::on_new_thread(std::move(work), worker_stack_size);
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
