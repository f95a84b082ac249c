// What the SQLite module's files share: the prepared-statement handle, and
// reading and binding values, which the query and stream paths both use.
#pragma once

#include <sqlite3.h>

#include <span>
#include <string>
#include <vector>

#include "korvel/value.h"

namespace korvel::sqlite {

// A prepared statement, finalised on every way out of a query.
struct StatementHandle {
  sqlite3_stmt* stmt = nullptr;
  ~StatementHandle() { if (stmt) sqlite3_finalize(stmt); }
};

// The value of one column of the current row (NULL: an empty slot).
Value columnValue(sqlite3_stmt* stmt, int column);

// Raises SQLException with the reason and the engine's extended result
// code under kErrorNumberKey, by which callers (the transaction runner
// among them) tell SQLITE_BUSY from other failures.
[[noreturn]] void raiseEngineError(std::string reason, int code);

// Binds one parameter Value at index i (from 1): the one rule by which
// every statement's parameters are bound. The engine's result code.
int bindValue(sqlite3_stmt* stmt, int i, const Value& value);

// Binds the `$N` parameters of the statement (see values.cpp).
void bindParameters(sqlite3* db, sqlite3_stmt* stmt, std::span<const Value> parameters);

}  // namespace korvel::sqlite
