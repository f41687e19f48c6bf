// Sockets opened close-on-exec from the start, so that no child process (build tools, component programs)
// inherits a connection: a kept-alive connection a child held would outlive its closing here.
#pragma once

#include <boost/system/error_code.hpp>

namespace kelvo::http_client {

// A new socket descriptor with FD_CLOEXEC set, or -1 with ec set.
int open_cloexec_socket(int family, int type, int protocol, boost::system::error_code& ec) noexcept;

// Sets FD_CLOEXEC on a descriptor made elsewhere (an accepted connection).
void set_cloexec(int fd) noexcept;

}  // namespace kelvo::http_client
