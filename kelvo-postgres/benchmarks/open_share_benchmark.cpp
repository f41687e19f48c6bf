// The library's own share of opening one PostgreSQL dependency, and opening and closing it against the bare
// Docker path: `docker run` of the same image with a tight libpq loop until SELECT 1 answers, then
// `docker rm -f`.
//
// The engine's part of an open is the window from the container's creation (the engine's own timestamp) to
// the image's last "ready to accept connections" line (the engine's timestamp of that output line). What is
// left of kelvo_open's time is the library's own share; the events the host receives through its log callback
// split it into: before the dependency starts (runtime, configuration, building), from the dependency's
// start to the creation (the lookups before the create), from the ready line to the end of the container
// start (noticing the line, the state), the readiness wait (the probe), and from there to the return. Of the
// readiness wait, what one libpq client pays to connect and run SELECT 1 against the opened server is
// measured apart (client_connect_ms): the wait holds one such connection.
//
// Every iteration runs both paths, alternating which goes first; the iteration time is kelvo_open's. The
// counters hold the means of both paths, the ratios kelvo/docker of the totals of open and of close, and the
// shares in milliseconds (means, and medians of the main ones). Needs the Docker engine and the local image
// (postgres:18-bookworm unless KELVO_BENCH_IMAGE); KELVO_BENCH_ITERATIONS sets the number of iterations (10).
#include <fmt/format.h>
#include <libpq-fe.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "time_to_ready.hpp"

namespace {
namespace bench = kelvo::bench;

constexpr const char* ready_line = "database system is ready to accept connections";
constexpr const char* password = "benchpw";

std::string image() {
  return bench::image_or("postgres:18-bookworm");
}

int iterations() {
  const char* v = std::getenv("KELVO_BENCH_ITERATIONS");
  const int n = v && *v ? std::atoi(v) : 10;
  return n > 0 ? n : 10;
}

double ms(std::int64_t ns) {
  return static_cast<double>(ns) / 1e6;
}

// One connection with SELECT 1, as a client that finds the server ready.
bool answers(const std::string& conninfo) {
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(conninfo.c_str()), &PQfinish);
  if (!conn || PQstatus(conn.get()) != CONNECTION_OK) return false;
  std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(conn.get(), "SELECT 1"), &PQclear);
  return r && PQresultStatus(r.get()) == PGRES_TUPLES_OK;
}

std::string conninfo(const std::string& port) {
  return fmt::format(
      "host=127.0.0.1 port={} user=kelvo_user password={} dbname=kelvo_db sslmode=disable gssencmode=disable "
      "connect_timeout=5",
      port, password);
}

struct Sample {
  double open_s = 0;
  double close_s = 0;
  double engine_ms = 0;  // creation to the ready line
  std::map<std::string, double> parts_ms;
};

// docker run, SELECT 1 every millisecond until it answers (at most 60 s), docker rm -f.
Sample docker_path() {
  bench::Container c("kelvo-bench-pgb-" + bench::suffix());
  Sample s;
  const auto t0 = bench::Clock::now();
  bench::run(
      fmt::format("docker run -d --name {} -e POSTGRES_DB=kelvo_db -e POSTGRES_USER=kelvo_user "
                  "-e POSTGRES_PASSWORD={} -p 127.0.0.1::5432 {} -c fsync=off",
                  c.name(), password, image()));
  const std::string target = conninfo(c.published_port("5432/tcp"));
  bool ready = false;
  for (int i = 0; i < 60'000 && !ready; ++i) {
    ready = answers(target);
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!ready) throw std::runtime_error("the server of " + c.name() + " never answered");
  s.open_s = bench::seconds_since(t0);
  s.engine_ms = ms(c.last_line_ns(ready_line) - c.created_ns());
  s.close_s = c.remove_seconds();
  return s;
}

