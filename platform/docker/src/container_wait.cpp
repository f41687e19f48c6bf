/*
 * Waits for a started container to become ready, by log message, delay or health status, and
 * builds the errors that tell why it did not. Watch::open() starts a detached pump that moves
 * frames from the log stream into a LogBook, which cuts them into lines and wakes the waiter. Each
 * wait loop checks its condition, then the end of the container or log, then the deadline, and
 * sleeps until the book changes or time is up. The book has no lock, so pump and waiter must share
 * one strand. open() has to complete before any wait, position() or last_lines(), since these use
 * the book it creates.
 */
#include "container_wait.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <exception>
#include <stdexcept>
#include <utility>
#include <variant>

#include "container_output.hpp"
#include "kelvo/platform/awaitable.hpp"

namespace kelvo::docker {

namespace asio = boost::asio;
using clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kLastLines = 20;

// Whole seconds print as "2s", longer uneven times as "1.500s", and those below a second as
// "250ms".
std::string format_ms(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  if (d.count() > 1000) return fmt::format("{:.3f}s", static_cast<double>(d.count()) / 1000.0);
  return fmt::format("{}ms", d.count());
}

std::string_view channel_name(LogChannel c) {
  switch (c) {
    case LogChannel::Stdout:
      return "stdout";
    case LogChannel::Stderr:
      return "stderr";
    case LogChannel::Both:
      return "stdout or stderr";
  }
  return "stdout";
}

// Counts matches that do not overlap: "aa" occurs once in "aaa", "ab" twice in "abab". An empty
// text matches each line once, so waiting for it means waiting for any output.
std::size_t occurrences(std::string_view line, std::string_view text) {
  if (text.empty()) return 1;
  std::size_t n = 0;
  for (auto pos = line.find(text); pos != std::string_view::npos; pos = line.find(text, pos + text.size()))
    ++n;
  return n;
}

}  // namespace

namespace detail {

// The container's log while a start or a command waits on it: every complete line since the watch began, and
// whether the (followed) stream has ended, which for a running container means it stopped.
class LogBook {
 public:
  struct Line {
    LogSource source;
    std::string text;
  };

  explicit LogBook(asio::any_io_executor ex) : signal_(std::move(ex)) {}

