#include "pq.hpp"

#include <fmt/format.h>
#include <poll.h>

#include <cerrno>
#include <cstring>

namespace kelvo::postgres::pq {
namespace {

void ignore_notice(void*, const char*) {}

// libpq texts end in a line feed and may continue on indented lines; make them one line.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_blank = false;
  for (char ch : text) {
    if (ch == '\n' || ch == '\t' || ch == '\r') {
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) {
      if (out.back() != ' ') out += ' ';
      pending_blank = false;
    }
    out += ch;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string field(const PGresult* r, int code) {
  const char* v = PQresultErrorField(r, code);
  return v ? std::string(v) : std::string();
}

[[noreturn]] void fail_from_result(const PGresult* r) {
  std::string severity = field(r, PG_DIAG_SEVERITY);
  std::string primary = field(r, PG_DIAG_MESSAGE_PRIMARY);
  if (primary.empty()) {
    // Not a server report (a lost connection, a protocol error): only the client's text exists.
    std::string text = one_line(PQresultErrorMessage(r));
    if (text.empty()) text = fmt::format("unexpected result status {}", PQresStatus(PQresultStatus(r)));
    throw ClientError(text, text);
  }
  if (severity.empty()) severity = "ERROR";
  std::string display = fmt::format("{}: {}", severity, primary);
  std::string diagnostic = severity;
  std::string code = field(r, PG_DIAG_SQLSTATE);
  if (!code.empty()) diagnostic += " " + code;
  diagnostic += ": " + primary;
  for (auto [name, key] :
       {std::pair{"detail", PG_DIAG_MESSAGE_DETAIL}, std::pair{"hint", PG_DIAG_MESSAGE_HINT},
        std::pair{"position", PG_DIAG_STATEMENT_POSITION}, std::pair{"where", PG_DIAG_CONTEXT}}) {
    std::string v = field(r, key);
    if (!v.empty()) diagnostic += fmt::format(" ({}: {})", name, one_line(v));
  }
  throw ClientError(display, diagnostic);
}

// Statuses after which the batch ran to its end. A COPY in a batch is not served here.
bool succeeded(ExecStatusType s) {
  return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK || s == PGRES_EMPTY_QUERY;
}

}  // namespace

Connection Connection::open(const std::string& conninfo, Clock::time_point deadline) {
  // dbname first, expanded as a connection string; the later keywords override what it says.
  const char* const keywords[] = {"dbname", "sslmode", "gssencmode", nullptr};
  const char* const values[] = {conninfo.c_str(), "disable", "disable", nullptr};
  Connection c(PQconnectStartParams(keywords, values, 1));
  if (!c.c_) throw ClientError("out of memory", "out of memory");
  PQsetNoticeProcessor(c.c_.get(), ignore_notice, nullptr);
  if (PQstatus(c.c_.get()) == CONNECTION_BAD) c.fail_from_connection();

  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  for (;;) {
    if (state == PGRES_POLLING_OK) return c;
    if (state == PGRES_POLLING_FAILED) c.fail_from_connection();
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) throw ClientError("timeout expired", "timeout expired while connecting");
    pollfd p{};
    p.fd = PQsocket(c.c_.get());
    if (p.fd < 0) c.fail_from_connection();
    p.events = state == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string e = fmt::format("poll failed: {}", std::strerror(errno));
      throw ClientError(e, e);
    }
    if (n == 0) continue;  // the deadline is looked at again above
    state = PQconnectPoll(c.c_.get());
  }
}

void Connection::fail_from_connection() const {
  std::string text = c_ ? one_line(PQerrorMessage(c_.get())) : std::string("connection is closed");
  if (text.empty()) text = "connection failed";
  throw ClientError(text, text);
}

void Connection::execute_batch(const std::string& sql) {
  if (!c_) fail_from_connection();
  std::unique_ptr<PGresult, ResultDeleter> r(PQexec(c_.get(), sql.c_str()));
  if (!r) fail_from_connection();
  if (!succeeded(PQresultStatus(r.get()))) fail_from_result(r.get());
}

Rows Connection::query_prepared(const std::string& sql) {
  if (!c_) fail_from_connection();
  std::unique_ptr<PGresult, ResultDeleter> r(
      PQexecParams(c_.get(), sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0));
  if (!r) fail_from_connection();
  if (!succeeded(PQresultStatus(r.get()))) fail_from_result(r.get());
  return Rows(r.release());
}

std::string Connection::escape_identifier(std::string_view name) {
  if (!c_) fail_from_connection();
  char* quoted = PQescapeIdentifier(c_.get(), name.data(), name.size());
  if (!quoted) fail_from_connection();
  std::string out(quoted);
  PQfreemem(quoted);
  return out;
}

std::string type_name(Oid type) {
  switch (type) {
    case 16:
      return "bool";
    case 17:
      return "bytea";
    case 18:
      return "char";
    case 19:
      return "name";
    case int8_oid:
      return "int8";
    case int2_oid:
      return "int2";
    case int4_oid:
      return "int4";
    case 25:
      return "text";
    case 26:
      return "oid";
    case 700:
      return "float4";
    case 701:
      return "float8";
    case 1042:
      return "bpchar";
    case 1043:
      return "varchar";
    case 1082:
      return "date";
    case 1114:
      return "timestamp";
    case 1184:
      return "timestamptz";
    case 1700:
      return "numeric";
    case 2950:
      return "uuid";
    case 3802:
      return "jsonb";
    case 114:
      return "json";
    default:
      return fmt::format("oid {}", type);
  }
}

}  // namespace kelvo::postgres::pq
