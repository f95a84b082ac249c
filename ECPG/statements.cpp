// Statements and cursor queries. Rows are fetched through libpq on the
// library's connection (see fetchRow). Statement texts go to the library as
// ordinary statements (ECPGst_normal), which it sends unchanged; its PREPARE
// would turn colons and question marks outside apostrophes into parameters
// (array slices, dollar quotes, jsonb's ? operator).
#include <ecpglib.h>
#include <libpq-fe.h>
#include <sqlca.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "pg_cancel.h"
#include "pg_statements.h"
#include "pg_values.h"
#include "KorvelECPG.h"
#include "ecpg_support.h"
#include "read_watch.h"

namespace korvel {

namespace ecpg {

void ResultClearer::operator()(pg_result* result) const noexcept { PQclear(result); }


void raiseServerError(PGconn* conn, pg_result* result) {
  const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  const char* resultMessage = result ? PQresultErrorMessage(result) : "";
  const std::string message = *resultMessage ? resultMessage : PQerrorMessage(conn);
  std::string reason = format("SQL Error: %s", trim(message));
  // The server's message alone, as the library's own errors give it.
  auto info = makeRef<Dictionary>(2);
  if (state) info->set(std::string(kSQLStateKey), Value::textFromASCII(state));
  const char* primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  const std::string_view text = trim(primary ? std::string_view(primary) : std::string_view(message));
  const Value shown = Value::text(text);
  info->set(std::string(kMessageKey), shown.isEmpty() ? Value::textFromLatin1(text) : shown);
  const std::string expired = ReadWatch::expiryNote(conn);
  if (!expired.empty()) reason += "\n" + expired;
  if (!expired.empty() || isConnectionFailure(state ? state : "", message, PQstatus(conn) == CONNECTION_BAD))
    throw SQLConnectionException(std::move(reason), Value(info));
  throw SQLException(std::move(reason), Value(info));
}

}  // namespace ecpg

namespace {

// The query's cursor. A name in lower case: the server folds an unquoted
// one so, and the portal that the description asks for is named as the
// server has it.
constexpr char kQueryCursor[] = "mycursor";

void runText(int line, const char* connection, const char* sql) {
  ECPGdo(line, ecpg::kCompatPostgres, 1, connection, 0, ECPGst_normal, sql, ECPGt_EOIT, ECPGt_EORT);
  ecpg::check(connection);
}

void declareCursor(const char* connection, std::string_view name, std::string_view query) {
  const std::string declare = "declare " + std::string(name) + " cursor for " + std::string(query);
  runText(ecpg::kLineDeclare, connection, declare.c_str());
}

// A cursor declared on the caller's text as written; closed on every way
// out. A failure of the close on a failure path is dropped: the first
// failure is the one the caller needs.
class Cursor {
 public:
  Cursor(const char* connection, std::string_view name, std::string_view query)
      : connection_(connection), close_("close " + std::string(name)) {
    declareCursor(connection_, name, query);
    open_ = true;
  }
  ~Cursor() {
    if (!open_) return;
    ECPGdo(ecpg::kLineCloseAfterFailure, ecpg::kCompatPostgres, 1, connection_, 0, ECPGst_normal, close_.c_str(),
           ECPGt_EOIT, ECPGt_EORT);
    ecpg::clearError();
  }
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  void close() {
    open_ = false;
    runText(ecpg::kLineClose, connection_, close_.c_str());
  }

 private:
  const char* connection_;
  std::string close_;
  bool open_ = false;
};

// The transaction a cursor needs, begun only when the client has none of
// its own (whose end is the client's business); rolled back on every way out
// but a commit.
class QueryTransaction {
 public:
  QueryTransaction(const char* connection, bool needed) : connection_(connection) {
    if (!needed) return;
    ECPGtrans(ecpg::kLineBegin, connection_, "begin");
    ecpg::check(connection_);
    began_ = true;
  }
  ~QueryTransaction() {
    if (!began_) return;
    ECPGtrans(ecpg::kLineRollbackAfterFailure, connection_, "rollback");
    ecpg::clearError();
  }
  QueryTransaction(const QueryTransaction&) = delete;
  QueryTransaction& operator=(const QueryTransaction&) = delete;
  void commit() {
    if (!began_) return;
    began_ = false;
    ECPGtrans(ecpg::kLineCommit, connection_, "commit");
    ecpg::check(connection_);
  }

