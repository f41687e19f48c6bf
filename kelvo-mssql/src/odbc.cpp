/*
 * Holds the process-wide pieces of the ODBC client: where the TDS driver library lies, the shared
 * environment handle, and the translation of diagnostic records into a ClientError. The
 * environment is made on first use and shared from then on.
 */
#include "odbc.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kelvo::mssql {

std::string tds_driver_path() {
  if (const char* v = std::getenv("KELVO_MSSQL_ODBC_DRIVER"); v && *v) return v;
  static const char* const candidates[] = {"/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so",
                                           "/usr/lib/aarch64-linux-gnu/odbc/libtdsodbc.so",
                                           "/usr/lib64/libtdsodbc.so",
                                           "/usr/lib/odbc/libtdsodbc.so",
                                           "/usr/local/lib/libtdsodbc.so",
                                           "/opt/homebrew/lib/libtdsodbc.so"};
  // The error-code overload does not throw, so a path that cannot be examined counts as absent.
  // When none is found, the first candidate is returned, so callers get a path that may not exist.
  for (const char* c : candidates) {
    std::error_code ec;
    if (std::filesystem::exists(c, ec)) return c;
  }
  return candidates[0];
}

namespace detail {

SQLHENV environment() {
  // Initialisation of a local static runs once even with concurrent callers. A failed allocation
  // is kept as well: later calls return the same null handle without trying again.
  static SQLHENV env = [] {
    SQLHENV e = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &e))) return SQLHENV{SQL_NULL_HENV};
    // ODBC requires the version to be set before a connection handle is allocated from the
    // environment.
    SQLSetEnvAttr(e, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    return e;
  }();
  return env;
}

constexpr std::string_view driver_manager_prefix = "[unixODBC][Driver Manager]";

Diagnostics read_diagnostics(SQLSMALLINT type, SQLHANDLE handle, std::string_view fallback) {
  std::string text;
  std::string informational;
  bool timed_out = false;
  bool any = false;
  bool manager_only = true;
  // Record numbers start at 1, and at most eight are read. A message cut to fit the buffer returns
  // SQL_SUCCESS_WITH_INFO, which still counts as a record.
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
    if (st == "HYT00" || st == "HYT01") timed_out = true;
    std::string& into = st == "01000" || st == "01S00" ? informational : text;
    if (!into.empty()) into += "; ";
    into += msg + " (SQLSTATE " + st + ", native " + std::to_string(native) + ")";
  }
  if (text.empty()) text = informational;
  if (text.empty()) text = std::string(fallback);
  // `manager_only` starts out true, so `any` keeps a handle with no records from being reported as
  // a driver manager failure.
  return {ClientError(text, timed_out), any && manager_only};
}

ClientError diagnostics(SQLSMALLINT type, SQLHANDLE handle, std::string_view fallback) {
  return read_diagnostics(type, handle, fallback).error;
}

}  // namespace detail

}  // namespace kelvo::mssql
