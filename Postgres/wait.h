// The Postgres module's libpq calls with a limit on each wait for the server
// (the client's readTimeout; the waiting itself is pg_wait.h's). A limit of 0
// or less means none: libpq's blocking functions are called as they are.
#pragma once

#include "parameters.h"
#include "pg_wait.h"

namespace korvel::postgres {

using pg::awaitResult;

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
