// A close against a daemon that answers everything but never answers a removal: the close of four
// PostgreSQL dependencies ends within its bound and names each container it left. The daemon is the real
// engine behind a forwarder that holds every DELETE request.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kelvo.h"
#include "kelvo/config/read.hpp"
#include "kelvo/core/testing/event_capture.hpp"
#include "kelvo_handle.hpp"
#include "matches.hpp"

namespace {

using namespace std::chrono_literals;

int unix_socket() {
  return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

sockaddr_un address(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  path.copy(a.sun_path, sizeof a.sun_path - 1);
  return a;
}

// Forwards connections on a socket of its own to the engine's, byte for byte, except that a request
// beginning with DELETE is never passed on: its connection stays open and unanswered.
class DeleteHoldingForwarder {
 public:
  DeleteHoldingForwarder()
      : path_("/tmp/kelvo-hold-" + std::to_string(::getpid()) + ".sock"), listener_(unix_socket()) {
    ::unlink(path_.c_str());
    const auto a = address(path_);
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 64) != 0)
      return;
    accepting_ = std::thread([this] { accept_loop(); });
  }
  ~DeleteHoldingForwarder() {
    stopping_ = true;
    if (accepting_.joinable()) accepting_.join();
    std::vector<std::thread> pumps;
    {
      std::lock_guard lock(mutex_);
      pumps.swap(pumps_);
    }
    for (auto& t : pumps) t.join();
    ::close(listener_);
    ::unlink(path_.c_str());
  }
  std::string endpoint() const { return "unix://" + path_; }
  int held() const { return held_; }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard lock(mutex_);
      pumps_.emplace_back([this, client] { pump(client); });
    }
  }

  void pump(int client) {
    const int engine = unix_socket();
    const auto a = address("/var/run/docker.sock");
    if (::connect(engine, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      ::close(engine);
      ::close(client);
      return;
    }
    bool holding = false;
    char buf[65536];
    while (!stopping_) {
      pollfd p[2] = {{client, POLLIN, 0}, {engine, POLLIN, 0}};
      if (::poll(p, 2, 100) <= 0) continue;
      if (p[0].revents != 0) {
        const ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0) break;
        // A client sends one request and waits for its answer: a read that begins a request begins with it.
        if (!holding && std::string_view(buf, static_cast<std::size_t>(n)).starts_with("DELETE ")) {
          holding = true;
          ++held_;
        }
        if (!holding && !write_all(engine, buf, n)) break;
      }
      if (p[1].revents != 0) {
        const ssize_t n = ::read(engine, buf, sizeof buf);
        if (n <= 0 || !write_all(client, buf, n)) break;
      }
    }
    ::close(engine);
    ::close(client);
  }

  static bool write_all(int fd, const char* data, ssize_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd, data, static_cast<std::size_t>(n));
      if (w <= 0) return false;
      data += w;
      n -= w;
    }
    return true;
  }

  std::string path_;
  int listener_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> held_{0};
  std::thread accepting_;
  std::mutex mutex_;
  std::vector<std::thread> pumps_;
};

// The output of a docker command run on the engine itself.
std::string docker(const std::string& args) {
  std::string out;
  FILE* p = ::popen(("docker " + args + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::set<std::string> words(const std::string& text) {
  std::set<std::string> out;
  std::size_t at = 0;
  while ((at = text.find_first_not_of(" \n", at)) != std::string::npos) {
    const auto end = text.find_first_of(" \n", at);
    out.insert(text.substr(at, end - at));
    at = end;
  }
  return out;
}

// This process's containers and networks on the engine, removed.
void remove_what_this_process_left() {
  const std::string filter = "--filter label=org.kelvo.owner-pid=" + std::to_string(::getpid());
  for (const auto& id : words(docker("ps -aq " + filter))) docker("rm -f -v " + id);
  for (const auto& id : words(docker("network ls -q " + filter))) docker("network rm " + id);
}

}  // namespace

TEST(CloseBound, AStalledRemovalOfFourDependenciesEndsWithinTheBoundAndNamesWhatWasLeft) {
  DeleteHoldingForwarder forwarder;
  const char* before = std::getenv("DOCKER_HOST");
  const std::string kept = before != nullptr ? before : "";
  ::setenv("DOCKER_HOST", forwarder.endpoint().c_str(), 1);
  kelvo::testing::EventCapture events;

  std::string json =
      R"({"network": "kelvo-close-bound-)" + std::to_string(::getpid()) + R"(", "dependencies": [)";
  for (int i = 0; i < 4; ++i) {
    if (i > 0) json += ", ";
    json += R"({"type": "postgres", "identifier": "close-pg-)" + std::to_string(i) + R"(", "port": 0})";
  }
  json += "]}";
  auto cfg = kelvo::config::read_match_config(json);
  ASSERT_TRUE(cfg.ok()) << cfg.error();
  kelvo::ffi::MatchBuilders builders = kelvo::ffi::MatchBuilders::standard();
  builders.reclaim_orphans = false;  // the removals of other processes' orphans would be held too
  char* err = nullptr;
  KelvoHandle* h = kelvo::ffi::open_kelvo_handle("close-bound", std::move(*cfg), &err, builders);
  ASSERT_NE(h, nullptr) << (err != nullptr ? err : "");
  const auto containers = words(
      docker("ps -a --format {{.Names}} --filter label=org.kelvo.owner-pid=" + std::to_string(::getpid())));
  EXPECT_EQ(containers.size(), 4u);

  const auto start = std::chrono::steady_clock::now();
  kelvo_close(h);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 40s) << std::chrono::duration_cast<std::chrono::seconds>(took).count() << "s";
  EXPECT_GE(forwarder.held(), 4);

  // Each container the close could not remove is named once, at warn level.
  std::multiset<std::string> named;
  for (const auto& e : events.events()) {
    if (e.level != kelvo::events::Level::Warn) continue;
    if (auto c = e.field("container"); c && containers.count(*c) != 0) named.insert(*c);
  }
  EXPECT_EQ(named, std::multiset<std::string>(containers.begin(), containers.end()));

  if (before != nullptr) {
    ::setenv("DOCKER_HOST", kept.c_str(), 1);
  } else {
    ::unsetenv("DOCKER_HOST");
  }
  remove_what_this_process_left();
}
