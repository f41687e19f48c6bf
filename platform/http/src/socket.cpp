#include "kelvo/platform/http/socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kelvo::http_client {

int open_cloexec_socket(int family, int type, int protocol, boost::system::error_code& ec) noexcept {
#ifdef SOCK_CLOEXEC
  int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
#else
  // Without SOCK_CLOEXEC (macOS) the flag is set right after; the window is as small as the system allows.
  int fd = ::socket(family, type, protocol);
  if (fd >= 0 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    fd = -1;
  }
#endif
  if (fd < 0) {
    ec = boost::system::error_code(errno, boost::system::system_category());
    return -1;
  }
  ec.clear();
  return fd;
}

void set_cloexec(int fd) noexcept {
  if (fd < 0) return;
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace kelvo::http_client
