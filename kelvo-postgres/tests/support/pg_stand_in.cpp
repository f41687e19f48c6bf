#include "pg_stand_in.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvo::postgres::testing {
namespace {

bool read_exact(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

void put_u32(std::string& out, std::uint32_t v) {
  v = htonl(v);
  out.append(reinterpret_cast<const char*>(&v), 4);
}

std::string message(char type, const std::string& body) {
  std::string out(1, type);
  put_u32(out, static_cast<std::uint32_t>(body.size() + 4));
  return out + body;
}

void write_all(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t w = ::write(fd, s.data() + off, s.size() - off);
    if (w <= 0) return;
    off += static_cast<std::size_t>(w);
  }
}

void session(int fd) {
  // Startup packet: length, then the rest.
  std::uint32_t len = 0;
  if (!read_exact(fd, &len, 4)) return;
  len = ntohl(len);
  if (len < 8 || len > 10000) return;
  std::vector<char> rest(len - 4);
  if (!read_exact(fd, rest.data(), rest.size())) return;
  std::string auth_ok;
  put_u32(auth_ok, 0);
  std::string reply = message('R', auth_ok) +
                      message('S', std::string("server_version\0"
                                               "15.0\0",
                                               20)) +
                      message('Z', "I");
  write_all(fd, reply);
  for (;;) {
    char type = 0;
    if (!read_exact(fd, &type, 1)) return;
    if (!read_exact(fd, &len, 4)) return;
    len = ntohl(len);
    if (len < 4 || len > 1 << 20) return;
    std::vector<char> body(len - 4);
    if (!read_exact(fd, body.data(), body.size())) return;
    if (type == 'X') return;
    if (type == 'Q') {
      std::string err = std::string("SERROR\0", 7) + std::string("VERROR\0", 7) + std::string("CXX000\0", 7) +
                        std::string("Mstand-in refuses every query\0", 30) + std::string(1, '\0');
      write_all(fd, message('E', err) + message('Z', "I"));
    }
  }
}

}  // namespace

FailingQueryServer::FailingQueryServer() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("stand-in: cannot listen");
  }
  socklen_t l = sizeof a;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &l);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { serve(); });
}

FailingQueryServer::~FailingQueryServer() {
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
}

void FailingQueryServer::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    ++connections_;
    session(fd);
    ::close(fd);
  }
}

}  // namespace kelvo::postgres::testing
