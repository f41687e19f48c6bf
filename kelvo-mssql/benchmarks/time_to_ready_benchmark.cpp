// Time until a SQL Server of the local image answers: kelvo_open of a match with one SQL Server dependency,
// against `docker run` of the same image followed by a loop that logs in through the same ODBC driver and
// runs SELECT 1 on the published port. Each iteration measures both; the iteration time is kelvo_open's, and
// the counters give both means and their ratio. Needs the Docker engine and the local image
// (mcr.microsoft.com/mssql/server:2025-CU7-ubuntu-24.04 unless KELVO_BENCH_IMAGE).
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
#include "kelvo/mssql/connection.hpp"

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
  return v && *v ? v : "mcr.microsoft.com/mssql/server:2025-CU7-ubuntu-24.04";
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

constexpr const char* bench_password = "Bench#Passw0rd";

// docker run, then a login with SELECT 1 every 100 ms until it works.
double docker_run_seconds() {
  const std::string name = "kelvo-bench-mssql-" + suffix();
  const auto t0 = Clock::now();
  run(fmt::format("docker run -d --name {} -e ACCEPT_EULA=Y -e MSSQL_PID=Developer -e MSSQL_SA_PASSWORD='{}' "
                  "-p 127.0.0.1::1433 {}",
                  name, bench_password, image()));
  double seconds = -1;
  try {
    std::string mapping = run(fmt::format("docker port {} 1433/tcp", name));
    const auto port = static_cast<std::uint16_t>(std::stoi(mapping.substr(mapping.rfind(':') + 1)));
    const auto cs = kelvo::mssql::build_ado_connection_string("127.0.0.1", port, "master", "sa", bench_password, false);
    for (int i = 0; i < 600; ++i) {
      auto c = kelvo::mssql::connect_mssql_with_retry(std::nullopt, cs);
      bool ok = false;
      if (c) {
        try {
          c->execute("SELECT 1");
          ok = true;
        } catch (const std::exception&) {
        }
      }
      if (ok) {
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
  if (seconds < 0) throw std::runtime_error("the server never answered");
  return seconds;
}

// kelvo_open of one SQL Server dependency (no startup scripts), until it returns.
double kelvo_open_seconds() {
  const std::string config = fmt::format(
      R"({{"dependencies": [{{"type": "mssql", "identifier": "bench-mssql-{}", "port": 0, "image": "{}"}}]}})",
      suffix(), image().substr(image().find(':') + 1));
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

void BM_MssqlTimeToReady(benchmark::State& state) {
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
  state.counters["docker_run_odbc_loop_s"] = docker_total / n;
  state.counters["ratio"] = docker_total > 0 ? kelvo_total / docker_total : 0;
}
BENCHMARK(BM_MssqlTimeToReady)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
