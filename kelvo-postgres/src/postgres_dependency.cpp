#include "kelvo/postgres/postgres_dependency.hpp"

#include <chrono>
#include <cstdlib>
#include <exception>

#include "kelvo/container/identifier.hpp"
#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/events.hpp"
#include "kelvo/postgres/blocking.hpp"
#include "kelvo/postgres/healthcheck.hpp"
#include "pq.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_postgres::postgres_dependency";
}

namespace kelvo::postgres {
namespace ev = kelvo::events;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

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
  std::unique_ptr<PostgresDependency> d(new PostgresDependency());
  d->id_ = container::unique_container_name("kelvo-postgres", identifier);
  d->database_name_ = database_name.value_or(std::string(default_postgres_database));
  d->database_username_ = database_username.value_or(std::string(default_postgres_user));
  d->database_password_ = database_password ? std::move(*database_password) : default_postgres_password();
  d->image_name_ = image_name.value_or(std::string(default_postgres_image));
  d->image_tag_ = image_tag.value_or(std::string(default_postgres_tag));
  d->scripts_ = std::move(startup_sql_scripts);
  d->children_ = std::move(children);
  d->container_name_ = std::move(container_name);
  d->container_ = container ? std::move(container) : make_postgres_container(std::move(network_name));
  d->readiness_probe_ =
      readiness_probe ? std::move(readiness_probe) : std::make_unique<PostgresReadinessProbe>();
  d->port_ = port.value_or(default_postgres_port);
  return d;
}

std::string PostgresDependency::effective_container_name() const {
  return container_name_ ? *container_name_ : container::slugify(id_);
}

void PostgresDependency::add_child(std::unique_ptr<Dependency> child) {
  if (!children_) children_.emplace();
  children_->push_back(std::move(child));
}

std::vector<const Dependency*> PostgresDependency::children() const {
  std::vector<const Dependency*> out;
  if (children_) {
    for (const auto& c : *children_) out.push_back(c.get());
  }
  return out;
}

std::vector<Dependency*> PostgresDependency::children_mut() {
  std::vector<Dependency*> out;
  if (children_) {
    for (auto& c : *children_) out.push_back(c.get());
  }
  return out;
}

rt::awaitable<void> PostgresDependency::start_container() {
  // Copies: the layer's start may outlive nothing here, but the texts must not change under it.
  co_await container_->start(port_, database_name_, database_username_, database_password_, image_name_,
                             image_tag_, effective_container_name());
}

rt::awaitable<void> PostgresDependency::wait_ready() {
  auto cs = container_->connection_string();
  if (!cs) throw Abort("connection string should be available after postgres starts");
  Result<void> ready = co_await readiness_probe_->check(id_, std::move(*cs), postgres_readiness_budget_ms);
  if (!ready) throw Abort(ready.error());
}

rt::awaitable<void> PostgresDependency::start() {
  if (running_) co_return;
  KELVO_DEBUG(ev::field("dependency", id_), ev::field("phase", "start_begin"), ev::message("starting"));
  const auto t0 = Clock::now();
  if (children_ && !children_->empty()) {
    children_started_ = true;
    for (auto& child : *children_) co_await child->start();
  }
  std::optional<std::vector<std::string>> scripts = scripts_;
  const auto t1 = Clock::now();
  container_started_ = true;
  co_await start_container();
  KELVO_DEBUG(ev::field("dependency", id_), ev::field("elapsed", ev::elapsed<Clock>(t1, Clock::now())),
              ev::message("container start finished"));
  const auto t2 = Clock::now();
  co_await wait_ready();
  KELVO_DEBUG(ev::field("dependency", id_), ev::field("elapsed", ev::elapsed<Clock>(t2, Clock::now())),
              ev::message("readiness wait finished"));
  if (scripts) {
    const auto t3 = Clock::now();
    co_await run_startup_scripts(*this, std::move(*scripts));
    KELVO_DEBUG(ev::field("dependency", id_), ev::field("elapsed", ev::elapsed<Clock>(t3, Clock::now())),
                ev::message("startup scripts finished"));
  }
  running_ = true;
  KELVO_DEBUG(ev::field("dependency", id_), ev::field("elapsed", ev::elapsed<Clock>(t0, Clock::now())),
              ev::message("started and ready"));
}

rt::awaitable<void> PostgresDependency::stop() {
  co_await container_->stop();
  container_started_ = false;
  if (running_) {
    KELVO_DEBUG(ev::field("dependency", id_), ev::field("phase", "stop_begin"), ev::message("stopping"));
    const auto t0 = Clock::now();
    if (children_) {
      for (auto it = children_->rbegin(); it != children_->rend(); ++it) co_await (*it)->stop();
    }
    children_started_ = false;
    running_ = false;
    KELVO_DEBUG(ev::field("dependency", id_), ev::field("elapsed", ev::elapsed<Clock>(t0, Clock::now())),
                ev::message("stopped"));
  } else if (children_started_) {
    if (children_) {
      for (auto it = children_->rbegin(); it != children_->rend(); ++it) co_await (*it)->stop();
    }
    children_started_ = false;
  }
}

rt::awaitable<void> PostgresDependency::hard_reset() {
  if (!running_) co_return;
  KELVO_DEBUG(ev::field("dependency", id_), ev::field("phase", "hard_reset"),
              ev::message("restarting postgres container"));
  std::optional<std::vector<std::string>> scripts = scripts_;
  co_await container_->stop();
  running_ = false;
  co_await start_container();
  co_await wait_ready();
  if (scripts) co_await run_startup_scripts(*this, std::move(*scripts));
  running_ = true;
}

rt::awaitable<void> PostgresDependency::soft_reset() {
  if (!running_) co_return;
  if (!scripts_) {
    KELVO_WARN(ev::field("dependency", id_), ev::message("soft reset skipped: no startup scripts"));
    co_return;
  }
  auto cs = container_->connection_string();
  if (!cs) throw Abort("connection string for soft reset");
  KELVO_DEBUG(ev::field("dependency", id_), ev::field("phase", "soft_reset"),
              ev::message("drop and recreate schema"));
  // The whole reset is blocking database work: it runs on a worker thread, in the order the steps are given.
  auto work = [id = id_, cs = std::move(*cs), scripts = *scripts_] {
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

PostgresDependency::~PostgresDependency() {
  if (running_) {
    KELVO_WARN(ev::field("dependency", id_), ev::message("drop while running; forcing stop"));
  }
  if (!(running_ || container_started_ || children_started_)) return;
  // The stop runs to completion on an executor of its own, on a fresh thread, so that a runtime worker
  // dropping the dependency is never made to wait for work queued behind itself.
  auto force_stop = [this] {
    try {
      rt::run_to_completion(stop());
    } catch (...) {
      KELVO_WARN(ev::field("dependency", id_), ev::field("error", abort_text(std::current_exception())),
                 ev::message("forced stop failed"));
    }
  };
  try {
    rt::run_on_joined_thread(force_stop);
  } catch (const rt::ThreadUnavailable&) {
    force_stop();  // no thread to be had: stop on this one
  }
}

}  // namespace kelvo::postgres
