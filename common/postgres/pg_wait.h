// Waiting for a PostgreSQL server with a limit (the client's readTimeout),
// for a libpq connection in nonblocking mode; shared by the Postgres module's
// statements and the COPY code of both PostgreSQL modules.
//
// libpq's own calls (PQexec, PQgetResult, PQgetCopyData) wait as long as it
// takes: a peer that stops sending in the middle of a reply (a stalled proxy,
// a frozen host, a cut cable with no reset) would hold the call, and the
// client's lock, for ever. TCP keepalives do not help there, since a proxy's
// kernel answers them. With a limit, the caller's connection is in
// nonblocking mode and these helpers wait on its socket themselves, at most
// the limit for each next byte (or for room to send); when it runs out, the
// socket is shut down, libpq finds the connection closed, and the caller's
// usual lost-connection path runs.
//
// A limit of 0 or less means none: the helpers return at once and the
// caller's next libpq call waits as libpq does.
#pragma once

#include <libpq-fe.h>

namespace korvel::pg {

// Sends what is queued and reads until a whole result is ready (PQgetResult
// will not wait), the connection failed, or `seconds` passed without a byte
// in either direction. False only in the last case, after the connection was
// shut down (PQstatus is then CONNECTION_BAD). During a COPY FROM STDIN it
// returns once libpq's buffer has gone out.
bool awaitResult(PGconn* connection, int seconds);

// During a COPY TO STDOUT, when PQgetCopyData(connection, ..., 1) found no
// whole row: reads until one may have come, as awaitResult.
bool awaitCopyData(PGconn* connection, int seconds);

// After a PQsend* call: collects its results as PQexec does, waiting as
// awaitResult before each: the last one, or the first that ends the exchange
// (a COPY, a failed connection); null when there is none. The caller owns
// it. `expired` is set when the limit ran out.
PGresult* lastResult(PGconn* connection, int seconds, bool& expired);

// PQexec with a limit, as lastResult; null also when nothing could be sent
// (PQerrorMessage tells why).
PGresult* exec(PGconn* connection, const char* sql, int seconds, bool& expired);

}  // namespace korvel::pg
