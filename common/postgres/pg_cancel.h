// Cancel requests for the two PostgreSQL modules: a libpq cancel object made
// when a connection opens, used from any thread while a statement runs.
//
// A cancel request goes over a connection of its own, so it may be sent
// while the client's own connection is busy and its lock held. The object is
// kept beside the connection, not made at the moment of cancelling, because
// PQgetCancel reads the connection, which the running statement owns.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <mutex>
#include <string>

namespace korvel::pg {

class Canceller {
 public:
  // Ready to cancel statements of this connection (PQgetCancel).
  void arm(PGconn* connection) {
    std::lock_guard<std::mutex> guard(mutex_);
    handle_.reset(connection ? PQgetCancel(connection) : nullptr);
  }
  // Forgets the connection; called before it closes.
  void disarm() noexcept {
    std::lock_guard<std::mutex> guard(mutex_);
    handle_.reset();
  }
  // Sends a cancel request. False when no connection is armed; raises
  // nothing: a failed request gives false and libpq's reason in `error`.
  bool cancel(std::string& error) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!handle_) return false;
    char reason[256] = {};
    if (PQcancel(handle_.get(), reason, sizeof reason)) return true;
    error = reason;
    return false;
  }
  bool armed() {
    std::lock_guard<std::mutex> guard(mutex_);
    return handle_ != nullptr;
  }

 private:
  struct Freer {
    void operator()(PGcancel* cancel) const noexcept { PQfreeCancel(cancel); }
  };
  std::mutex mutex_;
  std::unique_ptr<PGcancel, Freer> handle_;
};

// The transaction state of a libpq connection as the host names it.
inline bool inFailedTransaction(PGconn* connection) {
  return connection && PQtransactionStatus(connection) == PQTRANS_INERROR;
}

}  // namespace korvel::pg
