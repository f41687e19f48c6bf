// Rendering and delivering one event with five fields to one registered log target, beside formatting the
// same line with fmt::format. "ratio" is the time of a delivery over the time of the plain format.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <string>

#include "kelvo.h"
#include "kelvo/logging/logging.hpp"
#include "kelvo/platform/events.hpp"

namespace ev = kelvo::events;

namespace {
constexpr std::string_view kelvo_module_path = "kelvo::matches";

std::size_t g_sink = 0;
// Adds up the message lengths so that each delivery leaves a result the benchmark can observe
// through g_sink.
void sink(std::uint32_t, const char*, std::uint64_t, const char* message, const char*, std::uint32_t, void*) {
  g_sink += std::strlen(message);
}

void emit_one() {
  KELVO_INFO(ev::message("dependency started"), ev::field("match_name", ev::display("m1")),
             ev::field("dependency", "pg-main-x1y2z3"), ev::field("phase", "start_end"),
             ev::field("elapsed", ev::display("1.25ms")), ev::field("attempt", 3));
}

// Mirrors the line emit_one leads to: display values and the integer stand bare, plain texts in
// double quotes. Change both together, or the ratio compares different work.
std::string format_one() {
  return fmt::format("[{}] {} | match_name={}, dependency=\"{}\", phase=\"{}\", elapsed={}, attempt={}",
                     "kelvo::matches", "dependency started", "m1", "pg-main-x1y2z3", "start_end", "1.25ms",
                     3);
}

// Keeps one target registered for the life of a benchmark; the destructor removes it, so
// BM_EventWithoutTarget does not inherit it.
struct Registered {
  Registered() {
    kelvo_set_log_level(3);
    id = kelvo_add_log_target(&sink, nullptr);
  }
  ~Registered() { kelvo_remove_log_target(id); }
  std::uint64_t id;
};

void BM_DeliverEvent(benchmark::State& state) {
  Registered r;
  for (auto _ : state) emit_one();
  benchmark::DoNotOptimize(g_sink);
}
BENCHMARK(BM_DeliverEvent);

void BM_FmtFormatLine(benchmark::State& state) {
  for (auto _ : state) {
    auto s = format_one();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_FmtFormatLine);

void BM_DeliverVersusFormat(benchmark::State& state) {
  Registered r;
  using clock = std::chrono::steady_clock;
  clock::duration deliver{}, format{};
  for (auto _ : state) {
    auto t0 = clock::now();
    // A hundred events per clock reading spread the cost of reading the clock. Both halves run in
    // every iteration, so a slow spell of the machine tends to touch both.
    for (int i = 0; i < 100; ++i) emit_one();
    auto t1 = clock::now();
    for (int i = 0; i < 100; ++i) {
      auto s = format_one();
      benchmark::DoNotOptimize(s);
    }
    auto t2 = clock::now();
    deliver += t1 - t0;
    format += t2 - t1;
  }
  // Both totals have the same tick unit, which cancels out. The cast keeps the fraction: 300 over
  // 200 ticks gives 1.5, not 1. A zero format total gives 0 instead of a division by zero.
  state.counters["ratio"] = format.count() > 0 ? static_cast<double>(deliver.count()) / format.count() : 0;
}
BENCHMARK(BM_DeliverVersusFormat);

void BM_EventWithoutTarget(benchmark::State& state) {
  kelvo_set_log_level(3);
  for (auto _ : state) emit_one();
}
BENCHMARK(BM_EventWithoutTarget);

void BM_FilteredEvent(benchmark::State& state) {
  kelvo_set_log_level(1);
  Registered r;
  // Must follow the construction of r, whose constructor sets the level to 3.
  kelvo_set_log_level(1);
  for (auto _ : state) emit_one();
  // Puts back the level the other benchmarks here use.
  kelvo_set_log_level(3);
}
BENCHMARK(BM_FilteredEvent);
}  // namespace

BENCHMARK_MAIN();
