// Streams of KorvelPostgres. A query a cursor can hold is declared as one and
// fetched in batches, so that only a batch or two of rows is ever held and
// other statements may run while the stream is open. Each next FETCH is sent
// before the rows of the current batch are read, so that the server makes
// and sends them while the client converts: the client never waits a round
// trip per batch. Every other statement (SHOW,
// EXPLAIN, INSERT ... RETURNING, a WITH that changes data) is read row by row
// in libpq's single-row mode, which holds one row and keeps the connection
// busy until the last one is read.
#include <libpq-fe.h>

#include <array>
#include <cstring>
#include <optional>

#include "KorvelPostgres.h"
#include "parameters.h"
#include "pg_statements.h"
#include "pg_values.h"

namespace korvel {

namespace {

// The first batch is small, so that the first rows come soon; each next one
// doubles up to the most, which keeps round trips rare on big results while
// a batch stays a few megabytes at most.
constexpr int kFirstBatch = 256;
constexpr int kLargestBatch = 8192;

// A column of a stream's result.
struct StreamColumn {
  std::string name;
  Oid type = 0;
  pg::FieldReader reader;
  // Bytes of the current row's bytea.
  std::string bytes;
};

// The columns of a result as a stream reads them.
std::vector<StreamColumn> streamColumns(pg_result* result) {
  std::vector<StreamColumn> columns(static_cast<std::size_t>(PQnfields(result)));
  for (std::size_t c = 0; c < columns.size(); ++c) {
    StreamColumn& column = columns[c];
    const char* name = PQfname(result, static_cast<int>(c));
    column.name = name ? name : "";
    column.type = PQftype(result, static_cast<int>(c));
    column.reader = pg::fieldReader(column.type);
  }
  return columns;
}

// Field c of row r: the field whose value query()'s records hold
// (newParseField), so that a typed stream converts every value as get<T>
// does: "YES"/"NO" for booleans, the server's digits for numbers, lists for
// arrays (read element by element from the text).
Field streamField(const KorvelPostgres& client, pg_result* result, int r, int c, StreamColumn& column) {
  const int length = PQgetlength(result, r, c);
  if (length == 0 && PQgetisnull(result, r, c)) return Field::null();
  return pg::fieldOf(PQgetvalue(result, r, c), static_cast<std::size_t>(length), column.reader,
                     pg::DecodeContext{client.shouldTrim(), 0}, column.bytes);
}

// Field c of row r as query() would give it.
Value streamValue(const KorvelPostgres& client, pg_result* result, int r, int c, const StreamColumn& column) {
  const int length = PQgetlength(result, r, c);
  if (length == 0 && PQgetisnull(result, r, c)) return pg::nullMarker();
  return pg::newParseField(PQgetvalue(result, r, c), column.type, static_cast<std::size_t>(length),
                           pg::DecodeContext{client.shouldTrim(), client.debugging()});
}

}  // namespace

class PostgresCursor final : public RowCursor {
 public:
  PostgresCursor(KorvelPostgres& client, const Value& statement, const std::vector<Value>& parameters)
      : client_(client), statement_(statement), epoch_(client.connectionEpoch()) {
    static std::atomic<unsigned> streams{0};
    name_ = format("korvel_stream_%u", ++streams);
    pg_conn* connection = client_.connection();
    ownsTransaction_ = PQtransactionStatus(connection) == PQTRANS_IDLE;
    // A cursor lives in a transaction. The float setting is made local to
    // it, so that it holds on whatever server connection a pooler gives the
    // transaction, and ends with it.
    postgres::PGResult begun =
        client_.exec(ownsTransaction_ ? "BEGIN; SET LOCAL extra_float_digits=3" : "SET LOCAL extra_float_digits=3");
    if (PQresultStatus(begun.get()) != PGRES_COMMAND_OK) fail(begun, {});
    // On a line of its own, so that an error's excerpt shows the caller's lines.
    const std::string prefix = format("DECLARE %s NO SCROLL CURSOR FOR\n", name_);
    const std::string sql = prefix + std::string(statement_.text());
    const pg::BoundParameters bound(parameters);
    postgres::PGResult declared = client_.execParams(sql.c_str(), bound);
    if (PQresultStatus(declared.get()) != PGRES_COMMAND_OK) fail(declared, prefix);
    declared_ = true;
    requested_ = batchSize_;
    batch_ = client_.exec(fetchStatement().c_str());
    accept();
    describeColumns();
  }

