// Time until a PostgreSQL server of the local image answers: kelvo_open of a match with one PostgreSQL
// dependency, against `docker run` of the same image followed by a pg_isready loop on the published port.
// Each iteration measures both; the iteration time is kelvo_open's, and the counters give both means and
// their ratio. Needs the Docker engine and the local image (postgres:18-bookworm unless KELVO_BENCH_IMAGE).
#include <fmt/format.h>
#include <unistd.h>

#include <string>

#include "time_to_ready.hpp"

namespace {
namespace bench = kelvo::bench;

std::string image() {
  return bench::image_or("postgres:18-bookworm");
}

std::string pg_isready() {
  for (const char* p : {"/usr/bin/pg_isready", "/usr/lib/postgresql/15/bin/pg_isready"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "pg_isready";
}

// docker run, then pg_isready every 100 ms until the server accepts connections.
double docker_run_seconds() {
  const bench::Container c("kelvo-bench-pg-" + bench::suffix());
  const auto t0 = bench::Clock::now();
  bench::run(
      fmt::format("docker run -d --name {} -e POSTGRES_DB=kelvo_db -e POSTGRES_USER=kelvo_user "
                  "-e POSTGRES_PASSWORD=benchpw -p 127.0.0.1::5432 {} -c fsync=off",
                  c.name(), image()));
  const std::string port = c.published_port("5432/tcp");
  const std::string check =
      fmt::format("{} -q -h 127.0.0.1 -p {} -U kelvo_user -d kelvo_db", pg_isready(), port);
  return bench::seconds_until_succeeds(t0, check, "pg_isready never succeeded");
}

// kelvo_open of one PostgreSQL dependency (no startup scripts), until it returns.
double kelvo_open_seconds() {
  return bench::open_close_seconds(fmt::format(
      R"({{"dependencies": [{{"type": "postgres", "identifier": "bench-pg-{}", "port": 0, "image": "{}"}}]}})",
      bench::suffix(), bench::image_tag(image())));
}

const bench::TimeToReady registration("BM_PostgresTimeToReady", docker_run_seconds, kelvo_open_seconds,
                                      "docker_run_pg_isready_s", 5);

}  // namespace

BENCHMARK_MAIN();
