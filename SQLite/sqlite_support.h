// What the SQLite module's files share: the prepared-statement handle, and
// reading and binding values, which the query and stream paths both use.
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

#include "korvel/date.h"
#include "korvel/value.h"

namespace korvel::sqlite {

// A prepared statement, finalised on every way out of a query.
struct StatementHandle {
  sqlite3_stmt* stmt = nullptr;
  ~StatementHandle() { if (stmt) sqlite3_finalize(stmt); }
};

// One column of the current row as the engine holds it: texts whole (a NUL
// inside included) when they are UTF-8, else their bytes.
Field columnField(sqlite3_stmt* stmt, int column);

// The value of one column of the current row, from columnField (NULL: an
// empty slot).
Value columnValue(sqlite3_stmt* stmt, int column);

// A date in the engine's own date format, in UTC to the microsecond:
// "2024-01-02 03:04:05.123456". Raises InvalidArgumentException for the
// distant past and future and for years outside 0 to 9999, which that
// format cannot hold.
std::string dateText(const Date& date);

// Raises SQLException with the reason and the engine's extended result
// code under kErrorNumberKey, by which callers (the transaction runner
// among them) tell SQLITE_BUSY from other failures.
[[noreturn]] void raiseEngineError(std::string reason, int code);

// Binds the `$N` parameters of the statement (see values.cpp).
void bindParameters(sqlite3* db, sqlite3_stmt* stmt, const std::vector<Value>& parameters);

}  // namespace korvel::sqlite
