// The one POSIX-specific source of process handling.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#endif

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "kelvo/platform/process.hpp"

extern char** environ;

namespace kelvo::process {

std::string system_error_text(int error_number) {
  return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> out;
  std::map<std::string, std::size_t> index;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    std::string name = eq == std::string::npos ? entry : entry.substr(0, eq);
    auto it = index.find(name);
    if (it != index.end()) {
      out[it->second] = std::move(entry);
    } else {
      index.emplace(name, out.size());
      out.push_back(std::move(entry));
    }
  }
  for (const auto& [name, value] : overrides) {
    std::string entry = name + "=" + value;
    auto it = index.find(name);
    if (it != index.end()) {
      out[it->second] = std::move(entry);
    } else {
      index.emplace(name, out.size());
      out.push_back(std::move(entry));
    }
  }
  return out;
}

Pipe& Pipe::operator=(Pipe&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void Pipe::close() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

long Pipe::read(char* buf, std::size_t n) noexcept {
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r < 0 && errno == EINTR) continue;
    return static_cast<long>(r);
  }
}

namespace {

int make_pipe(int fds[2]) {
#if defined(__linux__)
  return ::pipe2(fds, O_CLOEXEC);
#else
  if (::pipe(fds) != 0) return -1;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return 0;
#endif
}

struct SpawnAttrs {
  posix_spawn_file_actions_t actions;
  SpawnAttrs() { posix_spawn_file_actions_init(&actions); }
  ~SpawnAttrs() { posix_spawn_file_actions_destroy(&actions); }
};

std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

namespace {

Result<Child> plain_spawn(const SpawnRequest& request) {
  int out_fds[2];
  int err_fds[2];
  if (make_pipe(out_fds) != 0) return make_error(system_error_text(errno));
  if (make_pipe(err_fds) != 0) {
    int e = errno;
    ::close(out_fds[0]);
    ::close(out_fds[1]);
    return make_error(system_error_text(e));
  }
  Pipe out_read(out_fds[0]), out_write(out_fds[1]), err_read(err_fds[0]), err_write(err_fds[1]);

  SpawnAttrs attrs;
  posix_spawn_file_actions_adddup2(&attrs.actions, out_write.fd(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&attrs.actions, err_write.fd(), STDERR_FILENO);
  if (request.stdin_mode == Stdin::Null) {
    posix_spawn_file_actions_addopen(&attrs.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (request.working_directory) {
    posix_spawn_file_actions_addchdir_np(&attrs.actions, request.working_directory->c_str());
  }

  std::vector<std::string> argv_storage;
  argv_storage.push_back(request.program);
  argv_storage.insert(argv_storage.end(), request.args.begin(), request.args.end());
  auto argv = c_strings(argv_storage);
  std::vector<std::string> env_storage = request.environment ? *request.environment : environment_with({});
  auto envp = c_strings(env_storage);

  posix_spawnattr_t spawn_attrs;
  posix_spawnattr_init(&spawn_attrs);
  if (request.own_group) {
    posix_spawnattr_setflags(&spawn_attrs, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&spawn_attrs, 0);
  }
  pid_t pid = -1;
  int rc = request.program.find('/') == std::string::npos
               ? ::posix_spawnp(&pid, request.program.c_str(), &attrs.actions, &spawn_attrs, argv.data(),
                                envp.data())
               : ::posix_spawn(&pid, request.program.c_str(), &attrs.actions, &spawn_attrs, argv.data(),
                               envp.data());
  posix_spawnattr_destroy(&spawn_attrs);
  if (rc != 0) return make_error(system_error_text(rc));
  Child child;
  child.pid = pid;
  child.stdout_pipe = std::move(out_read);
  child.stderr_pipe = std::move(err_read);
  child.own_group = request.own_group;
  child.parent_pid = ::getpid();
  return child;
}

#if defined(__linux__)

// --- guarded spawn ---------------------------------------------------------------------------------------
//
// A child spawned in a group of its own is run as the grandchild of this process: a guard process (a fork
// of this one that never executes anything else) forks the program, puts it at the head of a new process
// group and waits. The guard kills that group when it is asked to (SIGTERM, from end_now) and when this
// process ends: the guard's parent-death signal is SIGTERM too. The kernel sends that signal when the thread
// that forked the guard ends, not the process, so every guard is forked by one spawner thread that lives as
// long as a guard does. The program's own parent-death signal is SIGKILL: should the guard die, so does it.
// The guard is a subreaper, so what the killed group leaves behind is reaped by it, not left to init.
//
// Between the fork and the exec only system calls are made: everything the two processes need is prepared
// before the fork.

// What the guard and the program use after the fork, made beforehand.
struct Prepared {
  std::vector<std::string> candidates;  // the paths to try, in order
  std::vector<std::string> argv_storage;
  std::vector<std::string> env_storage;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::optional<std::string> working_directory;
  bool null_stdin = false;
  int out_write = -1;
  int err_write = -1;
  pid_t host = -1;
};

// The paths a program name stands for: as it is with a '/', else each entry of the host's PATH joined with
// it (an empty entry is the current directory), as posix_spawnp searches.
std::vector<std::string> program_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  if (program.empty()) return {};
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  for (;;) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    out.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return out;
}

// A message of the guard or the program to the spawning process: 'P' and the program's pid, or 'E' and the
// error number that ended the spawn.
struct Report {
  char kind;
  int value;
};

void report(int fd, char kind, int value) noexcept {
  const Report r{kind, value};
  ssize_t ignored = ::write(fd, &r, sizeof r);
  (void)ignored;
}

void close_descriptors_from(int first) noexcept {
#if defined(SYS_close_range)
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0) return;
#endif
  rlimit limit{};
  int last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                 ? static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20))
                 : 65536;
  for (int fd = first; fd < last; ++fd) ::close(fd);
}

// Puts `fd` on `target`; an fd that is already there loses its close-on-exec flag instead.
bool move_descriptor(int fd, int target) noexcept {
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

// A failure of one search candidate after which the next one is tried.
bool passed_over(int error) noexcept {
  return error == ENOENT || error == ENOTDIR || error == ESTALE || error == ENODEV || error == ETIMEDOUT;
}

[[noreturn]] void run_program(const Prepared& p, int status_fd, pid_t guard) noexcept {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != guard) ::_exit(127);  // the guard is gone already
  ::setpgid(0, 0);
  int error = 0;
  if (!move_descriptor(p.out_write, STDOUT_FILENO) || !move_descriptor(p.err_write, STDERR_FILENO)) {
    error = errno;
  }
  if (error == 0 && p.null_stdin) {
    int fd = ::open("/dev/null", O_RDONLY);
    if (fd < 0 || !move_descriptor(fd, STDIN_FILENO)) error = errno;
    if (fd > STDIN_FILENO) ::close(fd);
  }
  if (error == 0 && p.working_directory && ::chdir(p.working_directory->c_str()) != 0) error = errno;
  if (error != 0) {
    report(status_fd, 'E', error);
    ::_exit(127);
  }
  // What the program gets is what an exec gives: handlers back to their defaults, no signal blocked.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &old) != 0) continue;
    if (old.sa_handler != SIG_IGN && old.sa_handler != SIG_DFL) ::signal(sig, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // posix_spawnp's rules: a candidate that does not exist is passed over, one that may not be run is
  // remembered, any other failure ends the search.
  error = ENOENT;
  bool denied = false;
  for (const auto& candidate : p.candidates) {
    ::execve(candidate.c_str(), p.argv.data(), p.envp.data());
    error = errno;
    if (error == EACCES) {
      denied = true;
    } else if (!passed_over(error)) {
      break;
    }
  }
  if (denied && passed_over(error)) error = EACCES;
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  report(status_fd, 'E', error);
  ::_exit(127);
}

[[noreturn]] void run_guard(const Prepared& p, int status_fd) noexcept {
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  // A host that ignores SIGCHLD would have the guard's children reaped behind its back, and the signal lost.
  ::signal(SIGCHLD, SIG_DFL);
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != p.host) ::_exit(1);  // the host ended before the death signal was set
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const pid_t self = ::getpid();
  const pid_t program = ::fork();
  if (program < 0) {
    report(status_fd, 'E', errno);
    ::_exit(127);
  }
  if (program == 0) run_program(p, status_fd, self);
  ::setpgid(program, program);  // also here, so the group exists whichever of the two runs first
  report(status_fd, 'P', static_cast<int>(program));
  close_descriptors_from(3);

  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGTERM);
  sigaddset(&wanted, SIGCHLD);
  // Once the group is empty it stays so, and its number may go to another process: it is not signalled then.
  bool group_gone = false;
  for (;;) {
    const int sig = ::sigwaitinfo(&wanted, nullptr);
    if (sig == SIGTERM) break;
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (::kill(-program, 0) != 0 && errno == ESRCH) group_gone = true;
  }
  if (group_gone) ::_exit(0);
  ::kill(-program, SIGKILL);
  // Reap the program and whatever of its group was handed to this guard; bounded, as a process that left
  // the group may live on.
  sigset_t child_ended;
  sigemptyset(&child_ended);
  sigaddset(&child_ended, SIGCHLD);
  const timespec step{0, 20 * 1000 * 1000};
  for (int i = 0; i < 100; ++i) {
    pid_t r = 0;
    while ((r = ::waitpid(-1, nullptr, WNOHANG)) > 0) {
    }
    if (r < 0 && errno == ECHILD) break;
    ::kill(-program, SIGKILL);
    ::sigtimedwait(&child_ended, nullptr, &step);
  }
  ::_exit(0);
}

