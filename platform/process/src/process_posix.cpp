// The one POSIX-specific source of process handling.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstring>
#include <map>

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

Result<Child> spawn(const SpawnRequest& request) {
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

  pid_t pid = -1;
  int rc =
      request.program.find('/') == std::string::npos
          ? ::posix_spawnp(&pid, request.program.c_str(), &attrs.actions, nullptr, argv.data(), envp.data())
          : ::posix_spawn(&pid, request.program.c_str(), &attrs.actions, nullptr, argv.data(), envp.data());
  if (rc != 0) return make_error(system_error_text(rc));
  Child child;
  child.pid = pid;
  child.stdout_pipe = std::move(out_read);
  child.stderr_pipe = std::move(err_read);
  return child;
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
