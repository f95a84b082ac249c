#include "wait.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

namespace korvel::postgres {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, for poll(); never negative.
int millisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

PGResult lastResult(pg_conn* connection, int seconds, bool& expired) {
  PGResult last;
  for (;;) {
    if (!awaitResult(connection, seconds)) expired = true;
    pg_result* next = PQgetResult(connection);
    if (!next) break;
    last.reset(next);
    const ExecStatusType status = PQresultStatus(next);
    if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH ||
        PQstatus(connection) == CONNECTION_BAD)
      break;
  }
  return last;
}

bool awaitResult(pg_conn* connection, int seconds) {
  if (seconds <= 0) return true;
  const auto limit = std::chrono::seconds(seconds);
  auto deadline = Clock::now() + limit;
  for (;;) {
    // A failed connection never makes libpq wait: PQgetResult reports it.
    if (PQstatus(connection) == CONNECTION_BAD) return true;
    const int unsent = PQflush(connection);
    if (unsent < 0) return true;
    if (unsent == 0 && !PQisBusy(connection)) return true;
    const int socket = PQsocket(connection);
    if (socket < 0) return true;
    pollfd watched{socket, static_cast<short>(POLLIN | (unsent ? POLLOUT : 0)), 0};
    const int ready = poll(&watched, 1, millisecondsUntil(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return true;  // the socket is unusable: libpq's next read says why
    }
    if (ready == 0) {
      // Nothing moved for the whole limit. Shutting the socket down (not
      // closing it: libpq owns the descriptor) makes libpq read an end of
      // file and mark the connection bad, so nothing more waits on it.
      shutdown(socket, SHUT_RDWR);
      PQconsumeInput(connection);
      return false;
    }
    deadline = Clock::now() + limit;
    if ((watched.revents & (POLLIN | POLLERR | POLLHUP)) && !PQconsumeInput(connection)) return true;
  }
}

PGResult exec(pg_conn* connection, const char* sql, int seconds, bool& expired) {
  if (seconds <= 0) return PGResult(PQexec(connection, sql));
  if (PQsendQuery(connection, sql) != 1) return PGResult();
  return lastResult(connection, seconds, expired);
}

PGResult execParams(pg_conn* connection, const char* sql, const pg::BoundParameters& parameters, int seconds,
                    bool& expired) {
  if (seconds <= 0)
    return PGResult(PQexecParams(connection, sql, parameters.count(), parameters.types.data(),
                                 parameters.values.data(), parameters.lengths.data(), parameters.formats.data(), 0));
  if (PQsendQueryParams(connection, sql, parameters.count(), parameters.types.data(), parameters.values.data(),
                        parameters.lengths.data(), parameters.formats.data(), 0) != 1)
    return PGResult();
  return lastResult(connection, seconds, expired);
}

PGResult execPrepared(pg_conn* connection, const char* name, const pg::BoundParameters& parameters, int seconds,
                      bool& expired) {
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
  if (seconds <= 0) return PGResult(PQprepare(connection, name, sql, parameters.count(), parameters.types.data()));
  if (PQsendPrepare(connection, name, sql, parameters.count(), parameters.types.data()) != 1) return PGResult();
  return lastResult(connection, seconds, expired);
}

}  // namespace korvel::postgres