// The one thread that forks guards. It starts with the first guarded spawn and ends when no guard it
// forked is alive and nothing waits to be spawned; the next spawn starts it again.
//
// A spawner belongs to the process that made it. A child forked from that process inherits a copy of its
// state but not its thread: a copy that says its thread runs, whose count of live guards is the parent's,
// and whose mutex another thread of the parent may have held at the fork. The child makes a spawner of its
// own at its first guarded spawn and never touches the inherited one.
class Spawner {
 public:
  static Spawner& instance() {
    // Never destroyed: guards may be ended during exit.
    static std::atomic<Spawner*> current{nullptr};
    const pid_t self = ::getpid();
    Spawner* spawner = current.load(std::memory_order_acquire);
    while (spawner == nullptr || spawner->owner_ != self) {
      auto* fresh = new Spawner(self);
      if (current.compare_exchange_strong(spawner, fresh, std::memory_order_acq_rel)) return *fresh;
      delete fresh;  // another thread of this process made one first; `spawner` is that one now
    }
    return *spawner;
  }

  // Runs the fork on the spawner thread; yields its pid (or -errno).
  pid_t fork_guard(const Prepared& p, int status_read, int status_write) {
    // Shared with the job: the spawner may still be inside set_value when this call has its answer.
    auto done = std::make_shared<std::promise<pid_t>>();
    auto result = done->get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back([this, &p, status_read, status_write, done] {
        const pid_t pid = ::fork();
        const int error = errno;
        if (pid == 0) {
          ::close(status_read);
          run_guard(p, status_write);
        }
        if (pid > 0) ++live_;  // under the lock: the thread cannot end while this guard lives
        done->set_value(pid < 0 ? -error : pid);
      });
      if (!running_) {
        running_ = true;
        try {
          // Detached: it ends by itself once it has nothing to do, and a forked child has nothing to join.
          std::thread([this] { serve(); }).detach();
        } catch (const std::system_error& e) {
          running_ = false;
          jobs_.pop_back();
          done->set_value(-e.code().value());
        }
      }
    }
    wake_.notify_all();
    return result.get();
  }

  void guard_ended() {
    {
      std::lock_guard lock(mutex_);
      --live_;
    }
    wake_.notify_all();
  }

 private:
  explicit Spawner(pid_t owner) : owner_(owner) {}

  void serve() {
    // Signals of the host go to its other threads.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !jobs_.empty() || live_ == 0; });
      if (jobs_.empty()) break;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      job();  // the lock is held: one fork at a time, and the count is current when it returns
    }
    running_ = false;
  }

  const pid_t owner_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool running_ = false;
  std::size_t live_ = 0;
};

