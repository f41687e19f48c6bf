/*
 * Opens and closes a set of matches as one handle. Both ways of opening end in open_matches(),
 * which waits for the outcome of every start and, if one failed, stops the matches that did start
 * before it raises a single abort. close() moves the matches out, stops them and puts them back
 * only when all stops succeeded. A Kelvo destroyed unclosed runs close() on an executor of its
 * own, on the destroying thread. Where several aborts compete, one is raised and the others are
 * logged.
 */
#include "kelvo/core/kelvo.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <utility>

#include "kelvo/platform/events.hpp"
#include "phase_group.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo::kelvo";
}  // namespace

namespace kelvo {

namespace ev = kelvo::events;
namespace asio = boost::asio;
using TimePoint = std::chrono::steady_clock::time_point;

namespace {

// Set while this thread drives the local executor of a release.
thread_local bool tl_local_executor = false;

ev::Display elapsed(TimePoint from, TimePoint to) {
  return ev::elapsed<std::chrono::steady_clock>(from, to);
}

// Only one abort can reach the caller; the ones that lose out leave their trace here.
void log_discarded(const std::string& kelvo_name, const std::string& item, const std::exception_ptr& error) {
  KELVO_WARN(ev::message("abort discarded"), ev::field("kelvo", ev::display(kelvo_name)),
             ev::field("item", ev::display(item)), ev::field("error", abort_text(error)));
}

// Carries a start's abort as data instead of throwing it, so that one failing match does not hide
// which others started and need a stop.
struct MatchOpen {
  std::string kelvo_name;
  TimePoint start;
  std::size_t index = 0;
  std::unique_ptr<MatchRunner> match;  // null when its start aborted
  std::exception_ptr error;
};

// Name and match are taken by value, so the coroutine owns them while suspended. The clock is
// borrowed from open_matches(), which awaits all of these before its own frame ends.
awaitable<MatchOpen> open_match_timed(std::string kelvo_name, std::unique_ptr<MatchRunner> match,
                                      std::size_t index, const MonotonicClock* clock) {
  MatchOpen r;
  r.kelvo_name = std::move(kelvo_name);
  r.index = index;
  r.start = (*clock)();
  try {
    co_await match->start();
  } catch (...) {
    r.error = std::current_exception();
  }
  if (r.error)
    match.reset();  // it has torn itself down
  else
    r.match = std::move(match);
  co_return r;
}

// Hands the match back through `back` only after a successful stop. When the stop aborts, the
// match is destroyed with this coroutine and its slot stays null.
awaitable<void> close_match_timed(std::string kelvo_name, std::unique_ptr<MatchRunner> match,
                                  std::size_t index, std::unique_ptr<MatchRunner>* back,
                                  const MonotonicClock* clock) {
  TimePoint start = (*clock)();
  co_await match->stop();
  KELVO_INFO(ev::message("match closed"), ev::field("kelvo", ev::display(kelvo_name)),
             ev::field("match_index", std::uint64_t{index}), ev::field("elapsed", elapsed(start, (*clock)())),
             ev::field("phase", "match_close_complete"));
  *back = std::move(match);
}

}  // namespace

Kelvo::Kelvo(std::string name, MatchList matches, MonotonicClock clock)
    : name_(std::move(name)), matches_(std::move(matches)), clock_(std::move(clock)) {}

awaitable<std::unique_ptr<Kelvo>> Kelvo::open(std::string name, MatchList matches, MonotonicClock clock) {
  if (!clock) clock = steady_monotonic_clock();
  KELVO_INFO(ev::message("opening"), ev::field("kelvo", ev::display(name)), ev::field("phase", "open_begin"));
  const TimePoint open_start = clock();
  co_return co_await open_matches(std::move(name), std::move(matches), std::move(clock), open_start);
}

awaitable<Result<std::unique_ptr<Kelvo>>> Kelvo::open_with(std::string name, MatchBuilder build,
                                                           MonotonicClock clock) {
  if (!clock) clock = steady_monotonic_clock();
  KELVO_INFO(ev::message("opening"), ev::field("kelvo", ev::display(name)), ev::field("phase", "open_begin"));
  // Taken before the build, so the elapsed time of "open complete" includes building the matches.
  const TimePoint open_start = clock();
  auto built = co_await build();
  // A refused build is returned as a plain error before any match is started, whereas a failing
  // start still comes out as an abort.
  if (!built) co_return make_error(built.error());
  co_return co_await open_matches(std::move(name), std::move(*built), std::move(clock), open_start);
}

// Example: of matches 0 to 3, 1 and 3 fail to start. 0 is stopped and released, then 2; the abort
// of 3 is logged and that of 1 is raised.
awaitable<std::unique_ptr<Kelvo>> Kelvo::open_matches(std::string name, MatchList matches,
                                                      MonotonicClock clock, TimePoint open_start) {
  std::vector<awaitable<MatchOpen>> items;
  items.reserve(matches.size());
  for (std::size_t i = 0; i < matches.size(); ++i)
    items.push_back(open_match_timed(name, std::move(matches[i]), i, &clock));
  matches.clear();
  auto outcomes = co_await rt::run_all(std::move(items));
  std::vector<MatchOpen> results;
  results.reserve(outcomes.size());
  for (auto& o : outcomes) {
    // A start's abort is caught inside open_match_timed(), so what arrives here is a failure
    // outside it, such as a throwing clock.
    if (!o.ok()) std::rethrow_exception(o.error);
    results.push_back(std::move(*o.value));
  }

  MatchList started;
  std::vector<std::pair<std::size_t, std::exception_ptr>> aborts;
  for (auto& r : results) {
    if (r.error) {
      aborts.emplace_back(r.index, r.error);
      continue;
    }
    KELVO_INFO(ev::message("match opened"), ev::field("kelvo", ev::display(r.kelvo_name)),
               ev::field("match_index", std::uint64_t{r.index}),
               ev::field("elapsed", elapsed(r.start, clock())), ev::field("phase", "match_open_complete"));
    started.push_back(std::move(r.match));  // results are in index order
  }
  results.clear();

  if (aborts.empty()) {
    KELVO_INFO(ev::message("open complete"), ev::field("kelvo", ev::display(name)),
               ev::field("elapsed", elapsed(open_start, clock())), ev::field("phase", "open_end"));
    co_return std::unique_ptr<Kelvo>(new Kelvo(std::move(name), std::move(started), std::move(clock)));
  }

  // A match failed to start: stop those that started, one after another, then raise the lowest index's abort.
  for (auto& match : started) {
    std::exception_ptr stop_error;
    try {
      co_await match->stop();
    } catch (...) {
      stop_error = std::current_exception();
    }
    if (stop_error) {
      // That abort is raised instead; the matches not yet stopped are released without a stop.
      for (const auto& [index, error] : aborts) log_discarded(name, "match " + std::to_string(index), error);
      std::rethrow_exception(stop_error);
    }
    // Released right after its stop, before the next match is stopped.
    match.reset();
  }
  // Aborts were collected in index order, so the first entry is the lowest index and logging
  // begins at the second.
  for (std::size_t i = 1; i < aborts.size(); ++i)
    log_discarded(name, "match " + std::to_string(aborts[i].first), aborts[i].second);
  std::rethrow_exception(aborts.front().second);
}

// After a successful close, further calls return at once. After an abort closed_ stays false, but
// matches_ stays empty, so another close() finds no match left to stop.
awaitable<void> Kelvo::close() {
  if (closed_) co_return;
  KELVO_INFO(ev::message("closing"), ev::field("kelvo", ev::display(name_)),
             ev::field("phase", "close_begin"));
  const TimePoint close_start = clock_();
  auto matches = std::move(matches_);
  matches_.clear();
  // Sized once and never grown, because each coroutine holds a pointer to its slot. Slot i belongs
  // to match i, which keeps the order whichever stop finishes first.
  MatchList back(matches.size());
  std::vector<awaitable<void>> items;
  items.reserve(matches.size());
  for (std::size_t i = 0; i < matches.size(); ++i)
    items.push_back(close_match_timed(name_, std::move(matches[i]), i, &back[i], &clock_));
  auto failure = co_await detail::run_until_first_abort(std::move(items));
  if (failure) {
    for (const auto& [index, error] : failure->discarded)
      log_discarded(name_, "match " + std::to_string(index), error);
    std::rethrow_exception(failure->raised);
  }
  // The stopped matches are kept, not destroyed here; the destructor releases them.
  matches_ = std::move(back);
  KELVO_INFO(ev::message("close complete"), ev::field("kelvo", ev::display(name_)),
             ev::field("elapsed", elapsed(close_start, clock_())), ev::field("phase", "close_end"));
  closed_ = true;
}

// Blocks the calling thread until close() is through. If this thread is already inside such a run,
// it logs an error and gives up, leaving the matches to their own destructors.
void Kelvo::close_on_this_thread() noexcept {
  if (tl_local_executor) {
    KELVO_ERROR(ev::message("kelvo not closed on release: this thread already runs a local executor"),
                ev::field("kelvo", ev::display(name_)));
    return;
  }
  tl_local_executor = true;
  std::exception_ptr error;
  try {
    asio::io_context local(1);
    // The handler receives an abort of close(), which would otherwise not come out of run().
    // Capturing `error` by reference is sound because run() is awaited within this scope.
    asio::co_spawn(local, close(), [&error](std::exception_ptr e) { error = e; });
    local.run();
  } catch (...) {
    error = std::current_exception();
  }
  tl_local_executor = false;
  if (error) log_discarded(name_, "close on release", error);
}

Kelvo::~Kelvo() {
  if (!closed_) close_on_this_thread();
  // Released one by one because the order in which a vector destroys its elements is not
  // specified; this fixes it as first to last.
  for (auto& match : matches_) match.reset();
}

// The lock covers only taking the handle out, so a long close does not hold up other users of the
// slot. A second call finds the slot empty, warns and returns without an abort.
awaitable<void> close_kelvo_slot(KelvoSlot& slot) {
  std::unique_ptr<Kelvo> kelvo;
  {
    auto guard = co_await slot.mutex.lock();
    kelvo = std::move(slot.kelvo);
  }
  if (!kelvo) {
    KELVO_EVENT_TO(ev::Level::Warn, "kelvo::ffi",
                   ev::message("kelvo close skipped; kelvo slot empty (stale or duplicate close handle?)"),
                   ev::field("phase", "kelvo_close_skip"));
    co_return;
  }
  co_await kelvo->close();
}

}  // namespace kelvo
