/*
 * Prepares statement handles and runs batches whose rows nobody wants. Errors of later statements
 * surface only while the results before them are passed, so execute succeeds only after drain has
 * walked the results through to SQL_NO_DATA.
 */
#include "statement.hpp"

#include <string>

namespace kelvo::mssql {

namespace detail {

void prepare_statement(SQLHDBC dbc, Statement& st, std::optional<std::chrono::seconds> timeout) {
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st.h))) {
    // No statement handle exists yet, so the diagnostics are read from the connection.
    throw diagnostics(SQL_HANDLE_DBC, dbc, "no statement handle could be made");
  }
  if (timeout) {
    SQLSetStmtAttr(st.h, SQL_ATTR_QUERY_TIMEOUT,
                   reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(timeout->count())), 0);
  }
}

// The caller's stage labels fetch failures only; a failure to advance is reported as More. The
// current result is read first, then the ones behind it.
void drain(Statement& st, Client::Stage stage) {
  for (int guard = 0; guard < 1000000; ++guard) {
    SQLSMALLINT cols = 0;
    SQLNumResultCols(st.h, &cols);
    // A result without columns, such as a row count, has no cursor to fetch from.
    if (cols > 0) {
      for (;;) {
        const SQLRETURN f = SQLFetch(st.h);
        if (f == SQL_NO_DATA) break;
        if (!SQL_SUCCEEDED(f))
          throw Client::QueryError(diagnostics(SQL_HANDLE_STMT, st.h, "fetch failed"), stage);
      }
    }
    const SQLRETURN m = SQLMoreResults(st.h);
    if (m == SQL_NO_DATA) return;
    if (!SQL_SUCCEEDED(m)) {
      throw Client::QueryError(diagnostics(SQL_HANDLE_STMT, st.h, "a later statement of the batch failed"),
                               Client::Stage::More);
    }
  }
}

}  // namespace detail

void Client::execute(const std::string& batch, std::optional<std::chrono::seconds> timeout) {
  detail::Statement st;
  detail::prepare_statement(h_->dbc, st, timeout);
  const SQLRETURN r = SQLExecDirect(st.h, reinterpret_cast<SQLCHAR*>(const_cast<char*>(batch.data())),
                                    static_cast<SQLINTEGER>(batch.size()));
  if (r == SQL_NO_DATA) {
    detail::drain(st, Stage::More);
    return;
  }
  if (!SQL_SUCCEEDED(r))
    throw QueryError(detail::diagnostics(SQL_HANDLE_STMT, st.h, "the batch failed"), Stage::Execute);
  detail::drain(st, Stage::More);
}

}  // namespace kelvo::mssql