 private:
  const char* connection_;
  bool began_ = false;
};

// The columns of the open cursor, as the server describes its portal: the
// library's descriptor reports no type at all (0) for int8, bytea,
// timestamptz and every other type it has no code of its own for.
std::vector<ecpg::Column> describeCursor(const char* connection, const char* portal) {
  PGconn* conn = ECPGget_PGconn(connection);
  if (conn == nullptr) throw SQLConnectionException(format("SQL Error: connection \"%s\" does not exist", connection));
  ecpg::PGResult described(PQdescribePortal(conn, portal));
  if (PQresultStatus(described.get()) != PGRES_COMMAND_OK) {
    const char* state = PQresultErrorField(described.get(), PG_DIAG_SQLSTATE);
    const std::string message = PQerrorMessage(conn);
    std::string reason = format("SQL Error: %s", ecpg::trim(message));
    if (ecpg::isConnectionFailure(state ? state : "", message, PQstatus(conn) == CONNECTION_BAD))
      throw SQLConnectionException(std::move(reason));
    throw SQLException(std::move(reason));
  }
  const int count = PQnfields(described.get());
  std::vector<ecpg::Column> columns;
  columns.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto oid = static_cast<std::uint32_t>(PQftype(described.get(), i));
    columns.push_back({ecpg::columnKindFor(oid, PQfmod(described.get(), i)), oid, PQfname(described.get(), i)});
  }
  return columns;
}

using ecpg::raiseServerError;

// Fetches the cursor's next row through libpq on the library's connection;
// gives a result of no rows when none is left. The library's descriptor
// reads would parse array values themselves: an array with explicit bounds
// ([0:1]={1,2}) fails there, after the library has freed the text it handed
// out, and multi-dimensional ones come back as their text.
ecpg::PGResult fetchRow(const char* connection, const std::string& fetch) {
  PGconn* conn = ECPGget_PGconn(connection);
  if (conn == nullptr) throw SQLConnectionException(format("SQL Error: connection \"%s\" does not exist", connection));
  ecpg::PGResult row(PQexec(conn, fetch.c_str()));
  if (PQresultStatus(row.get()) != PGRES_TUPLES_OK) raiseServerError(conn, row.get());
  return row;
}

// The value of column i of the row, as the query's records hold it.
Value rowValue(Korvel& client, const ecpg::Column& column, pg_result* row, int i) {
  if (PQgetisnull(row, 0, i)) return Value::null();
  return ecpg::columnValue(client, column, PQgetvalue(row, 0, i), static_cast<std::size_t>(PQgetlength(row, 0, i)));
}

// Fetches every row of the open cursor into records of `list`.
void fetchRows(Korvel& client, const char* connection, const std::vector<ecpg::Column>& columns,
               const RecordType& recordType, List& list) {
  const std::size_t count = columns.size();
  std::vector<Value> keys;
  keys.reserve(count);
  for (const ecpg::Column& column : columns) keys.push_back(Value::text(column.name));
  std::vector<Value> values(count);
  Ref<KeySet> shared;
  const std::string fetch = std::string("fetch in ") + kQueryCursor;
  for (bool first = true;; first = false) {
    const ecpg::PGResult row = fetchRow(connection, fetch);
    if (PQntuples(row.get()) == 0 || count == 0) return;
    for (std::size_t i = 0; i < count; ++i) values[i] = rowValue(client, columns[i], row.get(), static_cast<int>(i));
    // Column names become keys once per query: later rows share the key set
    // of the first record when the record type offers one.
    if (shared) {
      list.append(recordType.newWithValues(values.data(), shared));
      continue;
    }
    Value record = recordType.newWithValues(values.data(), keys.data(), static_cast<std::uint32_t>(count));
    if (first) shared = recordType.keysOf(record);
    list.append(std::move(record));
  }
}

// Whether a transaction is open after the statement ran, given whether one
// was before: BEGIN and START open one, COMMIT, END, ABORT and ROLLBACK (but
// ROLLBACK TO) end it, anything else leaves it as it was.
bool transactionOpenAfter(bool openBefore, std::string_view sql) {
  std::string words[2];
  std::size_t at = 0;
  for (std::string& word : words) {
    at = sql.find_first_not_of(" \t\r\n;", at);
    while (at < sql.size() && std::isalpha(static_cast<unsigned char>(sql[at])))
      word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(sql[at++]))));
  }
  if (words[0] == "BEGIN" || words[0] == "START") return true;
  if (words[0] == "ROLLBACK") return words[1] == "TO" && openBefore;
  if (words[0] == "COMMIT" || words[0] == "END" || words[0] == "ABORT") return false;
  return openBefore;
}

}  // namespace

