/*
 * Runs a program as a child process together with child components. A start brings up the children
 * in order, spawns the program, hands its two output pipes to detached threads and then waits for
 * the readiness checks. A stop goes the other way: the program is ended first, then the children
 * in reverse order. child_ links the two: start() fills it, and stop() or the destructor ends the
 * process it holds.
 */
#include "kelvo/executable_component/executable_component.hpp"

#include <fmt/format.h>

#include <system_error>
#include <thread>

#include "kelvo/executable_component/output.hpp"
#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/events.hpp"

namespace ev = kelvo::events;

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_executable_component::executable_component";

void readiness_passed(const std::string& name, const std::string& target) {
  KELVO_DEBUG(ev::field("component", ev::display(name)), ev::field("readiness_target", ev::display(target)),
              ev::message("readiness check passed"));
}
void all_readiness_passed(const std::string& name) {
  KELVO_DEBUG(ev::field("component", ev::display(name)), ev::message("all readiness checks passed"));
}
}  // namespace

namespace kelvo::components {

ExecutableComponent::ExecutableComponent(std::string name, std::vector<NameValue> env_vars,
                                         std::vector<NameValue> runtime_args,
                                         std::vector<ReadinessCheck> readiness_checks,
                                         std::optional<std::vector<std::unique_ptr<Component>>> children,
                                         std::optional<std::filesystem::path> executable_path)
    : name_(std::move(name)),
      env_vars_(std::move(env_vars)),
      runtime_args_(std::move(runtime_args)),
      readiness_checks_(std::move(readiness_checks)),
      children_(std::move(children)),
      executable_path_(std::move(executable_path)) {}

ExecutableComponent::~ExecutableComponent() {
  // Covers a start that aborted after the spawn as well as a component dropped while running.
  // After stop() child_ is empty, so the process is not ended twice.
  if (child_ && !child_->reaped) process::end_now(child_->handle);
}

void ExecutableComponent::add_child(std::unique_ptr<Component> child) {
  // The list is made on first use. A child added after start() has gone through the list is not
  // started by it, though stop() will still visit it.
  if (!children_) children_.emplace();
  children_->push_back(std::move(child));
}

awaitable<void> ExecutableComponent::start() {
  if (children_) {
    // One at a time, so each child's start has finished before the next begins. If one throws,
    // this component's program is not spawned.
    for (auto& c : *children_) co_await c->start();
  }
  KELVO_DEBUG(ev::field("component", ev::display(name_)), ev::field("phase", "start_begin"),
              ev::message("starting"));
  if (executable_path_) {
    KELVO_DEBUG(ev::field("component", ev::display(name_)),
                ev::field("executable_path", executable_path_->string()), ev::field("phase", "spawn_begin"),
                ev::message("spawning child process"));
    process::SpawnRequest req{executable_path_->string(), {}};
    // Only the values are passed: the pair ("port", "--port=80") gives the single argument
    // --port=80.
    for (const auto& [arg_name, value] : runtime_args_) req.args.push_back(value);
    req.environment = process::environment_with(env_vars_);
    // Its own group, so that a stop ends what it started too; tied to this process's life.
    req.own_group = true;
    auto spawned = process::spawn(req);
    if (!spawned) {
      throw Abort(fmt::format("{}: spawn failed: failed to spawn process: {}", name_, spawned.error()));
    }
    process::Child child = std::move(*spawned);
    KELVO_DEBUG(ev::field("component", ev::display(name_)), ev::field("pid", std::uint64_t(child.pid)),
                ev::field("phase", "spawned"), ev::message("child process spawned"));
    // Stored before the threads are made and the checks run, since both can throw and the
    // destructor finds the process through child_.
    child_ = RunningChild{child.handle(), false, process::ChildRecord::note(child.pid)};
    // Each pipe gets its own thread; reading them in turn could block the program once the buffer
    // of the unread pipe is full.
    for (process::Pipe* p : {&child.stdout_pipe, &child.stderr_pipe}) {
      try {
        // std::thread copies the name and takes over the pipe, so the detached thread does not
        // touch this component and may outlive it.
        std::thread(pump_child_output, name_, std::move(*p)).detach();
      } catch (const std::system_error& e) {
        throw Abort(fmt::format("failed to spawn thread: {}", process::system_error_text(e.code().value())));
      }
    }
  }
  // Runs even without an executable path. A failing check aborts the start but leaves the program
  // running until stop() or the destructor ends it.
  co_await run_readiness_checks(name_, readiness_checks_, readiness_passed, all_readiness_passed);
  KELVO_DEBUG(ev::field("component", ev::display(name_)), ev::field("phase", "start_done"),
              ev::message("started"));
}

awaitable<void> ExecutableComponent::stop() {
  if (stopped_) co_return;
  KELVO_DEBUG(ev::field("component", ev::display(name_)), ev::field("phase", "stop_begin"),
              ev::message("stopping"));
  // Empties child_ before the process is ended, so the destructor cannot act on the same pid later
  // and pid() gives nullopt from here on.
  if (auto child = std::exchange(child_, std::nullopt)) {
    KELVO_DEBUG(ev::field("component", ev::display(name_)),
                ev::field("pid", std::uint64_t(child->handle.pid)), ev::field("phase", "kill_begin"),
                ev::message("killing child process"));
    if (!child->reaped) process::end_now(child->handle);
  }
  KELVO_DEBUG(ev::field("component", ev::display(name_)), ev::field("phase", "stop_done"),
              ev::message("stopped"));
  if (children_) {
    // Children started as A, B, C are stopped as C, B, A, each one finished before the next.
    for (auto it = children_->rbegin(); it != children_->rend(); ++it) co_await (*it)->stop();
  }
  // Set last, so if a child's stop throws, a further stop() goes through the children again.
  stopped_ = true;
}

}  // namespace kelvo::components
