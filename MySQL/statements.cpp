// Statements and queries of KorvelMySQL: execution, the results of texts of
// several statements, the one place that tells a lost connection from a
// statement error, and the records of a query.
#include <mysql.h>
#include <mysqld_error.h>

#include <climits>
#include <vector>

#include "KorvelMySQL.h"
#include "fields.h"

namespace korvel {

namespace {

constexpr char kBlobMarker[] = "'?'''?'";
constexpr std::uint32_t kBlobMarkerLength = 7;

// A statement handed to the library is measured in 32 bits by insertBLOBs.
void refuseOverlong(std::string_view text) {
  if (text.size() > UINT32_MAX)
    throw InvalidArgumentException(format("Statement of %u bytes is too long",
                                          static_cast<unsigned long long>(text.size())));
}

// Whether mysql_store_result (or mysql_use_result) that gave no result
// failed, rather than found a statement without rows. The error number
// decides: a connection lost while the rows were read clears the field
// count, so the count alone would take the lost rows for no rows at all.
bool storeFailed(MYSQL* handle) { return mysql_errno(handle) != 0 || mysql_field_count(handle) != 0; }

}  // namespace

void KorvelMySQL::raiseEngineError(std::string reason) {
  // The error's number and SQLSTATE, read before the ping replaces them.
  // Callers raise at once after the failing call, so they are its own.
  raiseEngineError(std::move(reason), mysql_errno(extra.get()), mysql_sqlstate(extra.get()));
}

void KorvelMySQL::raiseEngineError(std::string reason, unsigned number, std::string_view sqlstate) {
  auto info = makeRef<Dictionary>(3);
  info->set(std::string(kSQLStateKey), Value::textFromASCII(sqlstate));
  info->set(std::string(kErrorNumberKey), Value::int32(static_cast<std::int32_t>(number)));
  Value message = Value::text(reason);
  info->set(std::string(kMessageKey), message.isEmpty() ? Value::textFromLatin1(reason) : message);
  // A ping that fails tells that the server is gone, whatever the message
  // said; with automatic reconnection off, it does not reconnect behind the
  // client's back.
  if (mysql_ping(extra.get()) != 0) throw SQLConnectionException(std::move(reason), Value(info));
  refreshTransactionStatus();
  throw SQLException(std::move(reason), Value(info));
}

void KorvelMySQL::refreshTransactionStatus() noexcept {
  // An error reply carries no status flags: the library keeps those of the
  // last good reply, which still say "in a transaction" after the server
  // rolled the transaction back (a deadlock, a Galera certification conflict
  // at COMMIT), and begin() would then refuse the retry the error asks for.
  // A statement that does nothing brings the server's flags. An error cannot
  // begin a transaction, so only a transaction the flags show is asked about.
  if (!extra || (serverStatus() & SERVER_STATUS_IN_TRANS) == 0) return;
  static constexpr std::string_view kNothing = "DO 0";
  if (mysql_real_query(extra.get(), kNothing.data(), kNothing.size()) == 0) discardResults();
}

bool KorvelMySQL::retryableTransactionError(const Exception& error) const {
  if (Korvel::retryableTransactionError(error)) return true;
  return error.name() == kSQLException &&
         (error.errorNumber() == ER_LOCK_DEADLOCK || error.errorNumber() == ER_LOCK_WAIT_TIMEOUT);
}

void KorvelMySQL::connectionLost() {
  // A lost connection has nothing left to roll back. The handle goes first,
  // so disconnecting never sends a ROLLBACK over it, which would fail the same
  // way and come back here should the last status still say "in a
  // transaction" (the library clears it today, but only once a ping failed).
  abandonStream();
  extra.reset();
  hostLost();
  disconnect();
}

std::optional<std::string> KorvelMySQL::finishResults(bool storeCurrent) {
  MYSQL* handle = extra.get();
  bool store = storeCurrent;
  for (;;) {
    if (store) {
      mysql::Result result(mysql_store_result(handle));
      if (!result && storeFailed(handle)) return std::string(mysql_error(handle));
    }
    if (!mysql_more_results(handle)) return std::nullopt;
    const int next = mysql_next_result(handle);
    // The server runs no statement after one that failed: nothing follows.
    if (next > 0) return std::string(mysql_error(handle));
    if (next < 0) return std::nullopt;
    store = true;
  }
}

void KorvelMySQL::discardResults() noexcept {
  if (!extra) return;
  try {
    (void)finishResults(false);
  } catch (...) {
  }
}

// The one way out of a failed statement, query or run, called in the
// handler: a lost connection is closed, anything else (a caller's record or
// list type may raise any kind) leaves the connection in step with the
// server; the exception goes on unchanged.
void KorvelMySQL::rethrowFailure(const Value& statement) {
  try {
    throw;
  } catch (const Exception& e) {
    if (e.name() == kSQLConnectionException) connectionLost();
    else discardResults();
    if (debugging()) debug("Error executing statement:\n%@\n%@", statement, e);
    throw;
  } catch (const std::exception& e) {
    discardResults();
    if (debugging()) debug("Error executing statement:\n%@\n%s", statement, e.what());
    throw;
  }
}

// Connects when needed and sends a text without BLOB markers; gives the
// handle to read the reply from.
MYSQL* KorvelMySQL::sendText(const Value& statement, std::string_view action) {
  if (!connect()) raiseUnableToConnect(action, statement);
  const std::string_view text = statement.text();
  refuseOverlong(text);
  MYSQL* handle = extra.get();
  if (mysql_real_query(handle, text.data(), text.size()) != 0) raiseEngineError(mysql_error(handle));
  return handle;
}

std::int64_t KorvelMySQL::backendExecute(const StatementList& info) {
  const Value statement = info.empty() ? Value() : KorvelUnProxyLiteral(info[0]);
  if (statement.text().empty()) throw InternalInconsistencyException("Statement produced null string");
  refuseWhileStreaming();
  try {
    if (!connect()) raiseUnableToConnect("execute statement", statement);
    const std::string_view text = statement.text();
    refuseOverlong(text);
    std::uint32_t length = 0;
    const std::string sql = insertBLOBs(info, text.data(), static_cast<std::uint32_t>(text.size()), kBlobMarker,
                                        kBlobMarkerLength, length);
    MYSQL* handle = extra.get();
    // With the length, escaped bytes of any value reach the server intact.
    if (mysql_real_query(handle, sql.data(), length) != 0) raiseEngineError(mysql_error(handle));
    // The first statement's count, before any result is fetched; -1 for a
    // statement that gives rows.
    const auto count = static_cast<std::int64_t>(mysql_affected_rows(handle));
    if (std::optional<std::string> error = finishResults(true)) raiseEngineError(std::move(*error));
    return count;
  } catch (...) {
    rethrowFailure(statement);
  }
}

void KorvelMySQL::raiseNoResultSet(MYSQL* handle) {
  if (storeFailed(handle)) raiseEngineError(mysql_error(handle));
  // A statement without a result set ran; its later statements decide
  // whether there is an engine error to report instead.
  if (std::optional<std::string> error = finishResults(false)) raiseEngineError(std::move(*error));
  throw SQLException("query produced no result");
}

Ref<List> KorvelMySQL::backendQuery(const Value& statementValue, const RecordType& recordType,
                                    const ListType& listType) {
  const Value statement = KorvelUnProxyLiteral(statementValue);
  if (statement.text().empty()) throw InternalInconsistencyException("Statement produced null string");
  refuseWhileStreaming();
  try {
    MYSQL* handle = sendText(statement, "run query");
    mysql::Result result(mysql_store_result(handle));
    if (!result) raiseNoResultSet(handle);
    Ref<List> list = readRecords(result.get(), recordType, listType);
    result.reset();
    // Later result sets of the text are drained; an error among them fails
    // the query, as it would have failed on its own.
    if (std::optional<std::string> error = finishResults(false)) raiseEngineError(std::move(*error));
    return list;
  } catch (...) {
    rethrowFailure(statement);
  }
}

StatementResult KorvelMySQL::backendRun(const Value& statementValue, const RecordType& recordType,
                                        const ListType& listType) {
  const Value statement = KorvelUnProxyLiteral(statementValue);
  if (statement.text().empty()) throw InternalInconsistencyException("Statement produced null string");
  refuseWhileStreaming();
  try {
    MYSQL* handle = sendText(statement, "run statement");
    StatementResult outcome;
    if (mysql_field_count(handle) == 0) {
      outcome.count = static_cast<std::int64_t>(mysql_affected_rows(handle));
      if (std::optional<std::string> error = finishResults(true)) raiseEngineError(std::move(*error));
      return outcome;
    }
    mysql::Result result(mysql_store_result(handle));
    if (!result) raiseEngineError(mysql_error(handle));
    const unsigned fieldCount = mysql_num_fields(result.get());
    const MYSQL_FIELD* fields = mysql_fetch_fields(result.get());
    for (unsigned c = 0; c < fieldCount; ++c) outcome.columns.emplace_back(fields[c].name, fields[c].name_length);
    outcome.returnsRows = true;
    outcome.rows = readRecords(result.get(), recordType, listType);
    result.reset();
    if (std::optional<std::string> error = finishResults(false)) raiseEngineError(std::move(*error));
    return outcome;
  } catch (...) {
    rethrowFailure(statement);
  }
}

// The most common kinds are added here as the server's bytes, inlined into
// the row loop; decodeField makes the rest, logs, and raises for what cannot
// be had.
inline void KorvelMySQL::addField(RecordBuilder& records, const Column& column, char* data, unsigned long length,
                                  unsigned level) const {
  const std::string_view bytes(data, length);
  if (level < 2) {
    if (column.kind == mysql::FieldKind::Bytes) return records.add(Field::bytes(bytes));
    // Digits are ASCII.
    if (column.kind == mysql::FieldKind::Number) return records.add(Field::literal(bytes));
    if (column.kind == mysql::FieldKind::Text && !_shouldTrim && isValidUTF8(bytes))
      return records.add(Field::text(bytes));
  }
  records.add(decodeField(column, data, length, level));
}

Ref<List> KorvelMySQL::readRecords(MYSQL_RES* result, const RecordType& recordType, const ListType& listType) {
  const auto rowCount = static_cast<std::size_t>(mysql_num_rows(result));
  const unsigned fieldCount = mysql_num_fields(result);
  const MYSQL_FIELD* fields = mysql_fetch_fields(result);
  // Column names become keys once per query.
  std::vector<Column> columns(fieldCount);
  std::vector<Value> keys(fieldCount);
  for (unsigned c = 0; c < fieldCount; ++c) {
    const std::string_view fieldName(fields[c].name, fields[c].name_length);
    Value key = Value::text(fieldName);
    if (key.isEmpty()) key = Value::textFromLatin1(fieldName);
    columns[c] = Column{key, static_cast<int>(fields[c].type), mysql::fieldKind(fields[c].type, fields[c].charsetnr)};
    keys[c] = std::move(key);
  }
  // The records' objects share blocks: made and released in a few steps.
  ResultArena arena;
  Ref<List> list = listType.newList(rowCount);
  // Records of the default type keep the fields' bytes and make Values only
  // when asked (RecordBuilder).
  RecordBuilder records(recordType, std::move(keys));
  const unsigned level = debugging();
  for (std::size_t r = 0; r < rowCount; ++r) {
    MYSQL_ROW row = mysql_fetch_row(result);
    const unsigned long* lengths = row ? mysql_fetch_lengths(result) : nullptr;
    if (!row || !lengths) throw SQLException(format("Row %u of %u could not be read", r, rowCount));
    for (unsigned c = 0; c < fieldCount; ++c) {
      if (row[c]) addField(records, columns[c], row[c], lengths[c], level);
      else records.add(Field::null());
    }
    list->append(records.finish());
  }
  return list;
}

Value KorvelMySQL::decodeField(const Column& column, char* data, unsigned long length, unsigned level) const {
  const std::string_view text(data, length);
  if (level >= 2)
    debug("%@ type:%d size: %d val:%*.*s\n", column.key, column.type, length, static_cast<int>(length),
          static_cast<int>(length), data);
  Value value;
  switch (column.kind) {
    case mysql::FieldKind::Bytes:
      return Value::bytes(data, length);
    case mysql::FieldKind::ExactText:
      value = Value::text(text);
      break;
    case mysql::FieldKind::Number:
      value = KorvelNewLiteral(data, length);
      break;
    case mysql::FieldKind::Text:
      value = Value::text(_shouldTrim ? mysql::trimmed(text) : text);
      break;
    case mysql::FieldKind::Timestamp:
      value = mysql::timestampValue(text);
      if (level >= 2) debug("Parsed '%@' as '%@'\n", mysql::timestampLogText(text), value);
      break;
  }
  // A value that cannot be had is an error, never an empty slot: the
  // caller would take it for a value the server sent.
  if (value.isEmpty())
    throw SQLException(format("Cannot read the value '%@' of column %@ (type %d) as %s", Value::textFromLatin1(text),
                              column.key, column.type,
                              column.kind == mysql::FieldKind::Timestamp ? "a date" : "UTF-8 text"));
  return value;
}

}  // namespace korvel
