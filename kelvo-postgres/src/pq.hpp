// A small blocking PostgreSQL client over libpq: connections without TLS whose handshake is bounded by a
// deadline, one-batch execution (simple query protocol) and single prepared statements (extended protocol).
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kelvo/platform/abort.hpp"

namespace kelvo::postgres::pq {

using Clock = std::chrono::steady_clock;

// Bound of a connection handshake where the caller has no deadline of its own, so that a peer that accepts
// the connection and never answers cannot hold a call forever.
inline constexpr std::chrono::seconds default_connect_bound{10};

// A failure reported by the client. what() is the short display text; diagnostic() adds what the server
// said beyond its primary message (SQLSTATE, detail, hint, position).
class ClientError : public kelvo::Exception {
 public:
  ClientError(const std::string& display, std::string diagnostic)
      : kelvo::Exception(display), diagnostic_(std::move(diagnostic)) {}
  const std::string& diagnostic() const noexcept { return diagnostic_; }

 private:
  std::string diagnostic_;
};

struct ResultDeleter {
  void operator()(PGresult* r) const noexcept { PQclear(r); }
};

// The rows of one statement.
class Rows {
 public:
  explicit Rows(PGresult* r) : r_(r) {}
  int row_count() const noexcept { return PQntuples(r_.get()); }
  int column_count() const noexcept { return PQnfields(r_.get()); }
  Oid column_type(int column) const noexcept { return PQftype(r_.get(), column); }
  bool is_null(int row, int column) const noexcept { return PQgetisnull(r_.get(), row, column) != 0; }
  // The value in text form; empty for NULL.
  std::string_view text(int row, int column) const noexcept {
    return {PQgetvalue(r_.get(), row, column), static_cast<std::size_t>(PQgetlength(r_.get(), row, column))};
  }

 private:
  std::unique_ptr<PGresult, ResultDeleter> r_;
};

class Connection {
 public:
  // Opens a connection to `conninfo` (a URI or key=value text) without TLS or GSS encryption. The whole
  // handshake must finish before `deadline`, else it fails with "timeout expired".
  static Connection open(const std::string& conninfo, Clock::time_point deadline);
  static Connection open(const std::string& conninfo) {
    return open(conninfo, Clock::now() + default_connect_bound);
  }

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  ~Connection() = default;

  // Sends `sql` as one message of the simple query protocol: every statement in it runs, the first failure
  // ends the batch. Rows are discarded.
  void execute_batch(const std::string& sql);
  // Runs `sql` as one unnamed prepared statement without parameters and returns all its rows.
  Rows query_prepared(const std::string& sql);
  // The name as a quoted identifier (double quotes, inner double quotes doubled).
  std::string escape_identifier(std::string_view name);
  // Closes the connection; the object is empty afterwards.
  void close() noexcept { c_.reset(); }

 private:
  struct Deleter {
    void operator()(PGconn* c) const noexcept { PQfinish(c); }
  };
  explicit Connection(PGconn* c) : c_(c) {}
  [[noreturn]] void fail_from_connection() const;
  std::unique_ptr<PGconn, Deleter> c_;
};

// The name of a few common types for messages, else "oid <n>".
std::string type_name(Oid type);

inline constexpr Oid int2_oid = 21;
inline constexpr Oid int4_oid = 23;
inline constexpr Oid int8_oid = 20;

}  // namespace kelvo::postgres::pq
