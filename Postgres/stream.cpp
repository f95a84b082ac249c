// Streams of KorvelPostgres: a cursor declared on the caller's query and
// fetched in batches, so that only one batch of rows is ever held.
#include <libpq-fe.h>

#include <array>
#include <cstring>

#include "KorvelPostgres.h"
#include "parameters.h"
#include "pg_values.h"

namespace korvel {

namespace {

// The first batch is small, so that the first rows come soon; each next one
// doubles up to the most, which keeps round trips rare on big results while
// a batch stays a few megabytes at most.
constexpr int kFirstBatch = 256;
constexpr int kLargestBatch = 8192;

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
    const std::string prefix = format("DECLARE %s NO SCROLL CURSOR FOR ", name_);
    const std::string sql = prefix + std::string(statement_.text());
    const pg::BoundParameters bound(parameters);
    postgres::PGResult declared = client_.execParams(sql.c_str(), bound);
    if (PQresultStatus(declared.get()) != PGRES_COMMAND_OK) fail(declared, prefix);
    declared_ = true;
    fetch();
    describeColumns();
  }

  ~PostgresCursor() override { finish(false); }

  bool next() override {
    // Rows already fetched are not the client's once it has disconnected.
    if (client_.connectionEpoch() != epoch_) {
      finish(false);
      raiseStreamOfDisconnectedClient(statement_, client_.name());
    }
    if (++row_ < PQntuples(batch_.get())) return true;
    if (exhausted_) return finish(true), false;
    fetch();
    row_ = 0;
    if (PQntuples(batch_.get()) > 0) return true;
    return finish(true), false;
  }

  std::size_t columnCount() const override { return columns_.size(); }
  std::string_view columnName(std::size_t i) const override { return columns_.at(i).name; }

  // The same kind of source as query()'s records hold (newParseField), so
  // that a typed stream converts every value as get<T> does: "YES"/"NO" for
  // booleans, the server's digits for numbers, lists for arrays.
  Field field(std::size_t i) override {
    const int c = static_cast<int>(i);
    const int length = PQgetlength(batch_.get(), row_, c);
    if (length == 0 && PQgetisnull(batch_.get(), row_, c)) return Field::null();
    const char* text = PQgetvalue(batch_.get(), row_, c);
    Column& column = columns_[i];
    const std::string_view view(text, static_cast<std::size_t>(length));
    switch (column.type) {
      case pg::kBool: return Field::text(length > 0 && text[0] == 't' ? "YES" : "NO");
      case pg::kInt2:
      case pg::kInt4:
      case pg::kInt8:
      case pg::kFloat4:
      case pg::kFloat8:
      case pg::kNumeric: return Field::literal(withoutTrailingSpace(view));
      case pg::kChar: return Field::text(view);
      case pg::kDate:
      case pg::kTime: return Field::text(withoutTrailingSpace(view));
      case pg::kBytea: return bytes(column, text, static_cast<std::size_t>(length));
      case pg::kTimestamp:
      case pg::kTimestampTz: {
        if (const auto micros = pg::microsecondsFromBuffer(text, static_cast<std::size_t>(length)))
          return Field::date(*micros, view);
        return Field::text(view);
      }
      default:
        if (column.arrayKind && length > 0 && text[0] == '{') {
          // Into the column's own list, refilled row by row: no list is made
          // per row.
          column.elements->clear();
          pg::parseIntoArray(*column.elements, *column.arrayKind, text, text + length);
          return Field::of(column.list);
        }
        if (client_.shouldTrim()) return Field::text(withoutTrailingSpace(view));
        return Field::text(view);
    }
  }

  Value value(std::size_t i) override {
    const int c = static_cast<int>(i);
    const int length = PQgetlength(batch_.get(), row_, c);
    if (length == 0 && PQgetisnull(batch_.get(), row_, c)) return pg::nullMarker();
    return pg::newParseField(PQgetvalue(batch_.get(), row_, c), columns_[i].type, static_cast<std::size_t>(length),
                             pg::DecodeContext{client_.shouldTrim(), client_.debugging()});
  }

 private:
  struct Column {
    std::string name;
    Oid type = 0;
    // Bytes of the current row's bytea.
    std::string bytes;
    // Arrays: their element kind, and the current row's elements.
    std::optional<pg::ElementKind> arrayKind;
    Ref<List> elements;
    Value list;  // the same list, as a field shows it
  };

  static std::string_view withoutTrailingSpace(std::string_view text) {
    while (!text.empty() && std::strchr(" \t\n\v\f\r", text.back()) && text.back() != '\0') text.remove_suffix(1);
    return text;
  }

  Field bytes(Column& column, const char* text, std::size_t length) {
    pg::dataFromBLOBInto(text, length, column.bytes);
    return Field::bytes(column.bytes);
  }

  void describeColumns() {
    const int fields = PQnfields(batch_.get());
    columns_.resize(static_cast<std::size_t>(fields));
    for (int c = 0; c < fields; ++c) {
      const char* name = PQfname(batch_.get(), c);
      columns_[c].name = name ? name : "";
      columns_[c].type = PQftype(batch_.get(), c);
      columns_[c].arrayKind = pg::arrayElementKind(columns_[c].type);
      if (columns_[c].arrayKind) {
        columns_[c].elements = makeRef<List>();
        columns_[c].list = Value(columns_[c].elements);
      }
    }
  }

  void fetch() {
    const std::string sql = format("FETCH FORWARD %d FROM %s", batchSize_, name_);
    batch_ = client_.exec(sql.c_str());
    if (PQresultStatus(batch_.get()) != PGRES_TUPLES_OK) fail(batch_, {});
    exhausted_ = PQntuples(batch_.get()) < batchSize_;
    batchSize_ = std::min(batchSize_ * 2, kLargestBatch);
    client_._checkNotifications(false);
    checkDateStyle();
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
  int row_ = -1;
  postgres::PGResult batch_;
  std::vector<Column> columns_;
};

std::unique_ptr<RowCursor> KorvelPostgres::backendStream(const Value& statementValue,
                                                         const std::vector<Value>& parameters) {
  const Value statement = KorvelUnProxyLiteral(statementValue);
  if (statement.text().empty()) throw InternalInconsistencyException("Statement produced null string");
  if (!connection() && !connect())
    raiseUnableToConnect("run query", statement);
  try {
    return std::make_unique<PostgresCursor>(*this, statement, parameters);
  } catch (...) {
    afterFailure();
    throw;
  }
}

}  // namespace korvel
