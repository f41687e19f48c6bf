// The core's own cost of opening and closing a Kelvo: fake dependencies whose start and stop take no time,
// so what is measured is the phase machinery per item (items, events disabled, bookkeeping).
#include <benchmark/benchmark.h>

#include "kelvo/core/kelvo.hpp"
#include "kelvo/core/testing/fakes.hpp"

namespace {

namespace kt = kelvo::testing;

void OpenClose(benchmark::State& state) {
  const auto matches = static_cast<std::size_t>(state.range(0));
  const auto per_match = static_cast<std::size_t>(state.range(1));
  kelvo::rt::Runtime::Options options;
  options.worker_threads = 2;
  kelvo::rt::Runtime runtime(options);
  kt::FakeContext context;
  for (auto _ : state) {
    state.PauseTiming();
    kelvo::MatchList list;
    for (std::size_t m = 0; m < matches; ++m) {
      std::vector<std::unique_ptr<kelvo::Dependency>> deps;
      for (std::size_t d = 0; d < per_match; ++d)
        deps.push_back(std::make_unique<kt::FakeDependency>(
            "dep-" + std::to_string(m) + "-" + std::to_string(d), context));
      list.push_back(std::make_unique<kelvo::Match>("m" + std::to_string(m), std::move(deps),
                                                    std::vector<std::unique_ptr<kelvo::Component>>{},
                                                    std::vector<kelvo::MatchPlaybook>{}));
    }
    context.journal->clear();
    state.ResumeTiming();
    auto kelvo = kelvo::rt::block_on(runtime, kelvo::Kelvo::open("bench", std::move(list)));
    kelvo::rt::block_on(runtime, kelvo->close());
    state.PauseTiming();
    kelvo.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * matches * per_match));
}

BENCHMARK(OpenClose)->Args({1, 100})->Args({10, 10})->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
