// The one name of a coroutine's result type throughout the project: kelvo::awaitable<T>, an operation that
// completes on the runtime (or any Asio executor) with a T, or with an exception.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace kelvo {

template <typename T = void>
using awaitable = boost::asio::awaitable<T>;

}  // namespace kelvo
