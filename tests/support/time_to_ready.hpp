// What the time-to-ready benchmarks share: the library loaded as a host loads it, shell helpers for driving
// `docker run` by hand, and the benchmark body that times both ways of getting a ready dependency.
//
// A benchmark supplies two functions: one that starts the image with `docker run` and polls it until it is
// ready (returning the seconds that took), and one that times kelvo_open of an equivalent configuration
// (usually through open_close_seconds). A TimeToReady object registers the benchmark that runs both in every
// iteration; the iteration time is kelvo_open's, and the counters give both means and their ratio.
//
// The target defines KELVO_LIBRARY_PATH, the library built beside the benchmark.
#pragma once

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "kelvo.h"

#ifndef KELVO_LIBRARY_PATH
#error "KELVO_LIBRARY_PATH must name the library the benchmark loads"
#endif

namespace kelvo::bench {
using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The library as a host loads it (its path from KELVO_LIBRARY, else the one built beside this program).
struct Library {
  decltype(&::kelvo_open) open = nullptr;
  decltype(&::kelvo_close) close = nullptr;
  decltype(&::kelvo_free_string) free_string = nullptr;
  decltype(&::kelvo_add_log_target) add_log_target = nullptr;
  decltype(&::kelvo_remove_log_target) remove_log_target = nullptr;
  decltype(&::kelvo_set_log_level) set_log_level = nullptr;
  decltype(&::kelvo_dispatcher_dependency_allow_json_set) allow_dependencies = nullptr;
};
inline const Library& library() {
  static const Library lib = [] {
    const char* path = std::getenv("KELVO_LIBRARY");
    void* h = dlopen(path && *path ? path : KELVO_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!h) throw std::runtime_error(std::string("cannot load the library: ") + dlerror());
    Library l;
    l.open = reinterpret_cast<decltype(&::kelvo_open)>(dlsym(h, "kelvo_open"));
    l.close = reinterpret_cast<decltype(&::kelvo_close)>(dlsym(h, "kelvo_close"));
    l.free_string = reinterpret_cast<decltype(&::kelvo_free_string)>(dlsym(h, "kelvo_free_string"));
    l.add_log_target = reinterpret_cast<decltype(&::kelvo_add_log_target)>(dlsym(h, "kelvo_add_log_target"));
    l.remove_log_target =
        reinterpret_cast<decltype(&::kelvo_remove_log_target)>(dlsym(h, "kelvo_remove_log_target"));
    l.set_log_level = reinterpret_cast<decltype(&::kelvo_set_log_level)>(dlsym(h, "kelvo_set_log_level"));
    l.allow_dependencies = reinterpret_cast<decltype(&::kelvo_dispatcher_dependency_allow_json_set)>(
        dlsym(h, "kelvo_dispatcher_dependency_allow_json_set"));
    if (!l.open || !l.close || !l.free_string || !l.add_log_target || !l.remove_log_target ||
        !l.set_log_level || !l.allow_dependencies)
      throw std::runtime_error("the library lacks one of the exports the benchmarks use");
    return l;
  }();
  return lib;
}

// Nanoseconds since the Unix epoch, the clock of the log callback's timestamps and of the engine's.
inline std::int64_t wall_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An engine timestamp in RFC 3339 form with a UTC offset of Z ("2026-01-02T03:04:05.123456789Z", any number
// of fraction digits, none included) as nanoseconds since the Unix epoch; none for any other form.
inline std::optional<std::int64_t> rfc3339_ns(std::string_view t) {
  auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    if (at + n > t.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  const auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
  const auto hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
  if (!year || !month || !day || !hour || !minute || !second || t.size() < 20 || t[4] != '-' || t[7] != '-' ||
      t[10] != 'T' || t[13] != ':' || t[16] != ':')
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = *month - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  std::int64_t ns = static_cast<std::int64_t>(timegm(&tm)) * 1'000'000'000;
  std::size_t i = 19;
  if (t[i] == '.') {
    std::int64_t scale = 100'000'000;
    for (++i; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
      ns += (t[i] - '0') * scale;
      scale /= 10;
    }
  }
  if (i + 1 != t.size() || t[i] != 'Z') return std::nullopt;
  return ns;
}

// What the library reports to a host while it is registered: every event line with its timestamp.
class EventLog {
 public:
  struct Line {
    std::int64_t timestamp_ns;
    std::string text;
  };

  // Registers a log target at the debug level.
  explicit EventLog(std::string dependency_filter) : filter_(std::move(dependency_filter)) {
    const Library& lib = library();
    lib.set_log_level(4);
    id_ = lib.add_log_target(&EventLog::receive, this);
  }
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;
  ~EventLog() { library().remove_log_target(id_); }

  // Forgets the lines so far and lets the events of dependencies whose identifier contains the filter through
  // (again: closing a Kelvo clears that list).
  void restart() {
    {
      std::lock_guard lock(mutex_);
      lines_.clear();
    }
    const std::string allow = "[\"" + filter_ + "\"]";
    library().allow_dependencies(allow.c_str());
  }
  // The timestamp of the first line that holds every one of the given texts.
  std::optional<std::int64_t> first(std::initializer_list<std::string_view> texts) const {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_) {
      bool all = true;
      for (auto t : texts) all = all && l.text.find(t) != std::string::npos;
      if (all) return l.timestamp_ns;
    }
    return std::nullopt;
  }
  // Every line so far, one a line, for a report of what was missing.
  std::string dump() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& l : lines_) out += l.text + "\n";
    return out;
  }

