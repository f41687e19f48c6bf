// Kelvos across fork and exit, each case in a forked child of this test: a child of a host opens and
// closes Kelvos of its own (with executable components, whatever the parent had running at the fork) and
// never uses or closes the parent's; exit() waits for the closes in progress and closes what is still open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "kelvo.h"
#include "kelvo/config/read.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo_handle.hpp"
#include "matches.hpp"

// The children start threads of their own (runtimes, the spawner): that is the case under test.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_options() {
  return "die_after_fork=0";
}

// A forked child holds memory of its parent that only the parent's threads refer to (their stacks are not
// the child's): LeakSanitizer would report it when a child of these cases exits.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_options() {
  return "detect_leaks=0";
}

namespace {

namespace config = kelvo::config;
using kelvo::awaitable;
using namespace std::chrono_literals;

// Where the dependencies of the running case say what they do; -1: nowhere.
std::atomic<int> g_report_fd{-1};
std::atomic<bool> g_stopping{false};

void report(const std::string& line) {
  const int fd = g_report_fd.load();
  if (fd < 0) return;
  const std::string text = line + "\n";
  ssize_t ignored = ::write(fd, text.data(), text.size());
  (void)ignored;
}

// A dependency whose stop takes `delay` and says when it begins and when it ends.
class SlowStop final : public kelvo::Dependency {
 public:
  SlowStop(std::string id, std::chrono::milliseconds delay) : id_(std::move(id)), delay_(delay) {}
  std::string_view id() const override { return id_; }
  awaitable<void> start() override { co_return; }
  awaitable<void> stop() override {
    report("stopping " + id_);
    g_stopping = true;
    std::this_thread::sleep_for(delay_);
    report("stopped " + id_);
    co_return;
  }
  void add_child(std::unique_ptr<Dependency>) override {}
  std::vector<const Dependency*> children() const override { return {}; }
  std::vector<Dependency*> children_mut() override { return {}; }
  awaitable<void> soft_reset() override { co_return; }
  awaitable<void> hard_reset() override { co_return; }

 private:
  std::string id_;
  std::chrono::milliseconds delay_;
};

// Running: the process exists and has not ended (a zombie has).
bool running(long pid) {
  if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto paren = all.rfind(')');
  return paren == std::string::npos || paren + 2 >= all.size() || all[paren + 2] != 'Z';
}

bool gone_soon(long pid) {
  for (int i = 0; i < 500 && running(pid); ++i) std::this_thread::sleep_for(20ms);
  return !running(pid);
}

// A file for the pid of one component's program.
class PidFile {
 public:
  explicit PidFile(const std::string& name)
      : path_(::testing::TempDir() + "kelvo-fork-" + std::to_string(::getpid()) + "-" + name) {
    std::remove(path_.c_str());
  }
  ~PidFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }
  // The pid written there, once it is (-1 after 10 s).
  long pid() const {
    for (int i = 0; i < 500; ++i) {
      std::ifstream in(path_);
      long pid = -1;
      if (in >> pid && pid > 0) return pid;
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

 private:
  std::string path_;
};

// A Kelvo with a dependency `dependency` (a SlowStop with `stop_delay`) and an executable component that
// writes its pid to `pids` and sleeps; null with the error printed when it does not open.
KelvoHandle* open_with_program(const std::string& dependency, const PidFile& pids,
                               std::chrono::milliseconds stop_delay = 0ms) {
  const std::string json =
      R"({"components": [{"type": "exec", "identifier": "sleeper", "executable_path": "/bin/sh",)"
      R"( "runtime_args": [{"name": "flag", "value": "-c"},)"
      R"( {"name": "script", "value": "echo $$ > )" +
      pids.path() + R"(; exec sleep 300"}]}]})";
  auto cfg = config::read_match_config(json);
  if (!cfg) {
    std::fprintf(stderr, "configuration: %s\n", cfg.error().c_str());
    return nullptr;
  }
  config::DependencyNode node;
  node.config.value = config::DependencyConfig::Postgres{dependency};
  cfg->dependencies = std::vector<config::DependencyNode>{node};
  kelvo::ffi::MatchBuilders builders = kelvo::ffi::MatchBuilders::standard();
  builders.reclaim_orphans = false;  // no daemon for this test
  builders.dependency = [stop_delay](const config::DependencyConfig& c,
                                     const kelvo::BuildContext&) -> kelvo::Result<kelvo::ffi::DependencyBox> {
    return kelvo::ffi::DependencyBox(std::make_unique<SlowStop>(c.identifier(), stop_delay));
  };
  char* err = nullptr;
  KelvoHandle* h = kelvo::ffi::open_kelvo_handle("fork", std::move(*cfg), &err, builders);
  if (h == nullptr) std::fprintf(stderr, "open: %s\n", err != nullptr ? err : "(no text)");
  kelvo_free_string(err);
  return h;
}

