// Shared set-up of the core's tests: a runtime to drive the operations, a manual clock, one journal for
// every fake, and the captured events.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kelvo/core/kelvo.hpp"
#include "kelvo/core/match.hpp"
#include "kelvo/core/testing/event_capture.hpp"
#include "kelvo/core/testing/fakes.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/runtime.hpp"

namespace kelvo::core_tests {

namespace kt = kelvo::testing;
using namespace std::chrono_literals;
using kt::Step;

inline Step after(std::chrono::milliseconds delay, std::chrono::nanoseconds clock_at_end = {}) {
  Step s;
  s.delay = delay;
  if (clock_at_end.count() != 0) s.clock_at_end = clock_at_end;
  return s;
}
inline Step aborting(std::string text, std::chrono::milliseconds delay = {}) {
  Step s;
  s.delay = delay;
  s.abort = std::move(text);
  return s;
}

// The message of each line ("dependency started | ..." gives "dependency started").
inline std::vector<std::string> messages(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.substr(0, l.find(" | ")));
  return out;
}

class CoreTest : public ::testing::Test {
 protected:
  static rt::Runtime::Options two_workers() {
    rt::Runtime::Options o;
    o.worker_threads = 2;
    return o;
  }

  template <class T>
  T run(awaitable<T> op) {
    return rt::block_on(runtime_, std::move(op));
  }
  // Runs op and yields the text of its abort ("" when it completed).
  std::string abort_of(awaitable<void> op) {
    try {
      run(std::move(op));
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  std::unique_ptr<kt::FakeDependency> dependency(std::string id, Step on_start = {}, Step on_stop = {}) {
    auto d = std::make_unique<kt::FakeDependency>(std::move(id), context_);
    d->on_start = std::move(on_start);
    d->on_stop = std::move(on_stop);
    return d;
  }
  std::unique_ptr<kt::FakeComponent> component(std::string name, Step on_start = {}, Step on_stop = {}) {
    auto c = std::make_unique<kt::FakeComponent>(std::move(name), context_);
    c->on_start = std::move(on_start);
    c->on_stop = std::move(on_stop);
    return c;
  }
  std::unique_ptr<kt::FakeManagedPlaybook> playbook(std::string id, std::string dependency_id = "",
                                                    Step on_run = {}) {
    auto p = std::make_unique<kt::FakeManagedPlaybook>(std::move(id), std::move(dependency_id), context_);
    p->on_run = std::move(on_run);
    return p;
  }

  // A match over the given fakes (null entries are skipped), reading the manual clock.
  struct Parts {
    std::vector<std::unique_ptr<Dependency>> dependencies;
    std::vector<std::unique_ptr<Component>> components;
    std::vector<MatchPlaybook> playbooks;
  };
  std::unique_ptr<Match> match(std::string name, Parts parts) {
    return std::make_unique<Match>(std::move(name), std::move(parts.dependencies),
                                   std::move(parts.components), std::move(parts.playbooks), clock_.reader());
  }

  std::vector<std::string> journal() const { return context_.journal->entries(); }
  std::vector<std::string> journal(std::string_view prefix) const {
    return context_.journal->entries_starting(prefix);
  }
  // The info events of a target (every event of the lifecycle is at info).
  std::vector<std::string> info(std::string_view target) const {
    std::vector<std::string> out;
    for (const auto& e : capture_.events())
      if (e.target == target && e.level == events::Level::Info) out.push_back(e.line);
    return out;
  }
  std::vector<std::string> warnings(std::string_view target) const {
    std::vector<std::string> out;
    for (const auto& e : capture_.events())
      if (e.target == target && e.level == events::Level::Warn) out.push_back(e.line);
    return out;
  }
  std::vector<std::string> match_events() const { return info("kelvo::matches"); }
  std::vector<std::string> kelvo_events() const { return info("kelvo::kelvo"); }

  kt::ManualClock clock_;
  kt::FakeContext context_{std::make_shared<kt::Journal>(), &clock_};
  kt::EventCapture capture_;
  rt::Runtime runtime_{two_workers()};
};

// Moves fakes into a Parts list while keeping a pointer to each for the test.
template <class T, class Base>
T* keep(std::vector<std::unique_ptr<Base>>& list, std::unique_ptr<T> item) {
  T* raw = item.get();
  list.push_back(std::move(item));
  return raw;
}

}  // namespace kelvo::core_tests
