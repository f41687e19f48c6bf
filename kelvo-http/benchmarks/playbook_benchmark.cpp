// Applying, verifying and releasing a playbook of 100 mappings against a real WireMock server (the one at
// KELVO_TEST_WIREMOCK_URL, else a container of the local image), and beside it the same requests sent by a
// bare Beast loop over one kept-alive connection: what the admin client costs on top of the wire. Compare
// them in one run, interleaved: --benchmark_filter=ApplyVerifyRelease --benchmark_repetitions=16
// --benchmark_enable_random_interleaving=true.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>

#include "../tests/wiremock_fixture.hpp"
#include "kelvo/http/playbook.hpp"
#include "kelvo/platform/http/client.hpp"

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
BENCHMARK(BM_ApplyVerifyRelease100)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same cycle as a Kelvo runs it: on a multi-threaded runtime, the release on a thread of its own.
void BM_ApplyVerifyRelease100_OnRuntime(benchmark::State& state) {
  auto& wm = testing::WireMockServer::shared();
  static kelvo::rt::Runtime runtime;
  AdminClient client = build_admin_client(wm.admin_url(), std::nullopt);
  for (auto _ : state) {
    auto active = kelvo::rt::block_on(runtime, HttpPlaybook::apply(hundred_mappings(wm.admin_url())));
    (void)kelvo::rt::block_on(runtime, client.get(wm.base_url() + "/bench/3"));
    kelvo::rt::block_on(runtime,
                        active->verify({"GET", "/bench/3", std::nullopt}, ExpectedCount::exactly(1)));
    active->release();
  }
}
BENCHMARK(BM_ApplyVerifyRelease100_OnRuntime)->Unit(benchmark::kMillisecond)->UseRealTime();

// The requests of one BM_ApplyVerifyRelease100 cycle, by hand: 100 mapping creations, the stub call, the
// journal read of the verification, and the release (journal read, deletion of the journal entry and of
// the 100 mappings), all over one connection opened before the loop.
class BareBeast {
 public:
  explicit BareBeast(const std::string& base_url) : stream_(io_) {
    auto target = kelvo::net::parse_target(base_url);
    if (!target) throw std::runtime_error(target.error());
    host_ = target->authority;
    boost::asio::ip::tcp::resolver resolver(io_);
    stream_.connect(resolver.resolve(target->origin.host, std::to_string(target->origin.port)));
    stream_.socket().set_option(boost::asio::ip::tcp::no_delay(true));
  }
  std::string send(boost::beast::http::verb method, const std::string& path,
                   std::optional<std::string> body) {
    namespace bhttp = boost::beast::http;
    bhttp::request<bhttp::string_body> req{method, path, 11};
    req.set(bhttp::field::host, host_);
    if (body) {
      req.set(bhttp::field::content_type, "application/json");
      req.body() = std::move(*body);
      req.prepare_payload();
    }
    bhttp::write(stream_, req);
    bhttp::response<bhttp::string_body> res;
    bhttp::read(stream_, buffer_, res);
    if (res.result_int() >= 300)
      throw std::runtime_error(fmt::format("{} {}: {}", path, res.result_int(), res.body()));
    return std::move(res.body());
  }

 private:
  boost::asio::io_context io_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::string host_;
};

void BM_ApplyVerifyRelease100_BareBeast(benchmark::State& state) {
  namespace bhttp = boost::beast::http;
  namespace bj = boost::json;
  auto& wm = testing::WireMockServer::shared();
  BareBeast bare(wm.base_url());
  const auto playbook = hundred_mappings(wm.admin_url());
  for (auto _ : state) {
    std::vector<std::string> ids;
    for (const auto& m : playbook.mappings) {
      auto created = bare.send(bhttp::verb::post, "/__admin/mappings", write_stub_mapping(m));
      ids.emplace_back(bj::parse(created).at("id").as_string());
    }
    (void)bare.send(bhttp::verb::get, "/bench/3", std::nullopt);
    (void)bare.send(bhttp::verb::get, "/__admin/requests?limit=1000", std::nullopt);  // the verification
    auto journal = bj::parse(bare.send(bhttp::verb::get, "/__admin/requests?limit=1000", std::nullopt));
    for (const auto& entry : journal.at("requests").as_array()) {
      const auto* mapping = entry.as_object().if_contains("stubMapping");
      if (mapping == nullptr) continue;
      const std::string mapping_id(mapping->at("id").as_string());
      if (std::find(ids.begin(), ids.end(), mapping_id) == ids.end()) continue;
      (void)bare.send(bhttp::verb::delete_, "/__admin/requests/" + std::string(entry.at("id").as_string()),
                      std::nullopt);
    }
    for (const auto& id : ids) (void)bare.send(bhttp::verb::delete_, "/__admin/mappings/" + id, std::nullopt);
  }
}
BENCHMARK(BM_ApplyVerifyRelease100_BareBeast)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
