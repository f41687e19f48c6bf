// Time until a LocalStack emulator of the local image is ready with a few resources (two queues, one of
// them FIFO, an event bus and a rule that sends to a queue): kelvo_open of a match with one localstack
// dependency, against `docker run` of the same image followed by the same provisioning done with Debian's
// boto3 after the health document reports the services. Each iteration measures both; the iteration time is
// kelvo_open's, and the counters give both means and their ratio. Needs the Docker engine, the local image
// (localstack/localstack:4.14.0 unless KELVO_BENCH_IMAGE) and /usr/bin/python3 with boto3.
#include <fmt/format.h>

#include <string>

#include "time_to_ready.hpp"

namespace {
namespace bench = kelvo::bench;

std::string image() {
  return bench::image_or("localstack/localstack:4.14.0");
}

// docker run, then the provisioning script, which waits for the health document itself.
double docker_run_seconds() {
  const bench::Container c("kelvo-bench-ls-" + bench::suffix());
  const auto t0 = bench::Clock::now();
  bench::run(
      fmt::format("docker run -d --name {} -e SERVICES=sqs,events -p 127.0.0.1::4566 {}", c.name(), image()));
  const std::string endpoint = "http://127.0.0.1:" + c.published_port("4566/tcp");
  bench::run(fmt::format("/usr/bin/python3 {} {} provision 60", KELVO_AWS_CHECK, endpoint));
  return bench::seconds_since(t0);
}

// kelvo_open of one localstack dependency with the same resources, until it returns.
double kelvo_open_seconds() {
  return bench::open_close_seconds(fmt::format(
      R"({{"dependencies": [{{"type": "localstack", "identifier": "bench-ls-{}", "image_name": "{}",
          "image_tag": "{}", "services": ["sqs", "events"],
          "queues": [{{"name": "bench-q"}}, {{"name": "bench-q.fifo", "fifo": true}}],
          "event_buses": [{{"name": "bench-bus"}}],
          "event_rules": [{{"name": "bench-rule", "event_bus": "bench-bus",
            "event_pattern": "{{\"source\": [\"bench\"]}}",
            "targets": [{{"target_id": "t", "kind": "sqs_queue", "queue_name": "bench-q"}}]}}]}}]}})",
      bench::suffix(), bench::image_name(image()), bench::image_tag(image())));
}

const bench::TimeToReady registration("BM_LocalstackTimeToReady", docker_run_seconds, kelvo_open_seconds,
                                      "docker_run_boto3_s", 3);

}  // namespace

BENCHMARK_MAIN();