  ~PostgresCursor() override { finish(false); }

  // The batch fetched ahead, once the server has given it (or failed it),
  // held until the rows before it are read. Its error, if any, is raised
  // there, where the stream would have met it.
  void collect() {
    if (!pending_) return;
    pending_ = false;
    if (client_.fetchingAhead_ == this) client_.fetchingAhead_ = nullptr;
    if (client_.connectionEpoch() != epoch_ || !client_.connection()) return;
    ahead_ = client_.collectResult();
    collected_ = true;
  }

  bool next() override {
    // Rows already fetched are not the client's once it has disconnected.
    if (client_.connectionEpoch() != epoch_) {
      finish(false);
      raiseStreamOfDisconnectedClient(statement_, client_.name());
    }
    if (++row_ < PQntuples(batch_.get())) return true;
    if (exhausted_) return finish(true), false;
    takeNextBatch();
    row_ = 0;
    if (PQntuples(batch_.get()) > 0) return true;
    return finish(true), false;
  }

  std::size_t columnCount() const override { return columns_.size(); }
  std::string_view columnName(std::size_t i) const override { return columns_.at(i).name; }
  ColumnFamily columnFamily(std::size_t i) const override { return pg::columnFamilyOf(columns_.at(i).type); }

  Field field(std::size_t i) override {
    return streamField(client_, batch_.get(), row_, static_cast<int>(i), columns_[i]);
  }

  Value value(std::size_t i) override {
    return streamValue(client_, batch_.get(), row_, static_cast<int>(i), columns_[i]);
  }

 private:
  void describeColumns() { columns_ = streamColumns(batch_.get()); }

  std::string fetchStatement() const { return format("FETCH FORWARD %d FROM %s", requested_, name_); }

  // The batch after the current one: fetched ahead, or now when it could not
  // be sent ahead.
  void takeNextBatch() {
    collect();
    batch_.reset();
    if (collected_) {
      batch_ = std::move(ahead_);
      collected_ = false;
    } else {
      batch_ = client_.exec(fetchStatement().c_str());
    }
    accept();
  }

  // The batch that just came: checked, then the next one asked for.
  void accept() {
    if (PQresultStatus(batch_.get()) != PGRES_TUPLES_OK) fail(batch_, {});
    exhausted_ = PQntuples(batch_.get()) < requested_;
    client_._checkNotifications(false);
    checkDateStyle();
    if (!exhausted_) fetchAhead();
  }

  // Sends the next FETCH without waiting for it. When it cannot be sent,
  // takeNextBatch runs it in the usual way, which reports why.
  void fetchAhead() {
    batchSize_ = std::min(batchSize_ * 2, kLargestBatch);
    requested_ = batchSize_;
    pg_conn* connection = client_.connection();
    if (PQsendQuery(connection, fetchStatement().c_str()) != 1) return;
    // A connection in nonblocking mode (readTimeout) may keep the message
    // queued; it goes now so the server starts on it. What is left is sent
    // when the result is collected.
    PQflush(connection);
    pending_ = true;
    client_.fetchingAhead_ = this;
  }

  // The rows are made as they are fetched: a query that changed DateStyle
  // (set_config) gives dates that cannot be read, as query() finds too.
  void checkDateStyle() {
    if (client_.sessionSettingsHold()) return;
    const std::string style = PQparameterStatus(client_.connection(), "DateStyle");
    client_.restoreSessionSettings();
    bool dates = false;
    for (int c = 0; c < PQnfields(batch_.get()); ++c) dates = dates || pg::isDateTimeType(PQftype(batch_.get(), c));
    if (!dates) return;
    batch_.reset();
    finish(false);
    throw SQLException(format("Error executing %@: the query changed the session's DateStyle to %s, so its dates "
                              "and times cannot be read; ISO is set again, run the query again",
                              statement_, style));
  }

