/*
 * Reads and writes ADO connection strings, translates them to the ODBC driver's syntax and runs
 * batches over the resulting connection. An ADO string passes through split_pairs and
 * parse_ado_connection_string into a ClientConfig, from which odbc_connection_string makes the
 * text Client::connect hands to the driver. execute and query then each make their own statement
 * on that connection and read its results through to the end, because an error in a later
 * statement of a batch shows only there. The parsing functions report failure as a Result, the
 * client methods by throwing ClientError or QueryError.
 */
#include "kelvo/mssql/connection.hpp"

#include <sql.h>
#include <sqlext.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "kelvo/platform/events.hpp"

namespace kelvo::mssql {

// Works in one pass over the source, so a replacement that contains `from` is not replaced again:
// doubling the quote in a"b gives a""b.
std::string replace_char(std::string_view text, char from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == from) {
      out += to;
    } else {
      out += c;
    }
  }
  return out;
}

std::string format_duration_ms(std::chrono::milliseconds d) {
  return events::format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

namespace {

// Unlike std::isspace this does not depend on the C locale and accepts negative char values.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast keeps bytes from 0x80 up out of the negative range, where std::tolower is undefined.
  // The length never changes, so offsets found in the result also hold in the source.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// One key=value pair of an ADO string, with where its value lies in the text.
struct Pair {
  std::string key;  // lower case, trimmed
  std::string value;
  // Offsets into the source text that include the quotes of a quoted value, whereas `value` holds
  // the content without them. mask_connection_string cuts the text at these two places.
  std::size_t value_begin = 0;
  std::size_t value_end = 0;
};

// Returns the pairs in text order and keeps duplicate keys. Empty segments such as the middle of
// "a=1;;b=2" and a trailing ';' are skipped, but a segment without '=' fails the whole text:
// "a=1;b" is refused at offset 4.
Result<std::vector<Pair>> split_pairs(std::string_view text) {
  std::vector<Pair> pairs;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    while (i < n && (is_space(text[i]) || text[i] == ';')) ++i;
    if (i >= n) break;
    const std::size_t key_begin = i;
    while (i < n && text[i] != '=' && text[i] != ';') ++i;
    if (i >= n || text[i] != '=')
      return make_error("a key without a value at offset " + std::to_string(key_begin));
    Pair p;
    p.key = lower(trim(text.substr(key_begin, i - key_begin)));
    ++i;  // '='
    while (i < n && text[i] != ';' && is_space(text[i])) ++i;
    p.value_begin = i;
    if (i < n && (text[i] == '"' || text[i] == '\'')) {
      const char q = text[i++];
      bool closed = false;
      while (i < n) {
        if (text[i] == q) {
          // Inside quotes a doubled quote stands for one quote and ';' is ordinary text, so
          // "x;""y" is read as x;"y. A single quote character ends the value.
          if (i + 1 < n && text[i + 1] == q) {
            p.value += q;
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        p.value += text[i++];
      }
      if (!closed) return make_error("an unclosed quoted value of the key '" + p.key + "'");
      p.value_end = i;
      while (i < n && is_space(text[i])) ++i;
      if (i < n && text[i] != ';')
        return make_error("text after the quoted value of the key '" + p.key + "'");
    } else {
      while (i < n && text[i] != ';') ++i;
      // An unquoted value runs to the next ';', so a further '=' belongs to it: Password=a=b gives
      // the value a=b.
      p.value = std::string(trim(text.substr(p.value_begin, i - p.value_begin)));
      p.value_end = i;
    }
    pairs.push_back(std::move(p));
  }
  return pairs;
}

}  // namespace

// Quotes a value that split_pairs would otherwise cut at ';', trim, or take for a quoted one, and
// also one with a leading '{'. Inner double quotes are doubled, so a;"b becomes "a;""b", which
// split_pairs turns back into the same value.
std::string quote_ado_value(std::string_view value) {
  const bool needs =
      value.find_first_of(";'\"") != std::string_view::npos ||
      (!value.empty() && (value.front() == '{' || is_space(value.front()) || is_space(value.back())));
  if (!needs) return std::string(value);
  return "\"" + replace_char(value, '"', "\"\"") + "\"";
}

// Writes keys that parse_ado_connection_string understands, with the port after a comma as in
// Server=tcp:localhost,1433. With encryption on no encrypt key is written, so a later parse keeps
// the default of ClientConfig.
std::string build_ado_connection_string(std::string_view host, std::uint16_t port, std::string_view database,
                                        std::string_view user, std::string_view password, bool encryption) {
  std::string s = "Server=" + quote_ado_value("tcp:" + std::string(host) + "," + std::to_string(port));
  s += ";Database=" + quote_ado_value(database);
  s += ";User Id=" + quote_ado_value(user);
  s += ";Password=" + quote_ado_value(password);
  s += ";TrustServerCertificate=True;";
  if (!encryption) s += "encrypt=DANGER_PLAINTEXT;";
  return s;
}

// Keys are matched in lower case and by several synonyms. When a key comes twice the later one
// wins, and an unknown key fails the parse, so a misspelt one is not silently dropped. Server is
// the one key that must be there.
Result<ClientConfig> parse_ado_connection_string(std::string_view text) {
  auto pairs = split_pairs(text);
  if (!pairs) return make_error(pairs.error());
  ClientConfig c;
  bool have_server = false;
  for (const auto& p : *pairs) {
    if (p.key == "server" || p.key == "data source" || p.key == "address" || p.key == "addr") {
      std::string_view v = p.value;
      if (lower(v.substr(0, 4)) == "tcp:") v.remove_prefix(4);
      // The last comma separates host and port; without one, the port keeps the default of
      // ClientConfig.
      const auto comma = v.rfind(',');
      std::string_view host = v;
      if (comma != std::string_view::npos) {
        host = v.substr(0, comma);
        auto port_text = trim(v.substr(comma + 1));
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        // The whole text after the comma must be a number of at most 65535: "14x" stops before its
        // end, "70000" is too large, and an empty text is refused as well.
        if (ec != std::errc() || end != port_text.data() + port_text.size() || value > 65535 ||
            port_text.empty()) {
          return make_error("invalid port '" + std::string(port_text) + "' in Server");
        }
        c.port = static_cast<std::uint16_t>(value);
      }
      host = trim(host);
      // An IPv6 host may come in brackets, which are taken off: [::1],1433 gives the host ::1.
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
      if (host.empty()) return make_error("Server names no host");
      c.host = std::string(host);
      have_server = true;
    } else if (p.key == "database" || p.key == "initial catalog") {
      c.database = p.value;
    } else if (p.key == "user id" || p.key == "uid" || p.key == "user") {
      c.user = p.value;
    } else if (p.key == "password" || p.key == "pwd") {
      c.password = p.value;
    } else if (p.key == "encrypt") {
      const auto v = lower(p.value);
      // Only danger_plaintext turns encryption off. The values false and no are accepted but still
      // give an encrypted connection.
      if (v == "danger_plaintext") {
        c.encryption = false;
      } else if (v == "true" || v == "yes" || v == "false" || v == "no") {
        c.encryption = true;
      } else {
        return make_error("invalid value '" + p.value + "' of encrypt");
      }
    } else if (p.key == "trustservercertificate") {
      // The server's own certificate is always accepted.
    } else {
      return make_error("unknown key '" + p.key + "'");
    }
  }
  if (!have_server) return make_error("no Server key");
  return c;
}

std::string mask_connection_string(std::string_view text) {
  auto pairs = split_pairs(text);
  if (!pairs) {
    // Not readable as pairs: mask everything after a password key by hand.
    auto l = lower(text);
    auto at = l.find("password=");
    if (at == std::string::npos) return std::string(text);
    // The 9 is the length of "password=", so the key stays readable and the rest of the text is
    // replaced.
    return std::string(text.substr(0, at + 9)) + "***";
  }
  // Copies the stretches between password values unchanged and puts *** in place of each value:
  // Server=h;Password="a;b";Encrypt=true becomes Server=h;Password=***;Encrypt=true. This relies
  // on the pairs being in text order.
  std::string out;
  std::size_t copied = 0;
  for (const auto& p : *pairs) {
    if (p.key != "password" && p.key != "pwd") continue;
    out += text.substr(copied, p.value_begin - copied);
    out += "***";
    copied = p.value_end;
  }
  out += text.substr(copied);
  return out;
}

// Writes a value so that the driver reads back the same text, or returns none when neither form
// can do that. Plain values go as they are, and a;b becomes {a;b}.
std::optional<std::string> odbc_value(std::string_view value) {
  const bool plain = value.find_first_of(";{}") == std::string_view::npos &&
                     (value.empty() || (!is_space(value.front()) && !is_space(value.back())));
  if (plain) return std::string(value);
  // The driver reads a braced value up to the first '}'; without a brace to start it, up to the first ';'.
  if (value.find('}') == std::string_view::npos) return "{" + std::string(value) + "}";
  // A '}' would end a braced value early, so such a value can only go without braces, and then it
  // must not hold ';', start with '{' or have outer white space. Thus a}b passes unchanged, while
  // a}b;c gives none. The value holds a '}', so front() and back() have a character to read.
  if (value.find(';') == std::string_view::npos && value.front() != '{' && !is_space(value.front()) &&
      !is_space(value.back())) {
    return std::string(value);
  }
  return std::nullopt;
}

Result<std::string> odbc_connection_string(const ClientConfig& c, std::string_view driver_path) {
  std::string s;
  // Appends nothing when the value cannot be written, so each caller can name the offending field
  // in its own error.
  auto add = [&](std::string_view key, std::string_view value) -> bool {
    auto v = odbc_value(value);
    if (!v) return false;
    s += key;
    s += '=';
    s += *v;
    s += ';';
    return true;
  };
  if (!add("DRIVER", driver_path))
    return make_error("the driver path cannot be written in a connection string");
  if (!add("SERVER", c.host)) return make_error("the host cannot be written in a connection string");
  s += "PORT=" + std::to_string(c.port) + ";";
  // An empty database name is left out, which leaves the session in the login's default database.
  // User and password are written even when empty.
  if (!c.database.empty() && !add("DATABASE", c.database)) {
    return make_error(
        "the database name cannot be passed to the ODBC driver (it holds '}' with ';' or a leading '{')");
  }
  if (!add("UID", c.user)) {
    return make_error(
        "the user name cannot be passed to the ODBC driver (it holds '}' with ';' or a leading '{')");
  }
  if (!add("PWD", c.password)) {
    return make_error(
        "the password cannot be passed to the ODBC driver (it holds '}' with ';' or a leading '{')");
  }
  s += "TDS_Version=7.4;";
  s += c.encryption ? "Encryption=require;" : "Encryption=off;";
  s += "ClientCharset=UTF-8;";
  return s;
}

// A non-empty environment variable wins and is not checked for existence. Otherwise the first
// candidate found on disk is taken.
std::string tds_driver_path() {
  if (const char* v = std::getenv("KELVO_MSSQL_ODBC_DRIVER"); v && *v) return v;
  static const char* const candidates[] = {"/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so",
                                           "/usr/lib/aarch64-linux-gnu/odbc/libtdsodbc.so",
                                           "/usr/lib64/libtdsodbc.so",
                                           "/usr/lib/odbc/libtdsodbc.so",
                                           "/usr/local/lib/libtdsodbc.so",
                                           "/opt/homebrew/lib/libtdsodbc.so"};
  for (const char* c : candidates) {
    std::error_code ec;
    // The overload with an error code does not throw, so an unreadable directory counts as a path
    // that is not there.
    if (std::filesystem::exists(c, ec)) return c;
  }
  // With none found, the first candidate still goes to the driver manager, so that the connect
  // error can name a path.
  return candidates[0];
}

// --- client ------------------------------------------------------------------------------------------------

namespace {

// Made once per process, on the first connect, and shared by all connections; the static
// initialization is thread-safe. A failed allocation stays as SQL_NULL_HENV, which Client::connect
// turns into an error.
SQLHENV environment() {
  static SQLHENV env = [] {
    SQLHENV e = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &e))) return SQLHENV{SQL_NULL_HENV};
    // ODBC requires the version to be declared before a connection handle can be allocated from
    // the environment.
    SQLSetEnvAttr(e, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    return e;
  }();
  return env;
}

constexpr std::string_view driver_manager_prefix = "[unixODBC][Driver Manager]";

// The diagnostic records of a handle as one text: "<message> (SQLSTATE <state>, native <n>)", joined by "; ".
// Informational records (01000, 01S00) are left out unless no other record explains the failure: the driver
// manager reports a driver it cannot load as 01000 alone. `driver_manager_only` tells whether every record
// came from the driver manager, none from the driver.
struct Diagnostics {
  ClientError error;
  bool driver_manager_only = false;
};

// Must run right after the failed call, before another call on the same handle replaces its
// records. `fallback` becomes the text when there is no record at all.
Diagnostics read_diagnostics(SQLSMALLINT type, SQLHANDLE handle, std::string_view fallback) {
  std::string text;
  std::string informational;
  bool timed_out = false;
  bool any = false;
  bool manager_only = true;
  // Diagnostic records are numbered from 1. The loop ends at the first one missing and reads at
  // most 8.
  for (SQLSMALLINT i = 1; i <= 8; ++i) {
    SQLCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLCHAR message[1024] = {};
    SQLSMALLINT len = 0;
    const SQLRETURN r = SQLGetDiagRec(type, handle, i, state, &native, message, sizeof message, &len);
    if (!SQL_SUCCEEDED(r)) break;
    any = true;
    std::string st(reinterpret_cast<char*>(state));
    const std::string msg(reinterpret_cast<char*>(message));
    if (msg.rfind(driver_manager_prefix, 0) != 0) manager_only = false;
    // HYT00 and HYT01 are the ODBC states for an expired timeout; the retry loop words its message
    // by this flag.
    if (st == "HYT00" || st == "HYT01") timed_out = true;
    std::string& into = st == "01000" || st == "01S00" ? informational : text;
    if (!into.empty()) into += "; ";
    into += msg + " (SQLSTATE " + st + ", native " + std::to_string(native) + ")";
  }
  if (text.empty()) text = informational;
  if (text.empty()) text = std::string(fallback);
  // With no record read, manager_only is still true from its start value, so `any` keeps an empty
  // diagnosis from passing for a driver that cannot be loaded.
  return {ClientError(text, timed_out), any && manager_only};
}

ClientError diagnostics(SQLSMALLINT type, SQLHANDLE handle, std::string_view fallback) {
  return read_diagnostics(type, handle, fallback).error;
}

// Tells the four integer types apart. Columns of type Other are still read, since query fetches
// every value as text.
ColumnType column_type(SQLSMALLINT t) {
  switch (t) {
    case SQL_INTEGER:
      return ColumnType::Int;
    case SQL_BIGINT:
      return ColumnType::BigInt;
    case SQL_SMALLINT:
      return ColumnType::SmallInt;
    case SQL_TINYINT:
      return ColumnType::TinyInt;
    default:
      return ColumnType::Other;
  }
}

}  // namespace

