// What the SQLite module's files share: the prepared-statement handle, and
// reading and binding values, which the query and stream paths both use.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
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

// The field a query's record keeps of one column of the current row:
// columnField's, with an integer that fits in 32 bits as an Int32 and NULL
// as no value (Kind::Empty), as query() has always given them.
Field recordField(sqlite3_stmt* stmt, int column);

// The value of one column of the current row, from columnField (NULL: an
// empty slot).
Value columnValue(sqlite3_stmt* stmt, int column);

// A date in the engine's own date format, in UTC to the microsecond:
// "2024-01-02 03:04:05.123456". Raises InvalidArgumentException for the
// distant past and future and for years outside 0 to 9999, which that
// format cannot hold.
std::string dateText(const Date& date);

// Binds one parameter Value at index i (from 1): the one rule by which
// every statement's parameters are bound. The engine's result code; raises
// InvalidArgumentException, naming parameter `number`, for a value the
// engine cannot store (NaN, a date dateText cannot write).
int bindValue(sqlite3_stmt* stmt, int i, const Value& value, std::size_t number);

// Binds the `$N` parameters of the statement (see values.cpp).
void bindParameters(sqlite3* db, sqlite3_stmt* stmt, std::span<const Value> parameters);

// The user information of the connection's last error: the engine's message,
// its extended result code under kErrorNumberKey (by which callers, the
// transaction runner among them, tell SQLITE_BUSY from other failures) and,
// for an error in preparing `text` from byte `start` on, the position the
// engine points at (a character of `text`, counted from 1). Read it before
// anything else runs on the connection.
Value errorInfo(sqlite3* db, std::string_view text = {}, std::size_t start = 0);

// Raises SQLException with the reason and the connection's last error
// (errorInfo).
[[noreturn]] void raiseError(sqlite3* db, std::string reason, std::string_view text = {}, std::size_t start = 0);

}  // namespace korvel::sqlite
