// Time until a Kafka broker of the local image takes and returns a record: kelvo_open of a match with one
// Kafka dependency, against `docker run` of the same image followed by a loop that writes a record with kcat
// through the published port and reads it back. Each iteration measures both; the iteration time is
// kelvo_open's, and the counters give both means and their ratio. Needs the Docker engine, kcat and the
// local image (apache/kafka:4.3.1 unless KELVO_BENCH_IMAGE).
#include <fmt/format.h>

#include <cstdlib>
#include <string>

#include "time_to_ready.hpp"

namespace {
namespace bench = kelvo::bench;

std::string image() {
  return bench::image_or("apache/kafka:4.3.1");
}

// The exit status of a command, its output dropped.
int status_of(const std::string& cmd) {
  return std::system(("{ " + cmd + "; } >/dev/null 2>&1").c_str());
}

// A host port that is free now (the image's own listener advertises localhost:<the same port>).
int free_port() {
  const std::string out = bench::run(
      "/usr/bin/python3 -c \"import socket; s=socket.socket(); s.bind(('127.0.0.1', 0)); "
      "print(s.getsockname()[1])\"");
  return std::stoi(out);
}

// docker run with the image's own single-node settings, then a kcat write and read-back every 100 ms until
// the record comes back.
double docker_run_seconds() {
  const bench::Container c("kelvo-bench-kafka-" + bench::suffix());
  const int port = free_port();
  const auto t0 = bench::Clock::now();
  bench::run(fmt::format(
      "docker run -d --name {} -p 127.0.0.1:{}:{} -e KAFKA_NODE_ID=1 -e "
      "KAFKA_PROCESS_ROLES=broker,controller "
      "-e KAFKA_LISTENERS=PLAINTEXT://0.0.0.0:{},CONTROLLER://0.0.0.0:9093 "
      "-e KAFKA_ADVERTISED_LISTENERS=PLAINTEXT://127.0.0.1:{} "
      "-e KAFKA_LISTENER_SECURITY_PROTOCOL_MAP=PLAINTEXT:PLAINTEXT,CONTROLLER:PLAINTEXT "
      "-e KAFKA_CONTROLLER_LISTENER_NAMES=CONTROLLER -e KAFKA_CONTROLLER_QUORUM_VOTERS=1@localhost:9093 "
      "{}",
      c.name(), port, port, port, port, image()));
  const std::string b = fmt::format("127.0.0.1:{}", port);
  return bench::seconds_until_ready(
      t0,
      [&] {
        return status_of(fmt::format("echo ready | kcat -P -b {} -t bench -p 0 -X message.timeout.ms=1000",
                                     b)) == 0 &&
               status_of(fmt::format("kcat -C -b {} -t bench -p 0 -o beginning -e -q -m 1 | grep -q ready",
                                     b)) == 0;
      },
      "the record never came back");
}

// kelvo_open of one Kafka dependency (no topics), until it returns.
double kelvo_open_seconds() {
  return bench::open_close_seconds(fmt::format(
      R"({{"dependencies": [{{"type": "kafka", "identifier": "bench-kafka-{}", "port": 0, "image_name": "{}"}}]}})",
      bench::suffix(), bench::image_name(image())));
}

const bench::TimeToReady registration("BM_KafkaTimeToReady", docker_run_seconds, kelvo_open_seconds,
                                      "docker_run_kcat_s", 5);

}  // namespace

BENCHMARK_MAIN();