// Owns the connection handle. ODBC wants a disconnect before the handle is freed, but only for a
// connection that was made, so `connected` is set after the login succeeds and a failed attempt
// just frees the handle.
struct Client::Handles {
  SQLHDBC dbc = SQL_NULL_HDBC;
  bool connected = false;
  ~Handles() {
    if (dbc != SQL_NULL_HDBC) {
      if (connected) SQLDisconnect(dbc);
      SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    }
  }
};

// A statement handle freed when it goes; its results are read to the end before that.
struct Statement {
  SQLHSTMT h = SQL_NULL_HSTMT;
  ~Statement() {
    if (h != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, h);
  }
};

// The destructor and moves are defined here, below Handles, because unique_ptr needs the complete
// type to delete it.
Client::Client(std::unique_ptr<Handles> h) : h_(std::move(h)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Client Client::connect(const ClientConfig& config, std::optional<std::chrono::milliseconds> login_timeout) {
  const std::string driver = tds_driver_path();
  auto cs = odbc_connection_string(config, driver);
  if (!cs) throw ClientError(cs.error());
  SQLHENV env = environment();
  if (env == SQL_NULL_HENV) throw ClientError("no ODBC environment could be made");
  auto h = std::make_unique<Handles>();
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &h->dbc))) {
    throw diagnostics(SQL_HANDLE_ENV, env, "no ODBC connection handle could be made");
  }
  // Set before SQLDriverConnect, since the login timeout can only affect a login still to come.
  // The connection timeout also bounds later requests on this connection.
  if (login_timeout) {
    const auto secs = std::max<long long>(1, (login_timeout->count() + 999) / 1000);
    SQLSetConnectAttr(h->dbc, SQL_ATTR_LOGIN_TIMEOUT,
                      reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(secs)), 0);
    SQLSetConnectAttr(h->dbc, SQL_ATTR_CONNECTION_TIMEOUT,
                      reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(secs)), 0);
  }
  SQLCHAR out[1024];
  SQLSMALLINT out_len = 0;
  const SQLRETURN r =
      SQLDriverConnect(h->dbc, nullptr, reinterpret_cast<SQLCHAR*>(cs->data()),
                       static_cast<SQLSMALLINT>(cs->size()), out, sizeof out, &out_len, SQL_DRIVER_NOPROMPT);
  // The completed string the driver hands back holds the password: it is overwritten, never kept.
  std::fill(std::begin(out), std::end(out), SQLCHAR{0});
  // The text that was sent holds the password too, so it is overwritten before the error branch
  // below can leave the function.
  std::fill(cs->begin(), cs->end(), '\0');
  if (!SQL_SUCCEEDED(r)) {
    auto d = read_diagnostics(SQL_HANDLE_DBC, h->dbc, "the driver refused the connection");
    if (!d.driver_manager_only) throw d.error;
    std::string text = d.error.what();
    if (text.find(driver) == std::string::npos) text += " (driver " + driver + ")";
    throw ClientError(text, false, true);
  }
  h->connected = true;
  return Client(std::move(h));
}

