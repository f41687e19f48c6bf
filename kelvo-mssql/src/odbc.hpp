// The ODBC side of the client: the process's environment, the connection and statement handles, and the
// driver's diagnostic records read into the client's errors.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <string_view>

#include "kelvo/mssql/connection.hpp"

namespace kelvo::mssql {

namespace detail {

// The process's ODBC environment (ODBC 3), made once; SQL_NULL_HENV when none could be made.
SQLHENV environment();

// The diagnostic records of a handle as one text: "<message> (SQLSTATE <state>, native <n>)", joined by "; ".
// Informational records (01000, 01S00) are left out unless no other record explains the failure: the driver
// manager reports a driver it cannot load as 01000 alone. `driver_manager_only` tells whether every record
// came from the driver manager, none from the driver.
struct Diagnostics {
  ClientError error;
  bool driver_manager_only = false;
};

Diagnostics read_diagnostics(SQLSMALLINT type, SQLHANDLE handle, std::string_view fallback);

ClientError diagnostics(SQLSMALLINT type, SQLHANDLE handle, std::string_view fallback);

// A statement handle freed when it goes; its results are read to the end before that.
struct Statement {
  SQLHSTMT h = SQL_NULL_HSTMT;
  ~Statement() {
    if (h != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, h);
  }
};

}  // namespace detail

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

}  // namespace kelvo::mssql