void KorvelECPG::checkConnectionAfterSuccess(const char* connection, bool transactionLost) {
  if (!ecpg::connectionGone(connection)) return;
  PGconn* conn = ECPGget_PGconn(connection);
  const std::string message(ecpg::trim(conn ? PQerrorMessage(conn) : ""));
  disconnect();
  if (transactionLost)
    throw SQLConnectionException(format("SQL Error: the connection to the server was lost after the statement, "
                                        "and the open transaction with it: %s",
                                        message));
}

std::int64_t KorvelECPG::backendExecute(const StatementList& info) {
  const Value statement = info.empty() ? Value() : KorvelUnProxyLiteral(info[0]);
  const std::string_view text = statement.text();
  if (text.empty()) throw InternalInconsistencyException("Statement produced null string");
  std::uint32_t length = 0;
  const std::string sql = insertBLOBs(info, text.data(), static_cast<std::uint32_t>(text.size()),
                                      blobMarker().data(), static_cast<std::uint32_t>(blobMarker().size()), length);
  if (!connect()) raiseUnableToConnect("execute statement", statement);
  const ecpg::ReadWatch watch(connectionName_.c_str(), config().readTimeout);
  try {
    // The library reads `$N` outside apostrophes as its own placeholders
    // ("too few arguments"): in comments, quoted names, dollar-quoted texts,
    // names. They go in forms it reads as the server does.
    const bool inTransaction = isInTransaction();
    runText(ecpg::kLineExecute, connectionName_.c_str(), withPlainQuoting(sql, sqlDialect()).c_str());
    checkConnectionAfterSuccess(connectionName_.c_str(), transactionOpenAfter(inTransaction, sql));
    return -1;
  } catch (const Exception& e) {
    if (e.name() == kSQLConnectionException) disconnect();
    if (debugging()) debug("Error executing statement:\n%@\n%@", statement, ecpg::cutReason(e.reason()));
    ecpg::rethrowCut(e);
  }
}

Ref<List> KorvelECPG::backendQuery(const Value& statementValue, const RecordType& recordType,
                                   const ListType& listType) {
  const Value statement = KorvelUnProxyLiteral(statementValue);
  if (statement.text().empty()) throw InternalInconsistencyException("Statement produced null string");
  // The records' objects share blocks: made and released in a few steps.
  ResultArena arena;
  Ref<List> list = listType.newList(32);
  if (!connect()) raiseUnableToConnect("run query", statement);
  const char* connection = connectionName_.c_str();
  const ecpg::ReadWatch watch(connection, config().readTimeout);
  try {
    // Destroyed in reverse order on every way out: the cursor is closed, then
    // what the query began is rolled back.
    const bool inTransaction = isInTransaction();
    QueryTransaction transaction(connection, !inTransaction);
    Cursor cursor(connection, kQueryCursor, withPlainQuoting(statement.text(), sqlDialect()));
    fetchRows(*this, connection, describeCursor(connection, kQueryCursor), recordType, *list);
    cursor.close();
    transaction.commit();
    checkConnectionAfterSuccess(connection, inTransaction);
    return list;
  } catch (const Exception& e) {
    list = Ref<List>();
    // The clean-up on the way here may have found the connection gone even
    // when the first failure did not say so.
    if (e.name() == kSQLConnectionException || ecpg::connectionGone(connection)) disconnect();
    ecpg::rethrowCut(e);
  }
}

