#include "pg_wait.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

namespace korvel::pg {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, for poll(); never negative.
int millisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Flushes and reads until `done` holds, the connection failed, or nothing
// moved for `seconds`; false only in the last case. With `readOnce`, one
// successful read ends the wait (libpq tells whether it was enough).
bool await(PGconn* connection, int seconds, bool readOnce) {
  if (seconds <= 0) return true;
  const auto limit = std::chrono::seconds(seconds);
  auto deadline = Clock::now() + limit;
  for (;;) {
    // A failed connection never makes libpq wait: PQgetResult reports it.
    if (PQstatus(connection) == CONNECTION_BAD) return true;
    const int unsent = PQflush(connection);
    if (unsent < 0) return true;
    if (unsent == 0 && !readOnce && !PQisBusy(connection)) return true;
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
    if (watched.revents & (POLLIN | POLLERR | POLLHUP)) {
      if (!PQconsumeInput(connection)) return true;
      if (readOnce && unsent == 0) return true;
    }
  }
}

}  // namespace

bool awaitResult(PGconn* connection, int seconds) { return await(connection, seconds, false); }

bool awaitCopyData(PGconn* connection, int seconds) { return await(connection, seconds, true); }

PGresult* lastResult(PGconn* connection, int seconds, bool& expired) {
  PGresult* last = nullptr;
  for (;;) {
    if (!awaitResult(connection, seconds)) expired = true;
    PGresult* next = PQgetResult(connection);
    if (!next) break;
    PQclear(last);
    last = next;
    const ExecStatusType status = PQresultStatus(next);
    if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH ||
        PQstatus(connection) == CONNECTION_BAD)
      break;
  }
  return last;
}

PGresult* exec(PGconn* connection, const char* sql, int seconds, bool& expired) {
  if (seconds <= 0) return PQexec(connection, sql);
  if (PQsendQuery(connection, sql) != 1) return nullptr;
  return lastResult(connection, seconds, expired);
}

}  // namespace korvel::pg
