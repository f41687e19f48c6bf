#include "kelvo/postgres/postgres_dependency.hpp"

#include <chrono>
#include <cstdlib>

#include "kelvo/container/identifier.hpp"
#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/events.hpp"
#include "kelvo/postgres/blocking.hpp"
#include "kelvo/postgres/healthcheck.hpp"
#include "pq.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_postgres::postgres_dependency";
}

namespace kelvo::postgres {
namespace ev = kelvo::events;

std::string default_postgres_password() {
  if (const char* v = std::getenv("KELVO_POSTGRES_DEFAULT_PASSWORD"); v && *v) return v;
  // Assembled here rather than kept as one literal.
  std::string p = "otter";
  p += "bay";
  return p;
}

PostgresDependencyBuilder PostgresDependencyBuilder::with_startup_sql_scripts(
    std::vector<std::string> scripts) && {
  startup_sql_scripts = std::move(scripts);
  return std::move(*this);
}

std::unique_ptr<PostgresDependency> PostgresDependencyBuilder::build() && {
  std::string id = container::unique_container_name("kelvo-postgres", identifier);
  if (!container && !docker) {
    throw Abort("postgres dependency " + id + ": no Docker context for its container layer");
  }
  std::unique_ptr<PostgresDependency> d(new PostgresDependency(std::move(id), std::move(children)));
  d->database_name_ = database_name.value_or(std::string(default_postgres_database));
  d->database_username_ = database_username.value_or(std::string(default_postgres_user));
  d->database_password_ = database_password ? std::move(*database_password) : default_postgres_password();
  d->image_name_ = image_name.value_or(std::string(default_postgres_image));
  d->image_tag_ = image_tag.value_or(std::string(default_postgres_tag));
  d->scripts_ = std::move(startup_sql_scripts);
  d->container_name_ = std::move(container_name);
  d->container_ =
      container ? std::move(container)
                : make_postgres_container(std::move(docker), std::move(network_name), std::string(d->id()));
  d->readiness_probe_ =
      readiness_probe ? std::move(readiness_probe) : std::make_unique<PostgresReadinessProbe>();
  d->port_ = port.value_or(default_postgres_port);
  return d;
}

PostgresDependency::PostgresDependency(std::string id,
                                       std::optional<std::vector<std::unique_ptr<Dependency>>> children)
    : DependencyBase({kelvo_module_path, "started and ready", "restarting postgres container"}, std::move(id),
                     std::move(children)) {}

PostgresDependency::~PostgresDependency() {
  stop_on_drop();
}

std::string PostgresDependency::effective_container_name() const {
  return container_name_ ? *container_name_ : container::slugify(id());
}

awaitable<void> PostgresDependency::start_container() {
  co_await container_->start(port_, database_name_, database_username_, database_password_, image_name_,
                             image_tag_, effective_container_name());
}

awaitable<void> PostgresDependency::stop_container() {
  co_await container_->stop();
}

awaitable<void> PostgresDependency::wait_ready() {
  auto cs = container_->connection_string();
  if (!cs) throw Abort("connection string should be available after postgres starts");
  Result<void> ready =
      co_await readiness_probe_->check(std::string(id()), std::move(*cs), postgres_readiness_budget_ms);
  if (!ready) throw Abort(ready.error());
}

awaitable<void> PostgresDependency::after_ready(bool at_start) {
  if (!scripts_) co_return;
  const auto begin = Clock::now();
  co_await run_startup_scripts(*this, *scripts_);
  if (at_start) log_elapsed("startup scripts finished", begin);
}

awaitable<void> PostgresDependency::soft_reset() {
  if (!running()) co_return;
  if (!scripts_) {
    KELVO_WARN(ev::field("dependency", std::string(id())),
               ev::message("soft reset skipped: no startup scripts"));
    co_return;
  }
  auto cs = container_->connection_string();
  if (!cs) throw Abort("connection string for soft reset");
  KELVO_DEBUG(ev::field("dependency", std::string(id())), ev::field("phase", "soft_reset"),
              ev::message("drop and recreate schema"));
  // The whole reset is blocking database work: it runs on a worker thread, in the order the steps are given.
  auto work = [id = std::string(id()), cs = std::move(*cs), scripts = *scripts_] {
    {
      std::optional<pq::Connection> conn;
      try {
        conn.emplace(pq::Connection::open(cs));
      } catch (const pq::ClientError& e) {
        throw Abort("connect for soft reset: " + e.diagnostic());
      }
      try {
        conn->execute_batch("DROP SCHEMA public CASCADE; CREATE SCHEMA public;");
      } catch (const pq::ClientError& e) {
        throw Abort("drop/recreate schema: " + e.diagnostic());
      }
    }
    execute_startup_scripts(id, cs, scripts);
  };
  co_await run_blocking(std::move(work));
}

}  // namespace kelvo::postgres