namespace {


}  // namespace

StatementResult KorvelECPG::backendRun(const Value& statementValue, const RecordType& recordType,
                                       const ListType& listType) {
  const Value statement = KorvelUnProxyLiteral(statementValue);
  if (statement.text().empty()) throw InternalInconsistencyException("Statement produced null string");
  if (!connect()) raiseUnableToConnect("run statement", statement);
  const char* connection = connectionName_.c_str();
  PGconn* conn = ECPGget_PGconn(connection);
  if (conn == nullptr) return Korvel::backendRun(statementValue, recordType, listType);
  const ecpg::ReadWatch watch(connection, config().readTimeout);
  const std::string sql(statement.text());

  // Parsing and describing the statement on the library's connection tells
  // whether it returns rows, and their columns, without running it.
  std::vector<ecpg::Column> columns;
  {
    const bool inTransaction = PQtransactionStatus(conn) != PQTRANS_IDLE;
    ecpg::PGResult prepared(PQprepare(conn, "", sql.c_str(), 0, nullptr));
    if (PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) {
      // Inside a transaction the failed parse aborted it, and running the
      // text again would only say so: the parse's own error is the one. Outside
      // one, the library runs the text and reports in its words (a text of
      // several statements cannot be parsed as one, but runs).
      if (inTransaction) raiseServerError(conn, prepared.get());
      return Korvel::backendRun(statementValue, recordType, listType);
    }
    ecpg::PGResult described(PQdescribePrepared(conn, ""));
    if (PQresultStatus(described.get()) != PGRES_COMMAND_OK) raiseServerError(conn, described.get());
    for (int i = 0; i < PQnfields(described.get()); ++i) {
      const auto oid = static_cast<std::uint32_t>(PQftype(described.get(), i));
      columns.push_back({ecpg::columnKindFor(oid, PQfmod(described.get(), i)), oid, PQfname(described.get(), i)});
    }
  }
  StatementResult result;
  if (columns.empty()) {
    result.count = backendExecute(StatementList{statement});
    return result;
  }
  result.returnsRows = true;
  for (const ecpg::Column& column : columns) result.columns.push_back(column.name);
  // Queries a cursor can hold; backendQuery runs them as it always does.
  if (pg::cursorCanHold(sql)) {
    result.rows = backendQuery(statement, recordType, listType);
    return result;
  }
  // Rows of a statement no cursor can hold (INSERT ... RETURNING, SHOW,
  // EXPLAIN ANALYZE): run through libpq on the library's connection, every
  // field converted as fetched rows are.
  try {
    ecpg::PGResult ran(PQexec(conn, sql.c_str()));
    if (PQresultStatus(ran.get()) != PGRES_TUPLES_OK) raiseServerError(conn, ran.get());
    result.tag = PQcmdStatus(ran.get());
    const int rows = PQntuples(ran.get());
    const std::size_t count = columns.size();
    result.rows = listType.newList(static_cast<std::size_t>(rows));
    std::vector<Value> keys, values(count);
    for (const ecpg::Column& column : columns) keys.push_back(Value::text(column.name));
    for (int r = 0; r < rows; ++r) {
      for (std::size_t c = 0; c < count; ++c) {
        const int field = static_cast<int>(c);
        values[c] = PQgetisnull(ran.get(), r, field)
                        ? Value::null()
                        : ecpg::columnValue(*this, columns[c], PQgetvalue(ran.get(), r, field),
                                            static_cast<std::size_t>(PQgetlength(ran.get(), r, field)));
      }
      result.rows->append(recordType.newWithValues(values.data(), keys.data(), static_cast<std::uint32_t>(count)));
    }
    return result;
  } catch (const Exception& e) {
    if (e.name() == kSQLConnectionException || ecpg::connectionGone(connection)) disconnect();
    throw;
  }
}