 private:
  static void receive(uint32_t, const char*, uint64_t timestamp_ns, const char* message, const char*,
                      uint32_t, void* context) {
    auto* self = static_cast<EventLog*>(context);
    std::lock_guard lock(self->mutex_);
    self->lines_.push_back(Line{static_cast<std::int64_t>(timestamp_ns), message ? message : ""});
  }

  mutable std::mutex mutex_;
  std::vector<Line> lines_;
  std::string filter_;
  std::uint64_t id_ = 0;
};

// The image to measure: KELVO_BENCH_IMAGE when set, else the benchmark's default.
inline std::string image_or(const char* fallback) {
  const char* v = std::getenv("KELVO_BENCH_IMAGE");
  return v && *v ? v : fallback;
}

// Runs a shell command and returns its output without trailing line ends; throws when it fails.
inline std::string run(const std::string& cmd) {
  std::array<char, 256> buf{};
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) throw std::runtime_error("popen failed");
  while (fgets(buf.data(), buf.size(), f)) out += buf.data();
  int rc = pclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (rc != 0) throw std::runtime_error(cmd + " failed: " + out);
  return out;
}

// Six random characters that keep container names and identifiers of one run apart from the others.
inline std::string suffix() {
  static std::mt19937_64 rng(std::random_device{}());
  static const char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s;
  for (int i = 0; i < 6; ++i) s += alphabet[rng() % 36];
  return s;
}

// A container started by hand, removed (with whatever `docker run` managed to create) when this goes out of
// scope, whether the readiness loop succeeded or threw.
class Container {
 public:
  explicit Container(std::string name) : name_(std::move(name)) {}
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;
  ~Container() {
    if (!removed_) std::system(("docker rm -f " + name_ + " >/dev/null 2>&1").c_str());
  }

  const std::string& name() const { return name_; }

  // `docker rm -f` of the container, timed: the seconds it took.
  double remove_seconds() {
    const auto t0 = Clock::now();
    run("docker rm -f " + name_ + " >/dev/null 2>&1");
    removed_ = true;
    return seconds_since(t0);
  }

  // When the engine made the container, in nanoseconds since the Unix epoch.
  std::int64_t created_ns() const {
    const std::string created = run("docker inspect -f '{{.Created}}' " + name_);
    if (auto ns = rfc3339_ns(created)) return *ns;
    throw std::runtime_error("unreadable creation time of " + name_ + ": " + created);
  }