namespace {

// The handle goes into the caller's Statement, which frees it on every way out, including a throw.
// Without a timeout the driver's default stays; a timeout of 0 means no limit in ODBC.
void prepare_statement(SQLHDBC dbc, Statement& st, std::optional<std::chrono::seconds> timeout) {
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st.h))) {
    throw diagnostics(SQL_HANDLE_DBC, dbc, "no statement handle could be made");
  }
  if (timeout) {
    SQLSetStmtAttr(st.h, SQL_ATTR_QUERY_TIMEOUT,
                   reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(timeout->count())), 0);
  }
}

// Reads the remaining results of the statement to the end; the first error throws.
void drain(Statement& st, Client::Stage stage) {
  // Starts with the result the statement currently stands on, so callers must not have moved past
  // one they want checked. Results without columns, such as row counts, have nothing to fetch. The
  // bound on the loop keeps a driver that never reports the end from holding the thread forever.
  for (int guard = 0; guard < 1000000; ++guard) {
    SQLSMALLINT cols = 0;
    SQLNumResultCols(st.h, &cols);
    if (cols > 0) {
      for (;;) {
        const SQLRETURN f = SQLFetch(st.h);
        if (f == SQL_NO_DATA) break;
        if (!SQL_SUCCEEDED(f))
          throw Client::QueryError(diagnostics(SQL_HANDLE_STMT, st.h, "fetch failed"), stage);
      }
    }
    const SQLRETURN m = SQLMoreResults(st.h);
    // SQL_NO_DATA from SQLMoreResults is the regular end of the batch; any other unsuccessful code
    // is an error of a later statement and is reported as Stage::More, whatever stage was passed
    // in.
    if (m == SQL_NO_DATA) return;
    if (!SQL_SUCCEEDED(m)) {
      throw Client::QueryError(diagnostics(SQL_HANDLE_STMT, st.h, "a later statement of the batch failed"),
                               Client::Stage::More);
    }
  }
}

}  // namespace

