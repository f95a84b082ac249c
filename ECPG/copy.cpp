// COPY and the bulk loader of KorvelECPG. The embedded-SQL library has no
// COPY of its own (its EXEC SQL COPY cannot take data from the program), so
// they run through libpq on the library's own connection, with the code the
// Postgres module uses (pg_copy.h).
#include <ecpglib.h>
#include <libpq-fe.h>

#include "KorvelECPG.h"
#include "ecpg_support.h"
#include "pg_copy.h"

namespace korvel {

namespace {

// The library's connection of this client while it is the one the COPY
// began on.
pg::ConnectionOf libraryConnection(KorvelECPG& client) {
  return [&client, epoch = client.connectionEpoch(), name = client.connectionName()]() -> PGconn* {
    return client.connectionEpoch() == epoch && client.connected() ? ECPGget_PGconn(name.c_str()) : nullptr;
  };
}

// Failures in the module's form; a lost connection disconnects the client.
pg::RaiseFailure failure(KorvelECPG& client, const pg::ConnectionOf& connection) {
  return [&client, connection](PGresult* failed) {
    ecpg::PGResult result(failed);
    PGconn* conn = connection();
    try {
      if (!conn) throw SQLConnectionException("SQL Error: the client disconnected during the COPY");
      ecpg::raiseServerError(conn, result.get());
    } catch (const SQLConnectionException&) {
      client.disconnect();
      throw;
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
  return std::make_unique<pg::CopyLoader>(connection, target, failure(*this, connection));
}

std::unique_ptr<CopyInChannel> KorvelECPG::backendCopyIn(const Value& statement) {
  connectedLibraryConnection(*this, statement, "run");
  pg::ConnectionOf connection = libraryConnection(*this);
  return std::make_unique<pg::LibpqCopyIn>(connection, statement, failure(*this, connection));
}

std::int64_t KorvelECPG::backendCopyOut(const Value& statement, const std::function<void(std::string_view)>& sink) {
  connectedLibraryConnection(*this, statement, "run");
  pg::ConnectionOf connection = libraryConnection(*this);
  return pg::copyOut(connection, statement, sink, failure(*this, connection));
}

}  // namespace korvel
