// Time until a SQL Server of the local image answers: kelvo_open of a match with one SQL Server dependency,
// against `docker run` of the same image followed by a loop that logs in through the same ODBC driver and
// runs SELECT 1 on the published port. Each iteration measures both; the iteration time is kelvo_open's, and
// the counters give both means and their ratio. Needs the Docker engine and the local image
// (mcr.microsoft.com/mssql/server:2025-CU7-ubuntu-24.04 unless KELVO_BENCH_IMAGE).
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "kelvo/mssql/connection.hpp"
#include "time_to_ready.hpp"

namespace {
namespace bench = kelvo::bench;

std::string image() {
  return bench::image_or("mcr.microsoft.com/mssql/server:2025-CU7-ubuntu-24.04");
}

constexpr const char* bench_password = "Bench#Passw0rd";

// docker run, then a login with SELECT 1 every 100 ms until it works.
double docker_run_seconds() {
  const bench::Container c("kelvo-bench-mssql-" + bench::suffix());
  const auto t0 = bench::Clock::now();
  bench::run(
      fmt::format("docker run -d --name {} -e ACCEPT_EULA=Y -e MSSQL_PID=Developer -e MSSQL_SA_PASSWORD='{}' "
                  "-p 127.0.0.1::1433 {}",
                  c.name(), bench_password, image()));
  const auto port = static_cast<std::uint16_t>(std::stoi(c.published_port("1433/tcp")));
  const auto cs =
      kelvo::mssql::build_ado_connection_string("127.0.0.1", port, "master", "sa", bench_password, false);
  return bench::seconds_until_ready(
      t0,
      [&] {
        auto conn = kelvo::mssql::connect_mssql_with_retry(std::nullopt, cs);
        if (!conn) return false;
        try {
          conn->execute("SELECT 1");
          return true;
        } catch (const std::exception&) {
          return false;
        }
      },
      "the server never answered");
}

// kelvo_open of one SQL Server dependency (no startup scripts), until it returns.
double kelvo_open_seconds() {
  return bench::open_close_seconds(fmt::format(
      R"({{"dependencies": [{{"type": "mssql", "identifier": "bench-mssql-{}", "port": 0, "image": "{}"}}]}})",
      bench::suffix(), bench::image_tag(image())));
}

const bench::TimeToReady registration("BM_MssqlTimeToReady", docker_run_seconds, kelvo_open_seconds,
                                      "docker_run_odbc_loop_s", 5);

}  // namespace

BENCHMARK_MAIN();