  // Ends the stream: the cursor closed and the transaction the stream began
  // committed (rolled back when an error aborted it). At the end of the rows
  // a failure is raised; when the stream is left early it is logged, since a
  // destructor cannot raise. Nothing is sent when the client's connection is
  // no longer the one the cursor was declared on.
  void finish(bool raising) {
    if (finished_) return;
    finished_ = true;
    batch_.reset();
    // A batch on its way is read before the cursor closes; its error, if
    // any, shows in the transaction's state below.
    collect();
    ahead_.reset();
    collected_ = false;
    if (client_.connectionEpoch() != epoch_ || !client_.connection()) return;
    pg_conn* connection = client_.connection();
    std::string sql;
    const bool aborted = PQtransactionStatus(connection) == PQTRANS_INERROR;
    if (declared_ && !aborted) sql = format("CLOSE %s;", name_);
    if (ownsTransaction_) sql += aborted ? "ROLLBACK" : "COMMIT";
    if (sql.empty()) return;
    postgres::PGResult closed = client_.exec(sql.c_str());
    if (PQresultStatus(closed.get()) == PGRES_COMMAND_OK) return;
    if (raising) fail(closed, {});
    client_.logDisconnectError(std::make_exception_ptr(
        SQLException(format("Error ending the stream of %@: %s", statement_, PQerrorMessage(connection)))));
    if (PQstatus(connection) != CONNECTION_OK) client_.disconnect();
  }

  [[noreturn]] void fail(postgres::PGResult& result, std::string_view prefix) {
    postgres::PGResult failed = std::move(result);  // may be the batch itself
    batch_.reset();
    collect();  // nothing may be on its way when the transaction is ended
    ahead_.reset();
    // The error ends the stream: what it opened is undone before the raise.
    if (!finished_ && ownsTransaction_ && client_.connectionEpoch() == epoch_ &&
        PQstatus(client_.connection()) == CONNECTION_OK && PQtransactionStatus(client_.connection()) != PQTRANS_IDLE) {
      finished_ = true;
      postgres::PGResult rolledBack = client_.exec("ROLLBACK");
    }
    finished_ = true;
    client_.raiseResultError(statement_, failed, prefix);
  }

  KorvelPostgres& client_;
  Value statement_;
  std::uint64_t epoch_;
  std::string name_;
  bool ownsTransaction_ = false;
  bool declared_ = false;
  bool exhausted_ = false;
  bool finished_ = false;
  int batchSize_ = kFirstBatch;
  int requested_ = 0;  // the rows the last FETCH sent asked for
  bool pending_ = false;    // a FETCH was sent ahead and not yet collected
  bool collected_ = false;  // ahead_ holds its result
  int row_ = -1;
  postgres::PGResult batch_;
  postgres::PGResult ahead_;
  std::vector<StreamColumn> columns_;
};

// A statement read row by row in libpq's single-row mode: only the current
// row is held. Until its last result is read the connection takes no other
// statement, so the client refuses others meanwhile (refuseWhileStreaming).
// With `anyStatement` (runStream) a statement without rows gives an empty
// stream; without it (stream) it fails as query() fails, after it ran. A
// text of several statements gives the rows of the first that returns any;
// the results after them are read and dropped at the end, and an error among
// them fails the stream there.
class PostgresRowCursor final : public RowCursor {
 public:
  PostgresRowCursor(KorvelPostgres& client, const Value& statement, const std::vector<Value>& parameters,
                    bool anyStatement)
      : client_(client), statement_(statement), epoch_(client.connectionEpoch()), anyStatement_(anyStatement) {
    pg_conn* connection = client_.connection();
    const std::string sql(statement_.text());
    int sent = 0;
    if (parameters.empty()) {
      sent = PQsendQuery(connection, sql.c_str());
    } else {
      const pg::BoundParameters bound(parameters);
      sent = PQsendQueryParams(connection, sql.c_str(), bound.count(), bound.types.data(), bound.values.data(),
                               bound.lengths.data(), bound.formats.data(), 0);
    }
    postgres::PGResult none;
    if (sent != 1) client_.raiseResultError(statement_, none, {});
    PQsetSingleRowMode(connection);
    client_.rowStream_ = this;
    readFirst();
  }

