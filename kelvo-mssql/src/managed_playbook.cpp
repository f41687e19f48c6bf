/*
 * Gives a playbook a clean database before it starts. It looks up the started MSSQL dependency,
 * empties the tables on the blocking pool, then builds the playbook from the same connection
 * string and table list, so a later clean-up covers exactly the tables that were reset here.
 */
#include "kelvo/mssql/managed_playbook.hpp"

#include "kelvo/mssql/mssql_dependency.hpp"
#include "kelvo/mssql/playbook.hpp"
#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/events.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_mssql::playbook";
}

namespace kelvo::mssql {
namespace ev = kelvo::events;

awaitable<std::unique_ptr<ActivePlaybook>> ManagedMssqlPlaybook::run(
    std::span<Dependency* const> dependencies) {
  MssqlDependency& dependency = find_dependency<MssqlDependency>(dependencies);
  auto cs = dependency.connection_string();
  if (!cs) throw Abort("MssqlDependency must be started before configuring a Playbook");
  std::string dependency_id(dependency.id());
  // The closure copies the connection string because the original is moved into the playbook after
  // the reset.
  auto work = [cs = *cs, id = identifier(), tables = dependency.managed_tables(),
               dependency_id]() mutable -> std::vector<TableRef> {
    // With no tables recorded by the dependency, the live database is asked for them; the list
    // found is returned so the playbook gets it too.
    if (tables.empty()) {
      auto found = MssqlPlaybook::discover_user_tables(cs, id);
      if (!found) throw Abort(found.error());
      tables = std::move(*found);
    }
    if (auto r = MssqlPlaybook::reset(cs, id, tables, dependency_id); !r) throw Abort(r.error());
    return tables;
  };
  auto tables = co_await rt::run_blocking(std::move(work));
  KELVO_DEBUG(ev::field("playbook_id", identifier()), ev::field("table_count", std::uint64_t(tables.size())),
              ev::field("dependency", dependency_id), ev::message("reset tables; clean state"));
  co_return std::make_unique<MssqlPlaybook>(std::move(*cs), identifier(), std::move(tables),
                                            std::move(dependency_id));
}

}  // namespace kelvo::mssql
