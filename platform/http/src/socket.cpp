#include "kelvo/platform/http/socket.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include "kelvo/platform/awaitable.hpp"

namespace kelvo::net {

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

awaitable<boost::system::error_code> connect_cloexec(
    boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp::resolver::results_type& endpoints) {
  namespace asio = boost::asio;
  boost::system::error_code last = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    const auto ep = entry.endpoint();
    boost::system::error_code ec;
    socket.close(ec);
    const int fd = open_cloexec_socket(ep.protocol().family(), SOCK_STREAM, IPPROTO_TCP, ec);
    if (fd < 0) {
      last = ec;
      continue;
    }
    socket.assign(ep.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      last = ec;
      continue;
    }
    auto [connect_ec] = co_await socket.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    if (!connect_ec) co_return boost::system::error_code{};
    last = connect_ec;
    if (connect_ec == asio::error::operation_aborted) break;  // cancelled: no further endpoint is tried
  }
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return last;
}

}  // namespace kelvo::net
