// COPY and the bulk loader of KorvelECPG. The embedded-SQL library has no
// COPY of its own (its EXEC SQL COPY cannot take data from the program), so
// they run through libpq on the library's own connection, with the code the
// Postgres module uses (pg_copy.h).
#include <ecpglib.h>
#include <libpq-fe.h>

#include "KorvelECPG.h"
#include "ecpg_support.h"
#include "pg_copy.h"
#include "read_watch.h"

namespace korvel {

namespace {

// The library's connection of this client while it is the one the COPY
// began on.
pg::ConnectionOf libraryConnection(KorvelECPG& client) {
  return [&client, epoch = client.connectionEpoch(), name = client.connectionName()]() -> PGconn* {
    return client.connectionEpoch() == epoch && client.connected() ? ECPGget_PGconn(name.c_str()) : nullptr;
  };
}

// A read watch around each call of a COPY that may wait (CopyWaits::watch),
// which remembers that one ran out: libpq may find its socket shut down only
// in the next call (a failed write is reported at the next read), after that
// watch ended. A sink of copyOut that takes longer than the limit for one
// row counts as a silent server.
class CopyWatches {
 public:
  explicit CopyWatches(KorvelECPG& client) : client_(client) {}

  pg::CopyWaits waits() {
    return pg::CopyWaits{.seconds = 0, .expired = {}, .watch = [this]() -> std::shared_ptr<void> {
      auto watch = std::make_shared<ecpg::ReadWatch>(client_.connectionName().c_str(), client_.config().readTimeout);
      return std::shared_ptr<void>(watch.get(), [this, watch](void*) {
        if (watch->expired()) expiredSeconds_ = client_.config().readTimeout;
      });
    }};
  }
  // The note of a watch that ran out, or empty.
  std::string note() const { return expiredSeconds_ ? ecpg::ReadWatch::expiryNote(expiredSeconds_) : std::string(); }

 private:
  KorvelECPG& client_;
  int expiredSeconds_ = 0;
};

// Failures in the module's form; a lost connection disconnects the client.
pg::RaiseFailure failure(KorvelECPG& client, const pg::ConnectionOf& connection,
                         const std::shared_ptr<CopyWatches>& watches) {
  return [&client, connection, watches](PGresult* failed) {
    ecpg::PGResult result(failed);
    PGconn* conn = connection();
    try {
      if (!conn) throw SQLConnectionException("SQL Error: the client disconnected during the COPY");
      ecpg::raiseServerError(conn, result.get());
    } catch (const SQLConnectionException& e) {
      client.disconnect();
      const std::string note = watches->note();
      if (note.empty() || e.reason().find(note) != std::string::npos) throw;
      throw SQLConnectionException(e.reason() + "\n" + note, e.userInfo());
    }
  };
}

PGconn* connectedLibraryConnection(KorvelECPG& client, const Value& statement, std::string_view action) {
  PGconn* conn = client.connect() ? ECPGget_PGconn(client.connectionName().c_str()) : nullptr;
  if (!conn) client.raiseUnableToConnect(action, statement);
  return conn;
}

}  // namespace

std::unique_ptr<RowSink> KorvelECPG::backendLoad(const LoadTarget& target) {
  const Value table = Value::text(target.table);
  connectedLibraryConnection(*this, table, "load rows into");
  pg::ConnectionOf connection = libraryConnection(*this);
  auto watches = std::make_shared<CopyWatches>(*this);
  return std::make_unique<pg::CopyLoader>(connection, target, failure(*this, connection, watches), watches->waits());
}

std::unique_ptr<CopyInChannel> KorvelECPG::backendCopyIn(const Value& statement) {
  connectedLibraryConnection(*this, statement, "run");
  pg::ConnectionOf connection = libraryConnection(*this);
  auto watches = std::make_shared<CopyWatches>(*this);
  return std::make_unique<pg::LibpqCopyIn>(connection, statement, failure(*this, connection, watches),
                                           watches->waits());
}

std::int64_t KorvelECPG::backendCopyOut(const Value& statement, const std::function<void(std::string_view)>& sink) {
  connectedLibraryConnection(*this, statement, "run");
  pg::ConnectionOf connection = libraryConnection(*this);
  auto watches = std::make_shared<CopyWatches>(*this);
  return pg::copyOut(connection, statement, sink, failure(*this, connection, watches), watches->waits());
}

}  // namespace korvel