  // Leaving early: the rows left are read and dropped, since cancelling
  // would undo a statement that changes data.
  ~PostgresRowCursor() override {
    if (done_) return;
    if (client_.connectionEpoch() != epoch_) {
      end();
      return;
    }
    try {
      while (postgres::PGResult result = take()) {
      }
    } catch (...) {
      // Nothing can be raised here; the connection is checked below.
    }
    end();
    if (client_.connectionEpoch() == epoch_ && PQstatus(client_.connection()) != CONNECTION_OK) client_.disconnect();
  }

  bool next() override {
    if (client_.connectionEpoch() != epoch_) raiseStreamOfDisconnectedClient(statement_, client_.name());
    if (done_) return false;
    if (first_) {
      row_ = std::move(first_);
      return true;
    }
    if (!setEnded_) {
      postgres::PGResult result = take();
      const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_COMMAND_OK;
      if (status == PGRES_SINGLE_TUPLE) {
        row_ = std::move(result);
        checkDateStyle();
        return true;
      }
      row_.reset();
      if (result) noteCommand(result.get());
      setEnded_ = true;
    }
    row_.reset();
    readRest();
    return false;
  }

  std::size_t columnCount() const override { return columns_.size(); }
  std::string_view columnName(std::size_t i) const override { return columns_.at(i).name; }
  ColumnFamily columnFamily(std::size_t i) const override { return pg::columnFamilyOf(columns_.at(i).type); }

  Field field(std::size_t i) override { return streamField(client_, current(), 0, static_cast<int>(i), columns_[i]); }

  Value value(std::size_t i) override { return streamValue(client_, current(), 0, static_cast<int>(i), columns_[i]); }

  std::string commandTag() const override { return tag_; }
  std::int64_t affectedRows() const override { return affected_; }

 private:
  pg_result* current() const {
    if (!row_) throw InternalInconsistencyException(format("The stream of %@ has no current row", statement_));
    return row_.get();
  }

  // The next result of the statement; raises the statement's error, after
  // reading what follows it. Nothing once the statement has no more.
  postgres::PGResult take() {
    postgres::PGResult result(PQgetResult(client_.connection()));
    if (!result) {
      if (PQstatus(client_.connection()) != CONNECTION_OK) fail(result);
      return result;
    }
    switch (PQresultStatus(result.get())) {
      case PGRES_SINGLE_TUPLE:
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY: return result;
      default: fail(result);
    }
  }

  // Reads up to the first row, or the end of the first result set with
  // columns, or the end of the statement.
  void readFirst() {
    for (;;) {
      postgres::PGResult result = take();
      if (!result) return finish();
      const ExecStatusType status = PQresultStatus(result.get());
      if (status == PGRES_SINGLE_TUPLE || status == PGRES_TUPLES_OK) {
        describe(result.get());
        if (status == PGRES_SINGLE_TUPLE) {
          first_ = std::move(result);
          checkDateStyle();
        } else {
          noteCommand(result.get());
          setEnded_ = true;
        }
        return;
      }
      if (status == PGRES_COMMAND_OK) noteCommand(result.get());
    }
  }

  // Reads the results after the rows: later statements' rows are dropped,
  // their command tags kept.
  void readRest() {
    while (postgres::PGResult result = take()) {
      if (PQresultStatus(result.get()) != PGRES_SINGLE_TUPLE) noteCommand(result.get());
    }
    finish();
  }

  void noteCommand(pg_result* result) {
    tag_ = PQcmdStatus(result);
    const char* tuples = PQcmdTuples(result);
    affected_ = tuples && *tuples ? std::strtoll(tuples, nullptr, 10) : -1;
  }

