/*
 * Starts Docker containers, waits until they are ready, runs commands in them and removes them
 * again. A request becomes the JSON body of the create call, and a handle owns the container from
 * the moment it exists, so a start that fails later still ends in a removal. Readiness is judged
 * from a followed log and from inspections: a detached coroutine feeds log frames into a shared
 * book of lines, and the waiting coroutines wake whenever the book changes. Book and waiters share
 * one strand instead of a lock, which is why the public entry points that wait create a strand
 * first. Container output quoted in errors has the request's secrets masked.
 */
#include "kelvo/platform/docker/container.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <exception>
#include <limits>

#include "kelvo/platform/docker/tar.hpp"
#include "kelvo/platform/runtime.hpp"

namespace kelvo::docker {

namespace asio = boost::asio;
namespace json = boost::json;
using clock = std::chrono::steady_clock;

namespace {

// How many of the newest log lines an error message quotes.
constexpr std::size_t kLastLines = 20;

// Whole seconds print as seconds, longer uneven times with three decimals and the rest in
// milliseconds: 2000 gives "2s", 1500 gives "1.500s", 250 gives "250ms". Zero is a multiple of
// 1000 and prints as "0s".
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
  // Reached only by a value outside the enumerators; it keeps control from running off the end of
  // the function.
  return "stdout";
}

// Counts matches that do not overlap, since each search resumes behind the previous match: "aa" is
// found twice in "aaaa". An empty text counts once per line, so a condition with no text is met by
// any line of its channel; without that check the search would never advance.
std::size_t occurrences(std::string_view line, std::string_view text) {
  if (text.empty()) return 1;
  std::size_t n = 0;
  for (auto pos = line.find(text); pos != std::string_view::npos; pos = line.find(text, pos + text.size()))
    ++n;
  return n;
}

// A negative duration becomes 0, so the health check settings never carry a negative number.
std::int64_t saturated_ns(std::chrono::nanoseconds d) {
  return d.count() < 0 ? 0 : static_cast<std::int64_t>(d.count());
}

// For messages only: the arguments are joined by single spaces without quoting, so the result
// cannot be split back into the original list.
std::string command_text(const std::vector<std::string>& cmd) {
  std::string out;
  for (const auto& c : cmd) {
    if (!out.empty()) out.push_back(' ');
    out += c;
  }
  return out;
}

// Walks back one newline per wanted line after dropping the line ends at the end of the text. With
// "a\nb\nc\n" and 2 lines, the newlines at 3 and then 1 are found and "b\nc" is returned. A text
// with fewer lines comes back whole, less its trailing line ends. Callers pass at least one line.
std::string tail_text(const std::string& text, std::size_t max_lines) {
  std::string_view t = text;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
  std::size_t pos = t.size();
  for (std::size_t n = 0; n < max_lines && pos != std::string_view::npos && pos > 0; ++n) {
    pos = t.rfind('\n', pos - 1);
  }
  if (pos == std::string_view::npos || pos == 0) return std::string(t);
  return std::string(t.substr(pos + 1));
}

// The container's log while a start or a command waits on it: every complete line since the watch began, and
// whether the (followed) stream has ended, which for a running container means it stopped.
class LogBook {
 public:
  struct Line {
    LogSource source;
    std::string text;
  };

  explicit LogBook(asio::any_io_executor ex) : signal_(std::move(ex)) {}

  // Cuts the payload into lines. A frame may end in the middle of a line, so the rest is carried
  // over to the next frame of the same channel: "rea" followed by "dy\n" gives the one line
  // "ready". Raw output has no channel of its own and counts as stdout, and frames of other
  // sources are dropped.
  void add(const LogFrame& f) {
    if (f.source != LogSource::Stdout && f.source != LogSource::Stderr && f.source != LogSource::Raw) return;
    auto source = f.source == LogSource::Raw ? LogSource::Stdout : f.source;
    auto& carry = source == LogSource::Stderr ? partial_err_ : partial_out_;
    carry += f.payload;
    std::size_t start = 0;
    for (auto nl = carry.find('\n'); nl != std::string::npos; nl = carry.find('\n', start)) {
      std::string line = carry.substr(start, nl - start);
      // Output with CRLF line ends is stored without the carriage return.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines_.push_back(Line{source, std::move(line)});
      start = nl + 1;
    }
    // The consumed part is removed once after the loop, because start and nl are offsets into the
    // buffer as it was.
    carry.erase(0, start);
    notify();
  }

