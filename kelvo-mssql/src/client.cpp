/*
 * Opens logged-in ODBC connections from a parsed configuration or an ADO string.
 * connect_mssql_with_retry parses the string and calls connect_mssql, which calls Client::connect
 * and puts a prefix on its error text. Failures travel as ClientError exceptions up to
 * connect_mssql_with_retry, which turns them into an error Result for its caller. The connection
 * handle belongs to a Handles object from its allocation on, so a throw halfway through still
 * releases it.
 */
#include <algorithm>
#include <iterator>
#include <string>
#include <thread>

#include "kelvo/mssql/connection.hpp"
#include "kelvo/platform/events.hpp"
#include "odbc.hpp"

namespace kelvo::mssql {

std::string format_duration_ms(std::chrono::milliseconds d) {
  return events::format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

Client::Client(std::unique_ptr<Handles> h) : h_(std::move(h)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Client Client::connect(const ClientConfig& config, std::optional<std::chrono::milliseconds> login_timeout) {
  const std::string driver = tds_driver_path();
  auto cs = odbc_connection_string(config, driver);
  if (!cs) throw ClientError(cs.error());
  SQLHENV env = detail::environment();
  if (env == SQL_NULL_HENV) throw ClientError("no ODBC environment could be made");
  auto h = std::make_unique<Handles>();
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &h->dbc))) {
    throw detail::diagnostics(SQL_HANDLE_ENV, env, "no ODBC connection handle could be made");
  }
  if (login_timeout) {
    // ODBC takes whole seconds and reads 0 as no limit, so the budget is rounded up and kept at 1
    // or more: 2500 ms gives (2500 + 999) / 1000 = 3, and 0 ms gives 1.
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
  std::fill(cs->begin(), cs->end(), '\0');
  if (!SQL_SUCCEEDED(r)) {
    auto d = detail::read_diagnostics(SQL_HANDLE_DBC, h->dbc, "the driver refused the connection");
    // When every record comes from the driver manager, the driver itself never answered. The error
    // then names the driver path, unless the text already does, and is marked driver_unavailable
    // so that a caller can tell it from a refused login.
    if (!d.driver_manager_only) throw d.error;
    std::string text = d.error.what();
    if (text.find(driver) == std::string::npos) text += " (driver " + driver + ")";
    throw ClientError(text, false, true);
  }
  h->connected = true;
  return Client(std::move(h));
}

Client connect_mssql(const ClientConfig& config, std::optional<std::chrono::milliseconds> attempt_budget) {
  try {
    return Client::connect(config, attempt_budget);
  } catch (const ClientError& e) {
    throw ClientError("freetds connect failed: " + std::string(e.what()), e.timed_out(),
                      e.driver_unavailable());
  }
}

Result<Client> connect_mssql_with_retry(std::optional<std::chrono::milliseconds> connect_timeout,
                                        std::string_view connection_string) {
  auto config = parse_ado_connection_string(connection_string);
  if (!config) return make_error("parse ADO connection string: " + config.error());
  // Without a timeout there is one attempt, and its error goes back without the "after 3 attempts"
  // text.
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
      const bool out_of_time = e.timed_out() || std::chrono::steady_clock::now() - began >= *connect_timeout;
      last = out_of_time ? "mssql connect exceeded " + format_duration_ms(*connect_timeout) : e.what();
    }
    // The pause doubles: 250 ms after the first failure, 500 ms after the second. The third
    // failure returns at once.
    if (i + 1 < attempts) std::this_thread::sleep_for(std::chrono::milliseconds(250) * (1 << i));
  }
  return make_error("mssql connect failed after " + std::to_string(attempts) + " attempts: " + last);
}

}  // namespace kelvo::mssql
