// Sockets opened close-on-exec from the start, so that no child process (build tools, component programs)
// inherits a connection: a kept-alive connection a child held would outlive its closing here.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include "kelvo/platform/awaitable.hpp"

namespace kelvo::net {

// A new socket descriptor with FD_CLOEXEC set, or -1 with ec set.
int open_cloexec_socket(int family, int type, int protocol, boost::system::error_code& ec) noexcept;

// Sets FD_CLOEXEC on a descriptor made elsewhere (an accepted connection).
void set_cloexec(int fd) noexcept;

// Connects `socket` to the first of `endpoints` that accepts, each attempt on a descriptor opened
// close-on-exec; the error of the last attempt when none does (host_not_found when there is none). For the
// clients that speak their own protocol over TCP.
awaitable<boost::system::error_code> connect_cloexec(
    boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp::resolver::results_type& endpoints);

}  // namespace kelvo::net
