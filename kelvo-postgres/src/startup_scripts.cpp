// Startup SQL scripts: run after every start and reset, one batch each, over one connection (none when the
// list is empty).
#include <fmt/format.h>

#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/events.hpp"
#include "kelvo/postgres/blocking.hpp"
#include "kelvo/postgres/postgres_dependency.hpp"
#include "pq.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_postgres::blocking";
constexpr std::string_view target = "kelvo_postgres::postgres_dependency";
}  // namespace

namespace kelvo::postgres {
namespace ev = kelvo::events;

void execute_startup_scripts(const std::string& identifier, const std::string& connection_string,
                             const std::vector<std::string>& scripts) {
  const std::uint64_t n = scripts.size();
  // An empty list is still a step that runs and reports, but it has nothing to send: no connection.
  std::optional<pq::Connection> conn;
  if (n != 0) {
    try {
      conn.emplace(pq::Connection::open(connection_string));
    } catch (const pq::ClientError& e) {
      throw Abort("connect to postgres to run startup scripts: " + e.diagnostic());
    }
  }
  KELVO_EVENT_TO(ev::Level::Debug, target, ev::field("dependency", identifier), ev::field("script_count", n),
                 ev::message("running startup sql scripts"));
  for (std::uint64_t i = 1; i <= n; ++i) {
    KELVO_EVENT_TO(ev::Level::Debug, target, ev::field("dependency", identifier),
                   ev::field("script_index", i), ev::field("script_total", n),
                   ev::message("executing startup sql script"));
    try {
      conn->execute_batch(scripts[i - 1]);
    } catch (const pq::ClientError& e) {
      throw Abort(fmt::format("[PostgresDependency-{}] startup sql script {}/{} failed: {}", identifier, i, n,
                              e.what()));
    }
  }
  KELVO_EVENT_TO(ev::Level::Debug, target, ev::field("dependency", identifier),
                 ev::message("startup sql scripts complete"));
  if (conn) conn->close();
}

awaitable<void> run_startup_scripts(const PostgresDependency& dependency, std::vector<std::string> scripts) {
  std::string identifier(dependency.id());
  auto connection_string = dependency.connection_string();
  if (!connection_string) throw Abort("connection string should be available after postgres starts");
  if (scripts.empty()) {
    // Nothing blocks: the step only reports, here.
    execute_startup_scripts(identifier, *connection_string, scripts);
    co_return;
  }
  auto work = [identifier = std::move(identifier), cs = std::move(*connection_string),
               scripts = std::move(scripts)] { execute_startup_scripts(identifier, cs, scripts); };
  co_await run_blocking(std::move(work));
}

}  // namespace kelvo::postgres