  // Frames may end in the middle of a line, so the rest is carried over to the next frame of the
  // same source: "ab\ncd" adds the line "ab" and keeps "cd". Stdout and stderr have separate
  // carries, or interleaved frames would mix their lines. Raw output has no channel of its own and
  // counts as stdout.
  void add(const LogFrame& f) {
    if (f.source != LogSource::Stdout && f.source != LogSource::Stderr && f.source != LogSource::Raw) return;
    auto source = f.source == LogSource::Raw ? LogSource::Stdout : f.source;
    auto& carry = source == LogSource::Stderr ? partial_err_ : partial_out_;
    carry += f.payload;
    std::size_t start = 0;
    for (auto nl = carry.find('\n'); nl != std::string::npos; nl = carry.find('\n', start)) {
      std::string line = carry.substr(start, nl - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines_.push_back(Line{source, std::move(line)});
      start = nl + 1;
    }
    // Dropped once after the loop, not per line, so the offsets in `start` stay valid while lines
    // are cut.
    carry.erase(0, start);
    notify();
  }

  // Text without a final line end becomes a line now, so a message printed just before the exit
  // can still match. An empty error means the stream ended normally.
  void finish(std::string error) {
    if (!partial_out_.empty()) lines_.push_back(Line{LogSource::Stdout, std::exchange(partial_out_, {})});
    if (!partial_err_.empty()) lines_.push_back(Line{LogSource::Stderr, std::exchange(partial_err_, {})});
    ended_ = true;
    error_ = std::move(error);
    notify();
  }

  const std::vector<Line>& lines() const { return lines_; }
  bool ended() const { return ended_; }
  const std::string& error() const { return error_; }

  // Suspends until something is added, the stream ends or the time comes.
  awaitable<void> wait_change(clock::time_point until) {
    // Setting the expiry cancels a wait already pending on this timer, so the book serves one
    // waiter at a time.
    signal_.expires_at(until);
    boost::system::error_code ec;
    // Cancellation is the normal way to be woken, so the error code is ignored; the caller looks
    // at the book and the clock again to learn what happened.
    co_await signal_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  // The last lines, each with the secrets masked.
  std::string last_lines(const std::vector<std::string>& secrets) const {
    std::string out;
    // With 25 lines this starts at index 5; with 20 or fewer, at 0.
    std::size_t from = lines_.size() > kLastLines ? lines_.size() - kLastLines : 0;
    for (std::size_t i = from; i < lines_.size(); ++i) {
      out += "\n  ";
      out += mask_secrets(lines_[i].text, secrets);
    }
    return out.empty() ? std::string("\n  (no output)") : out;
  }

 private:
  // A cancel with no wait pending is not remembered. Waiters must therefore check the book and go
  // to sleep without suspending in between, or they would miss a line until their time runs out.
  void notify() { signal_.cancel(); }

  asio::steady_timer signal_;
  std::vector<Line> lines_;
  std::string partial_out_, partial_err_;
  bool ended_ = false;
  std::string error_;
};

// Owns a share of the stream and the book, so both outlive a Watch destroyed while a read is
// pending. A read error is stored in the book instead of thrown, since nobody awaits this
// coroutine.
awaitable<void> pump_logs(std::shared_ptr<LogStream> stream, std::shared_ptr<LogBook> book) {
  try {
    while (auto f = co_await stream->next()) book->add(*f);
    book->finish({});
  } catch (const std::exception& e) {
    book->finish(e.what());
  }
}

Watch::Watch(std::shared_ptr<DockerClient> client, std::string id, std::string name,
             std::vector<std::string> secrets)
    : client_(std::move(client)), id_(std::move(id)), name_(std::move(name)), secrets_(std::move(secrets)) {}

Watch::~Watch() {
  close();
}

awaitable<void> Watch::open(std::string tail) {
  LogsOptions o;
  o.follow = true;
  o.tail = std::move(tail);
  stream_ = std::make_shared<LogStream>(co_await client_->logs(id_, o));
  book_ = std::make_shared<LogBook>(co_await asio::this_coro::executor);
  asio::co_spawn(co_await asio::this_coro::executor, pump_logs(stream_, book_), asio::detached);
}

// Does nothing before open(). The destructor calls it as well, so it may run a second time after
// an explicit close.
void Watch::close() noexcept {
  if (stream_) stream_->close();
}

// Taken before a command runs and passed to wait() as `from`, this keeps lines logged earlier from
// satisfying the command's conditions.
std::size_t Watch::position() const {
  return book_->lines().size();
}
std::string Watch::last_lines() const {
  return book_->last_lines(secrets_);
}

// `deadline` decides when to give up and may be shared by several waits; `budget` is only the time
// quoted in the error.
awaitable<void> Watch::wait(const WaitCondition& c, std::size_t from, clock::time_point deadline,
                            std::chrono::milliseconds budget, std::chrono::milliseconds health_poll) {
  if (auto* log = std::get_if<LogMessageCondition>(&c.kind)) {
    co_await wait_log(*log, c, from, deadline, budget);
  } else if (auto* d = std::get_if<DelayCondition>(&c.kind)) {
    co_await wait_delay(*d, c, deadline, budget);
  } else {
    co_await wait_healthy(c, deadline, budget, health_poll);
  }
}

void Watch::timed_out(const WaitCondition& c, std::chrono::milliseconds budget, std::string detail) {
  throw std::runtime_error(
      fmt::format("container {} was not ready within {}: still waiting for {}{}; last log "
                  "lines:{}",
                  name_, format_ms(budget), c.describe(), detail, book_->last_lines(secrets_)));
}

// The log stream ended: the container stopped (or the stream broke). Throws in every case.
awaitable<void> Watch::ended(const WaitCondition& c) {
  ContainerInfo info;
  try {
    // The stream's end alone does not tell an exit from a broken connection, so the engine is
    // asked.
    info = co_await client_->inspect_container(id_);
  } catch (const DockerError& e) {
    throw std::runtime_error(fmt::format("container {} went away while waiting for {}: {}; last log lines:{}",
                                         name_, c.describe(), e.what(), book_->last_lines(secrets_)));
  }
  if (!info.running) {
    throw std::runtime_error(fmt::format(
        "container {} exited with code {} while waiting for {}{}; last log "
        "lines:{}",
        name_, info.exit_code, c.describe(), info.error.empty() ? std::string() : " (" + info.error + ")",
        book_->last_lines(secrets_)));
  }
  throw std::runtime_error(fmt::format("log stream of container {} ended while waiting for {}{}", name_,
                                       c.describe(), book_->error().empty() ? "" : ": " + book_->error()));
}

awaitable<void> Watch::wait_log(const LogMessageCondition& log, const WaitCondition& c, std::size_t from,
                                clock::time_point deadline, std::chrono::milliseconds budget) {
  // `seen` and `count` survive each sleep, so every line is examined once and matches add up over
  // lines.
  std::size_t seen = from;
  std::size_t count = 0;
  while (true) {
    const auto& lines = book_->lines();
    for (; seen < lines.size(); ++seen) {
      const auto& l = lines[seen];
      bool match_channel = log.channel == LogChannel::Both ||
                           (log.channel == LogChannel::Stdout && l.source == LogSource::Stdout) ||
                           (log.channel == LogChannel::Stderr && l.source == LogSource::Stderr);
      if (!match_channel) continue;
      count += occurrences(l.text, log.text);
      // A requested count of 0 is treated as 1. With a count of 2, a single line "ready ready" is
      // enough.
      if (count >= std::max<std::uint32_t>(log.count, 1)) co_return;
    }
    // Checked after the lines, so a message that arrived before the container stopped still counts
    // as success.
    if (book_->ended()) co_await ended(c);
    if (clock::now() >= deadline)
      timed_out(c, budget, fmt::format(" (seen {} of {} times)", count, log.count));
    co_await book_->wait_change(deadline);
  }
}

awaitable<void> Watch::wait_delay(const DelayCondition& d, const WaitCondition& c, clock::time_point deadline,
                                  std::chrono::milliseconds budget) {
  // The delay runs from this call, not from the container's start. One that reaches past the
  // deadline fails at the deadline.
  auto until = clock::now() + d.duration;
  while (clock::now() < until) {
    if (book_->ended()) co_await ended(c);
    if (clock::now() >= deadline) timed_out(c, budget);
    // New log lines wake this early; the loop then sleeps again for what is left.
    co_await book_->wait_change(std::min(until, deadline));
  }
}

awaitable<void> Watch::wait_healthy(const WaitCondition& c, clock::time_point deadline,
                                    std::chrono::milliseconds budget, std::chrono::milliseconds poll) {
  while (true) {
    auto info = co_await client_->inspect_container(id_);
    if (!info.running) co_await ended(c);
    if (!info.health) {
      throw std::runtime_error(fmt::format("container {} has no health check to wait for", name_));
    }
    // Any status other than healthy and unhealthy, such as "starting", keeps the loop polling.
    if (*info.health == "healthy") co_return;
    if (*info.health == "unhealthy") {
      std::string probe;
      // The latest probe's output is read from the raw reply. Each level is tested for presence
      // and type, so an unexpected shape just leaves the probe out of the message.
      if (auto* st = info.raw.if_contains("State"); st && st->is_object()) {
        if (auto* h = st->as_object().if_contains("Health"); h && h->is_object()) {
          if (auto* log = h->as_object().if_contains("Log");
              log && log->is_array() && !log->as_array().empty()) {
            const auto& last = log->as_array().back();
            if (last.is_object()) {
              if (auto* out = last.as_object().if_contains("Output"); out && out->is_string()) {
                probe = mask_secrets(tail_text(std::string(out->as_string()), 5), secrets_);
              }
            }
          }
        }
      }
      throw std::runtime_error(fmt::format("container {} became unhealthy{}; last log lines:{}", name_,
                                           probe.empty() ? std::string() : " (last probe: " + probe + ")",
                                           book_->last_lines(secrets_)));
    }
    if (clock::now() >= deadline) timed_out(c, budget, fmt::format(" (health status {})", *info.health));
    // A new log line also ends the pause, so the next inspect can come sooner than `poll`.
    co_await book_->wait_change(std::min(clock::now() + poll, deadline));
  }
}

}  // namespace detail

WaitCondition WaitCondition::log_message(LogChannel channel, std::string text, std::uint32_t count) {
  return WaitCondition{LogMessageCondition{channel, std::move(text), count}};
}
WaitCondition WaitCondition::stdout_message(std::string text, std::uint32_t count) {
  return log_message(LogChannel::Stdout, std::move(text), count);
}
WaitCondition WaitCondition::stderr_message(std::string text, std::uint32_t count) {
  return log_message(LogChannel::Stderr, std::move(text), count);
}
WaitCondition WaitCondition::delay(std::chrono::milliseconds duration) {
  return WaitCondition{DelayCondition{duration}};
}
WaitCondition WaitCondition::healthy() {
  return WaitCondition{HealthyCondition{}};
}

// Worded to follow "waiting for" in the errors, as in: log message "ready" on stdout (2 times).
std::string WaitCondition::describe() const {
  if (auto* log = std::get_if<LogMessageCondition>(&kind)) {
    return fmt::format("log message \"{}\" on {} ({} {})", log->text, channel_name(log->channel), log->count,
                       log->count == 1 ? "time" : "times");
  }
  if (auto* d = std::get_if<DelayCondition>(&kind)) return fmt::format("delay of {}", format_ms(d->duration));
  return "health status healthy";
}

}  // namespace kelvo::docker