  // An unfinished last line is still a line once the stream has ended, so it is added before the
  // waiters wake; a message printed without a newline just before exit can thus satisfy a
  // condition. The error is empty when the stream ended normally.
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
  asio::awaitable<void> wait_change(clock::time_point until) {
    // Setting the expiry also cancels a wait already pending on the timer, so one waiter at a time
    // is assumed.
    signal_.expires_at(until);
    boost::system::error_code ec;
    // A wake-up by notify() arrives as a cancelled wait, which the error code absorbs instead of
    // throwing. The caller isn't told why it woke and has to check lines, end and time again. No
    // change is lost between that check and this wait, because both run on the strand without a
    // suspension between them.
    co_await signal_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  // The last lines, each with the secrets masked.
  std::string last_lines(const std::vector<std::string>& secrets) const {
    std::string out;
    // With 25 lines the loop starts at index 5 and quotes the last 20; with 20 or fewer it starts
    // at 0.
    std::size_t from = lines_.size() > kLastLines ? lines_.size() - kLastLines : 0;
    for (std::size_t i = from; i < lines_.size(); ++i) {
      out += "\n  ";
      out += mask_secrets(lines_[i].text, secrets);
    }
    return out.empty() ? std::string("\n  (no output)") : out;
  }

 private:
  // Cancelling wakes a pending wait and has no effect when nobody is waiting.
  void notify() { signal_.cancel(); }

  // Used as a signal as much as a clock: its expiry is the waiter's time limit, its cancellation
  // the news that something changed.
  asio::steady_timer signal_;
  std::vector<Line> lines_;
  // One buffer per channel, so that interleaved stdout and stderr frames do not get glued into one
  // line.
  std::string partial_out_, partial_err_;
  bool ended_ = false;
  std::string error_;
};

// Runs detached, with its own shared references: stream and book stay alive until it ends, even
// when the Watch that started it is gone. A stream failure is recorded in the book, as there is no
// caller to receive the exception.
asio::awaitable<void> pump_logs(std::shared_ptr<LogStream> stream, std::shared_ptr<LogBook> book) {
  try {
    while (auto f = co_await stream->next()) book->add(*f);
    book->finish({});
  } catch (const std::exception& e) {
    book->finish(e.what());
  }
}

// A follow of the container's log and the waiting on it. Runs on one strand with its user.
class Watch {
 public:
  // `secrets`: masked in every text this takes from the container's output.
  Watch(std::shared_ptr<DockerClient> client, std::string id, std::string name,
        std::vector<std::string> secrets = {})
      : client_(std::move(client)),
        id_(std::move(id)),
        name_(std::move(name)),
        secrets_(std::move(secrets)) {}
  // Only closes the stream. The pump is not awaited here and ends on its own.
  ~Watch() { close(); }

  // tail "all": the whole log; "0": lines from now on.
  asio::awaitable<void> open(std::string tail) {
    LogsOptions o;
    o.follow = true;
    o.tail = std::move(tail);
    stream_ = std::make_shared<LogStream>(co_await client_->logs(id_, o));
    book_ = std::make_shared<LogBook>(co_await asio::this_coro::executor);
    asio::co_spawn(co_await asio::this_coro::executor, pump_logs(stream_, book_), asio::detached);
  }

  void close() noexcept {
    if (stream_) stream_->close();
  }

  // The number of lines so far, taken as a mark: passed to wait() as `from`, it limits a log
  // condition to lines that come later.
  std::size_t position() const { return book_->lines().size(); }
  std::string last_lines() const { return book_->last_lines(secrets_); }

  // `deadline` is what ends the wait, while `budget` only appears in the error text. `from`
  // matters to log conditions alone.
  asio::awaitable<void> wait(const WaitCondition& c, std::size_t from, clock::time_point deadline,
                             std::chrono::milliseconds budget, std::chrono::milliseconds health_poll) {
    if (auto* log = std::get_if<LogMessageCondition>(&c.kind)) {
      co_await wait_log(*log, c, from, deadline, budget);
    } else if (auto* d = std::get_if<DelayCondition>(&c.kind)) {
      co_await wait_delay(*d, c, deadline, budget);
    } else {
      co_await wait_healthy(c, deadline, budget, health_poll);
    }
  }

 private:
  [[noreturn]] void timed_out(const WaitCondition& c, std::chrono::milliseconds budget,
                              std::string detail = {}) {
    throw std::runtime_error(
        fmt::format("container {} was not ready within {}: still waiting for {}{}; last log "
                    "lines:{}",
                    name_, format_ms(budget), c.describe(), detail, book_->last_lines(secrets_)));
  }

  // The log stream ended: the container stopped (or the stream broke). Throws in every case.
  asio::awaitable<void> ended(const WaitCondition& c) {
    ContainerInfo info;
    try {
      info = co_await client_->inspect_container(id_);
    } catch (const DockerError& e) {
      throw std::runtime_error(
          fmt::format("container {} went away while waiting for {}: {}; last log lines:{}", name_,
                      c.describe(), e.what(), book_->last_lines(secrets_)));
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

  asio::awaitable<void> wait_log(const LogMessageCondition& log, const WaitCondition& c, std::size_t from,
                                 clock::time_point deadline, std::chrono::milliseconds budget) {
    // An index, not an iterator: the pump appends to the vector while this coroutine is suspended,
    // which may move the elements. Lines already counted are not looked at again.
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
        // A count of 0 is treated as 1. Matches add up over lines and within a line, so with a
        // count of 2 a single line holding the text twice is enough.
        if (count >= std::max<std::uint32_t>(log.count, 1)) co_return;
      }
      // Checked after the lines have been scanned, so a container that prints the awaited message
      // and exits at once still meets the condition. The deadline comes last for the same reason.
      if (book_->ended()) co_await ended(c);
      if (clock::now() >= deadline)
        timed_out(c, budget, fmt::format(" (seen {} of {} times)", count, log.count));
      co_await book_->wait_change(deadline);
    }
  }