  // When the engine received the last line of the container's output (both streams) that holds `text`, in
  // nanoseconds since the Unix epoch.
  std::int64_t last_line_ns(const std::string& text) const {
    const std::string logs = run("docker logs -t " + name_ + " 2>&1");
    std::optional<std::int64_t> last;
    std::size_t begin = 0;
    while (begin < logs.size()) {
      std::size_t end = logs.find('\n', begin);
      if (end == std::string::npos) end = logs.size();
      const std::string_view line(logs.data() + begin, end - begin);
      if (line.find(text) != std::string_view::npos) {
        if (auto ns = rfc3339_ns(line.substr(0, line.find(' ')))) last = ns;
      }
      begin = end + 1;
    }
    if (!last) throw std::runtime_error(name_ + " never wrote \"" + text + "\"");
    return *last;
  }

  // The host port published for a container port such as "5432/tcp".
  std::string published_port(const std::string& container_port) const {
    const std::string mapping = run("docker port " + name_ + " " + container_port);
    return mapping.substr(mapping.rfind(':') + 1);
  }

 private:
  std::string name_;
  bool removed_ = false;
};

// Tries `ready` every 100 ms, at most 600 times; the seconds from t0 to the first success. Throws
// runtime_error(`never`) when it never succeeds.
template <typename Ready>
double seconds_until_ready(Clock::time_point t0, Ready&& ready, const char* never) {
  for (int i = 0; i < 600; ++i) {
    if (ready()) return seconds_since(t0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw std::runtime_error(never);
}

// The same with a shell command that is ready when it exits with 0.
inline double seconds_until_succeeds(Clock::time_point t0, const std::string& cmd, const char* never) {
  return seconds_until_ready(
      t0, [&] { return std::system(cmd.c_str()) == 0; }, never);
}

// The repository and the tag of an image reference "name:tag".
inline std::string image_name(const std::string& image) {
  return image.substr(0, image.rfind(':'));
}
inline std::string image_tag(const std::string& image) {
  return image.substr(image.rfind(':') + 1);
}

// kelvo_open of a configuration until it returns; the match is closed again once timed.
inline double open_close_seconds(const std::string& config) {
  const Library& lib = library();
  char* err = nullptr;
  const auto t0 = Clock::now();
  KelvoHandle* k = lib.open("bench", config.c_str(), &err);
  const double seconds = seconds_since(t0);
  if (!k) {
    std::string e = err ? err : "unknown";
    lib.free_string(err);
    throw std::runtime_error("kelvo_open failed: " + e);
  }
  lib.close(k);
  return seconds;
}

// Registers the benchmark `name` (as a namespace-scope object, the way BENCHMARK does): every one of its
// `iterations` runs the hand-driven start, then kelvo_open. The iteration time, in milliseconds, is
// kelvo_open's; the counters are kelvo_open_s, `docker_counter` (the mean of the hand-driven start) and ratio
// (kelvo_open's total over docker's).
struct TimeToReady {
  TimeToReady(const char* name, double (*docker_run_seconds)(), double (*kelvo_open_seconds)(),
              const char* docker_counter, int iterations) {
    benchmark::RegisterBenchmark(name,
                                 [=](benchmark::State& state) {
                                   measure(state, docker_run_seconds, kelvo_open_seconds, docker_counter);
                                 })
        ->UseManualTime()
        ->Iterations(iterations)
        ->Unit(benchmark::kMillisecond);
  }

  static void measure(benchmark::State& state, double (*docker_run_seconds)(), double (*kelvo_open_seconds)(),
                      const char* docker_counter) {
    double kelvo_total = 0;
    double docker_total = 0;
    try {
      for (auto _ : state) {
        const double docker = docker_run_seconds();
        const double kelvo = kelvo_open_seconds();
        docker_total += docker;
        kelvo_total += kelvo;
        state.SetIterationTime(kelvo);
      }
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["kelvo_open_s"] = kelvo_total / n;
    state.counters[docker_counter] = docker_total / n;
    state.counters["ratio"] = docker_total > 0 ? kelvo_total / docker_total : 0;
  }
};

}  // namespace kelvo::bench
