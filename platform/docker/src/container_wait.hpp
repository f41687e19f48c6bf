// Waiting on a started container: a follow of its log and the wait for one condition (a log message, a
// delay, the health status healthy) against it, with the errors that say what was still awaited.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>
#include "kelvo/platform/awaitable.hpp"

#include "kelvo/platform/docker/client.hpp"
#include "kelvo/platform/docker/container.hpp"

namespace kelvo::docker::detail {

class LogBook;

// A follow of the container's log and the waiting on it. Runs on one strand with its user.
class Watch {
 public:
  using clock = std::chrono::steady_clock;

  // `secrets`: masked in every text this takes from the container's output.
  Watch(std::shared_ptr<DockerClient> client, std::string id, std::string name,
        std::vector<std::string> secrets = {});
  ~Watch();

  // tail "all": the whole log; "0": lines from now on.
  awaitable<void> open(std::string tail);

  void close() noexcept;

  std::size_t position() const;
  std::string last_lines() const;

  awaitable<void> wait(const WaitCondition& c, std::size_t from, clock::time_point deadline,
                       std::chrono::milliseconds budget, std::chrono::milliseconds health_poll);

 private:
  [[noreturn]] void timed_out(const WaitCondition& c, std::chrono::milliseconds budget,
                              std::string detail = {});

  // The log stream ended: the container stopped (or the stream broke). Throws in every case.
  awaitable<void> ended(const WaitCondition& c);

  awaitable<void> wait_log(const LogMessageCondition& log, const WaitCondition& c, std::size_t from,
                           clock::time_point deadline, std::chrono::milliseconds budget);
  awaitable<void> wait_delay(const DelayCondition& d, const WaitCondition& c, clock::time_point deadline,
                             std::chrono::milliseconds budget);
  awaitable<void> wait_healthy(const WaitCondition& c, clock::time_point deadline,
                               std::chrono::milliseconds budget, std::chrono::milliseconds poll);

  std::shared_ptr<DockerClient> client_;
  std::string id_;
  std::string name_;
  std::vector<std::string> secrets_;
  std::shared_ptr<LogStream> stream_;
  std::shared_ptr<LogBook> book_;
};

}  // namespace kelvo::docker::detail
