/*
 * Runs a command by creating an exec, reading its output stream to the end and then polling for
 * the exit code. run_exec returns a non-zero code as an ordinary result. exec_with_conditions
 * builds on it: it marks a log position, runs the command, has command_failed throw on a non-zero
 * code, and only then waits for the conditions in turn.
 */
#include "container_exec.hpp"

#include <fmt/format.h>

#include <optional>
#include <stdexcept>
#include <utility>

#include "container_output.hpp"
#include "container_wait.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/runtime.hpp"

namespace kelvo::docker {

namespace asio = boost::asio;
using clock = std::chrono::steady_clock;

namespace {

std::string command_text(const std::vector<std::string>& cmd) {
  std::string out;
  for (const auto& c : cmd) {
    if (!out.empty()) out.push_back(' ');
    out += c;
  }
  return out;
}

}  // namespace

namespace detail {

awaitable<ExecResult> run_exec(DockerClient& client, const std::string& id, const std::string& name,
                               const std::vector<std::string>& command) {
  if (command.empty()) throw std::runtime_error("exec: the command is empty");
  ExecOptions o;
  o.cmd = command;
  auto exec_id = co_await client.create_exec(id, o);
  auto stream = co_await client.start_exec(exec_id);
  ExecResult r;
  while (auto f = co_await stream.next()) {
    if (f->source == LogSource::Stderr) {
      r.stderr_text += f->payload;
    } else if (f->source == LogSource::Stdout || f->source == LogSource::Raw) {
      r.stdout_text += f->payload;
    }
  }
  // The output ends when the process does; its exit code may show a moment later.
  auto exited = [&](rt::Clock::duration) -> awaitable<std::optional<std::int64_t>> {
    auto info = co_await client.inspect_exec(exec_id);
    // A code of 0 still makes a filled optional, so success ends the polling just as a failure
    // does.
    if (!info.running && info.exit_code) co_return *info.exit_code;
    co_return std::nullopt;
  };
  // 100 attempts 20 ms apart give the code about two seconds to show before the throw below.
  if (auto code = co_await rt::retry_until(rt::Attempts{100}, std::chrono::milliseconds(20), exited)) {
    r.exit_code = *code;
    co_return r;
  }
  throw std::runtime_error(
      fmt::format("command `{}` in container {} did not report an exit code", command_text(command), name));
}

[[noreturn]] void command_failed(const std::vector<std::string>& command, const std::string& name,
                                 const ExecResult& r, const std::vector<std::string>& secrets) {
  std::string out =
      mask_secrets(tail_text(r.stderr_text.empty() ? r.stdout_text : r.stderr_text, 10), secrets);
  throw std::runtime_error(fmt::format("command `{}` in container {} exited with code {}{}",
                                       command_text(command), name, r.exit_code,
                                       out.empty() ? std::string() : ": " + out));
}

awaitable<ExecResult> exec_with_conditions(std::shared_ptr<DockerClient> client, std::string id,
                                           std::string name, StartedContainerCommand command,
                                           std::chrono::milliseconds timeout,
                                           std::vector<std::string> secrets) {
  Watch watch(client, id, name, secrets);
  co_await watch.open("0");
  // Taken before the command runs, so that lines logged while it runs still count.
  auto from = watch.position();
  // The conditions share this deadline, and the command's own run time counts against it: a 10 s
  // timeout and a 7 s command leave them 3 s.
  auto deadline = clock::now() + timeout;
  auto r = co_await run_exec(*client, id, name, command.command);
  if (r.exit_code != 0) command_failed(command.command, name, r, secrets);
  for (const auto& c : command.conditions)
    co_await watch.wait(c, from, deadline, timeout, std::chrono::milliseconds(100));
  co_return r;
}

}  // namespace detail

}  // namespace kelvo::docker
