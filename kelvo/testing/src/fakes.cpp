/*
 * Scripted dependencies, components and playbooks for tests. Their start, stop, reset and run
 * methods pass a configured step to perform, which writes to a journal, may wait, may move a
 * manual clock and may abort. Fakes that share a context write to one journal, so a test can check
 * the order of calls across objects. Parents start after their children and take their own stop
 * step before them.
 */
#include "kelvo/core/testing/fakes.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kelvo::testing {

namespace asio = boost::asio;

void Journal::add(std::string entry) {
  std::lock_guard lock(m_);
  entries_.push_back(std::move(entry));
}

std::vector<std::string> Journal::entries() const {
  std::lock_guard lock(m_);
  return entries_;
}

// substr clamps to the entry's length, so an entry shorter than the prefix is skipped without a
// throw. The prefix "stop " keeps "stop a done" but not "container stop".
std::vector<std::string> Journal::entries_starting(std::string_view prefix) const {
  std::lock_guard lock(m_);
  std::vector<std::string> out;
  for (const auto& e : entries_)
    if (std::string_view(e).substr(0, prefix.size()) == prefix) out.push_back(e);
  return out;
}

void Journal::clear() {
  std::lock_guard lock(m_);
  entries_.clear();
}

// Moves forward only: with the clock at 10s, a step that ends at 1s changes nothing. A failed
// exchange reloads seen, so the loop also ends once another thread has moved the clock to the
// target or past it.
void ManualClock::advance_to(std::chrono::nanoseconds offset) {
  std::int64_t target = offset.count();
  std::int64_t seen = since_epoch_.load();
  while (seen < target && !since_epoch_.compare_exchange_weak(seen, target)) {
  }
}

namespace {

// One scripted operation: its entries, its wait, its clock move and its abort.
awaitable<void> perform(Step step, FakeContext context, std::string what) {
  context.journal->add(what);
  if (step.delay.count() > 0) {
    try {
      asio::steady_timer timer(co_await asio::this_coro::executor, step.delay);
      co_await timer.async_wait(asio::use_awaitable);
    } catch (...) {
      // A cancelled wait arrives here as an exception; it is journaled and passed on so that the
      // caller still sees the cancellation.
      context.journal->add(what + " interrupted");
      throw;
    }
  }
  // Comes before the abort check, so a step that fails moves the clock too, and whoever resumes
  // after it reads the new time.
  if (context.clock && step.clock_at_end) context.clock->advance_to(*step.clock_at_end);
  if (step.abort) {
    context.journal->add(what + " aborts");
    throw Abort(*step.abort);
  }
  context.journal->add(what + " done");
}

}  // namespace

FakeDependency::FakeDependency(std::string id, FakeContext context)
    : id_(std::move(id)), context_(std::move(context)) {}

FakeDependency::~FakeDependency() {
  // Emptied by hand so that the children's drops are journaled before their parent's; left to
  // member destruction they would come after it.
  children_.clear();
  context_.journal->add("drop " + id_);
}

// An abort in a child ends the start there: later children and the own step are not reached, and
// running_ is not set.
awaitable<void> FakeDependency::start() {
  for (auto& child : children_) co_await child->start();
  co_await perform(on_start, context_, "start " + id_);
  running_ = true;
}

// The own step goes first, so if it aborts no child is stopped and running_ stays as it was. The
// index counts down to 0 without wrapping: two children are stopped as 1, then 0.
awaitable<void> FakeDependency::stop() {
  co_await perform(on_stop, context_, "stop " + id_);
  running_ = false;
  for (std::size_t i = children_.size(); i-- > 0;) co_await children_[i]->stop();
}

void FakeDependency::add_child(std::unique_ptr<Dependency> child) {
  children_.push_back(std::move(child));
}

std::vector<const Dependency*> FakeDependency::children() const {
  std::vector<const Dependency*> out;
  for (const auto& c : children_) out.push_back(c.get());
  return out;
}

std::vector<Dependency*> FakeDependency::children_mut() {
  std::vector<Dependency*> out;
  for (auto& c : children_) out.push_back(c.get());
  return out;
}

awaitable<void> FakeDependency::soft_reset() {
  co_await perform(on_soft_reset, context_, "soft_reset " + id_);
}
awaitable<void> FakeDependency::hard_reset() {
  co_await perform(on_hard_reset, context_, "hard_reset " + id_);
}

FakeComponent::FakeComponent(std::string name, FakeContext context)
    : name_(std::move(name)), context_(std::move(context)) {}

FakeComponent::~FakeComponent() {
  children_.clear();
  context_.journal->add("drop " + name_);
}

awaitable<void> FakeComponent::start() {
  for (auto& child : children_) co_await child->start();
  co_await perform(on_start, context_, "start " + name_);
  running_ = true;
}

awaitable<void> FakeComponent::stop() {
  co_await perform(on_stop, context_, "stop " + name_);
  running_ = false;
  for (std::size_t i = children_.size(); i-- > 0;) co_await children_[i]->stop();
}

void FakeComponent::add_child(std::unique_ptr<Component> child) {
  children_.push_back(std::move(child));
}

FakeActivePlaybook::FakeActivePlaybook(std::string id, FakeContext context,
                                       std::optional<std::string> release_abort)
    : id_(std::move(id)), context_(std::move(context)), release_abort_(std::move(release_abort)) {}

FakeActivePlaybook::~FakeActivePlaybook() {
  context_.journal->add("drop " + id_);
}

// Takes effect once. The flag is set before the abort can be thrown, so a repeated release returns
// quietly. The destructor does not call this, so a release entry means that the owner asked for
// it.
void FakeActivePlaybook::release() {
  if (released_) return;
  released_ = true;
  context_.journal->add("release " + id_);
  if (release_abort_) {
    context_.journal->add("release " + id_ + " aborts");
    throw Abort(*release_abort_);
  }
  context_.journal->add("release " + id_ + " done");
}

FakeManagedPlaybook::FakeManagedPlaybook(std::string id, std::string dependency_identifier,
                                         FakeContext context)
    : id_(std::move(id)),
      dependency_identifier_(std::move(dependency_identifier)),
      context_(std::move(context)) {}

FakeManagedPlaybook::~FakeManagedPlaybook() = default;

awaitable<std::unique_ptr<ActivePlaybook>> FakeManagedPlaybook::run(
    std::span<Dependency* const> dependencies) {
  // Counted and noted before the check below, so a run that aborts is recorded too.
  ++runs_;
  last_dependencies_.clear();
  for (const Dependency* d : dependencies) last_dependencies_.emplace_back(d->id());
  if (!dependency_identifier_.empty() &&
      find_dependency_by_identifier(dependencies, dependency_identifier_) == nullptr) {
    context_.journal->add("run " + id_ + " aborts");
    throw Abort("[fake-" + id_ + "] dependency " + dependency_identifier_ + " not found");
  }
  co_await perform(on_run, context_, "run " + id_);
  co_return std::make_unique<FakeActivePlaybook>(id_, context_, release_abort);
}

}  // namespace kelvo::testing
