// What the ECPG module's sources share: the one decision between
// SQLException and SQLConnectionException, the raising of library errors,
// the owner of libpq results, and the conversion of column texts into
// values.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "korvel/korvel.h"

struct pg_conn;
struct pg_result;

namespace korvel::ecpg {

// The library's PostgreSQL mode (ECPG_COMPAT_PGSQL), which its public
// headers do not declare.
constexpr int kCompatPostgres = 0;

// Line numbers given to the library: it quotes them in its messages only.
enum Line : int {
  kLineConnect = 179,
  kLineSetCommit = 193,
  kLineSetConnection = 195,
  kLineSessionSettings = 197,
  kLineDisconnect = 235,
  kLineExecute = 293,
  kLineBegin = 420,
  kLineDeclare = 424,
  kLineClose = 621,
  kLineCommit = 624,
  kLineCloseAfterFailure = 641,
  kLineRollbackAfterFailure = 645,
};

// The one place that decides the exception of a failure: a connection that
// is gone, or a failure the server or library reports as a connection one,
// is SQLConnectionException; everything else SQLException. Connection
// failures are the library's two connection messages, SQLSTATE class 08
// (connection exception) and 57P01-57P03 (the server shut the session down
// or cannot take it), whatever the message says.
bool isConnectionFailure(std::string_view sqlstate, std::string_view message, bool connectionGone);

// Raises the error that the calling thread's library error area holds, after
// resetting its code to 0 and writing "Raising an exception, CODE, MESSAGE"
// to the process log. `connection` names the library connection the failed
// call used, so that a connection gone bad counts as lost whatever the
// message; null when not known.
[[noreturn]] void raiseLibraryError(const char* connection);

// Whether the library connection of that name is gone: closed, or lost.
bool connectionGone(const char* connection);

// The error check after every library call: raises when the error area
// holds an error (a negative code).
void check(const char* connection);

// The library's code of the last call of this thread (0, 100, or negative).
long lastCode();
// Sets the code to 0, for calls whose failure is handled another way.
void clearError();

// The reason without the library's trailing " on line N", or else without
// its last " in line " and what follows; unchanged when it has neither.
std::string cutReason(std::string reason);

// Raises `e` again, as a new exception of the same name with the reason cut
// when it is an SQL exception whose reason cutReason shortens; else raises
// the exception being handled unchanged. Call it only inside a handler of e.
[[noreturn]] void rethrowCut(const Exception& e);

// A server error met through libpq on the library's connection, in the
// module's own form ("SQL Error: ..."), with its SQLSTATE in the user
// information: SQLConnectionException when the connection failed.
[[noreturn]] void raiseServerError(pg_conn* conn, pg_result* result);

struct ResultClearer {
  void operator()(pg_result* result) const noexcept;
};
using PGResult = std::unique_ptr<pg_result, ResultClearer>;

// How a column's text becomes a value.
enum class ColumnKind : std::uint8_t {
  Boolean,
  Int32,
  Int64,
  WholeNumeric,  // numeric of scale 0: int64 when it fits, else exact digits
  ExactNumber,   // numeric of any other scale or none: the exact digits
  Float,
  Double,
  Text,          // trimmed when the client trims
  TrimmedText,   // time, timetz, interval: always trimmed
  Date,
  Bytes,
  Array,         // the array types the Postgres module decodes: the same lists
  Other,         // any other type: its text, with a debug line
};

struct Column {
  ColumnKind kind;
  std::uint32_t typeOid;
  std::string name;
};

// The kind for a type OID and type modifier (as the server describes them).
ColumnKind columnKindFor(std::uint32_t typeOid, int typeModifier);

// The value of a non-null column text of `length` bytes. Raises
// SQLException naming the column when the text cannot be represented.
Value columnValue(Korvel& client, const Column& column, const char* text, std::size_t length);

// White space as the C locale knows it: space, tab, line feed, vertical tab,
// form feed, carriage return. The text without it at both ends.
std::string_view trim(std::string_view text) noexcept;

}  // namespace korvel::ecpg
