// A real PostgreSQL server for tests, from the machine's own PostgreSQL installation: a cluster made once per
// (user, password, database) as a template, copied for each server, run on a loopback port. When the tests
// run as root the server runs as the "postgres" account.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace kelvo::postgres::testing {

struct LocalPostgresOptions {
  std::string user = "kelvo_user";
  std::string password = "test-pw";
  std::string database = "kelvo_db";
};

class LocalPostgres {
 public:
  // Prepares a data directory and picks a free loopback port; the server is not started yet.
  explicit LocalPostgres(LocalPostgresOptions options = {});
  ~LocalPostgres();
  LocalPostgres(const LocalPostgres&) = delete;
  LocalPostgres& operator=(const LocalPostgres&) = delete;

  // Starts the server and waits until it accepts connections.
  void start();
  // Starts the server without waiting.
  void start_nowait();
  // Fast shutdown; waits for the server to end.
  void stop();
  bool running() const noexcept { return pid_ > 0; }

  std::uint16_t port() const noexcept { return port_; }
  const LocalPostgresOptions& options() const noexcept { return options_; }
  // postgres://user:password@127.0.0.1:port/database (percent-encoded), or with another password.
  std::string connection_string() const;
  std::string connection_string_with_password(const std::string& password) const;

  // True when the machine has a PostgreSQL installation to run.
  static bool available();

 private:
  LocalPostgresOptions options_;
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// Runs one SQL batch against the server (through libpq); throws std::runtime_error with the server's text.
void exec_sql(const std::string& connection_string, const std::string& sql);
// The first column of the first row as text; throws when there is none.
std::string query_text(const std::string& connection_string, const std::string& sql);
// A free TCP port on 127.0.0.1 (bound and released again).
std::uint16_t free_loopback_port();

}  // namespace kelvo::postgres::testing