// Returns only after every result has been read. Stopping after SQLExecDirect would report success
// for a batch whose second statement fails.
void Client::execute(const std::string& batch, std::optional<std::chrono::seconds> timeout) {
  Statement st;
  prepare_statement(h_->dbc, st, timeout);
  const SQLRETURN r = SQLExecDirect(st.h, reinterpret_cast<SQLCHAR*>(const_cast<char*>(batch.data())),
                                    static_cast<SQLINTEGER>(batch.size()));
  // ODBC 3 returns SQL_NO_DATA when an UPDATE or DELETE touched no row. That is no failure, and
  // the statements after it still have to be checked.
  if (r == SQL_NO_DATA) {
    drain(st, Stage::More);
    return;
  }
  if (!SQL_SUCCEEDED(r))
    throw QueryError(diagnostics(SQL_HANDLE_STMT, st.h, "the batch failed"), Stage::Execute);
  drain(st, Stage::More);
}

// Returns the rows of the first result set, each value as text or none for NULL, and reads
// whatever follows just for its errors. A batch that yields no result set gives a ResultSet
// without columns and rows.
ResultSet Client::query(const std::string& batch, std::optional<std::chrono::seconds> timeout) {
  Statement st;
  prepare_statement(h_->dbc, st, timeout);
  const SQLRETURN r = SQLExecDirect(st.h, reinterpret_cast<SQLCHAR*>(const_cast<char*>(batch.data())),
                                    static_cast<SQLINTEGER>(batch.size()));
  ResultSet rs;
  if (r == SQL_NO_DATA) {
    drain(st, Stage::More);
    return rs;
  }
  if (!SQL_SUCCEEDED(r))
    throw QueryError(diagnostics(SQL_HANDLE_STMT, st.h, "the batch failed"), Stage::Execute);
  // The first result that is a result set; row counts before it are passed over.
  for (int guard = 0; guard < 1000000; ++guard) {
    // Zero columns mark a row count rather than a result set. A failure before the first result
    // set counts as Stage::Execute, since no row has been handed over yet.
    SQLSMALLINT cols = 0;
    SQLNumResultCols(st.h, &cols);
    if (cols > 0) break;
    const SQLRETURN m = SQLMoreResults(st.h);
    if (m == SQL_NO_DATA) return rs;
    if (!SQL_SUCCEEDED(m)) {
      throw QueryError(diagnostics(SQL_HANDLE_STMT, st.h, "a statement of the batch failed"), Stage::Execute);
    }
  }
  SQLSMALLINT cols = 0;
  SQLNumResultCols(st.h, &cols);
  for (SQLUSMALLINT c = 1; c <= static_cast<SQLUSMALLINT>(cols); ++c) {
    SQLCHAR name[256];
    SQLSMALLINT name_len = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    SQLDescribeCol(st.h, c, name, sizeof name, &name_len, &type, &size, &digits, &nullable);
    // Only the type is kept from the description, so a column name cut off at the buffer's size
    // does no harm.
    rs.columns.push_back(column_type(type));
  }
  for (;;) {
    const SQLRETURN f = SQLFetch(st.h);
    if (f == SQL_NO_DATA) break;
    if (!SQL_SUCCEEDED(f)) throw QueryError(diagnostics(SQL_HANDLE_STMT, st.h, "fetch failed"), Stage::Fetch);
    std::vector<std::optional<std::string>> row;
    for (SQLUSMALLINT c = 1; c <= static_cast<SQLUSMALLINT>(cols); ++c) {
      std::string value;
      bool null = false;
      // Long values arrive in parts of at most 1023 bytes, as SQLGetData ends each part with a
      // NUL. The indicator gives the bytes left before the call: a value of 2500 bytes reports
      // 2500, 1477 and 454, and the parts appended are 1023, 1023 and 454.
      for (int part = 0; part < 100000; ++part) {
        char buf[1024];
        SQLLEN ind = 0;
        const SQLRETURN g = SQLGetData(st.h, c, SQL_C_CHAR, buf, sizeof buf, &ind);
        if (g == SQL_NO_DATA) break;
        if (!SQL_SUCCEEDED(g))
          throw QueryError(diagnostics(SQL_HANDLE_STMT, st.h, "read failed"), Stage::Fetch);
        // NULL is told by the indicator alone, so it stays distinct from an empty string, which
        // has the indicator 0.
        if (ind == SQL_NULL_DATA) {
          null = true;
          break;
        }
        if (ind == SQL_NO_TOTAL || ind >= static_cast<SQLLEN>(sizeof buf)) {
          value.append(buf, sizeof buf - 1);
          if (g == SQL_SUCCESS) break;
          continue;
        }
        value.append(buf, static_cast<std::size_t>(ind));
        break;
      }
      row.push_back(null ? std::nullopt : std::optional<std::string>(std::move(value)));
    }
    rs.rows.push_back(std::move(row));
  }
  {
    const SQLRETURN m = SQLMoreResults(st.h);
    // SQLMoreResults has already moved to the next result here, and drain takes over from that
    // one.
    if (m != SQL_NO_DATA) {
      if (!SQL_SUCCEEDED(m)) {
        throw QueryError(diagnostics(SQL_HANDLE_STMT, st.h, "a later statement of the batch failed"),
                         Stage::More);
      }
      drain(st, Stage::More);
    }
  }
  return rs;
}