// kelvo_open of one PostgreSQL dependency (no startup scripts) and kelvo_close, with its events.
Sample kelvo_path(bench::EventLog& events) {
  const bench::Library& lib = bench::library();
  const std::string id = "bench-pg-" + bench::suffix();
  bench::Container c("kelvo-bench-pgk-" + bench::suffix());  // removes what a failed open leaves
  const std::string config = fmt::format(
      R"({{"dependencies": [{{"type": "postgres", "identifier": "{}", "port": 0, "image": "{}",
            "container_name": "{}", "database_name": "kelvo_db", "database_username": "kelvo_user",
            "database_password": "{}"}}]}})",
      id, bench::image_tag(image()), c.name(), password);
  events.restart();
  Sample s;
  char* err = nullptr;
  const std::int64_t begin_ns = bench::wall_ns();
  const auto t0 = bench::Clock::now();
  KelvoHandle* k = lib.open("bench", config.c_str(), &err);
  s.open_s = bench::seconds_since(t0);
  const std::int64_t end_ns = begin_ns + static_cast<std::int64_t>(s.open_s * 1e9);
  if (!k) {
    std::string e = err ? err : "unknown";
    lib.free_string(err);
    throw std::runtime_error("kelvo_open failed: " + e);
  }
  std::int64_t created = 0, line = 0;
  try {
    created = c.created_ns();
    line = c.last_line_ns(ready_line);
    // What one client pays to find this server ready: a connection with SELECT 1, as the readiness wait
    // makes.
    const std::string target = conninfo(c.published_port("5432/tcp"));
    const auto t = bench::Clock::now();
    if (!answers(target)) throw std::runtime_error("the opened server did not answer");
    s.parts_ms["client_connect_ms"] = bench::seconds_since(t) * 1e3;
  } catch (...) {
    lib.close(k);
    throw;
  }
  const auto t1 = bench::Clock::now();
  lib.close(k);
  s.close_s = bench::seconds_since(t1);

  auto at = [&](std::string_view message) {
    auto ns = events.first({message, id});
    if (!ns)
      throw std::runtime_error(fmt::format("no \"{}\" event of {} among:\n{}", message, id, events.dump()));
    return *ns;
  };
  const std::int64_t starting = at("] starting");
  const std::int64_t container_done = at("container start finished");
  const std::int64_t ready_done = at("readiness wait finished");
  s.engine_ms = ms(line - created);
  s.parts_ms["before_start_ms"] = ms(starting - begin_ns);
  s.parts_ms["start_to_create_ms"] = ms(created - starting);
  s.parts_ms["ready_line_to_started_ms"] = ms(container_done - line);
  s.parts_ms["readiness_wait_ms"] = ms(ready_done - container_done);
  s.parts_ms["after_ready_ms"] = ms(end_ns - ready_done);
  return s;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void BM_PostgresOpenShare(benchmark::State& state) {
  Sample docker_total, kelvo_total;
  // Per iteration, for medians that a busy machine moves less than the means.
  std::map<std::string, std::vector<double>> each;
  auto add = [](Sample& total, const Sample& s) {
    total.open_s += s.open_s;
    total.close_s += s.close_s;
    total.engine_ms += s.engine_ms;
    for (const auto& [k, v] : s.parts_ms) total.parts_ms[k] += v;
  };
  try {
    bench::EventLog events("bench-pg-");
    // One round of each first: the library is loaded and the engine's caches are warm before timing.
    (void)docker_path();
    (void)kelvo_path(events);
    bool docker_first = true;
    for (auto _ : state) {
      Sample d, k;
      if (docker_first) {
        d = docker_path();
        k = kelvo_path(events);
      } else {
        k = kelvo_path(events);
        d = docker_path();
      }
      docker_first = !docker_first;
      add(docker_total, d);
      add(kelvo_total, k);
      each["own_share_median_ms"].push_back(k.open_s * 1e3 - k.engine_ms);
      each["kelvo_open_median_s"].push_back(k.open_s);
      each["docker_run_libpq_median_s"].push_back(d.open_s);
      each["kelvo_close_median_s"].push_back(k.close_s);
      each["docker_rm_median_s"].push_back(d.close_s);
      each["docker_own_share_median_ms"].push_back(d.open_s * 1e3 - d.engine_ms);
      for (const char* part : {"start_to_create_ms", "readiness_wait_ms", "client_connect_ms"})
        each[std::string(part, std::strlen(part) - 3) + "_median_ms"].push_back(k.parts_ms[part]);
      state.SetIterationTime(k.open_s);
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["kelvo_open_s"] = kelvo_total.open_s / n;
  state.counters["docker_run_libpq_s"] = docker_total.open_s / n;
  state.counters["open_ratio"] = docker_total.open_s > 0 ? kelvo_total.open_s / docker_total.open_s : 0;
  state.counters["kelvo_close_s"] = kelvo_total.close_s / n;
  state.counters["docker_rm_s"] = docker_total.close_s / n;
  state.counters["close_ratio"] = docker_total.close_s > 0 ? kelvo_total.close_s / docker_total.close_s : 0;
  state.counters["own_share_ms"] = kelvo_total.open_s * 1e3 / n - kelvo_total.engine_ms / n;
  state.counters["docker_own_share_ms"] = docker_total.open_s * 1e3 / n - docker_total.engine_ms / n;
  for (const auto& [k, v] : kelvo_total.parts_ms) state.counters[k] = v / n;
  for (const auto& [k, v] : each) state.counters[k] = median(v);
  state.counters["open_ratio_of_medians"] =
      state.counters["kelvo_open_median_s"].value / state.counters["docker_run_libpq_median_s"].value;
  state.counters["close_ratio_of_medians"] =
      state.counters["kelvo_close_median_s"].value / state.counters["docker_rm_median_s"].value;
  // The share left once one client's connection (which the readiness wait cannot do without) is set aside.
  state.counters["own_share_beyond_client_ms"] =
      state.counters["own_share_ms"].value - kelvo_total.parts_ms["client_connect_ms"] / n;
}

BENCHMARK(BM_PostgresOpenShare)->UseManualTime()->Iterations(iterations())->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