// A stream's cursor: declared in the caller's transaction, or in one of its
// own begun here and committed when the stream ends (rolled back when an
// error aborted it), and fetched one row at a time. The cursor takes a name
// no other stream of the process uses, so that a query or another stream in
// the loop goes its own way. Only the current row is held; fields view it.
class ECPGCursor final : public RowCursor {
 public:
  ECPGCursor(KorvelECPG& client, const Value& statement, std::string_view sql)
      : client_(client), statement_(statement), connection_(client.connectionName()), epoch_(client.connectionEpoch()) {
    static std::atomic<unsigned> streams{0};
    name_ = "korvel_stream_" + std::to_string(++streams);
    fetch_ = "fetch in " + name_;
    const char* connection = connection_.c_str();
    const ecpg::ReadWatch watch(connection, client_.config().readTimeout);
    try {
      if (!client_.isInTransaction()) {
        ECPGtrans(ecpg::kLineBegin, connection, "begin");
        ecpg::check(connection);
        ownsTransaction_ = true;
      }
      // The library reads `$N` outside apostrophes as its own placeholders.
      declareCursor(connection, name_, withPlainQuoting(sql, client_.sqlDialect()));
      declared_ = true;
      columns_ = describeCursor(connection, name_.c_str());
      decoded_.resize(columns_.size());
    } catch (const Exception& e) {
      fail(e);
    }
  }

  // Leaving early: the cursor is closed and the stream's own transaction
  // committed, as at the end of the rows; a failure is logged, since a
  // destructor cannot raise.
  ~ECPGCursor() override { finish(false); }

  bool next() override {
    if (finished_) return false;
    if (client_.connectionEpoch() != epoch_)
      raiseStreamOfDisconnectedClient(statement_, client_.name());
    const char* connection = connection_.c_str();
    const ecpg::ReadWatch watch(connection, client_.config().readTimeout);
    try {
      // A query of no columns gives no rows, as query() does.
      row_ = fetchRow(connection, fetch_);
      if (PQntuples(row_.get()) == 0 || columns_.empty()) {
        finish(true);
        return false;
      }
      return true;
    } catch (const Exception& e) {
      fail(e);
    }
  }

  std::size_t columnCount() const override { return columns_.size(); }
  std::string_view columnName(std::size_t i) const override { return columns_.at(i).name; }
  ColumnFamily columnFamily(std::size_t i) const override { return pg::columnFamilyOf(columns_.at(i).typeOid); }

  // Texts and booleans come straight from the row's texts; every other kind
  // goes through the query's decoding, whose value the field views, so that
  // typed streams convert as get<T> does.
  Field field(std::size_t i) override {
    const int c = static_cast<int>(i);
    if (PQgetisnull(currentRow(), 0, c)) return Field::null();
    const ecpg::Column& column = columns_.at(i);
    const std::string_view raw(PQgetvalue(row_.get(), 0, c), static_cast<std::size_t>(PQgetlength(row_.get(), 0, c)));
    switch (column.kind) {
      case ecpg::ColumnKind::Text: {
        const std::string_view shown = client_.shouldTrim() ? ecpg::trim(raw) : raw;
        if (isValidUTF8(shown)) return Field::text(shown);
        break;
      }
      case ecpg::ColumnKind::TrimmedText:
        if (isValidUTF8(ecpg::trim(raw))) return Field::text(ecpg::trim(raw));
        break;
      case ecpg::ColumnKind::Boolean:
        if (raw == "t" || raw == "f") return Field::boolean(raw == "t");
        break;
      default: break;
    }
    decoded_[i] = value(i);
    return Field::of(decoded_[i]);
  }

  Value value(std::size_t i) override { return rowValue(client_, columns_.at(i), currentRow(), static_cast<int>(i)); }