// Rethrows with a prefix and carries both flags over, because callers decide by timed_out and
// driver_unavailable and not by the text.
Client connect_mssql(const ClientConfig& config, std::optional<std::chrono::milliseconds> attempt_budget) {
  try {
    return Client::connect(config, attempt_budget);
  } catch (const ClientError& e) {
    throw ClientError("freetds connect failed: " + std::string(e.what()), e.timed_out(),
                      e.driver_unavailable());
  }
}

// Blocks the calling thread, pauses included. A string that cannot be parsed fails before any
// attempt. `connect_timeout` applies to each attempt, not to all of them together, and only the
// reason of the last attempt is reported.
Result<Client> connect_mssql_with_retry(std::optional<std::chrono::milliseconds> connect_timeout,
                                        std::string_view connection_string) {
  auto config = parse_ado_connection_string(connection_string);
  if (!config) return make_error("parse ADO connection string: " + config.error());
  if (!connect_timeout) {
    try {
      return connect_mssql(*config, std::nullopt);
    } catch (const ClientError& e) {
      return make_error(e.what());
    }
  }
  constexpr int attempts = 3;
  std::string last;
  for (int i = 0; i < attempts; ++i) {
    const auto began = std::chrono::steady_clock::now();
    try {
      return connect_mssql(*config, connect_timeout);
    } catch (const ClientError& e) {
      // The elapsed time is checked as well because the driver's timeout is rounded up to whole
      // seconds: with 2500 ms the driver may wait 3 s, and a failure after 2600 ms is already
      // reported as exceeding the limit, whatever its SQLSTATE.
      const bool out_of_time = e.timed_out() || std::chrono::steady_clock::now() - began >= *connect_timeout;
      last = out_of_time ? "mssql connect exceeded " + format_duration_ms(*connect_timeout) : e.what();
    }
    if (i + 1 < attempts) std::this_thread::sleep_for(std::chrono::milliseconds(250) * (1 << i));
  }
  return make_error("mssql connect failed after " + std::to_string(attempts) + " attempts: " + last);
}

}  // namespace kelvo::mssql
