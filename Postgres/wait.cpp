/*
 * Wraps libpq's blocking statement calls so that each wait for the server has a limit: with a
 * positive limit the statement is sent in the asynchronous PQsend form and its results are
 * gathered by lastResult.
 */
#include "wait.h"

namespace korvel::postgres {

PGResult lastResult(pg_conn* connection, int seconds, bool& expired) {
  return PGResult(pg::lastResult(connection, seconds, expired));
}

PGResult exec(pg_conn* connection, const char* sql, int seconds, bool& expired) {
  return PGResult(pg::exec(connection, sql, seconds, expired));
}

PGResult execParams(pg_conn* connection, const char* sql, const pg::BoundParameters& parameters, int seconds,
                    bool& expired) {
  // With no limit the blocking call runs as it is, and `expired` is never written.
  if (seconds <= 0)
    return PGResult(PQexecParams(connection, sql, parameters.count(), parameters.types.data(),
                                 parameters.values.data(), parameters.lengths.data(), parameters.formats.data(), 0));
  // A failed send queues nothing, so it returns before any wait and `expired` stays as the caller
  // set it.
  if (PQsendQueryParams(connection, sql, parameters.count(), parameters.types.data(), parameters.values.data(),
                        parameters.lengths.data(), parameters.formats.data(), 0) != 1)
    return PGResult();
  return lastResult(connection, seconds, expired);
}

PGResult execPrepared(pg_conn* connection, const char* name, const pg::BoundParameters& parameters, int seconds,
                      bool& expired) {
  // No parameter types are passed: they were fixed when the statement was prepared.
  if (seconds <= 0)
    return PGResult(PQexecPrepared(connection, name, parameters.count(), parameters.values.data(),
                                   parameters.lengths.data(), parameters.formats.data(), 0));
  if (PQsendQueryPrepared(connection, name, parameters.count(), parameters.values.data(), parameters.lengths.data(),
                          parameters.formats.data(), 0) != 1)
    return PGResult();
  return lastResult(connection, seconds, expired);
}

PGResult prepare(pg_conn* connection, const char* name, const char* sql, const pg::BoundParameters& parameters,
                 int seconds, bool& expired) {
  // Preparing sends only the parameters' count and types, never their values.
  if (seconds <= 0) return PGResult(PQprepare(connection, name, sql, parameters.count(), parameters.types.data()));
  if (PQsendPrepare(connection, name, sql, parameters.count(), parameters.types.data()) != 1) return PGResult();
  return lastResult(connection, seconds, expired);
}

}  // namespace korvel::postgres