Result<Child> guarded_spawn(const SpawnRequest& request) {
  int out_fds[2];
  int err_fds[2];
  int status_fds[2];
  if (make_pipe(out_fds) != 0) return make_error(system_error_text(errno));
  Pipe out_read(out_fds[0]), out_write(out_fds[1]);
  if (make_pipe(err_fds) != 0) return make_error(system_error_text(errno));
  Pipe err_read(err_fds[0]), err_write(err_fds[1]);
  if (make_pipe(status_fds) != 0) return make_error(system_error_text(errno));
  Pipe status_read(status_fds[0]), status_write(status_fds[1]);

  Prepared p;
  p.candidates = program_candidates(request.program);
  p.argv_storage.push_back(request.program);
  p.argv_storage.insert(p.argv_storage.end(), request.args.begin(), request.args.end());
  p.argv = c_strings(p.argv_storage);
  p.env_storage = request.environment ? *request.environment : environment_with({});
  p.envp = c_strings(p.env_storage);
  p.working_directory = request.working_directory;
  p.null_stdin = request.stdin_mode == Stdin::Null;
  p.out_write = out_write.fd();
  p.err_write = err_write.fd();
  p.host = ::getpid();

  const pid_t guard = Spawner::instance().fork_guard(p, status_read.fd(), status_write.fd());
  if (guard < 0) return make_error(system_error_text(-guard));
  status_write.close();
  out_write.close();
  err_write.close();

  // Read to the end: the guard closes its end once the program is forked, the program's end closes with its
  // exec (or after it reported why there was none).
  pid_t program = -1;
  int error = 0;
  Report r{};
  std::size_t have = 0;
  for (;;) {
    long n = status_read.read(reinterpret_cast<char*>(&r) + have, sizeof r - have);
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
    if (have < sizeof r) continue;
    have = 0;
    if (r.kind == 'P') program = r.value;
    if (r.kind == 'E') error = r.value;
  }
  if (program < 0 && error == 0) error = ECHILD;  // the guard ended without a word
  if (error != 0) {
    end_now(ChildHandle{program, true, guard, ::getpid()});
    return make_error(system_error_text(error));
  }
  Child child;
  child.pid = program;
  child.stdout_pipe = std::move(out_read);
  child.stderr_pipe = std::move(err_read);
  child.own_group = true;
  child.guard_pid = guard;
  child.parent_pid = ::getpid();
  return child;
}

