/*
 * Takes a dependency through start, stop, reset and a forced stop on destruction; the kind
 * supplies the steps for its container and its readiness. Children start before the container and
 * are stopped after it, last to first. The flags record how far a start got: those for children
 * and container are set before the step they cover, running_ only after the last one, so a start
 * that aborts halfway can still be undone by stop(). A failed restart leaves restart_failure_ set,
 * which makes a later reset try again instead of taking the dependency for one that was never
 * started.
 */
#include "kelvo/core/dependency_base.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <initializer_list>
#include <system_error>
#include <thread>
#include <utility>

#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/events.hpp"

namespace kelvo {

namespace asio = boost::asio;
namespace ev = kelvo::events;

namespace {

// The events of the base are the kind's: their target and module path are the kind's text, not this file's.
void emit_event(std::string_view target, ev::Level level, std::uint32_t line,
                std::initializer_list<ev::Field> fields) {
  const ev::Metadata metadata{target, target, __FILE__, line, level};
  ev::emit(metadata, fields);
}

}  // namespace

// Tests the level before building the fields, so a disabled event costs no formatting or copying.
// Reads texts_, hence usable only inside the members of DependencyBase.
#define KELVO_KIND_EVENT(level, ...)                                                   \
  do {                                                                                 \
    if (ev::enabled(level)) emit_event(texts_.target, level, __LINE__, {__VA_ARGS__}); \
  } while (0)

DependencyBase::DependencyBase(Texts texts, std::string id,
                               std::optional<std::vector<std::unique_ptr<Dependency>>> children)
    : texts_(texts), id_(std::move(id)), children_(std::move(children)) {}

// Only stores the child; a later start() of this dependency is what starts it.
void DependencyBase::add_child(std::unique_ptr<Dependency> child) {
  if (!children_) children_.emplace();
  children_->push_back(std::move(child));
}

std::vector<const Dependency*> DependencyBase::children() const {
  std::vector<const Dependency*> out;
  if (children_) {
    for (const auto& c : *children_) out.push_back(c.get());
  }
  return out;
}

std::vector<Dependency*> DependencyBase::children_mut() {
  std::vector<Dependency*> out;
  if (children_) {
    for (auto& c : *children_) out.push_back(c.get());
  }
  return out;
}

// The default does nothing. The argument is true when start() calls it and false after a restart,
// so a kind can tell a first start from a container that came back.
awaitable<void> DependencyBase::after_ready(bool) {
  co_return;
}

void DependencyBase::log_phase(std::string_view phase, std::string_view message) const {
  KELVO_KIND_EVENT(ev::Level::Debug, ev::field("dependency", id_), ev::field("phase", phase),
                   ev::message(std::string(message)));
}

void DependencyBase::log_elapsed(std::string_view message, Clock::time_point since) const {
  KELVO_KIND_EVENT(ev::Level::Debug, ev::field("dependency", id_),
                   ev::field("elapsed", ev::elapsed<Clock>(since, Clock::now())),
                   ev::message(std::string(message)));
}

// Takes a ready-made list of fields, which the macro cannot, and puts it between the identifier
// and the message; these two are the extra 2 in the reserve.
void DependencyBase::log_event(ev::Level level, std::string_view message,
                               std::initializer_list<ev::Field> fields) const {
  if (!ev::enabled(level)) return;
  std::vector<ev::Field> all;
  all.reserve(fields.size() + 2);
  all.push_back(ev::field("dependency", id_));
  all.insert(all.end(), fields.begin(), fields.end());
  all.push_back(ev::message(std::string(message)));
  const ev::Metadata metadata{texts_.target, texts_.target, __FILE__, __LINE__, level};
  ev::emit(metadata, all);
}

void DependencyBase::log_started(Clock::time_point since) const {
  log_elapsed(texts_.started, since);
}

void DependencyBase::log_stopped(Clock::time_point since) const {
  log_elapsed("stopped", since);
}

void DependencyBase::log_drop_while_running() const {
  KELVO_KIND_EVENT(ev::Level::Warn, ev::field("dependency", id_),
                   ev::message(std::string(texts_.drop_while_running)));
}

void DependencyBase::log_forced_stop_failed(const std::string& error) const {
  KELVO_KIND_EVENT(ev::Level::Warn, ev::field("dependency", id_), ev::field("error", error),
                   ev::message("forced stop failed"));
}

// An abort in any step leaves this at once with running_ still false and nothing undone: the
// caller has to call stop(), or the drop does it.
awaitable<void> DependencyBase::start() {
  if (running_) co_return;
  log_phase("start_begin", "starting");
  const auto begin = Clock::now();
  if (children_ && !children_->empty()) {
    // Set before the first child starts: if the second of three aborts, stop() must still reach
    // the first. It then calls stop() on all three, including the one never started.
    children_started_ = true;
    for (auto& child : *children_) co_await child->start();
  }
  const auto container_begin = Clock::now();
  // Set before the await, so that stop_on_drop() also cleans up after a container start that
  // aborted midway.
  container_started_ = true;
  co_await start_container();
  if (texts_.step_timings) log_elapsed("container start finished", container_begin);
  const auto ready_begin = Clock::now();
  co_await wait_ready();
  if (texts_.step_timings) log_elapsed("readiness wait finished", ready_begin);
  co_await after_ready(true);
  running_ = true;
  log_started(begin);
}

// An abort of one child ends the loop, and the children before it in the list are not stopped by
// this call.
awaitable<void> DependencyBase::stop_children() {
  if (!children_) co_return;
  for (auto it = children_->rbegin(); it != children_->rend(); ++it) co_await (*it)->stop();
}

// The container's stop runs whatever the state, so the kind's stop_container() must cope with
// having nothing to stop. If it aborts, the flags keep their values and a later stop() goes
// through the same steps again.
awaitable<void> DependencyBase::stop() {
  co_await stop_container();
  container_started_ = false;
  restart_failure_.reset();
  if (running_) {
    log_phase("stop_begin", "stopping");
    const auto begin = Clock::now();
    co_await stop_children();
    children_started_ = false;
    running_ = false;
    log_stopped(begin);
  } else if (children_started_) {
    // Reached after a start that aborted or a restart that failed, when children may be up
    // although this dependency is not running. They are stopped without events of its own.
    co_await stop_children();
    children_started_ = false;
  }
}

// Does nothing for a dependency that is neither running nor down from a failed restart. With
// stop_then_start the children are cycled too; otherwise restart() replaces only the container and
// leaves them running.
awaitable<void> DependencyBase::hard_reset() {
  if (!running_ && !restart_failure_) co_return;
  log_phase("hard_reset", texts_.restarting);
  if (texts_.hard_reset == HardReset::stop_then_start) {
    co_await stop();
    co_await start();
    co_return;
  }
  co_await restart();
}

// Unlike hard_reset(), leaves a running dependency alone and acts only on an earlier failed
// restart.
awaitable<void> DependencyBase::restart_if_down() {
  if (!restart_failure_) co_return;
  log_phase("hard_reset", texts_.restarting);
  co_await restart();
}

awaitable<void> DependencyBase::restart() {
  co_await stop_container();
  running_ = false;
  // Until the restart has finished, the dependency counts as down (not as stopped): a failed restart is
  // tried again by the next reset, which never reports success while it is down.
  restart_failure_ = "its restart did not finish";
  try {
    co_await start_container();
    co_await wait_ready();
    co_await after_ready(false);
  } catch (const std::exception& e) {
    // Replaces the provisional text with the real error. Something thrown that is no
    // std::exception passes by, and the provisional text stands.
    restart_failure_ = e.what();
    throw;
  }
  restart_failure_.reset();
  running_ = true;
}

// To be called while the kind's own part still exists, as stop() needs its stop_container(). A
// start that aborted halfway is stopped as well, but without the warning.
void DependencyBase::stop_on_drop() noexcept {
  if (running_) log_drop_while_running();
  if (!(running_ || container_started_ || children_started_)) return;
  // The stop runs to completion on an executor of its own, on a fresh thread, so that a runtime worker
  // dropping the dependency is never made to wait for work queued behind itself.
  auto force_stop = [this] {
    try {
      rt::run_to_completion(stop());
    } catch (...) {
      log_forced_stop_failed(abort_text(std::current_exception()));
    }
  };
  try {
    // The thread is joined before this returns, so the captured `this` outlives the work.
    rt::run_on_joined_thread(force_stop);
  } catch (const rt::ThreadUnavailable&) {
    force_stop();  // no thread to be had: stop on this one
  }
}

}  // namespace kelvo
