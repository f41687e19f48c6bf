// The platform-specific pieces of the Docker layer (socket_platform.cpp): sockets opened close-on-exec from
// the start, so that no child process (build tools, component programs) inherits a connection to the daemon;
// and the facts of port_access.hpp (whether this process runs inside a container, this machine's addresses).
#pragma once

#include <boost/system/error_code.hpp>

namespace kelvo::docker::detail {

// A new socket descriptor with FD_CLOEXEC set, or -1 with ec set.
int open_cloexec_socket(int family, int type, int protocol, boost::system::error_code& ec) noexcept;

}  // namespace kelvo::docker::detail
