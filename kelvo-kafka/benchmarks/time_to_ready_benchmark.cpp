// Time until a Kafka broker of the local image takes and returns a record: kelvo_open of a match with one
// Kafka dependency, against `docker run` of the same image followed by a loop that writes a record with kcat
// through the published port and reads it back. Each iteration measures both; the iteration time is
// kelvo_open's, and the counters give both means and their ratio. Needs the Docker engine, kcat and the
// local image (apache/kafka:4.3.1 unless KELVO_BENCH_IMAGE).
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
  return v && *v ? v : "apache/kafka:4.3.1";
}

// The exit status of a command, its output dropped.
int status_of(const std::string& cmd) {
  return std::system(("{ " + cmd + "; } >/dev/null 2>&1").c_str());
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

// A host port that is free now (the image's own listener advertises localhost:<the same port>).
int free_port() {
  const std::string out =
      run("/usr/bin/python3 -c \"import socket; s=socket.socket(); s.bind(('127.0.0.1', 0)); "
          "print(s.getsockname()[1])\"");
  return std::stoi(out);
}

// docker run with the image's own single-node settings, then a kcat write and read-back every 100 ms until
// the record comes back.
double docker_run_seconds() {
  const std::string name = "kelvo-bench-kafka-" + suffix();
  const int port = free_port();
  const auto t0 = Clock::now();
  run(fmt::format(
      "docker run -d --name {} -p 127.0.0.1:{}:{} -e KAFKA_NODE_ID=1 -e "
      "KAFKA_PROCESS_ROLES=broker,controller "
      "-e KAFKA_LISTENERS=PLAINTEXT://0.0.0.0:{},CONTROLLER://0.0.0.0:9093 "
      "-e KAFKA_ADVERTISED_LISTENERS=PLAINTEXT://127.0.0.1:{} "
      "-e KAFKA_LISTENER_SECURITY_PROTOCOL_MAP=PLAINTEXT:PLAINTEXT,CONTROLLER:PLAINTEXT "
      "-e KAFKA_CONTROLLER_LISTENER_NAMES=CONTROLLER -e KAFKA_CONTROLLER_QUORUM_VOTERS=1@localhost:9093 "
      "{}",
      name, port, port, port, port, image()));
  double seconds = -1;
  for (int i = 0; i < 600 && seconds < 0; ++i) {
    const std::string b = fmt::format("127.0.0.1:{}", port);
    if (status_of(fmt::format("echo ready | kcat -P -b {} -t bench -p 0 -X message.timeout.ms=1000", b)) ==
            0 &&
        status_of(fmt::format("kcat -C -b {} -t bench -p 0 -o beginning -e -q -m 1 | grep -q ready", b)) ==
            0) {
      seconds = std::chrono::duration<double>(Clock::now() - t0).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::system(fmt::format("docker rm -f {} >/dev/null 2>&1", name).c_str());
  if (seconds < 0) throw std::runtime_error("the record never came back");
  return seconds;
}

// kelvo_open of one Kafka dependency (no topics), until it returns.
double kelvo_open_seconds() {
  const std::string full = image();
  const std::string config = fmt::format(
      R"({{"dependencies": [{{"type": "kafka", "identifier": "bench-kafka-{}", "port": 0, "image_name": "{}"}}]}})",
      suffix(), full.substr(0, full.find(':')));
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

void BM_KafkaTimeToReady(benchmark::State& state) {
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
  state.counters["docker_run_kcat_s"] = docker_total / n;
  state.counters["ratio"] = docker_total > 0 ? kelvo_total / docker_total : 0;
}
BENCHMARK(BM_KafkaTimeToReady)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
