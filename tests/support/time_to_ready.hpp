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
#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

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
    if (!l.open || !l.close || !l.free_string)
      throw std::runtime_error("the library lacks kelvo_open or kelvo_close");
    return l;
  }();
  return lib;
}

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
  ~Container() { std::system(("docker rm -f " + name_ + " >/dev/null 2>&1").c_str()); }

  const std::string& name() const { return name_; }

  // The host port published for a container port such as "5432/tcp".
  std::string published_port(const std::string& container_port) const {
    const std::string mapping = run("docker port " + name_ + " " + container_port);
    return mapping.substr(mapping.rfind(':') + 1);
  }

 private:
  std::string name_;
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
