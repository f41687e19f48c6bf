#include "kelvo/postgres/managed_playbook.hpp"

#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/events.hpp"
#include "kelvo/postgres/blocking.hpp"
#include "kelvo/postgres/playbook.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_postgres::managed_playbook";
constexpr std::string_view target = "kelvo_postgres::playbook";
}  // namespace

namespace kelvo::postgres {
namespace ev = kelvo::events;

awaitable<std::unique_ptr<ActivePlaybook>> ManagedPostgresPlaybook::run(
    std::span<Dependency* const> dependencies) {
  PostgresDependency& dependency = find_dependency<PostgresDependency>(dependencies);
  auto cs = dependency.connection_string();
  if (!cs) throw Abort("PostgresDependency must be started before configuring a Playbook");
  std::string dependency_id(dependency.id());
  auto work = [cs = *cs, id = identifier(), tables = dependency.managed_tables(), dependency_id] {
    return postgres_playbook_open_worker(cs, id, tables, dependency_id);
  };
  auto tables = co_await run_blocking(std::move(work));
  KELVO_EVENT_TO(ev::Level::Debug, target, ev::field("playbook_id", identifier()),
                 ev::field("table_count", std::uint64_t(tables.size())),
                 ev::field("dependency", dependency_id), ev::message("reset tables; clean state"));
  co_return std::make_unique<PostgresPlaybook>(std::move(*cs), identifier(), std::move(tables),
                                               std::move(dependency_id));
}

}  // namespace kelvo::postgres
