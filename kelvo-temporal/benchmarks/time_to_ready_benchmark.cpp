// Time until a Temporal development server of the local image answers its health check: kelvo_open of a
// match with one Temporal dependency, against `docker run` of the same image and command followed by a
// grpc.health.v1 Check with Python's grpcio on the published port every 100 ms until it answers SERVING.
// Each iteration measures both; the iteration time is kelvo_open's, and the counters give both means and
// their ratio. Needs the Docker engine, /usr/bin/python3 with grpcio and the local image
// (temporalio/temporal:1.8.0 unless KELVO_BENCH_IMAGE).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "kelvo.h"

namespace {
using Clock = std::chrono::steady_clock;

// The library as a host loads it (its path from KELVO_LIBRARY, else the one built beside this program).
struct Library {
  decltype(&::kelvo_open) open = nullptr;
  decltype(&::kelvo_close) close = nullptr;
  decltype(&::kelvo_free_string) free_string = nullptr;
};
const Library& library() {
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

std::string image() {
  const char* v = std::getenv("KELVO_BENCH_IMAGE");
  return v && *v ? v : "temporalio/temporal:1.8.0";
}

std::string run(const std::string& cmd) {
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

std::string suffix() {
  static std::mt19937_64 rng(std::random_device{}());
  static const char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s;
  for (int i = 0; i < 6; ++i) s += alphabet[rng() % 36];
  return s;
}

// docker run, then the health check every 100 ms until it answers SERVING.
double docker_run_seconds() {
  const std::string name = "kelvo-bench-temporal-" + suffix();
  const auto t0 = Clock::now();
  run(fmt::format("docker run -d --name {} -p 127.0.0.1::7233 -p 127.0.0.1::8233 {} server start-dev --ip 0.0.0.0",
                  name, image()));
  double seconds = -1;
  try {
    std::string mapping = run(fmt::format("docker port {} 7233/tcp", name));
    const std::string port = mapping.substr(mapping.rfind(':') + 1);
    const std::string check = fmt::format(
        "/usr/bin/python3 -c \"import grpc, sys; ch = grpc.insecure_channel('127.0.0.1:{}'); "
        "sys.exit(0 if ch.unary_unary('/grpc.health.v1.Health/Check')(b'', timeout=2) == b'\\x08\\x01' "
        "else 1)\" >/dev/null 2>&1",
        port);
    for (int i = 0; i < 600; ++i) {
      if (std::system(check.c_str()) == 0) {
        seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  } catch (...) {
    std::system(fmt::format("docker rm -f {} >/dev/null 2>&1", name).c_str());
    throw;
  }
  std::system(fmt::format("docker rm -f {} >/dev/null 2>&1", name).c_str());
  if (seconds < 0) throw std::runtime_error("the health check never answered SERVING");
  return seconds;
}

// kelvo_open of one Temporal dependency, until it returns.
double kelvo_open_seconds() {
  const std::string config = fmt::format(
      R"({{"dependencies": [{{"type": "temporal", "identifier": "bench-temporal-{}", "port": 0, "ui_port": 0, "image_name": "{}", "image": "{}"}}]}})",
      suffix(), image().substr(0, image().rfind(':')), image().substr(image().rfind(':') + 1));
  char* err = nullptr;
  const auto t0 = Clock::now();
  const Library& lib = library();
  KelvoHandle* k = lib.open("bench", config.c_str(), &err);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!k) {
    std::string e = err ? err : "unknown";
    lib.free_string(err);
    throw std::runtime_error("kelvo_open failed: " + e);
  }
  lib.close(k);
  return seconds;
}

void BM_TemporalTimeToReady(benchmark::State& state) {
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
  state.counters["docker_run_health_s"] = docker_total / n;
  state.counters["ratio"] = docker_total > 0 ? kelvo_total / docker_total : 0;
}
BENCHMARK(BM_TemporalTimeToReady)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
