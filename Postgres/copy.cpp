// COPY and the bulk loader of KorvelPostgres, through the code both
// PostgreSQL modules share (pg_copy.h).
#include <libpq-fe.h>

#include "KorvelPostgres.h"
#include "pg_copy.h"

namespace korvel {

std::function<pg_conn*()> KorvelPostgres::copyConnection() {
  return [this, epoch = connectionEpoch()]() -> pg_conn* {
    return connectionEpoch() == epoch ? connection() : nullptr;
  };
}

std::function<void(pg_result*)> KorvelPostgres::copyFailure(const Value& statement) {
  return [this, statement](pg_result* failed) {
    postgres::PGResult result(failed);
    try {
      raiseResultError(statement, result, {});
    } catch (...) {
      afterFailure();
      throw;
    }
  };
}

pg::CopyWaits KorvelPostgres::copyWaits() {
  // A COPY's query may change settings too.
  floatDigitsMayChange();
  // The connection is in nonblocking mode exactly when there is a limit.
  return pg::CopyWaits{
      .seconds = config().readTimeout, .expired = [this] { extra->readTimedOut = true; }, .watch = {}};
}

std::unique_ptr<RowSink> KorvelPostgres::backendLoad(const LoadTarget& target) {
  refuseWhileStreaming();
  const Value table = Value::text(target.table);
  if (!connection() && !connect()) raiseUnableToConnect("load rows into", table);
  return std::make_unique<pg::CopyLoader>(copyConnection(), target, copyFailure(table), copyWaits());
}

std::unique_ptr<CopyInChannel> KorvelPostgres::backendCopyIn(const Value& statement) {
  refuseWhileStreaming();
  if (!connection() && !connect()) raiseUnableToConnect("run", statement);
  return std::make_unique<pg::LibpqCopyIn>(copyConnection(), statement, copyFailure(statement), copyWaits());
}

std::int64_t KorvelPostgres::backendCopyOut(const Value& statement,
                                            const std::function<void(std::string_view)>& sink) {
  refuseWhileStreaming();
  if (!connection() && !connect()) raiseUnableToConnect("run", statement);
  return pg::copyOut(copyConnection(), statement, sink, copyFailure(statement), copyWaits());
}

}  // namespace korvel
