// Time until a LocalStack emulator of the local image is ready with a few resources (two queues, one of
// them FIFO, an event bus and a rule that sends to a queue): kelvo_open of a match with one localstack
// dependency, against `docker run` of the same image followed by the same provisioning done with Debian's
// boto3 after the health document reports the services. Each iteration measures both; the iteration time is
// kelvo_open's, and the counters give both means and their ratio. Needs the Docker engine, the local image
// (localstack/localstack:4.14.0 unless KELVO_BENCH_IMAGE) and /usr/bin/python3 with boto3.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>

#include "kelvo.h"

namespace {
using Clock = std::chrono::steady_clock;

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
    if (!l.open || !l.close || !l.free_string) throw std::runtime_error("the library lacks kelvo_open or kelvo_close");
    return l;
  }();
  return lib;
}

std::string image() {
  const char* v = std::getenv("KELVO_BENCH_IMAGE");
  return v && *v ? v : "localstack/localstack:4.14.0";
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

double docker_run_seconds() {
  const std::string name = "kelvo-bench-ls-" + suffix();
  const auto t0 = Clock::now();
  run(fmt::format("docker run -d --name {} -e SERVICES=sqs,events -p 127.0.0.1::4566 {}", name, image()));
  double seconds = -1;
  try {
    std::string mapping = run(fmt::format("docker port {} 4566/tcp", name));
    const std::string endpoint = "http://127.0.0.1:" + mapping.substr(mapping.rfind(':') + 1);
    run(fmt::format("/usr/bin/python3 {} {} provision 60", KELVO_AWS_CHECK, endpoint));
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  } catch (...) {
    std::system(fmt::format("docker rm -f {} >/dev/null 2>&1", name).c_str());
    throw;
  }
  std::system(fmt::format("docker rm -f {} >/dev/null 2>&1", name).c_str());
  return seconds;
}

double kelvo_open_seconds() {
  const auto colon = image().rfind(':');
  const std::string config = fmt::format(
      R"({{"dependencies": [{{"type": "localstack", "identifier": "bench-ls-{}", "image_name": "{}",
          "image_tag": "{}", "services": ["sqs", "events"],
          "queues": [{{"name": "bench-q"}}, {{"name": "bench-q.fifo", "fifo": true}}],
          "event_buses": [{{"name": "bench-bus"}}],
          "event_rules": [{{"name": "bench-rule", "event_bus": "bench-bus",
            "event_pattern": "{{\"source\": [\"bench\"]}}",
            "targets": [{{"target_id": "t", "kind": "sqs_queue", "queue_name": "bench-q"}}]}}]}}]}})",
      suffix(), image().substr(0, colon), image().substr(colon + 1));
  char* err = nullptr;
  const Library& lib = library();
  const auto t0 = Clock::now();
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

void BM_LocalstackTimeToReady(benchmark::State& state) {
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
  state.counters["docker_run_boto3_s"] = docker_total / n;
  state.counters["ratio"] = docker_total > 0 ? kelvo_total / docker_total : 0;
}
BENCHMARK(BM_LocalstackTimeToReady)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
