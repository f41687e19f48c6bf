// Applying, verifying and releasing a playbook of 100 mappings against a real WireMock server (the one at
// KELVO_TEST_WIREMOCK_URL, else a container of the local image).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "../tests/wiremock_fixture.hpp"
#include "kelvo/http/playbook.hpp"

namespace {

using namespace kelvo::http;
using kelvo::http::testing::run;

HttpPlaybook hundred_mappings(const std::string& admin_url) {
  HttpPlaybook pb("bench", admin_url, std::nullopt);
  for (int i = 0; i < 100; ++i) {
    StubResponse r;
    r.status = 200;
    r.json_body = boost::json::object{{"i", i}};
    pb = StubBuilder(std::move(pb), RequestMatcher("GET", fmt::format("/bench/{}", i)))
             .will_return(r)
             .register_stub();
  }
  return pb;
}

void BM_Apply100(benchmark::State& state) {
  auto& wm = testing::WireMockServer::shared();
  for (auto _ : state) {
    auto active = run(HttpPlaybook::apply(hundred_mappings(wm.admin_url())));
    state.PauseTiming();
    active->release();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Apply100)->Unit(benchmark::kMillisecond);

void BM_Verify100(benchmark::State& state) {
  auto& wm = testing::WireMockServer::shared();
  auto active = run(HttpPlaybook::apply(hundred_mappings(wm.admin_url())));
  AdminClient client = build_admin_client(wm.admin_url(), std::nullopt);
  for (int i = 0; i < 100; ++i) (void)run(client.get(fmt::format("{}/bench/{}", wm.base_url(), i)));
  for (auto _ : state) {
    run(active->verify({"GET", "/bench/7", std::nullopt}, ExpectedCount::exactly(1)));
  }
  active->release();
}
BENCHMARK(BM_Verify100)->Unit(benchmark::kMillisecond);

void BM_ApplyVerifyRelease100(benchmark::State& state) {
  auto& wm = testing::WireMockServer::shared();
  AdminClient client = build_admin_client(wm.admin_url(), std::nullopt);
  for (auto _ : state) {
    auto active = run(HttpPlaybook::apply(hundred_mappings(wm.admin_url())));
    (void)run(client.get(wm.base_url() + "/bench/3"));
    run(active->verify({"GET", "/bench/3", std::nullopt}, ExpectedCount::exactly(1)));
    active->release();
  }
}
BENCHMARK(BM_ApplyVerifyRelease100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