struct Ended {
  int code = -1;      // the exit code (128 + signal when killed; -1 when it did not end within the bound)
  std::string lines;  // what the child's dependencies reported
};

// Runs `body` in a forked child that ends with its value as the exit code (body may exit by itself), and
// collects what the child's dependencies report.
Ended in_child(const std::function<int()>& body, std::chrono::seconds bound = 60s) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    ::close(fds[0]);
    g_report_fd = fds[1];
    ::_exit(body());
  }
  ::close(fds[1]);
  Ended ended;
  const auto until = std::chrono::steady_clock::now() + bound;
  int status = 0;
  bool reaped = false;
  while (std::chrono::steady_clock::now() < until) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      reaped = true;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  if (!reaped) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  } else {
    ended.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  char buf[512];
  ssize_t n = 0;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) ended.lines.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  return ended;
}

}  // namespace

TEST(ForkedHost, AChildOpensAndClosesItsOwnKelvosAndLeavesTheParentsAlone) {
  enum class Before { Nothing, OpenedAndClosed, StillOpen };
  struct Case {
    const char* name;
    Before before;
  };
  const Case cases[] = {
      {"nothing opened before the fork", Before::Nothing},
      {"a Kelvo with a program opened and closed before the fork", Before::OpenedAndClosed},
      {"a Kelvo with a running program open at the fork", Before::StillOpen},
  };
  for (const auto& c : cases) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer keeps the parent's running threads in the child's books and can take a new thread of
    // the child for one of them ("dup thread"): with the parent's runtime running, only the other cases.
    if (c.before == Before::StillOpen) continue;
#endif
    PidFile parents_pid("parent");
    KelvoHandle* parents = nullptr;
    long parents_program = -1;
    if (c.before != Before::Nothing) {
      parents = open_with_program("parent-db", parents_pid);
      ASSERT_NE(parents, nullptr) << c.name;
      parents_program = parents_pid.pid();
      ASSERT_GT(parents_program, 0) << c.name;
      if (c.before == Before::OpenedAndClosed) {
        kelvo_close(parents);
        parents = nullptr;
        ASSERT_TRUE(gone_soon(parents_program)) << c.name;
      }
    }
    PidFile closed_pid("closed");
    PidFile left_pid("left");
    const Ended child = in_child([&] {
      // The parent's Kelvo is not live here: neither closed nor reset.
      if (parents != nullptr) {
        kelvo_close(parents);
        char* err = nullptr;
        const KelvoStatus reset = kelvo_soft_reset(parents, "parent-db", &err);
        kelvo_free_string(err);
        if (reset == KELVO_STATUS_OK) return 10;
      }
      // One of its own, opened and closed: its program ends with it.
      KelvoHandle* own = open_with_program("closed-db", closed_pid);
      if (own == nullptr) return 20;
      const long program = closed_pid.pid();
      if (program <= 0) return 21;
      kelvo_close(own);
      if (!gone_soon(program)) return 22;
      // And one left open: exit closes it.
      if (open_with_program("left-db", left_pid, 200ms) == nullptr) return 30;
      if (left_pid.pid() <= 0) return 31;
      std::exit(0);
    });
    EXPECT_EQ(child.code, 0) << c.name;
    EXPECT_EQ(child.lines, "stopping closed-db\nstopped closed-db\nstopping left-db\nstopped left-db\n")
        << c.name;
    EXPECT_FALSE(running(left_pid.pid())) << c.name;
    if (parents != nullptr) {
      EXPECT_TRUE(running(parents_program)) << c.name << ": the parent's program was ended from the child";
      char* err = nullptr;
      EXPECT_EQ(kelvo_soft_reset(parents, "parent-db", &err), KELVO_STATUS_OK) << c.name << ": " << err;
      kelvo_free_string(err);
      kelvo_close(parents);
      EXPECT_TRUE(gone_soon(parents_program)) << c.name;
    }
  }
}

TEST(ExitingHost, ExitOnAnotherThreadWaitsForACloseInProgress) {
  PidFile pids("closing");
  const Ended child = in_child([&] {
    KelvoHandle* h = open_with_program("slow-db", pids, 1500ms);
    if (h == nullptr) return 20;
    std::thread([] {
      while (!g_stopping) std::this_thread::sleep_for(5ms);
      std::exit(3);
    }).detach();
    kelvo_close(h);
    report("close returned");
    for (int i = 0; i < 100; ++i) std::this_thread::sleep_for(100ms);  // the other thread's exit ends it
    return 40;
  });
  EXPECT_EQ(child.code, 3);
  EXPECT_EQ(child.lines.rfind("stopping slow-db\nstopped slow-db\n", 0), 0u) << child.lines;
}