  void describe(pg_result* result) {
    columns_ = streamColumns(result);
    for (const StreamColumn& column : columns_) hasDates_ = hasDates_ || pg::isDateTimeType(column.type);
  }

  // The statement is over: the client may run others again, with its
  // session settings put back and the notifications that came delivered.
  void end() noexcept {
    done_ = true;
    row_.reset();
    first_.reset();
    if (client_.rowStream_ == this) client_.rowStream_ = nullptr;
  }

  void finish() {
    end();  // first: restoring the settings runs a statement
    if (client_.connectionEpoch() != epoch_) return;
    client_.restoreSessionSettings();
    client_._checkNotifications(false);
    if (!anyStatement_ && columns_.empty())
      throw SQLException(format("Error executing %@: %s", statement_, "query produced no result"));
  }

  // A row made while the statement had changed DateStyle cannot be read
  // (set_config in the query): the statement is read to its end first.
  void checkDateStyle() {
    if (!hasDates_ || client_.sessionSettingsHold()) return;
    const std::string style = PQparameterStatus(client_.connection(), "DateStyle");
    row_.reset();
    first_.reset();
    while (postgres::PGResult result = take()) {
    }
    end();
    client_.restoreSessionSettings();
    throw SQLException(format("Error executing %@: the statement changed the session's DateStyle to %s, so its "
                              "dates and times cannot be read; ISO is set again, run it again",
                              statement_, style));
  }

  // Raises the statement's error once the connection has given every
  // result of the statement (a lost one gives none).
  [[noreturn]] void fail(postgres::PGResult& result) {
    postgres::PGResult failed = std::move(result);
    if (PQstatus(client_.connection()) == CONNECTION_OK)
      while (pg_result* rest = PQgetResult(client_.connection())) PQclear(rest);
    end();
    client_.raiseResultError(statement_, failed, {});
  }

  KorvelPostgres& client_;
  Value statement_;
  std::uint64_t epoch_;
  bool anyStatement_;
  bool done_ = false;
  bool setEnded_ = false;
  bool hasDates_ = false;
  std::vector<StreamColumn> columns_;
  postgres::PGResult first_;
  postgres::PGResult row_;
  std::string tag_;
  std::int64_t affected_ = -1;
};

void KorvelPostgres::collectFetchAhead() const {
  if (fetchingAhead_) fetchingAhead_->collect();
}

void KorvelPostgres::refuseWhileStreaming() const {
  collectFetchAhead();
  if (rowStream_)
    throw InternalInconsistencyException(format(
        "A stream of '%@' is still open and reads its rows on the connection: no other statement can run until "
        "it ends",
        name()));
}

// A stream reads a statement through a cursor when one can hold it, else
// row by row; with connection on demand, and on failure what every
// statement path does (afterFailure).
std::unique_ptr<RowCursor> KorvelPostgres::openStream(const Value& statementValue,
                                                      const std::vector<Value>& parameters, bool anyStatement) {
  refuseWhileStreaming();
  const Value statement = KorvelUnProxyLiteral(statementValue);
  if (statement.text().empty()) throw InternalInconsistencyException("Statement produced null string");
  if (!connection() && !connect())
    raiseUnableToConnect(anyStatement ? "run statement" : "run query", statement);
  floatDigitsMayChange();
  try {
    if (pg::cursorCanHold(statement.text())) return std::make_unique<PostgresCursor>(*this, statement, parameters);
    return std::make_unique<PostgresRowCursor>(*this, statement, parameters, anyStatement);
  } catch (...) {
    afterFailure();
    throw;
  }
}

std::unique_ptr<RowCursor> KorvelPostgres::backendStream(const Value& statement,
                                                         const std::vector<Value>& parameters) {
  return openStream(statement, parameters, false);
}

std::unique_ptr<RowCursor> KorvelPostgres::backendRunStream(const Value& statement) {
  return openStream(statement, {}, true);
}

}  // namespace korvel
