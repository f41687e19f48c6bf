/*
 * Brings a match up and down in phases. start() starts the dependencies together, then runs the
 * playbooks marked for it, then starts the components; stop() goes the other way. Start items turn
 * an abort into a result, so that a phase can gather them and hand them to fail_start, which tears
 * down before raising. Stop items let an abort escape, so that the group ends at the first one.
 * While such a phase runs, its dependencies or components are owned by the items, and survivors
 * are put back into the match afterwards.
 */
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <utility>

#include "kelvo/core/match.hpp"
#include "kelvo/platform/events.hpp"
#include "phase_group.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo::matches";
}  // namespace

namespace kelvo {

// The constructor falls back to this clock when it is handed an empty one, so clock_ can be called
// without a check.
MonotonicClock steady_monotonic_clock() {
  return [] { return std::chrono::steady_clock::now(); };
}

namespace matches {

namespace ev = kelvo::events;
using TimePoint = std::chrono::steady_clock::time_point;

namespace {

ev::Display elapsed(TimePoint from, TimePoint to) {
  return ev::elapsed<std::chrono::steady_clock>(from, to);
}

// An abort that is not raised (a later item's, or one superseded by a later abort) is logged before it goes,
// so that a root cause is never lost silently.
void log_discarded(const std::string& match_name, const std::string& item, const std::exception_ptr& error) {
  KELVO_WARN(ev::message("abort discarded"), ev::field("match_name", ev::display(match_name)),
             ev::field("item", ev::display(item)), ev::field("error", abort_text(error)));
}

// Pairs an abort with a label such as "dependency db" or "component 2", because the object it came
// from may already be destroyed when the abort is logged.
struct ItemAbort {
  std::exception_ptr error;
  std::string item;
};

// Result of one dependency start. Either error is set and dependency is null, or the reverse; id
// and match_name are copies, so they can be logged in both cases.
struct DependencyStart {
  std::string id;
  std::string match_name;
  TimePoint start;
  std::size_t position = 0;
  std::unique_ptr<Dependency> dependency;  // null when its start aborted
  std::exception_ptr error;
};

// Takes the name and the dependency by value, so that the coroutine frame keeps them alive across
// suspensions. The clock is borrowed and must outlive the item.
awaitable<DependencyStart> start_dependency_timed(std::string match_name,
                                                  std::unique_ptr<Dependency> dependency,
                                                  std::size_t position, const MonotonicClock* clock) {
  DependencyStart r;
  r.id = std::string(dependency->id());
  r.match_name = std::move(match_name);
  r.position = position;
  r.start = (*clock)();
  // An abort is stored rather than thrown, so one failing dependency does not hide the aborts of
  // the others and start() sees them all.
  try {
    co_await dependency->start();
  } catch (...) {
    r.error = std::current_exception();
  }
  if (r.error)
    dependency.reset();  // a dependency whose start aborted leaves the match here
  else
    r.dependency = std::move(dependency);
  co_return r;
}

struct PlaybookRun {
  std::string id;
  std::string match_name;
  TimePoint start;
  std::unique_ptr<ActivePlaybook> handle;
  std::exception_ptr error;
};

// Unlike the other start items this one borrows: the playbook stays in playbooks_, and the span
// views a vector in the frame of start().
awaitable<PlaybookRun> run_playbook_timed(std::string id, std::string match_name, ManagedPlaybook& playbook,
                                          std::span<Dependency* const> dependencies,
                                          const MonotonicClock* clock) {
  PlaybookRun r;
  r.id = std::move(id);
  r.match_name = std::move(match_name);
  r.start = (*clock)();
  try {
    r.handle = co_await playbook.run(dependencies);
  } catch (...) {
    r.error = std::current_exception();
  }
  co_return r;
}

struct ComponentStart {
  std::string match_name;
  TimePoint start;
  std::size_t position = 0;
  std::unique_ptr<Component> component;  // null when its start aborted
  std::exception_ptr error;
};

awaitable<ComponentStart> start_component_timed(std::string match_name, std::unique_ptr<Component> component,
                                                std::size_t position, const MonotonicClock* clock) {
  ComponentStart r;
  r.match_name = std::move(match_name);
  r.position = position;
  r.start = (*clock)();
  try {
    co_await component->start();
  } catch (...) {
    r.error = std::current_exception();
  }
  if (r.error)
    component.reset();
  else
    r.component = std::move(component);
  co_return r;
}

// Nothing is caught here, so an abort leaves the coroutine and ends the group in run_stops. The
// slot behind back is filled as the last step, so a component whose stop aborted is destroyed with
// the frame.
awaitable<void> stop_component_timed(std::string match_name, std::unique_ptr<Component> component,
                                     std::size_t position, std::unique_ptr<Component>* back,
                                     const MonotonicClock* clock) {
  TimePoint start = (*clock)();
  co_await component->stop();
  KELVO_INFO(ev::message("component stopped"), ev::field("match_name", ev::display(match_name)),
             ev::field("component_index", std::uint64_t{position}),
             ev::field("elapsed", elapsed(start, (*clock)())), ev::field("phase", "component_stop_complete"));
  *back = std::move(component);
}

awaitable<void> stop_dependency_timed(std::string match_name, std::unique_ptr<Dependency> dependency,
                                      std::unique_ptr<Dependency>* back, const MonotonicClock* clock) {
  std::string id(dependency->id());
  TimePoint start = (*clock)();
  co_await dependency->stop();
  KELVO_INFO(ev::message("dependency stopped"), ev::field("match_name", ev::display(match_name)),
             ev::field("dependency", ev::display(id)), ev::field("elapsed", elapsed(start, (*clock)())),
             ev::field("phase", "dependency_stop_complete"));
  *back = std::move(dependency);
}

// An item that failed outside its guard ends the start at once, without a teardown.
template <class T>
std::vector<T> values_or_rethrow(std::vector<rt::Outcome<T>>&& outcomes) {
  std::vector<T> values;
  values.reserve(outcomes.size());
  for (auto& o : outcomes) {
    // Outcomes are checked in item order, so the failure with the lowest index is raised. Aborts
    // from start() or run() do not show up here, as the items store those in their result.
    if (!o.ok()) std::rethrow_exception(o.error);
    values.push_back(std::move(*o.value));
  }
  return values;
}

// The failure path of a start: tear down, then raise the first abort in configuration order again.
awaitable<void> fail_start(Match& match, std::vector<ItemAbort> aborts) {
  // Needs at least one abort, since front() is raised below. The surviving items must already be
  // back in the match, as teardown stops just what it finds there.
  try {
    co_await match.teardown();
  } catch (...) {
    // The teardown's abort is raised instead; the items' aborts go.
    for (const auto& a : aborts) log_discarded(match.name(), a.item, a.error);
    throw;
  }
  // Index 0 is raised below, so logging begins at 1. With aborts from b and c, in that order, c is
  // logged and b is raised.
  for (std::size_t i = 1; i < aborts.size(); ++i)
    log_discarded(match.name(), aborts[i].item, aborts[i].error);
  std::rethrow_exception(aborts.front().error);
}

// Runs stop items until the first abort, which is raised again; the other items are no longer driven.
awaitable<void> run_stops(std::vector<awaitable<void>> items, const std::string& match_name,
                          std::vector<std::string> labels) {
  auto failure = co_await detail::run_until_first_abort(std::move(items));
  if (!failure) co_return;
  // A discarded abort carries just its item's index, so labels must have one entry per item, in
  // the same order.
  for (const auto& [index, error] : failure->discarded) log_discarded(match_name, labels[index], error);
  std::rethrow_exception(failure->raised);
}

}  // namespace

Match::Match(std::string name, std::vector<std::unique_ptr<Dependency>> dependencies,
             std::vector<std::unique_ptr<Component>> components, std::vector<MatchPlaybook> playbooks,
             MonotonicClock clock)
    : name_(std::move(name)),
      dependencies_(std::move(dependencies)),
      components_(std::move(components)),
      playbooks_(std::move(playbooks)),
      clock_(clock ? std::move(clock) : steady_monotonic_clock()) {}

Match::~Match() {
  // Explicit resets fix the drop order, front to back within each list, whatever order the members
  // are declared in. No stop() is run here, because a destructor cannot await a coroutine.
  for (auto& d : dependencies_) d.reset();
  for (auto& c : components_) c.reset();
  for (auto& p : playbooks_) p.playbook.reset();
  for (auto& a : active_playbooks_) a.reset();
}

const Dependency* Match::find_dependency(std::string_view id) const {
  return find_dependency_by_identifier(std::span<const std::unique_ptr<Dependency>>(dependencies_), id);
}

Dependency* Match::find_dependency_mut(std::string_view id) {
  return find_dependency_by_identifier_mut(std::span<std::unique_ptr<Dependency>>(dependencies_), id);
}

// Runs one playbook on demand, marked for start or not. The handle goes to the caller and is not
// added to active_playbooks_, so teardown does not release it. An unknown id yields null; with
// duplicate ids the first entry is used.
awaitable<std::unique_ptr<ActivePlaybook>> Match::run_playbook(std::string id) {
  for (auto& entry : playbooks_) {
    if (entry.playbook->id() != id) continue;
    std::vector<Dependency*> dependencies;
    dependencies.reserve(dependencies_.size());
    for (auto& d : dependencies_) dependencies.push_back(d.get());
    co_return co_await entry.playbook->run(dependencies);
  }
  co_return nullptr;
}

// Stops one item at a time, and the first abort ends it with the later steps undone. The
// dependencies and components stay in their lists and started_ is not touched. After a failed
// start, components_ may still hold components that were never started, and these get a stop()
// too.
awaitable<void> Match::teardown() {
  // Testing before decrementing keeps the unsigned index from wrapping: with 3 components the body
  // sees 2, 1, 0, and with none it is skipped.
  for (std::size_t i = components_.size(); i-- > 0;) co_await components_[i]->stop();
  co_await drop_active_playbooks();
  for (std::size_t i = dependencies_.size(); i-- > 0;) co_await dependencies_[i]->stop();
}

// Tries every handle even if some fail, then raises the first error and logs the others. If the
// second and third of three fail, the second is raised and the third is logged as "playbook " plus
// its id.
awaitable<void> Match::drop_active_playbooks() {
  // The list is taken out before the first suspension, so a later call, such as one from teardown
  // after a failure here, does not release a playbook twice.
  auto list = std::move(active_playbooks_);
  active_playbooks_.clear();
  std::exception_ptr first;
  for (auto& playbook : list) {
    std::string id(playbook->id());
    std::exception_ptr error;
    try {
      // The clean-up blocks until it has finished: off the workers, one playbook after another.
      co_await rt::run_blocking([&playbook] {
        // Destroys the playbook inside the blocking call as well, even when release() throws, so
        // that its destructor does not run on a worker either.
        struct Release {
          std::unique_ptr<ActivePlaybook>& p;
          ~Release() { p.reset(); }
        } release{playbook};
        playbook->release();
      });
    } catch (...) {
      error = std::current_exception();
    }
    if (!error) continue;
    if (!first)
      first = error;
    else
      log_discarded(name_, "playbook " + id, error);
  }
  if (first) std::rethrow_exception(first);
}

awaitable<void> Match::start() {
  // started_ is set at the very end, so a second call on a running match does nothing, while a
  // start that aborted leaves it false and stop() then takes the teardown path.
  if (started_) co_return;
  KELVO_INFO(ev::message("starting"), ev::field("match_name", ev::display(name_)),
             ev::field("phase", "start_begin"));
  const TimePoint match_start = clock_();

  // Phase 1: dependencies.
  {
    const std::size_t count = dependencies_.size();
    auto dependencies = std::move(dependencies_);
    dependencies_.clear();
    if (count != 0)
      KELVO_INFO(ev::message("starting dependencies"), ev::field("match_name", ev::display(name_)),
                 ev::field("dependency_count", std::uint64_t{count}),
                 ev::field("phase", "dependencies_start_begin"));
    const TimePoint phase_start = clock_();
    std::vector<awaitable<DependencyStart>> items;
    items.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
      items.push_back(start_dependency_timed(name_, std::move(dependencies[i]), i, &clock_));
    auto results = values_or_rethrow(co_await rt::run_all(std::move(items)));
    std::vector<ItemAbort> aborts;
    // With dependencies a, b and c where b and c abort, dependencies_ becomes {a} and aborts holds
    // b and c. fail_start then stops a, logs c and raises b.
    for (auto& r : results) {
      if (r.error) {
        aborts.push_back({r.error, "dependency " + r.id});
        continue;
      }
      KELVO_INFO(ev::message("dependency started"), ev::field("match_name", ev::display(r.match_name)),
                 ev::field("dependency", ev::display(r.id)), ev::field("elapsed", elapsed(r.start, clock_())),
                 ev::field("phase", "dependency_start_complete"));
      dependencies_.push_back(std::move(r.dependency));  // results are in position order already
    }
    if (!aborts.empty()) {
      co_await fail_start(*this, std::move(aborts));
      co_return;
    }
    if (count != 0)
      KELVO_INFO(ev::message("dependencies started"), ev::field("match_name", ev::display(name_)),
                 ev::field("elapsed", elapsed(phase_start, clock_())),
                 ev::field("dependency_count", std::uint64_t{count}),
                 ev::field("phase", "dependencies_start_end"));
  }

  // Phase 2: the playbooks marked to run at start.
  std::vector<ManagedPlaybook*> selected;
  // Entries without the flag are left alone here; run_playbook can run them later by id.
  for (auto& entry : playbooks_)
    if (entry.exec_on_dependency_start) selected.push_back(entry.playbook.get());
  if (!selected.empty()) {
    KELVO_INFO(ev::message("running playbooks in parallel"), ev::field("match_name", ev::display(name_)),
               ev::field("playbook_count", std::uint64_t{selected.size()}),
               ev::field("phase", "playbook_parallel_begin"));
    const TimePoint phase_start = clock_();
    std::vector<Dependency*> dependencies;
    dependencies.reserve(dependencies_.size());
    // The pointers can be taken only now, after phase 1 has refilled dependencies_ with the
    // started ones.
    for (auto& d : dependencies_) dependencies.push_back(d.get());
    std::vector<awaitable<PlaybookRun>> items;
    items.reserve(selected.size());
    for (ManagedPlaybook* playbook : selected)
      items.push_back(run_playbook_timed(std::string(playbook->id()), name_, *playbook,
                                         std::span<Dependency* const>(dependencies), &clock_));
    auto results = values_or_rethrow(co_await rt::run_all(std::move(items)));
    std::vector<ItemAbort> aborts;
    std::vector<std::unique_ptr<ActivePlaybook>> handles;
    for (auto& r : results) {
      if (r.error) {
        aborts.push_back({r.error, "playbook " + r.id});
        continue;
      }
      KELVO_INFO(ev::message("playbook applied"), ev::field("match_name", ev::display(r.match_name)),
                 ev::field("playbook", ev::display(r.id)), ev::field("elapsed", elapsed(r.start, clock_())),
                 ev::field("phase", "playbook_run_complete"));
      handles.push_back(std::move(r.handle));
    }
    // Kept whether or not a run aborted, so that a teardown drops what was applied.
    co_await drop_active_playbooks();
    active_playbooks_ = std::move(handles);
    if (!aborts.empty()) {
      co_await fail_start(*this, std::move(aborts));
      co_return;
    }
    KELVO_INFO(ev::message("playbooks complete"), ev::field("match_name", ev::display(name_)),
               ev::field("elapsed", elapsed(phase_start, clock_())),
               ev::field("phase", "playbook_parallel_end"));
  }

  // Phase 3: components.
  {
    const std::size_t count = components_.size();
    auto components = std::move(components_);
    components_.clear();
    if (count != 0)
      KELVO_INFO(ev::message("starting components"), ev::field("match_name", ev::display(name_)),
                 ev::field("component_count", std::uint64_t{count}),
                 ev::field("phase", "components_start_begin"));
    const TimePoint phase_start = clock_();
    std::vector<awaitable<ComponentStart>> items;
    items.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
      items.push_back(start_component_timed(name_, std::move(components[i]), i, &clock_));
    auto results = values_or_rethrow(co_await rt::run_all(std::move(items)));
    std::vector<ItemAbort> aborts;
    for (auto& r : results) {
      if (r.error) {
        // The position is carried in the result because places in components_ shift after an
        // abort: if component 0 aborts, component 1 ends up at index 0.
        aborts.push_back({r.error, "component " + std::to_string(r.position)});
        continue;
      }
      KELVO_INFO(ev::message("component started"), ev::field("match_name", ev::display(r.match_name)),
                 ev::field("component_index", std::uint64_t{r.position}),
                 ev::field("elapsed", elapsed(r.start, clock_())),
                 ev::field("phase", "component_start_complete"));
      components_.push_back(std::move(r.component));
    }
    if (!aborts.empty()) {
      co_await fail_start(*this, std::move(aborts));
      co_return;
    }
    if (count != 0)
      KELVO_INFO(ev::message("components started"), ev::field("match_name", ev::display(name_)),
                 ev::field("elapsed", elapsed(phase_start, clock_())),
                 ev::field("component_count", std::uint64_t{count}),
                 ev::field("phase", "components_start_end"));
  }

  KELVO_INFO(ev::message("started"), ev::field("match_name", ev::display(name_)),
             ev::field("elapsed", elapsed(match_start, clock_())), ev::field("phase", "start_end"));
  started_ = true;
}

awaitable<void> Match::stop() {
  // This also covers a match that was already stopped: its items are back in the lists, so
  // teardown calls their stop() again.
  if (!started_) {
    co_await teardown();
    co_return;
  }
  KELVO_INFO(ev::message("stopping"), ev::field("match_name", ev::display(name_)),
             ev::field("phase", "stop_begin"));
  const TimePoint stop_start = clock_();

  {
    const std::size_t count = components_.size();
    if (count != 0)
      KELVO_INFO(ev::message("stopping components"), ev::field("match_name", ev::display(name_)),
                 ev::field("component_count", std::uint64_t{count}),
                 ev::field("phase", "components_stop_begin"));
    const TimePoint phase_start = clock_();
    auto components = std::move(components_);
    components_.clear();
    // Each item puts its component back into its own slot once its stop has completed; after an abort the
    // whole phase, slots and unfinished items alike, is released with this operation.
    std::vector<std::unique_ptr<Component>> back(count);
    std::vector<awaitable<void>> items;
    std::vector<std::string> labels;
    for (std::size_t i = 0; i < count; ++i) {
      // The pointer into back stays valid because back has its full size from the outset and is
      // not resized.
      items.push_back(stop_component_timed(name_, std::move(components[i]), i, &back[i], &clock_));
      labels.push_back("component " + std::to_string(i));
    }
    // An abort leaves stop() here: components_ stays empty, the playbooks and dependencies are not
    // reached, and started_ stays true.
    co_await run_stops(std::move(items), name_, std::move(labels));
    // Restores the configured order, whatever order the components stopped in, so that the match
    // can be started again.
    components_ = std::move(back);
    if (count != 0)
      KELVO_INFO(ev::message("components stopped"), ev::field("match_name", ev::display(name_)),
                 ev::field("elapsed", elapsed(phase_start, clock_())),
                 ev::field("component_count", std::uint64_t{count}),
                 ev::field("phase", "components_stop_end"));
  }

  // Playbooks are released between the two stop phases, once the components have stopped and
  // before the dependencies they were given go down.
  co_await drop_active_playbooks();

  {
    const std::size_t count = dependencies_.size();
    auto dependencies = std::move(dependencies_);
    dependencies_.clear();
    if (count != 0)
      KELVO_INFO(ev::message("stopping dependencies"), ev::field("match_name", ev::display(name_)),
                 ev::field("dependency_count", std::uint64_t{count}),
                 ev::field("phase", "dependencies_stop_begin"));
    const TimePoint phase_start = clock_();
    std::vector<std::unique_ptr<Dependency>> back(count);
    std::vector<awaitable<void>> items;
    std::vector<std::string> labels;
    for (std::size_t i = 0; i < count; ++i) {
      // The label is built first, because the next line moves the dependency away and leaves a
      // null pointer in the vector.
      labels.push_back("dependency " + std::string(dependencies[i]->id()));
      items.push_back(stop_dependency_timed(name_, std::move(dependencies[i]), &back[i], &clock_));
    }
    co_await run_stops(std::move(items), name_, std::move(labels));
    dependencies_ = std::move(back);
    if (count != 0)
      KELVO_INFO(ev::message("dependencies stopped"), ev::field("match_name", ev::display(name_)),
                 ev::field("elapsed", elapsed(phase_start, clock_())),
                 ev::field("dependency_count", std::uint64_t{count}),
                 ev::field("phase", "dependencies_stop_end"));
  }

  KELVO_INFO(ev::message("stopped"), ev::field("match_name", ev::display(name_)),
             ev::field("elapsed", elapsed(stop_start, clock_())), ev::field("phase", "stop_end"));
  started_ = false;
}

}  // namespace matches
}  // namespace kelvo