  asio::awaitable<void> wait_delay(const DelayCondition& d, const WaitCondition& c,
                                   clock::time_point deadline, std::chrono::milliseconds budget) {
    // The delay runs from the moment this condition's turn comes, not from the container's start.
    auto until = clock::now() + d.duration;
    while (clock::now() < until) {
      if (book_->ended()) co_await ended(c);
      if (clock::now() >= deadline) timed_out(c, budget);
      // Log output also wakes this wait, hence the loop. A delay that reaches past the deadline
      // fails at the deadline: 10 s of delay with 4 s left times out after 4 s.
      co_await book_->wait_change(std::min(until, deadline));
    }
  }

  asio::awaitable<void> wait_healthy(const WaitCondition& c, clock::time_point deadline,
                                     std::chrono::milliseconds budget, std::chrono::milliseconds poll) {
    while (true) {
      auto info = co_await client_->inspect_container(id_);
      // A stopped container can never become healthy, so the wait fails here instead of using up
      // the deadline.
      if (!info.running) co_await ended(c);
      if (!info.health) {
        throw std::runtime_error(fmt::format("container {} has no health check to wait for", name_));
      }
      // Any status other than "healthy" or "unhealthy", such as "starting", keeps the loop going
      // until the deadline. "unhealthy" fails at once.
      if (*info.health == "healthy") co_return;
      if (*info.health == "unhealthy") {
        std::string probe;
        // The raw inspection may lack any of these levels, so each is checked before it is
        // entered. The last log entry is the newest probe, and up to five lines of its output go
        // into the error; if something is missing, the error just has no probe text.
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
      // `poll` is the longest pause between two inspections; a new log line ends it early and
      // triggers the next inspection at once.
      co_await book_->wait_change(std::min(clock::now() + poll, deadline));
    }
  }

  std::shared_ptr<DockerClient> client_;
  std::string id_;
  std::string name_;
  std::vector<std::string> secrets_;
  std::shared_ptr<LogStream> stream_;
  std::shared_ptr<LogBook> book_;
};

// Collects all output before asking for the exit code. A code other than 0 is returned, not
// thrown, so judging it is left to the caller. The arguments are references and have to outlive
// the awaited call.
asio::awaitable<ExecResult> run_exec(DockerClient& client, const std::string& id, const std::string& name,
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
  auto exited = [&](rt::Clock::duration) -> asio::awaitable<std::optional<std::int64_t>> {
    auto info = co_await client.inspect_exec(exec_id);
    // Both are required: a finished process whose code is not there yet counts as not exited and
    // leads to another attempt.
    if (!info.running && info.exit_code) co_return *info.exit_code;
    co_return std::nullopt;
  };
  if (auto code = co_await rt::retry_until(rt::Attempts{100}, std::chrono::milliseconds(20), exited)) {
    r.exit_code = *code;
    co_return r;
  }
  throw std::runtime_error(
      fmt::format("command `{}` in container {} did not report an exit code", command_text(command), name));
}

// Quotes the last ten lines of stderr, or of stdout when stderr is empty, since some programs
// report their errors there.
[[noreturn]] void command_failed(const std::vector<std::string>& command, const std::string& name,
                                 const ExecResult& r, const std::vector<std::string>& secrets = {}) {
  std::string out =
      mask_secrets(tail_text(r.stderr_text.empty() ? r.stdout_text : r.stderr_text, 10), secrets);
  throw std::runtime_error(fmt::format("command `{}` in container {} exited with code {}{}",
                                       command_text(command), name, r.exit_code,
                                       out.empty() ? std::string() : ": " + out));
}

// A stop timeout of 0 skips the graceful stop and goes straight to the forced removal. A container
// that no longer exists counts as success in both steps, so removing twice does no harm; other
// removal errors reach the caller.
asio::awaitable<void> remove_now(std::shared_ptr<DockerClient> client, std::string id,
                                 std::chrono::seconds stop) {
  if (stop.count() > 0) {
    try {
      co_await client->stop_container(id, static_cast<int>(stop.count()));
    } catch (const DockerError& e) {
      if (e.not_found()) co_return;
      // A failed stop still ends in the forced removal.
    }
  }
  try {
    co_await client->remove_container(id, true, true);
  } catch (const DockerError& e) {
    // Gone already, or being removed by someone else: either way it will not stay.
    if (e.not_found()) co_return;
    if (e.status() == 409 &&
        std::string_view(e.what()).find("already in progress") != std::string_view::npos) {
      co_return;
    }
    throw;
  }
}

// Best-effort removal from a destructor: run to completion on a fresh thread, waited for.
void remove_blocking(std::shared_ptr<DockerClient> client, std::string id,
                     std::chrono::seconds stop) noexcept {
  try {
    rt::run_to_completion_on_fresh_thread(remove_now(std::move(client), std::move(id), stop));
  } catch (...) {
  }
}

json::array string_array(const std::vector<std::string>& v) {
  json::array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------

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

// The wording used in wait errors, for example: log message "ready" on stdout (2 times).
std::string WaitCondition::describe() const {
  if (auto* log = std::get_if<LogMessageCondition>(&kind)) {
    return fmt::format("log message \"{}\" on {} ({} {})", log->text, channel_name(log->channel), log->count,
                       log->count == 1 ? "time" : "times");
  }
  if (auto* d = std::get_if<DelayCondition>(&kind)) return fmt::format("delay of {}", format_ms(d->duration));
  return "health status healthy";
}

// The form "8080/tcp" that the engine uses as key for exposed ports, bindings and published ports.
// Building the request body and looking up host ports both go through here, so the two always
// agree; an empty protocol means tcp.
std::string ContainerPort::key() const {
  return fmt::format("{}/{}", port, protocol.empty() ? "tcp" : protocol);
}

Result<std::uint16_t> ContainerState::host_port(ContainerPort port) const {
  auto it = info_.ports.find(port.key());
  if (it != info_.ports.end()) {
    // An IPv4 binding first: the loopback address is what "localhost" reaches for sure.
    for (const auto& m : it->second) {
      // A colon marks an IPv6 address. Port 0 means that no host port is assigned, so such an
      // entry is passed over in both loops.
      if (m.host_port != 0 && m.host_ip.find(':') == std::string::npos) return m.host_port;
    }
    for (const auto& m : it->second) {
      if (m.host_port != 0) return m.host_port;
    }
  }
  return make_error(fmt::format("container port {} is not published to a host port", port.key()));
}

// Without a tag the name is used unchanged, so it may already carry a tag or digest of its own.
// With name "app" and tag "1.2" the result is "app:1.2".
std::string ContainerRequest::image_reference() const {
  if (image_tag.empty()) return image_name;
  return image_name + ":" + image_tag;
}

ContainerRequest ContainerRequest::from_image(std::shared_ptr<const ContainerImage> image) {
  ContainerRequest r;
  r.image_name = image->repository_name();
  r.image_tag = image->repository_tag();
  r.env = image->environment();
  if (auto ep = image->entry_point()) r.entrypoint = std::vector<std::string>{*ep};
  r.cmd = image->command_arguments();
  r.exposed_ports = image->exposed_ports();
  r.wait_conditions = image->readiness_conditions();
  // The lambda holds a shared reference, so the image object outlives the request and its copies.
  // As the function is always set here, a start from such a request follows the log even when
  // there are no wait conditions.
  r.commands_after_start = [image](const ContainerState& s) { return image->commands_after_start(s); };
  return r;
}

// ---------------------------------------------------------------------------------------------------------

struct ContainerHandle::Impl {
  std::shared_ptr<DockerClient> client;
  std::string id;
  std::string name;
  ContainerState state;
  // Remains this error for a container that was only created; a start replaces it with the host or
  // with the reason it is unknown.
  Result<std::string> host = make_error("the container was not started");
  std::chrono::seconds stop_timeout{0};
  std::vector<std::string> secrets;  // the request's, masked in the output exec() errors quote
  // Set after a successful remove() and by release(). Either way the handle no longer has a
  // container to remove.
  bool removed = false;
};

ContainerHandle::ContainerHandle() = default;
ContainerHandle::ContainerHandle(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The source is left without an Impl, so only one handle ever removes the container. A moved-from
// handle may be destroyed, assigned to, removed or released, but its accessors must not be called.
ContainerHandle::ContainerHandle(ContainerHandle&&) noexcept = default;

ContainerHandle& ContainerHandle::operator=(ContainerHandle&& other) noexcept {
  if (this != &other) {
    // The container held so far is removed before the other is taken over, and the assignment
    // blocks until that is done.
    if (impl_ && !impl_->removed) remove_blocking(impl_->client, impl_->id, impl_->stop_timeout);
    impl_ = std::move(other.impl_);
  }
  return *this;
}

ContainerHandle::~ContainerHandle() {
  if (impl_ && !impl_->removed) remove_blocking(impl_->client, impl_->id, impl_->stop_timeout);
}

// This and the following accessors dereference impl_ unchecked: the handle must not be
// default-constructed or moved from.
const std::string& ContainerHandle::id() const {
  return impl_->id;
}
const std::string& ContainerHandle::name() const {
  return impl_->name;
}
const std::shared_ptr<DockerClient>& ContainerHandle::client() const {
  return impl_->client;
}
const ContainerState& ContainerHandle::state() const {
  return impl_->state;
}

Result<std::string> ContainerHandle::host() const {
  return impl_->host;
}

Result<std::uint16_t> ContainerHandle::host_port(ContainerPort port) const {
  return impl_->state.host_port(port);
}

awaitable<ContainerInfo> ContainerHandle::inspect() {
  co_return co_await impl_->client->inspect_container(impl_->id);
}

awaitable<ExecResult> ContainerHandle::exec(std::vector<std::string> command) {
  co_return co_await run_exec(*impl_->client, impl_->id, impl_->name, command);
}

namespace {
asio::awaitable<ExecResult> exec_with_conditions(std::shared_ptr<DockerClient> client, std::string id,
                                                 std::string name, StartedContainerCommand command,
                                                 std::chrono::milliseconds timeout,
                                                 std::vector<std::string> secrets) {
  // The log is followed before the command runs; opened afterwards with tail "0", the watch would
  // miss lines the command has already caused.
  Watch watch(client, id, name, secrets);
  co_await watch.open("0");
  auto from = watch.position();
  // The time the command takes counts against the budget of its conditions: with 30 s allowed and
  // 20 s spent in the command, 10 s remain for all conditions together. The command itself is not
  // cut off by this deadline.
  auto deadline = clock::now() + timeout;
  auto r = co_await run_exec(*client, id, name, command.command);
  if (r.exit_code != 0) command_failed(command.command, name, r, secrets);
  for (const auto& c : command.conditions)
    co_await watch.wait(c, from, deadline, timeout, std::chrono::milliseconds(100));
  co_return r;
}
}  // namespace

awaitable<ExecResult> ContainerHandle::exec(StartedContainerCommand command,
                                            std::chrono::milliseconds timeout) {
  // The log pump and the conditions share the book without a lock, so both have to run on one
  // strand, whatever executor the caller uses.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand,
                                    exec_with_conditions(impl_->client, impl_->id, impl_->name,
                                                         std::move(command), timeout, impl_->secrets),
                                    asio::use_awaitable);
}

awaitable<void> ContainerHandle::remove() {
  if (!impl_ || impl_->removed) co_return;
  co_await remove_now(impl_->client, impl_->id, impl_->stop_timeout);
  // Set only after the removal went through. If it throws, the flag stays false, so a later call
  // or the destructor tries again.
  impl_->removed = true;
}

// Gives up ownership without contacting the engine: the container stays as it is, and later calls
// of remove() do nothing.
void ContainerHandle::release() noexcept {
  if (impl_) impl_->removed = true;
}

// ---------------------------------------------------------------------------------------------------------

json::object create_container_body(const ContainerRequest& r, std::string_view default_ip) {
  json::object body;
  body["Image"] = r.image_reference();
  if (!r.env.empty()) {
    json::array env;
    for (const auto& [k, v] : r.env) env.emplace_back(k + "=" + v);
    body["Env"] = std::move(env);
  }
  if (!r.cmd.empty()) body["Cmd"] = string_array(r.cmd);
  // Sent whenever it is set, even as an empty list, unlike the command above, which is left out
  // when empty.
  if (r.entrypoint) body["Entrypoint"] = string_array(*r.entrypoint);
  if (r.managed_by || !r.labels.empty()) {
    json::object labels;
    for (const auto& [k, v] : r.labels) labels[k] = v;
    // Written after the request's labels, so it wins over an entry with the same key.
    if (r.managed_by) labels[managed_by_label] = managed_by_value;
    body["Labels"] = std::move(labels);
  }

  json::object exposed;
  json::object bindings;
  for (const auto& b : r.port_bindings) {
    auto key = b.container.key();
    exposed[key] = json::object();
    json::object one;
    one["HostIp"] = b.host_ip.empty() ? std::string(default_ip) : b.host_ip;
    // An empty host port asks the engine to choose a free one.
    one["HostPort"] = b.host_port == 0 ? std::string() : std::to_string(b.host_port);
    auto& list = bindings[key];
    // operator[] inserts null for a new key, which becomes a list on first use. Further bindings
    // of the same port are appended: 80/tcp bound to 8080 and 8081 gives one key with two entries.
    if (!list.is_array()) list = json::array();
    list.as_array().push_back(std::move(one));
  }
  // Every exposed port is reachable from here: those without a binding get a free host port.
  for (const auto& p : r.exposed_ports) {
    auto key = p.key();
    exposed[key] = json::object();
    // A port with an explicit binding keeps just that one and gets no additional random host port.
    if (!bindings.contains(key)) {
      json::object one;
      one["HostIp"] = default_ip;
      one["HostPort"] = "";
      bindings[key] = json::array{std::move(one)};
    }
  }
  if (!exposed.empty()) body["ExposedPorts"] = std::move(exposed);

  json::object host;
  if (!r.binds.empty()) host["Binds"] = string_array(r.binds);
  if (r.network) host["NetworkMode"] = *r.network;
  if (!bindings.empty()) host["PortBindings"] = std::move(bindings);
  if (!r.extra_hosts.empty()) host["ExtraHosts"] = string_array(r.extra_hosts);
  body["HostConfig"] = std::move(host);

  // The endpoint has to carry the same network name as NetworkMode above. Aliases belong to an
  // endpoint, so they have no effect in a request without a network.
  if (r.network) {
    json::object endpoint_settings;
    if (!r.network_aliases.empty()) endpoint_settings["Aliases"] = string_array(r.network_aliases);
    json::object endpoints;
    endpoints[*r.network] = std::move(endpoint_settings);
    json::object networking;
    networking["EndpointsConfig"] = std::move(endpoints);
    body["NetworkingConfig"] = std::move(networking);
  }

  if (r.healthcheck) {
    const auto& h = *r.healthcheck;
    json::object hc;
    hc["Test"] = string_array(h.test);
    // The engine expects these durations in nanoseconds, so 2 s is sent as 2000000000.
    if (h.interval) hc["Interval"] = saturated_ns(*h.interval);
    if (h.timeout) hc["Timeout"] = saturated_ns(*h.timeout);
    if (h.retries) hc["Retries"] = *h.retries;
    if (h.start_period) hc["StartPeriod"] = saturated_ns(*h.start_period);
    if (h.start_interval) hc["StartInterval"] = saturated_ns(*h.start_interval);
    body["Healthcheck"] = std::move(hc);
  }
  return body;
}

namespace {

// Packs the files into one tar to be unpacked at "/". Leading slashes are stripped because the
// entries are relative to that root: "/etc/app.conf" becomes "etc/app.conf". The first bad path or
// tar error fails the whole archive.
Result<std::string> files_archive(const std::vector<FileToCopy>& files) {
  TarWriter tar;
  for (const auto& f : files) {
    if (f.container_path.empty() || f.container_path.front() != '/') {
      return make_error(fmt::format("file to copy into the container needs an absolute path, not \"{}\"",
                                    f.container_path));
    }
    std::string_view rel = f.container_path;
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    if (auto ok = tar.add_file(rel, f.contents, f.mode); !ok) return make_error(ok.error());
  }
  return tar.finish();
}

// Fills in what is known right after the create; state and host keep their defaults. An unnamed
// container goes by the first 12 characters of its id, the short form Docker's command line shows.
std::unique_ptr<ContainerHandle::Impl> created_handle(std::shared_ptr<DockerClient> client,
                                                      const std::string& id,
                                                      const ContainerRequest& request) {
  auto impl = std::make_unique<ContainerHandle::Impl>();
  impl->client = std::move(client);
  impl->id = id;
  impl->name = request.name ? *request.name : id.substr(0, 12);
  impl->stop_timeout = request.stop_timeout;
  impl->secrets = request.secrets;
  return impl;
}

asio::awaitable<void> ensure_image(std::shared_ptr<DockerClient> client, std::string reference,
                                   std::optional<std::string> platform) {
  // An image that is already present is used without contacting a registry; the platform matters
  // here only for a pull.
  if (co_await client->inspect_image(reference)) co_return;
  try {
    co_await client->pull_image_to_end(reference, platform);
  } catch (const std::exception& e) {
    throw std::runtime_error(
        fmt::format("image {} is not present and could not be pulled: {}", reference, e.what()));
  }
}

// Wraps the lookup as an awaitable without a value, so that it can run beside the others. The
// caller's `access` has to outlive it.
asio::awaitable<void> port_access_into(std::shared_ptr<DockerContext> docker, Result<PortAccess>& access) {
  access = co_await docker->port_access();
}

// The container's state once it has started, asked for while its output is still awaited.
asio::awaitable<void> inspect_into(std::shared_ptr<DockerClient> client, std::string id,
                                   std::optional<ContainerInfo>& info) {
  info.emplace(co_await client->inspect_container(id));
}

// Follows the container's log when there is anything to wait for in it, and waits for every condition.
asio::awaitable<void> follow_and_wait(std::shared_ptr<DockerClient> client, const std::string& id,
                                      const std::string& name, const ContainerRequest& request,
                                      clock::time_point deadline, std::optional<Watch>& watch) {
  // Commands after the start need the watch for their positions even when there are no conditions.
  // The Watch lives in the caller's optional, because it is used after this coroutine has ended.
  if (!request.wait_conditions.empty() || request.commands_after_start) {
    watch.emplace(client, id, name, request.secrets);
    // The container is already running by now and may have logged something, so the whole log is
    // read; with "0" an early ready message would be missed.
    co_await watch->open("all");
  }
  for (const auto& c : request.wait_conditions) {
    // The conditions are awaited in turn, each scanning the log from its beginning, so the order
    // of their messages does not matter. They share one deadline: if the first takes 50 of 60 s,
    // 10 s are left for the rest.
    co_await watch->wait(c, 0, deadline, request.startup_timeout, request.health_poll_interval);
  }
}

// The version every request names, negotiated once before requests that would each negotiate it. An engine
// that cannot be reached is left to the requests themselves, which report it as they always have.
asio::awaitable<void> settle_api_version(DockerClient& client) {
  try {
    co_await client.api_version();
  } catch (const std::exception&) {
  }
}

// Runs in four stages: check the request, do the lookups at once, create, then start and wait.
// Nothing exists in the engine until the create call, so earlier failures need no cleanup; after
// it the handle owns the container.
asio::awaitable<ContainerHandle> start_on_strand(std::shared_ptr<DockerContext> docker,
                                                 ContainerRequest request,
                                                 std::optional<asio::awaitable<void>> alongside) {
  // A request that cannot be started is refused once the caller's own work before the create has run; a
  // failure of that work comes first.
  std::exception_ptr refused;
  std::shared_ptr<DockerClient> client;
  std::optional<std::string> platform;
  Result<std::string> files = make_error(std::string());
  try {
    if (!docker->client()) throw std::runtime_error(docker->client().error());
    client = *docker->client();
    if (request.name) {
      if (auto ok = check_object_name("container", *request.name); !ok) throw std::runtime_error(ok.error());
    }
    if (request.image_name.empty()) throw std::runtime_error("container request names no image");
    files = files_archive(request.files);
    if (!files) throw std::runtime_error(files.error());
    platform = request.platform ? *request.platform : host_platform();
    // An explicitly empty platform in the request turns off the default taken from the host and
    // leaves the choice to the engine.
    if (platform && platform->empty()) platform.reset();
  } catch (...) {
    // Kept for later because a catch handler may not contain co_await, and the caller's work has
    // to be awaited before the refusal is thrown.
    refused = std::current_exception();
  }
  if (client) co_await settle_api_version(*client);
  if (refused) {
    if (alongside) co_await std::move(*alongside);
    std::rethrow_exception(refused);
  }

  // The caller's work, the image and the address ports are bound to are independent of each other: they are
  // asked for at once, and their failures come in that order.
  Result<PortAccess> access = make_error(std::string());
  std::vector<asio::awaitable<void>> lookups;
  if (alongside) lookups.push_back(std::move(*alongside));
  lookups.push_back(ensure_image(client, request.image_reference(), platform));
  lookups.push_back(port_access_into(docker, access));
  // The outcomes are read in the order the lookups were added, so the caller's own failure is
  // reported first. An error inside `access` is not a failure here; it only selects the fallback
  // address below.
  for (auto& outcome : co_await rt::run_all(std::move(lookups)))
    if (!outcome.ok()) std::rethrow_exception(outcome.error);

  // Ports are bound where they will be reached. When that cannot be told, they stay on the address that
  // exposes them least and host() reports why.
  const std::string default_ip =
      access ? access->binding_ip : (client->endpoint().is_local() ? "127.0.0.1" : "0.0.0.0");

  ContainerCreateOptions create;
  create.name = request.name;
  create.platform = platform;
  // Awaited before the first call that changes anything in the engine, so an exception from it
  // leaves no container behind.
  co_await docker->changes_allowed();
  auto created = co_await client->create_container(create, create_container_body(request, default_ip));

  auto impl = created_handle(client, created.id, request);
  if (access) {
    impl->host = access->host;
  } else {
    impl->host = make_error(access.error());
  }
  // The Impl stays at the same address when the handle takes the unique_ptr, so this pointer can
  // set the state later, while the handle itself only offers it as const.
  auto* held = impl.get();
  ContainerHandle handle(std::move(impl));
  const std::string name = handle.name();

  // As above, the exception is carried out of the handler, since the removal has to be awaited.
  std::exception_ptr failure;
  try {
    // Copied between create and start, so that the files are there when the container's process
    // begins.
    if (!request.files.empty()) co_await client->put_archive(created.id, "/", std::move(*files));
    co_await client->start_container(created.id);

    // Counted from the completed start: pulling the image, creating and copying files do not use
    // up the startup timeout.
    const auto deadline = clock::now() + request.startup_timeout;
    // The ports are published from the start on: the state is asked for while the conditions are awaited.
    // A failed wait is reported before a failed inspect, as when one followed the other.
    std::optional<Watch> watch;
    std::optional<ContainerInfo> info;
    std::vector<asio::awaitable<void>> started;
    // Both coroutines keep references to locals of this frame, which therefore has to stay in
    // place until run_all() has finished with them.
    started.push_back(follow_and_wait(client, created.id, name, request, deadline, watch));
    started.push_back(inspect_into(client, created.id, info));
    for (auto& outcome : co_await rt::run_all(std::move(started)))
      if (!outcome.ok()) std::rethrow_exception(outcome.error);
    ContainerState state(std::move(*info));
    // The watch is certain to exist here, since follow_and_wait() opens it whenever this function
    // is set.
    if (request.commands_after_start) {
      auto commands = request.commands_after_start(state);
      if (!commands) throw std::runtime_error(commands.error());
      for (const auto& cmd : *commands) {
        // Taken before the command runs, so its conditions see only lines logged from then on and
        // are not met by older ones. The startup deadline still applies to them.
        auto from = watch->position();
        auto r = co_await run_exec(*client, created.id, name, cmd.command);
        if (r.exit_code != 0) command_failed(cmd.command, name, r, request.secrets);
        for (const auto& c : cmd.conditions) {
          co_await watch->wait(c, from, deadline, request.startup_timeout, request.health_poll_interval);
        }
      }
    }
    if (watch) watch->close();
    // What callers see as the started state, ports included.
    held->state = std::move(state);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    try {
      co_await handle.remove();
    } catch (...) {
      // The start's own error is the one to report; the destructor tries the removal once more.
    }
    std::rethrow_exception(failure);
  }
  co_return handle;
}

}  // namespace

namespace {

// Letters, digits, '_' and every byte of a multi-byte UTF-8 character: what makes up a word.
bool is_word_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || u == '_' || (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether the form found at [at, at + size) stands as a token of its own: an edge that is part of a word
// must not continue one in the text. A "%XY" escape just before counts as a separator, as in a URL.
bool stands_alone(std::string_view text, std::size_t at, std::size_t size) {
  const std::string_view form = text.substr(at, size);
  if (at > 0 && is_word_byte(form.front()) && is_word_byte(text[at - 1])) {
    const bool after_escape =
        at >= 3 && text[at - 3] == '%' && is_hex_digit(text[at - 2]) && is_hex_digit(text[at - 1]);
    if (!after_escape) return false;
  }
  const std::size_t end = at + size;
  return !(end < text.size() && is_word_byte(form.back()) && is_word_byte(text[end]));
}

// The secret as a URL's user information holds it: every byte but the unreserved ones as %XY.
std::string percent_encoded(std::string_view secret, bool upper) {
  static constexpr char kUpper[] = "0123456789ABCDEF";
  static constexpr char kLower[] = "0123456789abcdef";
  const char* digits = upper ? kUpper : kLower;
  std::string out;
  for (char c : secret) {
    // Without the cast a byte of 0x80 or more could be negative, and the shift below would give an
    // index outside the digit table.
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += digits[u >> 4];
      out += digits[u & 0xf];
    }
  }
  return out;
}

}  // namespace

std::string mask_secrets(std::string text, const std::vector<std::string>& secrets) {
  // Each secret as it is, as an SQL string literal writes it (every ' doubled) and URL-encoded, longer texts
  // first; each only where it stands as a token of its own, so that a short or common-word secret leaves
  // the words that merely contain it alone.
  std::vector<std::string> forms;
  for (const auto& secret : secrets) {
    // An empty form would be found at every position, and stands_alone() could not read its edges.
    if (secret.empty()) continue;
    forms.push_back(secret);
    std::string quoted;
    for (char c : secret) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    // Variants equal to the secret itself are not added. The two encodings may still equal each
    // other, as with "%40", and that duplicate is dropped after the sort.
    if (quoted != secret) forms.push_back(std::move(quoted));
    for (bool upper : {true, false}) {
      std::string encoded = percent_encoded(secret, upper);
      if (encoded != secret) forms.push_back(std::move(encoded));
    }
  }
  // Longest first, so that a secret contained in another does not break it up: with "abc" and
  // "abc-def", masking "abc" first would leave "-def" readable. Ties are ordered by content, which
  // puts equal forms side by side as std::unique requires.
  std::sort(forms.begin(), forms.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  for (const auto& form : forms) {
    for (auto at = text.find(form); at != std::string::npos;) {
      if (stands_alone(text, at, form.size())) {
        text.replace(at, form.size(), secret_mask);
        // Resumes behind the inserted mask, so the loop ends even if the mask contained the form.
        at = text.find(form, at + secret_mask.size());
      } else {
        // Moves on by one byte, not by the whole form, because the next match may overlap the
        // rejected one. In "xa-a-a" the form "a-a" is rejected at 1, where it continues the word
        // "xa", but is found and masked at 3.
        at = text.find(form, at + 1);
      }
    }
  }
  return text;
}

awaitable<ContainerHandle> start_container(std::shared_ptr<DockerContext> docker, ContainerRequest request) {
  // Everything up to the finished start, log pump included, runs on this strand, as the book of
  // log lines has no lock.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(
      strand, start_on_strand(std::move(docker), std::move(request), std::nullopt), asio::use_awaitable);
}

// Runs `before_create` beside the image and port lookups and lets it finish before the container
// is created. If it fails, no container is created and its error is reported ahead of the others.
awaitable<ContainerHandle> start_container(std::shared_ptr<DockerContext> docker, ContainerRequest request,
                                           awaitable<void> before_create) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(
      strand, start_on_strand(std::move(docker), std::move(request), std::move(before_create)),
      asio::use_awaitable);
}

// Only creates: it pulls no image, copies no files, starts nothing and waits for nothing, so
// state() stays empty and host() an error. The returned handle still removes the container when
// destroyed. `request` is a reference and has to live until the awaited call completes.
awaitable<ContainerHandle> create_container(std::shared_ptr<DockerClient> client,
                                            const ContainerRequest& request, ContainerCreateOptions options) {
  const std::string default_ip = client->endpoint().is_local() ? "127.0.0.1" : "0.0.0.0";
  auto created = co_await client->create_container(options, create_container_body(request, default_ip));
  co_return ContainerHandle(created_handle(std::move(client), created.id, request));
}

}  // namespace kelvo::docker
