// How values look in korvel's output: as the engine's own client shows them,
// in one place that the table, unaligned and csv formats share, and the one
// JSON mapping that the json format uses on every engine.
//
//   PostgreSQL, ECPG (psql):  t and f; arrays {1,NULL} with psql's quoting
//                             ({"a b","NULL",""}); floats in the server's
//                             shortest form (100000, 1e+20, NaN, -Infinity)
//   MySQL (mariadb):          1 and 0; numbers as the server wrote them
//   SQLite (sqlite3):         1 and 0; REAL values with 15 significant digits
//                             and always a decimal point (100000.0, 1.0e+20)
//   every engine:             byte strings as \x and lower-case hex digits
//                             (psql's bytea form), dates as the engine's
//                             client shows the column's type
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "korvel/korvel.h"

namespace korvel::cli {

// Whose client's forms values take.
enum class DisplayStyle : std::uint8_t { Postgres, MySQL, SQLite };

// The style of a backend: PostgreSQL's for "Postgres" and "ECPG", MySQL's
// for "MySQL", SQLite's otherwise.
DisplayStyle displayStyleFor(std::string_view backend);

// Appends the text of a value that is not NULL, as described above;
// `family` is what its column holds (PostgreSQL's booleans are the texts
// "YES" and "NO", shown t and f only in a column of booleans).
void appendValueText(std::string& out, const Value& value, ColumnFamily family, DisplayStyle style);
// The same as a new text.
std::string valueText(const Value& value, ColumnFamily family, DisplayStyle style);

// True when the value is NULL (the null marker, or nothing).
inline bool isNullValue(const Value& value) noexcept { return value.isEmpty() || value.isNull(); }

// psql's rule: a column of numbers aligns right, every other column left.
// Where the backend does not say what a column holds, the value's kind
// decides: numbers and number texts (literals) right.
bool alignsRight(const Value& value, ColumnFamily family);

// A double as sqlite3 prints a REAL: printf's %.15g with a decimal point
// always ("100000.0", "1.0e+20", "0.333333333333333"), "Inf" and "-Inf",
// and no sign for zero.
std::string sqliteRealText(double value);

// The element of a PostgreSQL array literal as psql shows it: quoted when it
// is empty, reads as NULL, or holds a brace, comma, quote, backslash or
// white space, with quotes and backslashes escaped inside.
void appendArrayElement(std::string& out, std::string_view text);

// ---- JSON ------------------------------------------------------------------
//
// One mapping on every engine: NULL is null; booleans (also PostgreSQL's
// in a boolean column) true and false; numbers JSON numbers when a reader
// that reads JSON numbers as doubles gets them back exactly (a float, an
// integer up to 2^53, a decimal of up to 15 significant digits, or any
// decimal whose nearest double is written with the same digits), otherwise
// strings with the engine's digits ("12345678901234567890.5"); NaN,
// Infinity and -Infinity are the strings "NaN", "Infinity", "-Infinity";
// texts strings; byte strings the string "\x" followed by hex digits (as in
// the other formats); dates strings in the engine's form; arrays JSON
// arrays of the same mapping.

// True when the text is a number in JSON's grammar.
bool isJSONNumber(std::string_view text);
// True when the text is a JSON number that a double holds without loss (see
// above).
bool isExactJSONNumber(std::string_view text);
// Appends the text as a JSON string: quotes, backslashes and control
// characters escaped, valid UTF-8 passed through, each invalid byte written
// as U+FFFD.
void appendJSONString(std::string& out, std::string_view text);
// Appends a value as JSON, by the mapping above.
void appendJSONValue(std::string& out, const Value& value, ColumnFamily family = ColumnFamily::Unknown,
                     DisplayStyle style = DisplayStyle::Postgres);

// Lower-case hexadecimal digits of the bytes.
std::string hexDigits(std::string_view bytes);

// ---- Terminal cells ------------------------------------------------------------

// The terminal cells UTF-8 text takes: wcwidth of each character in a UTF-8
// locale (CJK and emoji two, combining marks none), whatever the process
// locale; each invalid byte and each control character counts as one.
std::size_t displayWidth(std::string_view utf8);

}  // namespace korvel::cli
