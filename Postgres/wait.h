// Waiting for the server with a limit (the client's readTimeout).
//
// libpq's own calls (PQexec, PQgetResult) wait as long as it takes: a peer
// that stops sending in the middle of a reply (a stalled proxy, a frozen host,
// a cut cable with no reset) would hold the call, and the client's lock, for
// ever. TCP keepalives do not help there, since a proxy's kernel answers them.
// With a limit, the connection is put in nonblocking mode and these helpers
// wait on its socket themselves, at most the limit for each next byte (or for
// room to send); when it runs out, the socket is shut down, libpq finds the
// connection closed, and the caller's usual lost-connection path runs.
//
// A limit of 0 or less means none: the helpers then call libpq's blocking
// functions as they are.
#pragma once

#include "parameters.h"

namespace korvel::postgres {

// Sends what is queued and reads until a whole result is ready (PQgetResult
// will not wait), the connection failed, or `seconds` passed without a byte
// in either direction. False only in the last case, after the connection was
// shut down (PQstatus is then CONNECTION_BAD).
bool awaitResult(pg_conn* connection, int seconds);

// The results of what was sent, collected as PQexec does, with a limit: the
// last one, or the first that ends the exchange (a COPY, a failed
// connection); null when nothing was sent. `expired` as for exec.
PGResult lastResult(pg_conn* connection, int seconds, bool& expired);

// PQexec with a limit: the statement's last result, or the first that ends
// the exchange (a COPY, a failed connection), or null when nothing could be
// sent (PQerrorMessage tells why). `expired` is set when the limit ran out.
PGResult exec(pg_conn* connection, const char* sql, int seconds, bool& expired);

// PQexecParams with a limit, as exec.
PGResult execParams(pg_conn* connection, const char* sql, const pg::BoundParameters& parameters, int seconds,
                    bool& expired);

// PQexecPrepared with a limit, as exec.
PGResult execPrepared(pg_conn* connection, const char* name, const pg::BoundParameters& parameters, int seconds,
                      bool& expired);

// PQprepare with a limit, as exec.
PGResult prepare(pg_conn* connection, const char* name, const char* sql, const pg::BoundParameters& parameters,
                 int seconds, bool& expired);

}  // namespace korvel::postgres
