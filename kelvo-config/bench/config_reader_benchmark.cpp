// Reading a large match configuration (thousands of nodes) beside Boost.JSON parsing the same text into a
// document. "ratio" is the reader's time over Boost.JSON's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include <fmt/format.h>
#include <boost/json/parse.hpp>

#include "kelvo/config/read.hpp"

namespace {

// A configuration of `trees` dependency trees of three levels, as many components and a few playbooks.
std::string large_config(int trees) {
  // The raw strings appended from here build one JSON text, so the brackets opened in one piece
  // are closed by a later one.
  std::string t = R"({"network": "bench-net", "match_name": "bench", "dependencies": [)";
  for (int i = 0; i < trees; ++i) {
    // The comma goes before an element, not after it, because JSON allows no trailing comma.
    if (i) t += ",";
    // The J delimiter is needed because the SQL text contains a parenthesis followed by a quote,
    // which would end a plain raw string. Doubled braces come out single. Ports run from 20000 to
    // 59999: i = 999 gives 20999, and i = 40000 would start again at 20000.
    t += fmt::format(
        R"J({{"type": "postgres", "identifier": "db-{0}", "port": {1}, "image_name": "postgres", "image": "18",
            "database_name": "app", "startup_sql_scripts": ["create table t{0} (id int primary key)", "insert into t{0} values (1)"],
            "children": [{{"type": "localstack", "identifier": "ls-{0}", "services": ["sqs", "lambda", "events"],
              "queues": [{{"name": "orders-{0}", "fifo": true}}, ["events-{0}"]],
              "event_rules": [{{"name": "r", "event_pattern": "{{\"source\": [\"app\"]}}",
                               "targets": [{{"target_id": "t", "kind": "sqs_queue", "queue_name": "orders-{0}"}}]}}],
              "children": [{{"type": "http", "identifier": "wm-{0}", "image_tag": "3.13.2", "port": 0}}]}}]}})J",
        i, 20000 + i % 40000);
  }
  t += R"(], "components": [)";
  for (int i = 0; i < trees; ++i) {
    if (i) t += ",";
    // The two runtime_args use different shapes, an array and an object.
    t += fmt::format(
        R"({{"type": "exec", "identifier": "app-{0}", "executable_path": "target/app", "build_tool": "cargo",
            "env_vars": {{"PORT": "{0}", "MODE": "test"}}, "runtime_args": [["port", "{0}"], {{"name": "v", "value": "-v"}}],
            "readiness_checks": [{{"kind": "http", "target": "http://localhost:{0}/health", "timeout_ms": 5000}}]}})",
        i);
  }
  t += R"(], "playbooks": [)";
  // The + 1 keeps at least one playbook for small inputs; 1000 trees give 101. With one tree or
  // more, each wm-{0} named here exists among the dependencies.
  for (int i = 0; i < trees / 10 + 1; ++i) {
    if (i) t += ",";
    t += fmt::format(
        R"({{"identifier": "stubs-{0}", "kind": "http", "dependency_identifier": "wm-{0}", "mappings": [
            {{"method": "GET", "url_path": "/items/{0}", "response": {{"status": 200, "json_body": {{"id": {0}, "tags": ["a", "b"]}}}},
              "expect": {{"kind": "at_least", "count": 1}}}}]}})",
        i);
  }
  return t + "]}";
}

const std::string& config_text() {
  // Built on the first call and kept until exit, so callers may hold the reference. The benchmarks
  // fetch it before their loops, which keeps the building out of the timing.
  static const std::string text = large_config(1000);  // 3000 dependency nodes, 1000 components
  return text;
}

void BM_ConfigReader(benchmark::State& state) {
  const std::string& text = config_text();
  for (auto _ : state) {
    auto r = kelvo::config::read_match_config(text);
    // A refused text could return early and pass for a fast read, so it is reported as an error.
    if (!r.ok()) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ConfigReader)->Unit(benchmark::kMillisecond);

void BM_BoostJsonParse(benchmark::State& state) {
  const std::string& text = config_text();
  for (auto _ : state) {
    auto v = boost::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BoostJsonParse)->Unit(benchmark::kMillisecond);

// Both in each iteration; the counter "ratio" is reader time / Boost.JSON time.
void BM_ReaderOverBoostJson(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  const std::string& text = config_text();
  // The braces start both sums at zero.
  clock::duration reader{}, boost{};
  for (auto _ : state) {
    auto t0 = clock::now();
    auto r = kelvo::config::read_match_config(text);
    // One time point ends the reader's span and starts Boost.JSON's.
    auto t1 = clock::now();
    auto v = boost::json::parse(text);
    auto t2 = clock::now();
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(v);
    // Both results are freed at the end of the loop body, after t2, so the ratio leaves that cost
    // out, while the two benchmarks above include it.
    reader += t1 - t0;
    boost += t2 - t1;
  }
  // Floating-point seconds keep the fraction: totals of 30 ms and 20 ms give 1.5, where dividing
  // the integer durations would give 1.
  state.counters["ratio"] =
      std::chrono::duration<double>(reader).count() / std::chrono::duration<double>(boost).count();
}
BENCHMARK(BM_ReaderOverBoostJson)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