#endif

void wait_quietly(std::int64_t pid) noexcept {
  int status = 0;
  while (::waitpid(static_cast<pid_t>(pid), &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Result<Child> spawn(const SpawnRequest& request) {
#if defined(__linux__)
  if (request.own_group) return guarded_spawn(request);
#endif
  return plain_spawn(request);
}

void end_now(const ChildHandle& child) noexcept {
  if (child.parent_pid > 0 && child.parent_pid != ::getpid()) return;
#if defined(__linux__)
  if (child.guard_pid > 0) {
    ::kill(static_cast<pid_t>(child.guard_pid), SIGTERM);
    wait_quietly(child.guard_pid);
    Spawner::instance().guard_ended();
    return;
  }
#endif
  if (child.pid <= 0) return;
  if (child.own_group) ::kill(-static_cast<pid_t>(child.pid), SIGKILL);
  ::kill(static_cast<pid_t>(child.pid), SIGKILL);
  wait_quietly(child.pid);
}

std::optional<ExitStatus> wait(std::int64_t pid) noexcept {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(static_cast<pid_t>(pid), &status, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::nullopt;
    break;
  }
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.exited = true;
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.code = WTERMSIG(status);
  }
  return s;
}

bool kill_now(std::int64_t pid) noexcept {
  return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

Result<Captured> run_and_capture(SpawnRequest request) {
  request.stdin_mode = Stdin::Null;
  auto spawned = spawn(request);
  if (!spawned) return make_error(spawned.error());
  Child& child = *spawned;
  Captured captured;
  pollfd fds[2] = {{child.stdout_pipe.fd(), POLLIN, 0}, {child.stderr_pipe.fd(), POLLIN, 0}};
  std::string* sinks[2] = {&captured.out, &captured.err};
  Pipe* pipes[2] = {&child.stdout_pipe, &child.stderr_pipe};
  int open_count = 2;
  char buf[8192];
  while (open_count > 0) {
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      long n = pipes[i]->read(buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        pipes[i]->close();
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  auto status = wait(child.pid);
  if (!status) return make_error(system_error_text(errno));
  captured.status = *status;
  return captured;
}

}  // namespace kelvo::process