 private:
  pg_result* currentRow() const {
    if (!row_ || PQntuples(row_.get()) == 0)
      throw InternalInconsistencyException(format("The stream of %@ has no current row", statement_));
    return row_.get();
  }

  // Ends what the stream opened: the cursor closed, its own transaction
  // committed (rolled back when an error aborted it). Nothing is sent when the client's connection is no longer the
  // one the cursor was declared on. At the end of the rows a failure is
  // raised; else it is logged.
  void finish(bool raising) {
    if (finished_) return;
    finished_ = true;
    row_.reset();
    const char* connection = connection_.c_str();
    const bool ours = client_.connectionEpoch() == epoch_;
    const ecpg::ReadWatch watch(ours ? connection : nullptr, client_.config().readTimeout);
    try {
      // The last fetch may have found the session ended: a transaction of
      // the caller's went with it, which the end of the rows says.
      if (ours) client_.checkConnectionAfterSuccess(connection, raising && !ownsTransaction_);
      if (ours && !ecpg::connectionGone(connection)) {
        const bool aborted = pg::inFailedTransaction(ECPGget_PGconn(connection));
        if (declared_ && !aborted) {
          declared_ = false;
          runText(ecpg::kLineClose, connection, ("close " + name_).c_str());
        }
        if (ownsTransaction_) {
          ownsTransaction_ = false;
          ECPGtrans(ecpg::kLineCommit, connection, aborted ? "rollback" : "commit");
          ecpg::check(connection);
        }
      }
    } catch (const Exception& e) {
      // A close that failed aborted the stream's own transaction: it is
      // rolled back rather than left open.
      if (ownsTransaction_ && ours && !ecpg::connectionGone(connection)) {
        ECPGtrans(ecpg::kLineRollbackAfterFailure, connection, "rollback");
        ecpg::clearError();
      }
      if (ours && (e.name() == kSQLConnectionException || ecpg::connectionGone(connection))) client_.disconnect();
      if (raising) ecpg::rethrowCut(e);
      client_.debug("Error ending the stream of %@: %s", statement_, ecpg::cutReason(e.reason()));
    }
  }

  // A failure of the stream, called in its handler: what the stream opened is
  // ended (a caller's transaction is left as the failure left it), a lost
  // connection disconnects the client, and the failure goes on with the
  // library's line number cut.
  [[noreturn]] void fail(const Exception& e) {
    const char* connection = connection_.c_str();
    const bool lost = e.name() == kSQLConnectionException || ecpg::connectionGone(connection);
    finish(false);
    if (lost && client_.connectionEpoch() == epoch_) client_.disconnect();
    ecpg::rethrowCut(e);
  }

  KorvelECPG& client_;
  Value statement_;
  // The library's connection name as it was when the stream opened: the
  // client takes a new one when it connects again.
  std::string connection_;
  std::uint64_t epoch_;
  std::string name_;
  std::string fetch_;
  bool ownsTransaction_ = false;
  bool declared_ = false;
  bool finished_ = false;
  std::vector<ecpg::Column> columns_;
  ecpg::PGResult row_;
  // The decoded values of the current row that fields view.
  std::vector<Value> decoded_;
};

std::unique_ptr<RowCursor> KorvelECPG::backendStream(const Value& statementValue,
                                                     const std::vector<Value>& parameters) {
  const Value given = KorvelUnProxyLiteral(statementValue);
  if (given.text().empty()) throw InternalInconsistencyException("Statement produced null string");
  if (!connect()) raiseUnableToConnect("run query", given);
  const Value statement = parameters.empty() ? given : Value::text(withQuotedParameters(given.text(), parameters));
  return std::make_unique<ECPGCursor>(*this, statement, statement.text());
}

std::unique_ptr<RowCursor> KorvelECPG::backendRunStream(const Value& statementValue) {
  const Value statement = KorvelUnProxyLiteral(statementValue);
  if (pg::cursorCanHold(statement.text())) return backendStream(statement, {});
  return Korvel::backendRunStream(statement);
}

}  // namespace korvel
