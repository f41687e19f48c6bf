/*
 * Runs a SQL Server container as a dependency and keeps its database in a known state. After the
 * container starts, readiness is probed through `master`, then the configured database is created
 * if absent, the startup scripts run and the resulting tables are recorded for playbooks. A soft
 * reset keeps the container but drops and recreates the database and runs the scripts again.
 * Database work is blocking, so it is packed into closures that own copies of their data and sent
 * to the blocking pool; failures come back as results and are thrown as Abort by the awaiting
 * coroutine.
 */
#include "kelvo/mssql/mssql_dependency.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <cstdlib>
#include <thread>

#include "kelvo/container/identifier.hpp"
#include "kelvo/container/image.hpp"
#include "kelvo/mssql/connection.hpp"
#include "kelvo/mssql/healthcheck.hpp"
#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/events.hpp"
#include "kelvo/platform/quote.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_mssql::mssql_dependency";
}

namespace kelvo::mssql {
namespace ev = kelvo::events;

std::string default_mssql_password() {
  // A variable that is set but empty counts as unset, so the image's default password is used.
  if (const char* v = std::getenv("KELVO_MSSQL_DEFAULT_PASSWORD"); v && *v) return v;
  return std::string(container::MssqlImage::kDefaultSaPassword);
}

// The name is escaped twice in different ways, once as a string literal and once as a bracketed
// identifier. For a database called a]b'c the batch tests N'a]b''c' and creates [a]]b'c].
std::string ensure_database_batch(std::string_view database) {
  return "IF DB_ID(N'" + replace_char(database, '\'', "''") + "') IS NULL CREATE DATABASE [" +
         replace_char(database, ']', "]]") + "];";
}

// Builds the statements for one database name, with `l` as its string literal and `i` as its
// bracketed identifier. They stay separate so that recreate_database can react between steps.
RecreateStatements recreate_statements(std::string_view database) {
  const std::string l = "N'" + replace_char(database, '\'', "''") + "'";
  const std::string i = "[" + replace_char(database, ']', "]]") + "]";
  RecreateStatements s;
  s.exists = "SELECT DB_ID(" + l + ");";
  s.enter = "USE " + i + ";";
  // ROLLBACK IMMEDIATE disconnects other sessions and rolls back their open transactions instead
  // of waiting for them to finish.
  s.take = "ALTER DATABASE " + i + " SET SINGLE_USER WITH ROLLBACK IMMEDIATE;";
  s.drop = "USE master; DROP DATABASE " + i + ";";
  // Leaves out this session, which cannot kill itself, and system sessions, which must not be
  // killed.
  s.sessions = "SELECT session_id FROM sys.dm_exec_sessions WHERE database_id = DB_ID(" + l +
               ") AND session_id <> @@SPID AND is_user_process = 1;";
  s.open = "ALTER DATABASE " + i + " SET MULTI_USER WITH ROLLBACK IMMEDIATE;";
  s.access = "SELECT user_access_desc FROM sys.databases WHERE name = " + l + ";";
  s.create = "CREATE DATABASE " + i + ";";
  return s;
}

namespace {

// A session id as the server wrote it: digits only, so that it can stand in a KILL statement.
std::optional<std::string> session_id_text(const std::optional<std::string>& v) {
  // Ten characters are enough for the largest 32-bit session id, 2147483647.
  if (!v || v->empty() || v->size() > 10) return std::nullopt;
  for (char c : *v) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return *v;
}

// Ends the other user sessions in the database and opens it to every user. Failures are left to the
// statements that follow: a session that ended by itself in between cannot be killed, and that is fine.
void end_sessions_and_open(Client& client, const RecreateStatements& st) {
  ResultSet rs;
  try {
    rs = client.query(st.sessions);
  } catch (const ClientError&) {
    return;
  }
  for (const auto& row : rs.rows) {
    auto sid = row.empty() ? std::nullopt : session_id_text(row[0]);
    if (!sid) continue;
    try {
      client.execute("KILL " + *sid + ";");
    } catch (const ClientError&) {
    }
  }
  try {
    client.execute(st.open);
  } catch (const ClientError&) {
  }
}

// Attempts 0 and 1 go ahead at once. Attempt 2 waits 10 ms, attempt 3 waits 15 ms, and from
// attempt 10 on the wait stays at 50 ms.
void pause_before_retry(int attempt) {
  if (attempt > 1) std::this_thread::sleep_for(std::chrono::milliseconds(5) * std::min(attempt, 10));
}

}  // namespace

// Drops the database if it exists and creates it empty, working from a session in `master`. A
// failed try is followed by ending the sessions in the way and trying again, within limits on both
// attempts and time. If the drop never succeeds, a second loop tries to put the database back to
// multi-user, and the first error is returned.
Result<void> recreate_database(const std::string& admin_connection_string, const std::string& database,
                               std::optional<std::chrono::milliseconds> connect_timeout) {
  const RecreateStatements st = recreate_statements(database);
  std::optional<Client> client;
  {
    auto c = connect_mssql_with_retry(connect_timeout, admin_connection_string);
    if (!c) return make_error("connect to master: " + c.error());
    client.emplace(std::move(*c));
  }
  std::optional<std::string> first_error;
  auto note = [&](std::string text) {
    // Later errors are often consequences of the first, so only the first is kept for the report.
    if (!first_error) first_error = std::move(text);
  };
  // A session in master for the next try, not holding the database's single-user slot: the same one when it
  // can leave the database, else a new one.
  auto back_to_master = [&]() -> bool {
    if (client) {
      try {
        client->execute("USE master;");
        return true;
      } catch (const ClientError&) {
      }
    }
    // The old session is closed before a new one is opened, because it may be the one holding the
    // database's single-user slot.
    client.reset();
    auto c = connect_mssql_with_retry(connect_timeout, admin_connection_string);
    if (!c) {
      note("connect to master: " + c.error());
      return false;
    }
    client.emplace(std::move(*c));
    return true;
  };
  // Retries are for sessions that get in the way; a server that cannot be reached any more, or a reset that
  // has taken this long, ends them.
  const auto give_up = std::chrono::steady_clock::now() + recreate_retry_budget;
  auto may_retry = [&] { return std::chrono::steady_clock::now() < give_up; };
  bool dropped = false;
  for (int attempt = 0; attempt < recreate_attempts && !dropped; ++attempt) {
    if (attempt > 0) {
      // Someone took the database between this session's leaving it and the DROP, or held it before: end
      // those sessions and open it to every user, so that this session can go in again and take it.
      if (!may_retry()) break;
      pause_before_retry(attempt);
      if (!back_to_master()) break;
      end_sessions_and_open(*client, st);
    }
    try {
      auto rs = client->query(st.exists);
      // DB_ID yields NULL for a database that does not exist, which arrives here as an empty
      // optional. A missing database therefore goes straight to the CREATE below.
      if (rs.rows.empty() || rs.rows[0].empty() || !rs.rows[0][0]) {
        dropped = true;  // nothing to drop
        break;
      }
      // Taken from inside, the single-user slot stays with this session: logins that queue behind the
      // ALTER are refused instead of slipping in before the DROP. The only gap left is between the USE
      // master and the DROP of the last batch.
      client->execute(st.enter);
      client->execute(st.take);
      client->execute(st.drop);
      dropped = true;
    } catch (const ClientError& e) {
      note(e.what());
    }
  }
  if (dropped) {
    try {
      // The session is in `master` on both ways here: either nothing had to be dropped, or the
      // drop batch switched to it first. A failing CREATE is reported without another try.
      client->execute(st.create);
      return {};
    } catch (const ClientError& e) {
      return make_error("drop/recreate database: " + std::string(e.what()));
    }
  }
  // Not dropped: the database goes back to every user before the error is reported.
  const auto open_until = std::chrono::steady_clock::now() + recreate_retry_budget;
  for (int attempt = 0; attempt < recreate_attempts; ++attempt) {
    if (attempt > 0) {
      if (std::chrono::steady_clock::now() >= open_until) break;
      pause_before_retry(attempt);
    }
    if (!back_to_master()) break;
    end_sessions_and_open(*client, st);
    try {
      auto rs = client->query(st.access);
      // Finished when the database is gone or already reports MULTI_USER. A failed query or
      // another access mode leads to the next attempt.
      if (rs.rows.empty() ||
          (!rs.rows[0].empty() && rs.rows[0][0] == std::optional<std::string>("MULTI_USER")))
        break;
    } catch (const ClientError&) {
    }
  }
  // `first_error` is set here as long as `recreate_attempts` is at least 1: without a drop, the
  // first try must have thrown a ClientError, which was noted.
  return make_error("drop/recreate database: " + *first_error);
}

std::string tables_debug(const std::vector<TableRef>& tables) {
  std::string out = "[";
  for (std::size_t i = 0; i < tables.size(); ++i) {
    if (i) out += ", ";
    out += "(" + debug_quoted(tables[i].first) + ", " + debug_quoted(tables[i].second) + ")";
  }
  return out + "]";
}

MssqlDependencyBuilder MssqlDependencyBuilder::with_startup_sql_scripts(std::vector<std::string> scripts) && {
  startup_sql_scripts = std::move(scripts);
  return std::move(*this);
}

// Consumes the builder: owned parts are moved into the dependency and unset options get their
// defaults.
std::unique_ptr<MssqlDependency> MssqlDependencyBuilder::build() && {
  std::string id = container::unique_container_name("kelvo-mssql", identifier);
  // A Docker context is needed only to build the default container layer, so a supplied container
  // does without one.
  if (!container && !docker)
    throw Abort("mssql dependency " + id + ": no Docker context for its container layer");
  std::unique_ptr<MssqlDependency> d(new MssqlDependency(std::move(id), std::move(children)));
  d->database_name_ = database_name.value_or(std::string(default_mssql_database));
  d->database_username_ = database_username.value_or(std::string(default_mssql_user));
  d->database_password_ = database_password ? std::move(*database_password) : default_mssql_password();
  d->image_name_ = image_name.value_or(std::string(default_mssql_image));
  d->image_tag_ = image_tag.value_or(std::string(default_mssql_tag));
  d->scripts_ = std::move(startup_sql_scripts);
  d->container_name_ = std::move(container_name);
  d->connect_timeout_ = connect_timeout ? *connect_timeout : std::optional(default_connect_timeout);
  // The layer takes its name from `d->id()` because the local `id` was moved into the dependency
  // above.
  d->container_ = container ? std::move(container)
                            : std::make_unique<MssqlContainerImpl>(std::move(docker), std::move(network_name),
                                                                   encryption, std::string(d->id()));
  d->readiness_probe_ =
      readiness_probe ? std::move(readiness_probe) : std::make_unique<MssqlReadinessProbe>();
  d->port_ = port.value_or(default_mssql_port);
  return d;
}

MssqlDependency::MssqlDependency(std::string id,
                                 std::optional<std::vector<std::unique_ptr<Dependency>>> children)
    : DependencyBase({kelvo_module_path, "started and ready", "restarting mssql container"}, std::move(id),
                     std::move(children)) {}

MssqlDependency::~MssqlDependency() {
  // Called in this destructor because `container_` and the other members still exist here; by the
  // time the base destructor runs they are gone.
  stop_on_drop();
}

std::string MssqlDependency::effective_container_name() const {
  return container_name_ ? *container_name_ : container::slugify(id());
}

awaitable<void> MssqlDependency::start_container() {
  // With port 0 the first start leaves the host port open and remembers the published one, and
  // later starts ask for that same port. If the first start got 49170, a restart requests 49170,
  // so addresses handed out earlier keep their port.
  const std::uint16_t port = port_ == 0 && chosen_port_ ? *chosen_port_ : port_;
  co_await container_->start(port, database_name_, database_username_, database_password_, image_name_,
                             image_tag_, effective_container_name());
  if (port_ == 0 && !chosen_port_) chosen_port_ = container_->published_port();
}

awaitable<void> MssqlDependency::stop_container() {
  co_await container_->stop();
}

awaitable<void> MssqlDependency::wait_ready() {
  // Readiness is checked against `master`, since the configured database is not created until
  // after_ready.
  auto cs = container_->admin_connection_string();
  if (!cs) throw Abort("admin connection string should be available after mssql starts");
  Result<void> ready =
      co_await readiness_probe_->check(std::string(id()), std::move(*cs), mssql_readiness_budget_ms);
  if (!ready) throw Abort(ready.error());
}

// The order is fixed: the scripts connect to the configured database, so it must exist first, and
// the snapshot must come after the scripts to see the tables they create. Without scripts no
// snapshot is taken. `at_start` affects only the timing log.
awaitable<void> MssqlDependency::after_ready(bool at_start) {
  co_await ensure_database_exists();
  if (!scripts_) co_return;
  const auto begin = Clock::now();
  co_await run_startup_scripts(*scripts_);
  if (at_start) log_elapsed("startup scripts finished", begin);
  co_await snapshot_managed_tables();
}

namespace {
// Compares without regard to ASCII case, so "Master" and "MASTER" match too. The cast to unsigned
// char is needed because std::tolower is undefined for negative values.
bool is_master(std::string_view name) {
  if (name.size() != 6) return false;
  constexpr std::string_view m = "master";
  for (std::size_t i = 0; i < 6; ++i) {
    if (std::tolower(static_cast<unsigned char>(name[i])) != m[i]) return false;
  }
  return true;
}

// Runs the blocking step on the runtime's blocking pool; an exception that is not the step's own error text
// becomes the step's "worker unexpectedly stopped." text.
template <class T, class F>
awaitable<Result<T>> step(F work, std::string stopped_text) {
  try {
    Result<T> r = co_await rt::run_blocking(std::move(work));
    co_return r;
  } catch (const boost::system::system_error&) {
    throw;  // cancelled
  } catch (...) {
    throw Abort(std::move(stopped_text));
  }
}
}  // namespace

awaitable<void> MssqlDependency::ensure_database_exists() {
  // `master` is part of every SQL Server instance, so there is nothing to create.
  if (is_master(database_name_)) co_return;
  auto admin = container_->admin_connection_string();
  if (!admin) throw Abort("admin connection string should be available after mssql starts");
  const std::string id_text(id());
  // Captures copies and not `this`, so the pool thread never touches the dependency's members.
  auto work = [admin = *admin, db = database_name_, id_text, timeout = connect_timeout_]() -> Result<void> {
    auto client = connect_mssql_with_retry(timeout, admin);
    if (!client) return make_error("connect to master: " + client.error());
    try {
      client->execute(ensure_database_batch(db));
    } catch (const ClientError& e) {
      return make_error("create database [" + db + "] failed: " + e.what());
    }
    KELVO_DEBUG(ev::field("dependency", id_text), ev::field("database", db),
                ev::message("ensured database exists"));
    return {};
  };
  std::string stopped =
      "[MssqlDependency-" + id_text + "] ensure_database_exists worker unexpectedly stopped.";
  auto r = co_await step<void>(std::move(work), std::move(stopped));
  if (!r) throw Abort("[MssqlDependency-" + id_text + "] ensure_database_exists: " + r.error());
}

// Runs the scripts in order over one connection and stops at the first failure; the effects of
// earlier scripts are not undone here. Positions in messages count from 1, so a failure in the
// second of three scripts reads 2/3.
Result<void> execute_startup_scripts(const std::string& id, const std::string& connection_string,
                                     const std::vector<std::string>& scripts,
                                     std::optional<std::chrono::milliseconds> connect_timeout) {
  auto client = connect_mssql_with_retry(connect_timeout, connection_string);
  if (!client)
    return make_error("[MssqlDependency-" + id + "] connect for startup scripts: " + client.error());
  KELVO_DEBUG(ev::field("dependency", id), ev::field("script_count", std::uint64_t(scripts.size())),
              ev::message("running startup sql scripts"));
  const std::size_t n = scripts.size();
  for (std::size_t i = 0; i < n; ++i) {
    KELVO_DEBUG(ev::field("dependency", id), ev::field("script_index", std::uint64_t(i + 1)),
                ev::field("script_total", std::uint64_t(n)), ev::message("executing startup sql script"));
    try {
      // A script is the user's own batch: it may run for as long as it needs.
      client->execute(scripts[i], std::nullopt);
    } catch (const ClientError& e) {
      return make_error(
          fmt::format("[MssqlDependency-{}] startup sql script {}/{} failed: {}", id, i + 1, n, e.what()));
    }
  }
  KELVO_DEBUG(ev::field("dependency", id), ev::message("startup sql scripts complete"));
  return {};
}

awaitable<void> MssqlDependency::run_startup_scripts(std::vector<std::string> scripts) {
  auto cs = container_->connection_string();
  if (!cs) throw Abort("connection string should be available after mssql starts");
  const std::string id_text(id());
  auto work = [id_text, cs = *cs, scripts = std::move(scripts), timeout = connect_timeout_] {
    return execute_startup_scripts(id_text, cs, scripts, timeout);
  };
  std::string stopped = "[MssqlDependency-" + id_text + "] startup-scripts worker unexpectedly stopped.";
  auto r = co_await step<void>(std::move(work), std::move(stopped));
  // The error text already carries the dependency's id from execute_startup_scripts, so no prefix
  // is added, unlike in the neighbouring steps.
  if (!r) throw Abort(r.error());
}

awaitable<void> MssqlDependency::snapshot_managed_tables() {
  auto cs = container_->connection_string();
  if (!cs) throw Abort("connection string should be available after mssql starts");
  const std::string id_text(id());
  auto work = [cs = *cs, timeout = connect_timeout_]() -> Result<std::vector<TableRef>> {
    auto client = connect_mssql_with_retry(timeout, cs);
    if (!client) return make_error("connect to snapshot tables: " + client.error());
    ResultSet rs;
    try {
      // The stage of a QueryError tells a failure while reading rows from one while running the
      // query. It is caught ahead of the general ClientError, which has no such detail here.
      rs = client->query(std::string(user_tables_query));
    } catch (const Client::QueryError& e) {
      if (e.stage == Client::Stage::Fetch)
        return make_error(std::string("snapshot tables read failed: ") + e.what());
      return make_error(std::string("snapshot tables query failed: ") + e.what());
    } catch (const ClientError& e) {
      return make_error(std::string("snapshot tables query failed: ") + e.what());
    }
    std::vector<TableRef> tables;
    for (const auto& row : rs.rows) {
      // A missing or NULL column becomes an empty string, and the row is then skipped, because a
      // table reference needs both names.
      std::string schema = row.size() > 0 && row[0] ? *row[0] : std::string();
      std::string table = row.size() > 1 && row[1] ? *row[1] : std::string();
      if (schema.empty() || table.empty()) continue;
      tables.emplace_back(std::move(schema), std::move(table));
    }
    return tables;
  };
  std::string stopped =
      "[MssqlDependency-" + id_text + "] snapshot managed tables worker unexpectedly stopped.";
  auto r = co_await step<std::vector<TableRef>>(std::move(work), std::move(stopped));
  if (!r) throw Abort("[MssqlDependency-" + id_text + "] snapshot managed tables: " + r.error());
  KELVO_DEBUG(ev::field("dependency", id_text), ev::field("table_count", std::uint64_t(r->size())),
              ev::field("tables", ev::display(tables_debug(*r))),
              ev::message("captured managed table snapshot"));
  // Assigned only after the query succeeded, so a failed snapshot leaves the previous list in
  // place.
  managed_tables_ = std::move(*r);
}

// Does nothing unless the dependency is running. Without startup scripts it also leaves the
// database alone, since nothing could rebuild the schema after a drop. The recorded table list is
// not refreshed here; it stays as after_ready last captured it.
awaitable<void> MssqlDependency::soft_reset() {
  if (!running()) co_return;
  if (!scripts_) {
    KELVO_WARN(ev::field("dependency", std::string(id())),
               ev::message("soft reset skipped: no startup scripts"));
    co_return;
  }
  auto admin = container_->admin_connection_string();
  if (!admin) throw Abort("admin connection string for soft reset");
  auto cs = container_->connection_string();
  if (!cs) throw Abort("connection string for soft reset");
  KELVO_DEBUG(ev::field("dependency", std::string(id())), ev::field("phase", "soft_reset"),
              ev::message("drop and recreate database"));
  const std::string id_text(id());
  auto work = [id_text, admin = *admin, cs = *cs, db = database_name_, scripts = *scripts_,
               timeout = connect_timeout_]() -> Result<void> {
    // The recreation goes through the `master` session. Only once it has succeeded can the scripts
    // connect with `cs`, which names the recreated database.
    if (auto r = recreate_database(admin, db, timeout); !r) {
      return make_error("[MssqlDependency-" + id_text + "] soft reset failed: " + r.error());
    }
    return execute_startup_scripts(id_text, cs, scripts, timeout);
  };
  auto r = co_await rt::run_blocking(std::move(work));
  if (!r) throw Abort(r.error());
}

}  // namespace kelvo::mssql
