/*
 * Runs a batch and returns the rows of its first result that has columns, with cells as text and
 * NULL as an empty optional. A statement from prepare_statement carries the whole call, and the
 * results after the chosen one go through drain so that a late error still throws. The stage in
 * QueryError tells how far the batch got: Execute up to the first row set, Fetch while its rows
 * are read, More after it.
 */
#include <string>
#include <utility>
#include <vector>

#include "odbc.hpp"
#include "statement.hpp"

namespace kelvo::mssql {

namespace {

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

ResultSet Client::query(const std::string& batch, std::optional<std::chrono::seconds> timeout) {
  detail::Statement st;
  detail::prepare_statement(h_->dbc, st, timeout);
  const SQLRETURN r = SQLExecDirect(st.h, reinterpret_cast<SQLCHAR*>(const_cast<char*>(batch.data())),
                                    static_cast<SQLINTEGER>(batch.size()));
  ResultSet rs;
  // ODBC answers SQL_NO_DATA for an UPDATE or DELETE that touched no row; SQL_SUCCEEDED is false
  // for it, so it must be told apart before the error check.
  if (r == SQL_NO_DATA) {
    detail::drain(st, Stage::More);
    return rs;
  }
  if (!SQL_SUCCEEDED(r))
    throw QueryError(detail::diagnostics(SQL_HANDLE_STMT, st.h, "the batch failed"), Stage::Execute);
  // The first result that is a result set; row counts before it are passed over.
  for (int guard = 0; guard < 1000000; ++guard) {
    SQLSMALLINT cols = 0;
    SQLNumResultCols(st.h, &cols);
    if (cols > 0) break;
    const SQLRETURN m = SQLMoreResults(st.h);
    if (m == SQL_NO_DATA) return rs;
    if (!SQL_SUCCEEDED(m)) {
      throw QueryError(detail::diagnostics(SQL_HANDLE_STMT, st.h, "a statement of the batch failed"),
                       Stage::Execute);
    }
  }
  SQLSMALLINT cols = 0;
  SQLNumResultCols(st.h, &cols);
  for (SQLUSMALLINT c = 1; c <= static_cast<SQLUSMALLINT>(cols); ++c) {
    SQLCHAR name[256];
    SQLSMALLINT name_len = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    SQLDescribeCol(st.h, c, name, sizeof name, &name_len, &type, &size, &digits, &nullable);
    rs.columns.push_back(column_type(type));
  }
  for (;;) {
    const SQLRETURN f = SQLFetch(st.h);
    if (f == SQL_NO_DATA) break;
    if (!SQL_SUCCEEDED(f))
      throw QueryError(detail::diagnostics(SQL_HANDLE_STMT, st.h, "fetch failed"), Stage::Fetch);
    std::vector<std::optional<std::string>> row;
    for (SQLUSMALLINT c = 1; c <= static_cast<SQLUSMALLINT>(cols); ++c) {
      std::string value;
      bool null = false;
      for (int part = 0; part < 100000; ++part) {
        char buf[1024];
        SQLLEN ind = 0;
        const SQLRETURN g = SQLGetData(st.h, c, SQL_C_CHAR, buf, sizeof buf, &ind);
        if (g == SQL_NO_DATA) break;
        if (!SQL_SUCCEEDED(g))
          throw QueryError(detail::diagnostics(SQL_HANDLE_STMT, st.h, "read failed"), Stage::Fetch);
        if (ind == SQL_NULL_DATA) {
          null = true;
          break;
        }
        // The buffer keeps one byte for the terminator, so a piece holds at most 1023 bytes and a
        // length of exactly 1024 is already cut. A value of 2500 bytes reports 2500, then 1477,
        // then 454, and is appended as 1023, 1023 and 454.
        if (ind == SQL_NO_TOTAL || ind >= static_cast<SQLLEN>(sizeof buf)) {
          value.append(buf, sizeof buf - 1);
          if (g == SQL_SUCCESS) break;
          continue;
        }
        value.append(buf, static_cast<std::size_t>(ind));
        break;
      }
      // Keeps NULL distinct from an empty string, which arrives with length 0.
      row.push_back(null ? std::nullopt : std::optional<std::string>(std::move(value)));
    }
    rs.rows.push_back(std::move(row));
  }
  {
    // Steps off the result just read before draining, because drain begins with the current
    // result.
    const SQLRETURN m = SQLMoreResults(st.h);
    if (m != SQL_NO_DATA) {
      if (!SQL_SUCCEEDED(m)) {
        throw QueryError(detail::diagnostics(SQL_HANDLE_STMT, st.h, "a later statement of the batch failed"),
                         Stage::More);
      }
      detail::drain(st, Stage::More);
    }
  }
  return rs;
}

}  // namespace kelvo::mssql
