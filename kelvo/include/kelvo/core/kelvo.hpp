// The Kelvo: an open test environment over its matches, with its open, close and release.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kelvo/core/match.hpp"
#include "kelvo/platform/result.hpp"
#include "kelvo/platform/runtime.hpp"

namespace kelvo {

using MatchList = std::vector<std::unique_ptr<MatchRunner>>;
// Assembles the matches of an open; an error text ends the open before anything starts.
using MatchBuilder = std::function<awaitable<Result<MatchList>>()>;

class Kelvo {
 public:
  // Emits "opening", starts every match concurrently and yields the open Kelvo. When a start aborts, stops
  // the matches that started (one after another, in index order) and raises the abort of the failed match
  // with the lowest index again; no Kelvo comes into being.
  static awaitable<std::unique_ptr<Kelvo>> open(std::string name, MatchList matches,
                                                MonotonicClock clock = {});
  // As open, with the matches assembled by `build` after "opening" and before any start. A build error ends
  // the open with that text unchanged; nothing has started then.
  static awaitable<Result<std::unique_ptr<Kelvo>>> open_with(std::string name, MatchBuilder build,
                                                             MonotonicClock clock = {});

  // Stops every match concurrently and marks the Kelvo closed; nothing on a closed Kelvo. An abort in a
  // match's stop ends the close at once: the matches are released and the Kelvo stays open (with no
  // matches), so that its release closes it again.
  awaitable<void> close();

  // A Kelvo that is not closed closes itself first, on this thread, with a local single-threaded executor
  // (blocking the thread until the close has completed). From a thread already running such an executor
  // the close is refused and logged. Never throws: an abort of that close is logged.
  ~Kelvo();
  Kelvo(const Kelvo&) = delete;
  Kelvo& operator=(const Kelvo&) = delete;

  const std::string& name() const noexcept { return name_; }
  const MatchList& matches() const noexcept { return matches_; }
  MatchList& matches() noexcept { return matches_; }
  bool closed() const noexcept { return closed_; }

 private:
  Kelvo(std::string name, MatchList matches, MonotonicClock clock);
  static awaitable<std::unique_ptr<Kelvo>> open_matches(std::string name, MatchList matches,
                                                        MonotonicClock clock,
                                                        std::chrono::steady_clock::time_point open_start);
  void close_on_this_thread() noexcept;

  std::string name_;
  MatchList matches_;
  bool closed_ = false;
  MonotonicClock clock_;
};

// The slot of a Kelvo handle: an asynchronous mutex around the optional Kelvo.
struct KelvoSlot {
  rt::AsyncMutex mutex;
  std::unique_ptr<Kelvo> kelvo;
};

// Takes the Kelvo out of the slot (holding the mutex only for that) and closes it, then releases it. An empty
// slot is reported by a warning and is not an error.
awaitable<void> close_kelvo_slot(KelvoSlot& slot);

}  // namespace kelvo
