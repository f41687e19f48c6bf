// Drives an awaitable to completion on an io_context of the calling thread; the text of an abort.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <exception>
#include <functional>
#include <string>
#include "kelvo/platform/awaitable.hpp"

namespace kelvo::postgres::testing {

template <class T>
T run_sync(awaitable<T> op) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.run();
  return f.get();
}

// The text a call aborts with, or "<no abort>" when it returns.
inline std::string abort_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no abort>";
}

}  // namespace kelvo::postgres::testing
