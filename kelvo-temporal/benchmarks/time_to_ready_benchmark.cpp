// Time until a Temporal development server of the local image answers its health check: kelvo_open of a
// match with one Temporal dependency, against `docker run` of the same image and command followed by a
// grpc.health.v1 Check with Python's grpcio on the published port every 100 ms until it answers SERVING.
// Each iteration measures both; the iteration time is kelvo_open's, and the counters give both means and
// their ratio. Needs the Docker engine, /usr/bin/python3 with grpcio and the local image
// (temporalio/temporal:1.8.0 unless KELVO_BENCH_IMAGE).
#include <fmt/format.h>

#include <string>

#include "time_to_ready.hpp"

namespace {
namespace bench = kelvo::bench;

std::string image() {
  return bench::image_or("temporalio/temporal:1.8.0");
}

// docker run, then the health check every 100 ms until it answers SERVING.
double docker_run_seconds() {
  const bench::Container c("kelvo-bench-temporal-" + bench::suffix());
  const auto t0 = bench::Clock::now();
  bench::run(fmt::format(
      "docker run -d --name {} -p 127.0.0.1::7233 -p 127.0.0.1::8233 {} server start-dev --ip 0.0.0.0",
      c.name(), image()));
  const std::string check = fmt::format(
      "/usr/bin/python3 -c \"import grpc, sys; ch = grpc.insecure_channel('127.0.0.1:{}'); "
      "sys.exit(0 if ch.unary_unary('/grpc.health.v1.Health/Check')(b'', timeout=2) == b'\\x08\\x01' "
      "else 1)\" >/dev/null 2>&1",
      c.published_port("7233/tcp"));
  return bench::seconds_until_succeeds(t0, check, "the health check never answered SERVING");
}

// kelvo_open of one Temporal dependency, until it returns.
double kelvo_open_seconds() {
  return bench::open_close_seconds(fmt::format(
      R"({{"dependencies": [{{"type": "temporal", "identifier": "bench-temporal-{}", "port": 0, "ui_port": 0, "image_name": "{}", "image": "{}"}}]}})",
      bench::suffix(), bench::image_name(image()), bench::image_tag(image())));
}

const bench::TimeToReady registration("BM_TemporalTimeToReady", docker_run_seconds, kelvo_open_seconds,
                                      "docker_run_health_s", 5);

}  // namespace

BENCHMARK_MAIN();
