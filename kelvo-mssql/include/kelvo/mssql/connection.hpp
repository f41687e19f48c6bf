// How the SQL Server dependency talks to its server: connection strings in the ADO form, their parsing and
// masking, and a blocking client over unixODBC and FreeTDS's ODBC driver (TDS 7.4). Every batch the client
// sends is read to its end, so that an error anywhere in it is seen; closing a statement with results still
// pending would make the driver cancel the rest of the batch.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/result.hpp"

namespace kelvo::mssql {

// "Server=tcp:<host>,<port>;Database=..;User Id=..;Password=..;TrustServerCertificate=True;" followed, with
// encryption off, by "encrypt=DANGER_PLAINTEXT;". Values are ADO-quoted where needed (quote_ado_value).
std::string build_ado_connection_string(std::string_view host, std::uint16_t port, std::string_view database,
                                        std::string_view user, std::string_view password, bool encryption);

// The value as written in an ADO connection string: unchanged, or in double quotes with inner double quotes
// doubled when it holds ';', a quote, begins with '{' or begins or ends with white space.
std::string quote_ado_value(std::string_view value);

// What a connection string says.
struct ClientConfig {
  std::string host;
  std::uint16_t port = 1433;
  std::string database;
  std::string user;
  std::string password;
  // False when the string says encrypt=DANGER_PLAINTEXT: no TLS at all. True: the whole connection is
  // encrypted; the server's certificate is trusted as it is.
  bool encryption = true;
};

// Reads a connection string of the form above (keys without regard to case). The error text names what is
// wrong, never the password.
Result<ClientConfig> parse_ado_connection_string(std::string_view text);

// The string with the value of its Password key (quotes included) replaced by "***".
std::string mask_connection_string(std::string_view text);

// The driver's connection string for a configuration: the driver by path, TDS 7.4, FreeTDS's encryption
// level ("off" or "require"), UTF-8. Fails (without naming the value) when a value cannot be carried: the
// driver reads a braced value up to its first '}', so a value holding '}' and needing braces is refused.
Result<std::string> odbc_connection_string(const ClientConfig& config, std::string_view driver_path);

// The value as written in the driver's connection string, or none when it cannot be written.
std::optional<std::string> odbc_value(std::string_view value);

// The path of FreeTDS's ODBC driver: $KELVO_MSSQL_ODBC_DRIVER when set, else the first libtdsodbc.so of the
// usual multiarch directories.
std::string tds_driver_path();

// Raised by the client: what the driver reported (its diagnostic records), never a connection string.
class ClientError : public kelvo::Exception {
 public:
  explicit ClientError(const std::string& text, bool timed_out = false, bool driver_unavailable = false)
      : kelvo::Exception(text), timed_out_(timed_out), driver_unavailable_(driver_unavailable) {}
  // The driver reported a timeout (SQLSTATE HYT00 or HYT01).
  bool timed_out() const noexcept { return timed_out_; }
  // The connection failed before the driver was reached: only the driver manager spoke (the driver's
  // library could not be loaded, for one). Trying again cannot help.
  bool driver_unavailable() const noexcept { return driver_unavailable_; }

 private:
  bool timed_out_;
  bool driver_unavailable_;
};

// SQL types of result columns, as the driver describes them.
enum class ColumnType { Int, BigInt, SmallInt, TinyInt, Other };

// The first result set of a batch: column types and the rows as texts (none for NULL).
struct ResultSet {
  std::vector<ColumnType> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
};

// Time limit of every batch the library sends itself.
inline constexpr std::chrono::seconds library_query_timeout{30};

// One connection; closed when the object goes. Blocking; use from worker threads.
class Client {
 public:
  // Connects and logs in; `login_timeout` bounds the attempt (whole seconds, rounded up: the driver knows no
  // finer unit). Throws ClientError; when the driver cannot be loaded, with the driver manager's text and the
  // driver's path.
  static Client connect(const ClientConfig& config, std::optional<std::chrono::milliseconds> login_timeout);
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Runs the batch and reads every result to the end; the first error throws. `timeout`: the query timeout
  // (none: no limit).
  void execute(const std::string& batch, std::optional<std::chrono::seconds> timeout = library_query_timeout);
  // Runs the batch, keeps the first result set and reads the rest to the end. Throws ClientError; `stage`
  // says where: Execute (sending, the first statement), Fetch (reading rows), More (a later result).
  enum class Stage { Execute, Fetch, More };
  struct QueryError : ClientError {
    QueryError(const ClientError& e, Stage s) : ClientError(e), stage(s) {}
    Stage stage;
  };
  ResultSet query(const std::string& batch,
                  std::optional<std::chrono::seconds> timeout = library_query_timeout);

 private:
  struct Handles;
  explicit Client(std::unique_ptr<Handles> h);
  std::unique_ptr<Handles> h_;
};

// One connection attempt from a parsed configuration; a set attempt budget bounds the login. Throws
// ClientError with the text "freetds connect failed: <driver text>" and the driver's timed_out and
// driver_unavailable; the callers that try again or judge the failure catch it and return a Result.
Client connect_mssql(const ClientConfig& config, std::optional<std::chrono::milliseconds> attempt_budget);

// Parses the string and connects: without a timeout one attempt, its error unchanged; with a timeout d up to
// three attempts of at most d each, 250 ms and 500 ms apart, then "mssql connect failed after 3 attempts:
// <last error>", an attempt out of time counting as "mssql connect exceeded <d>". Blocking.
Result<Client> connect_mssql_with_retry(std::optional<std::chrono::milliseconds> connect_timeout,
                                        std::string_view connection_string);

// The text with every `from` replaced by `to`.
std::string replace_char(std::string_view text, char from, std::string_view to);

// Duration text: 3s, 1.5s, 250ms, 0ns.
std::string format_duration_ms(std::chrono::milliseconds d);

}  // namespace kelvo::mssql
