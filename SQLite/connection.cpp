#include "KorvelSQLite.h"

#include <sqlite3.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "korvel/module.h"

namespace korvel {

// close_v2: a stream's statement that is still open keeps the handle alive
// until the stream finalises it, instead of the close failing and leaking.
void KorvelSQLite::Closer::operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }

KorvelSQLite::KorvelSQLite(KorvelConfig config) : Korvel(std::move(config)) {}

KorvelSQLite::~KorvelSQLite() { disconnect(); }

bool KorvelSQLite::backendConnect() {
  if (connected()) return true;
  if (!database()) {
    debug("Connect to '%@' with no database configured", name());
    setConnectError("no database configured");
    return false;
  }
  purgeConnections();
  if (debugging()) debug("Connect to '%@' as %@", database(), name());
  sqlite3* handle = nullptr;
  // The host already runs one client's hooks one at a time under the client's
  // lock, so the engine's own per-call mutex (the serialized default) would
  // only add a lock round trip to every column read; the connection is opened
  // in multi-thread mode instead. Everything else is the engine's default.
  int rc = sqlite3_open_v2(database()->c_str(), &handle,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // sqlite3_open hands back a handle even on failure; it must be closed too.
  std::unique_ptr<sqlite3, Closer> owned(handle);
  if (rc != SQLITE_OK) {
    std::string reason = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    debug("Error connecting to '%@' (%@) - %s", name(), database(), reason);
    setConnectError(format("%s (%@)", reason, database()));
    extra.reset();
    return false;
  }
  // Without a busy handler, a statement that meets another connection's
  // lock fails at once; with it, the engine waits for the lock to go.
  sqlite3_busy_handler(owned.get(), &KorvelSQLite::waitForLock, this);
  extra = std::move(owned);
  {
    std::lock_guard<std::mutex> guard(cancelMutex_);
    interruptible_ = extra.get();
  }
  setConnected(true);
  if (debugging()) debug("Connected to '%@'", name());
  return true;
}

void KorvelSQLite::backendDisconnect() {
  if (!connected()) return;
  try {
    if (isInTransaction()) rollback();
    if (debugging()) debug("Disconnecting client %@", clientName());
    closeHandle();
    if (debugging()) debug("Disconnected client %@", clientName());
  } catch (...) {
    // When the rollback or a log line failed, the handle is still open:
    // closing it here keeps the file and its descriptor from leaking. After
    // the close, the reset finds nothing to close again.
    closeHandle();
    logDisconnectError(std::current_exception());
  }
  setConnected(false);
}

void KorvelSQLite::closeHandle() noexcept {
  {
    std::lock_guard<std::mutex> guard(cancelMutex_);
    interruptible_ = nullptr;
  }
  extra.reset();
}

bool KorvelSQLite::cancel() {
  std::lock_guard<std::mutex> guard(cancelMutex_);
  if (!interruptible_) return false;
  sqlite3_interrupt(interruptible_);
  return true;
}

// The engine's own time-out handler sleeps up to 100 ms between tries, so
// against a writer that takes the lock again and again it starves, and fails
// after the time-out although the lock was free many times. Short, even
// sleeps catch the free moments.
int KorvelSQLite::waitForLock(void* client, int tries) {
  auto* self = static_cast<KorvelSQLite*>(client);
  if (tries == 0) self->waitingSince_ = Clock::now();
  if (Clock::now() - self->waitingSince_ >= std::chrono::duration<double>(std::max(self->config().busyTimeout, 0.0)))
    return 0;
  std::this_thread::sleep_for(std::chrono::microseconds(500));
  return 1;
}

// Whether a step that met a lock may simply be tried again: the statement
// ran outside any transaction, so the engine rolled back whatever it began.
// The engine's busy handler waits for most locks, but not where waiting
// could deadlock (two connections both reading, then both wanting to
// write), and a fresh file hits that at once; the time-out still bounds the
// retries.
bool KorvelSQLite::mayRetryBusy(int rc, Clock::time_point deadline) const {
  if ((rc & 0xff) != SQLITE_BUSY || !sqlite3_get_autocommit(extra.get()) || Clock::now() >= deadline) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return true;
}

KorvelSQLite::Clock::time_point KorvelSQLite::busyDeadline() const {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(std::max(config().busyTimeout, 0.0)));
}

bool KorvelSQLite::backendInTransaction() const { return extra && !sqlite3_get_autocommit(extra.get()); }

}  // namespace korvel

KORVEL_MODULE(korvel::KorvelSQLite)
