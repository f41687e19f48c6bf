// A protocol-level stand-in for a PostgreSQL server, for the one case no real server produces on demand:
// it accepts any login (no authentication) and answers every query with an error. Loopback only.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace kelvo::postgres::testing {

class FailingQueryServer {
 public:
  FailingQueryServer();
  ~FailingQueryServer();
  std::uint16_t port() const noexcept { return port_; }
  int connections() const noexcept { return connections_.load(); }

 private:
  void serve();
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace kelvo::postgres::testing
