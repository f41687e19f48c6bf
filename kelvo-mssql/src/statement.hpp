// Running a batch on a statement handle, and reading what is left of its results.
#pragma once

#include <chrono>
#include <optional>

#include "odbc.hpp"

namespace kelvo::mssql::detail {

// Allocates the statement handle on the connection and sets its query timeout (none: no limit).
void prepare_statement(SQLHDBC dbc, Statement& st, std::optional<std::chrono::seconds> timeout);

// Reads the remaining results of the statement to the end; the first error throws.
void drain(Statement& st, Client::Stage stage);

}  // namespace kelvo::mssql::detail
