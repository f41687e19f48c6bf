// Strands for the client's exchanges and the server's connections.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

namespace kelvo::net::detail {

// A new strand of the executor. A strand of a plain io_context or thread_pool executor fits inside
// any_io_executor's own storage: copies of the executor then share no reference-counted target.
inline boost::asio::any_io_executor new_strand(const boost::asio::any_io_executor& ex) {
  namespace asio = boost::asio;
  if (const auto* io = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  if (const auto* pool = ex.target<asio::thread_pool::executor_type>()) return asio::make_strand(*pool);
  return asio::make_strand(ex);
}

// Nothing the executor runs can run at the same time as something else it runs: a strand, or an io_context
// made for one thread (as run_to_completion makes them).
inline bool serialised(const boost::asio::any_io_executor& ex) {
  namespace asio = boost::asio;
  if (ex.target<asio::strand<asio::any_io_executor>>() != nullptr ||
      ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr ||
      ex.target<asio::strand<asio::thread_pool::executor_type>>() != nullptr)
    return true;
  if (const auto* io = ex.target<asio::io_context::executor_type>())
    return asio::use_service<asio::detail::scheduler>(io->context()).concurrency_hint() == 1;
  return false;
}

}  // namespace kelvo::net::detail
