// Time until an SMTP server of the local Mailpit image greets: kelvo_open of a match with one SMTP
// dependency (plain), against `docker run` of the same image followed by reading the first three bytes of
// the greeting on the published port every 100 ms until they are "220". Each iteration measures both; the
// iteration time is kelvo_open's, and the counters give both means and their ratio. Needs the Docker engine
// and the local image (axllent/mailpit:v1.30.5 unless KELVO_BENCH_IMAGE).
#include <fmt/format.h>

#include <string>

#include "time_to_ready.hpp"

namespace {
namespace bench = kelvo::bench;

std::string image() {
  return bench::image_or("axllent/mailpit:v1.30.5");
}

// docker run, then a greeting read every 100 ms until the server greets with 220.
double docker_run_seconds() {
  const bench::Container c("kelvo-bench-smtp-" + bench::suffix());
  const auto t0 = bench::Clock::now();
  bench::run(
      fmt::format("docker run -d --name {} -p 127.0.0.1::1025 -p 127.0.0.1::8025 {}", c.name(), image()));
  const std::string greet = fmt::format(
      "timeout 2 bash -c 'exec 3<>/dev/tcp/127.0.0.1/{}; head -c 3 <&3' 2>/dev/null | grep -q '^220'",
      c.published_port("1025/tcp"));
  return bench::seconds_until_succeeds(t0, greet, "the server never greeted");
}

// kelvo_open of one SMTP dependency, until it returns.
double kelvo_open_seconds() {
  return bench::open_close_seconds(fmt::format(
      R"({{"dependencies": [{{"type": "smtp", "identifier": "bench-smtp-{}", "port": 0, "ui_port": 0, "image_name": "{}", "image": "{}"}}]}})",
      bench::suffix(), bench::image_name(image()), bench::image_tag(image())));
}

const bench::TimeToReady registration("BM_SmtpTimeToReady", docker_run_seconds, kelvo_open_seconds,
                                      "docker_run_greeting_s", 5);

}  // namespace

BENCHMARK_MAIN();
