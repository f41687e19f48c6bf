// Collaborators of a PostgresDependency for tests: container layers (one that only records, one that runs a
// real local PostgreSQL server in place of a container), a readiness probe with a fixed answer and a plain
// child dependency. Every call is written to a shared journal.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvo/core/contracts.hpp"
#include "kelvo/core/readiness.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/postgres/postgres_container.hpp"
#include "local_postgres.hpp"

namespace kelvo::postgres::testing {

using Journal = std::shared_ptr<std::vector<std::string>>;
inline Journal make_journal() {
  return std::make_shared<std::vector<std::string>>();
}

struct StartArgs {
  std::uint16_t port;
  std::string database, user, password, image, tag, container_name;
  bool operator==(const StartArgs&) const = default;
};

// Records start and stop; after a start its connection string is `connection` (none when that is unset).
class RecordingLayer : public PostgresContainer {
 public:
  RecordingLayer(Journal journal, std::shared_ptr<std::vector<StartArgs>> starts,
                 std::optional<std::string> connection = "postgres://u:p@localhost:1/d")
      : journal_(std::move(journal)), starts_(std::move(starts)), connection_(std::move(connection)) {}
  awaitable<void> start(std::uint16_t port, std::string database, std::string user, std::string password,
                        std::string image, std::string tag, std::string container_name) override;
  awaitable<void> stop() override;
  std::optional<std::string> connection_string() const override {
    return started_ ? connection_ : std::nullopt;
  }

 private:
  Journal journal_;
  std::shared_ptr<std::vector<StartArgs>> starts_;
  std::optional<std::string> connection_;
  bool started_ = false;
};

// Runs a real PostgreSQL server on a loopback port for the database, user and password it is started with.
class LocalServerLayer : public PostgresContainer {
 public:
  explicit LocalServerLayer(Journal journal) : journal_(std::move(journal)) {}
  awaitable<void> start(std::uint16_t port, std::string database, std::string user, std::string password,
                        std::string image, std::string tag, std::string container_name) override;
  awaitable<void> stop() override;
  std::optional<std::string> connection_string() const override;
  // Replaces the connection string handed out while running.
  void override_connection_string(std::optional<std::string> cs) {
    override_ = std::move(cs), overridden_ = true;
  }

 private:
  Journal journal_;
  std::unique_ptr<LocalPostgres> server_;
  std::optional<std::string> override_;
  bool overridden_ = false;
};

class FixedProbe : public ReadinessProbe {
 public:
  FixedProbe(Journal journal, std::optional<std::string> error = std::nullopt)
      : journal_(std::move(journal)), error_(std::move(error)) {}
  awaitable<Result<void>> check(std::string identifier, std::string target,
                                std::uint64_t timeout_ms) const override;

 private:
  Journal journal_;
  std::optional<std::string> error_;
};

class RecordingDependency : public Dependency {
 public:
  RecordingDependency(std::string name, Journal journal)
      : name_(std::move(name)), journal_(std::move(journal)) {}
  std::string_view id() const override { return name_; }
  awaitable<void> start() override;
  awaitable<void> stop() override;
  void add_child(std::unique_ptr<Dependency>) override {}
  std::vector<const Dependency*> children() const override { return {}; }
  std::vector<Dependency*> children_mut() override { return {}; }
  awaitable<void> soft_reset() override;
  awaitable<void> hard_reset() override;

 private:
  std::string name_;
  Journal journal_;
};

}  // namespace kelvo::postgres::testing
