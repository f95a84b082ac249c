// Statements of KorvelPostgres: execution, the one place that tells a
// statement error from a lost connection, and the bytea literals that byte
// buffers are written in.
#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <climits>
#include <optional>
#include <cstdint>
#include <cstring>

#include "timestamp_text.h"
#include "KorvelPostgres.h"
#include "pg_cancel.h"
#include "parameters.h"
#include "pg_values.h"
#include "wait.h"

namespace korvel {

namespace {

constexpr char kBlobMarker[] = "'?'''?'";
constexpr std::uint32_t kBlobMarkerLength = 7;

// The server's error text; libpq hands over what the server sent, which is
// not UTF-8 when the server's messages are in another encoding.
std::string errorTextOf(pg_result* result, pg_conn* connection) {
  const char* text = result ? PQresultErrorMessage(result) : PQerrorMessage(connection);
  std::string_view bytes(text ? text : "");
  Value value = Value::text(bytes);
  if (value.isEmpty() && !bytes.empty()) value = Value::textFromLatin1(bytes);
  return std::string(value.text());
}

std::string sqlStateOf(pg_result* result) {
  const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  return state ? state : "";
}

// libpq quotes the statement around an error position ("LINE 1: ..." and a
// caret line). For a statement with byte buffers spliced in, that excerpt
// would show the buffers' bytes in the exception and in every log that
// prints it, so it is left out; the message and its position stay.
std::string withoutStatementExcerpt(const std::string& text) {
  std::string out;
  std::size_t pos = 0;
  bool skipCaret = false;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::size_t next = end == std::string::npos ? text.size() : end + 1;
    std::string_view line(text.data() + pos, next - pos);
    bool excerpt = line.substr(0, 5) == "LINE " && line.find(": ") != std::string_view::npos;
    bool caret = skipCaret && line.find_first_not_of(" \t") != std::string_view::npos &&
                 line[line.find_first_not_of(" \t")] == '^';
    if (!excerpt && !caret) out.append(line);
    skipCaret = excerpt;
    pos = next;
  }
  return out;
}

// The command tag's count as a signed 64-bit number: leading blanks and a
// sign allowed, digits up to the first other character, nothing gives 0.
std::int64_t parseCount(const char* text) {
  if (!text) return 0;
  while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\v' || *text == '\f' || *text == '\r')
    ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  std::uint64_t count = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    const std::uint64_t next = count * 10 + static_cast<std::uint64_t>(*text - '0');
    if (next < count) return negative ? INT64_MIN : INT64_MAX;  // saturate rather than wrap
    count = next;
  }
  if (count > static_cast<std::uint64_t>(INT64_MAX)) return negative ? INT64_MIN : INT64_MAX;
  return negative ? -static_cast<std::int64_t>(count) : static_cast<std::int64_t>(count);
}

bool hasDateTimeColumn(pg_result* result) {
  for (int c = 0; c < PQnfields(result); ++c)
    if (pg::isDateTimeType(PQftype(result, c))) return true;
  return false;
}

// Sent on a line of its own before a query's text, so that the excerpt of
// an error in the query ("LINE n: ..." and the caret under it) shows the
// query's own line, only numbered one more (see withoutPrefixLines).
constexpr std::string_view kQueryPrefix = "SET extra_float_digits=3;\n";

// An error's excerpt of the statement ("LINE n: ..." and the caret line under
// it) as the caller wrote the statement, without the `prefixLines` whole lines
// the client sent before it: the line's number goes down by as many, and the
// caret moves left by the digits the number loses.
std::string withoutPrefixLines(std::string text, std::size_t prefixLines) {
  if (prefixLines == 0) return text;
  const std::size_t at = text.rfind("\nLINE ");
  if (at == std::string::npos) return text;
  const std::size_t digits = at + 6;
  const std::size_t colon = text.find(':', digits);
  std::size_t number = 0;
  for (std::size_t i = digits; i < colon && colon != std::string::npos; ++i) {
    if (text[i] < '0' || text[i] > '9') return text;
    number = number * 10 + static_cast<std::size_t>(text[i] - '0');
  }
  if (colon == std::string::npos || number <= prefixLines) return text;
  const std::string renumbered = std::to_string(number - prefixLines);
  const std::size_t lost = (colon - digits) - renumbered.size();
  text.replace(digits, colon - digits, renumbered);
  const std::size_t caretLine = text.find('\n', digits);
  if (caretLine != std::string::npos && lost > 0 && text.compare(caretLine + 1, lost, std::string(lost, ' ')) == 0)
    text.erase(caretLine + 1, lost);
  return text;
}

// The error's position in the caller's statement: the server counts
// characters of the whole text sent, whose ASCII prefix comes first.
std::optional<std::int32_t> positionInStatement(pg_result* result, std::string_view prefix) {
  const char* field = result ? PQresultErrorField(result, PG_DIAG_STATEMENT_POSITION) : nullptr;
  if (!field) return std::nullopt;
  std::int64_t position = 0;
  const std::string_view text(field);
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), position);
  position -= static_cast<std::int64_t>(prefix.size());
  if (error != std::errc() || end != text.data() + text.size() || position < 1 || position > INT32_MAX)
    return std::nullopt;
  return static_cast<std::int32_t>(position);
}

bool succeeded(pg_result* result) {
  if (!result) return false;
  const ExecStatusType status = PQresultStatus(result);
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

}  // namespace

// The user information of a failed statement: the SQLSTATE of the failed
// result, or of the FATAL message that ended the connection; the server's
// text as psql shows it; the error's position in the caller's statement.
Value KorvelPostgres::errorInfo(const char* sqlState, const std::string& errorText,
                                std::optional<std::int32_t> position) const {
  std::string_view state = sqlState ? sqlState : "";
  if (state.empty() && PQstatus(connection()) != CONNECTION_OK) state = extra->lastFatalState;
  auto info = makeRef<Dictionary>(3);
  if (!state.empty()) info->set(std::string(kSQLStateKey), Value::textFromASCII(state));
  std::string_view message = errorText;
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.remove_suffix(1);
  if (!message.empty()) info->set(std::string(kMessageKey), Value::text(message));
  if (position) info->set(std::string(kPositionKey), Value::int32(*position));
  return Value(info);
}

void KorvelPostgres::raiseStatementError(const Value& statement, const std::string& errorText, const char* sqlState,
                                         std::optional<std::int32_t> position) {
  std::string reason = format("Error executing %@: %@", statement, errorText);
  // Notifications read with this reply are delivered whatever happens next;
  // a lost connection would free them with the handle.
  _checkNotifications(false);
  if (PQstatus(connection()) != CONNECTION_OK) {
    std::string message = errorText;
    if (extra->readTimedOut) {
      // The client closed it: libpq's word (a server gone) would mislead.
      reason = format("Error executing %@: %s", statement, readTimeoutReason());
      message = readTimeoutReason();
    } else {
      // Why the server closed the connection (an administrator's termination,
      // a recovery conflict) is in the connection's message or came as a
      // notice before the close, not in the result's.
      for (const std::string& why : {extra->lastFatal, errorTextOf(nullptr, connection())}) {
        std::string_view text = why;
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
        if (text.empty() || reason.find(text) != std::string::npos) continue;
        reason.append("\n").append(text);
        if (!message.empty() && message.back() != '\n') message.push_back('\n');
        message.append(text);
      }
    }
    Value info = errorInfo(sqlState, message, position);
    disconnect();
    throw SQLConnectionException(std::move(reason), std::move(info));
  }
  throw SQLException(std::move(reason), errorInfo(sqlState, errorText, position));
}

std::string KorvelPostgres::quoteString(std::string_view text) const { return pg::quoteText(text); }

std::string KorvelPostgres::quote(const Value& value) {
  if (const Date* date = value.asDate()) return pg::quoteDate(*date);
  return Korvel::quote(value);
}

void KorvelPostgres::afterFailure() noexcept {
  try {
    _checkNotifications(false);
  } catch (...) {
    // The statement's own error is the one the caller needs.
  }
  if (connected() && PQstatus(connection()) != CONNECTION_OK) disconnect();
}

void KorvelPostgres::raiseResultError(const Value& statement, postgres::PGResult& result, std::string_view prefix,
                                      bool showExcerpt) {
  std::string errorText = errorTextOf(result.get(), connection());
  const auto prefixLines = static_cast<std::size_t>(std::count(prefix.begin(), prefix.end(), '\n'));
  errorText = showExcerpt ? withoutPrefixLines(std::move(errorText), prefixLines) : withoutStatementExcerpt(errorText);
  // With byte buffers spliced in, the server's text is not the caller's.
  const std::optional<std::int32_t> position = showExcerpt ? positionInStatement(result.get(), prefix) : std::nullopt;
  const std::string sqlState = sqlStateOf(result.get());
  result.reset();
  raiseStatementError(statement, errorText, sqlState.c_str(), position);
}

std::string KorvelPostgres::readTimeoutReason() const {
  return format("no data from the server for %d seconds (readTimeout); the connection is closed",
                config().readTimeout);
}

postgres::PGResult KorvelPostgres::exec(const char* sql) {
  collectFetchAhead();
  floatDigitsMayChange();
  bool expired = false;
  postgres::PGResult result = postgres::exec(connection(), sql, config().readTimeout, expired);
  if (expired) extra->readTimedOut = true;
  return result;
}

postgres::PGResult KorvelPostgres::execParams(const char* sql, const pg::BoundParameters& parameters) {
  collectFetchAhead();
  floatDigitsMayChange();
  bool expired = false;
  postgres::PGResult result = postgres::execParams(connection(), sql, parameters, config().readTimeout, expired);
  if (expired) extra->readTimedOut = true;
  return result;
}

postgres::PGResult KorvelPostgres::execPrepared(const char* name, const pg::BoundParameters& parameters) {
  collectFetchAhead();
  floatDigitsMayChange();
  bool expired = false;
  postgres::PGResult result = postgres::execPrepared(connection(), name, parameters, config().readTimeout, expired);
  if (expired) extra->readTimedOut = true;
  return result;
}

postgres::PGResult KorvelPostgres::prepareNamed(const char* name, const char* sql,
                                                const pg::BoundParameters& parameters) {
  bool expired = false;
  postgres::PGResult result = postgres::prepare(connection(), name, sql, parameters, config().readTimeout, expired);
  if (expired) extra->readTimedOut = true;
  return result;
}

postgres::PGResult KorvelPostgres::collectResult() {
  bool expired = false;
  postgres::PGResult result = postgres::lastResult(connection(), config().readTimeout, expired);
  if (expired) extra->readTimedOut = true;
  return result;
}

void KorvelPostgres::awaitResult() {
  if (!postgres::awaitResult(connection(), config().readTimeout)) extra->readTimedOut = true;
}

postgres::PGResult KorvelPostgres::runStatement(const Value& statement, const std::vector<Value>* parameters,
                                                const StatementList* blobs, const char* prepared) {
  postgres::PGResult result;
  if (prepared) {
    const pg::BoundParameters bound(*parameters);
    result = execPrepared(prepared, bound);
  } else if (parameters) {
    const pg::BoundParameters bound(*parameters);
    result = execParams(std::string(statement.text()).c_str(), bound);
  } else {
    const std::string_view text = statement.text();
    std::uint32_t length = 0;
    const std::string sql = insertBLOBs(*blobs, text.data(), static_cast<std::uint32_t>(text.size()), kBlobMarker,
                                        kBlobMarkerLength, length);
    result = exec(sql.c_str());
  }
  if (!succeeded(result.get())) raiseResultError(statement, result, {}, !blobs || blobs->size() <= 1);
  return result;
}

std::int64_t KorvelPostgres::backendExecute(const StatementList& info) {
  const Value statement = info.empty() ? Value() : KorvelUnProxyLiteral(info[0]);
  if (statement.text().empty()) throw InternalInconsistencyException("Statement produced null string");
  return executeCounted(statement, nullptr, &info);
}

std::int64_t KorvelPostgres::backendExecuteWithParameters(const Value& statement,
                                                          const std::vector<Value>& parameters) {
  return executeCounted(statement, &parameters, nullptr);
}

std::int64_t KorvelPostgres::executeCounted(const Value& statement, const std::vector<Value>* parameters,
                                            const StatementList* blobs, const char* prepared) {
  refuseWhileStreaming();
  // The host promises connection on demand; PQexec on no connection would
  // only report a lost one.
  if (!connection() && !connect())
    raiseUnableToConnect("execute statement", statement);
  try {
    postgres::PGResult result = runStatement(statement, parameters, blobs, prepared);
    const std::int64_t count = parseCount(PQcmdTuples(result.get()));
    result.reset();
    restoreSessionSettings();
    _checkNotifications(false);
    return count;
  } catch (...) {
    afterFailure();
    throw;
  }
}

namespace {

// What a query knows of one result column, and the column's cache of the
// last short value it decoded. Short texts repeat (status words, small numbers,
// booleans), so a text of up to kCachedLength bytes equal to the column's
// previous one takes that value again without decoding.
constexpr int kCachedLength = 20;

}  // namespace

struct KorvelPostgres::Column {
  Value key;
  Oid type = 0;
  int modifier = 0;
  int format = 0;
  int cachedLength = -1;  // -1: nothing cached yet, so nothing matches
  // The cached text's bytes: a copy, since the result that held them may be
  // cleared before the next row comes (single-row mode).
  std::array<char, kCachedLength> cachedText{};
  Value cachedValue;
  pg::FieldReader reader;
  std::string scratch;  // the current field's bytea bytes
};

// Makes the records of a query's rows as results come: the columns are set
// up from the first result, every row of each result becomes a record.
//
// With the default record type a record keeps its fields as the server sent
// them (decoded only where the text is not the value: bytea's bytes, a
// timestamp's instant) and makes Values when first asked for one: a record
// is one object, which get<T> reads without making any. Any other record
// type gets Values, made once per column for short texts that repeat (the
// column's cache); so does every type at debugging level 3, whose log shows
// each array parsed.
class KorvelPostgres::RecordsBuilder {
 public:
  RecordsBuilder(KorvelPostgres& client, const RecordType& recordType, const ListType& listType,
                 std::size_t capacityHint)
      : arena_(),
        client_(client),
        recordType_(recordType),
        listType_(listType),
        capacityHint_(capacityHint),
        context_{client.shouldTrim(), client.debugging()},
        engineFields_(dynamic_cast<const DefaultRecordType*>(&recordType) && context_.debugging < 3),
        list_(listType.newList(capacityHint)) {}

  // Starts over: the rows of an earlier result set are not the query's
  // (a text of several statements gives the last statement's rows).
  void restart() {
    list_ = listType_.newList(capacityHint_);
    columns_.clear();
    records_.reset();
  }

  void add(pg_result* res) {
    if (!records_) describe(res);
    const int rows = PQntuples(res);
    const int fields = static_cast<int>(columns_.size());
    const unsigned level = context_.debugging;
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < fields; ++c) {
        if (engineFields_) records_->add(client_.recordField(res, r, c, columns_[c], context_, level));
        else records_->add(client_.fieldValue(res, r, c, columns_[c], context_, level));
      }
      list_->append(records_->finish());
    }
  }

  bool described() const noexcept { return records_.has_value(); }
  // Whether a column holds dates or times (or arrays of them), whose text
  // depends on the session's DateStyle.
  bool hasDateTimeColumn() const {
    for (const Column& column : columns_)
      if (pg::isDateTimeType(column.type)) return true;
    return false;
  }
  // Whether a column's text may depend on extra_float_digits: anything but
  // the built-in types whose output never holds a float (a user's type, a
  // domain or a record may hold one).
  bool hasFloatDigitsColumn() const {
    for (const Column& column : columns_)
      if (!textIgnoresFloatDigits(column.type)) return true;
    return false;
  }
  Ref<List> list() const { return list_; }

 private:
  static bool textIgnoresFloatDigits(Oid type) {
    static constexpr Oid kTypes[] = {
        16,   17,   18,   19,   20,   21,   23,   25,   26,   114,  142,  650,  790,  829,  869,  1042, 1043,
        1082, 1083, 1114, 1184, 1186, 1266, 1560, 1562, 1700, 2950, 3802,  // bool ... jsonb
        1000, 1001, 1002, 1003, 1005, 1007, 1009, 1014, 1015, 1016, 1028, 1182, 1183, 1115, 1185, 1187, 1231,
        199,  2951, 3807};  // their arrays
    return std::find(std::begin(kTypes), std::end(kTypes), type) != std::end(kTypes);
  }

  void describe(pg_result* res) {
    const int fields = PQnfields(res);
    columns_.resize(static_cast<std::size_t>(fields));
    std::vector<Value> keys(static_cast<std::size_t>(fields));
    for (int c = 0; c < fields; ++c) {
      Column& column = columns_[c];
      const char* fieldName = PQfname(res, c);
      column.key = Value::text(fieldName ? fieldName : "");
      if (column.key.isEmpty()) column.key = Value::textFromLatin1(fieldName ? fieldName : "");
      column.type = PQftype(res, c);
      column.modifier = PQfmod(res, c);
      column.format = PQfformat(res, c);
      column.reader = pg::fieldReader(column.type);
      keys[c] = column.key;
    }
    records_.emplace(recordType_, std::move(keys));
  }

  // The records' objects share blocks while the builder lives.
  ResultArena arena_;
  KorvelPostgres& client_;
  const RecordType& recordType_;
  const ListType& listType_;
  std::size_t capacityHint_;
  pg::DecodeContext context_;
  bool engineFields_;
  Ref<List> list_;
  std::vector<Column> columns_;
  std::optional<RecordBuilder> records_;  // once the columns are known
};

// Floats are exact only while extra_float_digits is above 0, and the setting
// is not one the server reports: through a transaction-mode pooler, another
// client's SET on the shared server connection would go unseen. Sent in the
// same message (or pipeline, with parameters), it holds for this query
// whatever connection the pooler picks.
//
// The rows come one at a time (libpq's single-row mode), each made into its
// record before the next is read: the whole result is never held beside its
// records, which halves the peak memory of a big query, and many small row
// results cost libpq less than one that keeps growing.
Ref<List> KorvelPostgres::queryRecords(const Value& statement, const std::vector<Value>* parameters,
                                       const RecordType& recordType, const ListType& listType,
                                       PreparedRun* prepared) {
  pg_conn* conn = connection();
  // Only a prepared query sent without the setting keeps it as it was; one
  // sent with it leaves it set, once it succeeded.
  const bool floatDigitsHeld =
      extra->floatDigitsHeld && prepared && !prepared->floatSetting && prepared->keepsSettings;
  const bool floatDigitsSet = prepared && prepared->floatSetting;
  floatDigitsMayChange();
  // The list is made before the rows' count is known.
  RecordsBuilder builder(*this, recordType, listType, 0);
  postgres::PGResult failure;
  ExecStatusType lastStatus = PGRES_EMPTY_QUERY;
  bool setEnded = false;
  // Takes the statement's results in order; the first error is kept, and
  // what follows it is only read.
  auto take = [&](postgres::PGResult result) {
    if (failure) return;
    const ExecStatusType status = PQresultStatus(result.get());
    if (status == PGRES_SINGLE_TUPLE || status == PGRES_TUPLES_OK) {
      if (setEnded) builder.restart();
      setEnded = status == PGRES_TUPLES_OK;
      // The closing result of a set holds no rows, but its columns when the
      // set had no rows.
      if (status == PGRES_SINGLE_TUPLE || !builder.described()) builder.add(result.get());
    } else if (status == PGRES_COMMAND_OK) {
      setEnded = true;
    } else {
      failure = std::move(result);
      return;
    }
    lastStatus = status;
  };
  std::string_view prefix;
  if (parameters) {
    pg::QueryOptions options;
    std::optional<pg::BoundParameters> bound;
    if (prepared) options = {prepared->name, prepared->floatSetting, prepared->singleRow};
    if (!prepared || !prepared->bound) bound.emplace(*parameters);
    pg::queryWithParameters(conn, std::string(statement.text()), bound ? *bound : *prepared->bound, take,
                            [this] { awaitResult(); }, options);
  } else {
    prefix = kQueryPrefix;
    std::string sql(kQueryPrefix);
    sql.append(statement.text());
    if (PQsendQuery(conn, sql.c_str()) == 1) {
      PQsetSingleRowMode(conn);
      bool first = true;
      for (;;) {
        awaitResult();
        pg_result* next = PQgetResult(conn);
        if (!next) break;
        postgres::PGResult result(next);
        // The first result is the float setting's.
        if (std::exchange(first, false) && PQresultStatus(next) == PGRES_COMMAND_OK) continue;
        take(std::move(result));
      }
    }
  }
  // No result at all: the connection failed (its message tells why).
  if (failure || lastStatus == PGRES_EMPTY_QUERY) raiseResultError(statement, failure, prefix);
  if (lastStatus == PGRES_COMMAND_OK)
    throw SQLException(format("Error executing %@: %s", statement, "query produced no result"));
  if (prepared) {
    prepared->floatColumns = builder.hasFloatDigitsColumn();
    prepared->rows = builder.list()->size();
    extra->floatDigitsHeld = extra->directSession && prepared->keepsSettings && (floatDigitsHeld || floatDigitsSet);
  }
  if (!sessionSettingsHold()) {
    const std::string style = PQparameterStatus(conn, "DateStyle");
    restoreSessionSettings();
    if (builder.hasDateTimeColumn())
      throw SQLException(format("Error executing %@: the query changed the session's DateStyle to %s, so its "
                                "dates and times cannot be read; ISO is set again, run the query again",
                                statement, style));
  }
  return builder.list();
}

Ref<List> KorvelPostgres::backendQuery(const Value& statementValue, const RecordType& recordType,
                                       const ListType& listType) {
  const Value statement = KorvelUnProxyLiteral(statementValue);
  if (statement.text().empty()) throw InternalInconsistencyException("Statement produced null string");
  return queryList(statement, nullptr, recordType, listType);
}

Ref<List> KorvelPostgres::backendQueryWithParameters(const Value& statement, const std::vector<Value>& parameters,
                                                     const RecordType& recordType, const ListType& listType) {
  return queryList(statement, &parameters, recordType, listType);
}

Ref<List> KorvelPostgres::queryList(const Value& statement, const std::vector<Value>* parameters,
                                    const RecordType& recordType, const ListType& listType, PreparedRun* prepared) {
  refuseWhileStreaming();
  // Connection on demand, as for statements.
  if (!connection() && !connect())
    raiseUnableToConnect("run query", statement);
  try {
    Ref<List> list = queryRecords(statement, parameters, recordType, listType, prepared);
    restoreSessionSettings();
    _checkNotifications(false);
    return list;
  } catch (...) {
    afterFailure();
    throw;
  }
}

StatementResult KorvelPostgres::backendRun(const Value& statementValue, const RecordType& recordType,
                                           const ListType& listType) {
  const Value statement = KorvelUnProxyLiteral(statementValue);
  if (statement.text().empty()) throw InternalInconsistencyException("Statement produced null string");
  refuseWhileStreaming();
  if (!connection() && !connect())
    raiseUnableToConnect("run statement", statement);
  postgres::PGResult result;
  try {
    result = exec(std::string(statement.text()).c_str());
    if (!succeeded(result.get())) raiseResultError(statement, result, {});
    StatementResult outcome;
    outcome.tag = PQcmdStatus(result.get());
    if (PQresultStatus(result.get()) == PGRES_TUPLES_OK) {
      if (!sessionSettingsHold() && hasDateTimeColumn(result.get())) {
        const std::string style = PQparameterStatus(connection(), "DateStyle");
        restoreSessionSettings();
        throw SQLException(format("Error executing %@: the statement changed the session's DateStyle to %s, so "
                                  "its dates and times cannot be read; ISO is set again, run it again",
                                  statement, style));
      }
      outcome.returnsRows = true;
      for (int c = 0; c < PQnfields(result.get()); ++c) outcome.columns.emplace_back(PQfname(result.get(), c));
      outcome.rows = recordsOf(result.get(), recordType, listType);
    } else {
      // Statements that report no count (CREATE TABLE) give an empty text.
      const char* tuples = PQcmdTuples(result.get());
      outcome.count = tuples && *tuples ? parseCount(tuples) : -1;
    }
    result.reset();
    restoreSessionSettings();
    _checkNotifications(false);
    return outcome;
  } catch (...) {
    result.reset();
    _checkNotifications(false);
    if (connected() && PQstatus(connection()) != CONNECTION_OK) disconnect();
    throw;
  }
}

bool KorvelPostgres::cancel() {
  std::string reason;
  if (canceller_->cancel(reason)) return true;
  if (reason.empty()) return false;
  throw SQLException(format("Unable to cancel the statement of '%@': %s", name(), reason));
}

// The rows of a result as records, every field decoded by its column type.
Ref<List> KorvelPostgres::recordsOf(pg_result* res, const RecordType& recordType, const ListType& listType) {
  RecordsBuilder builder(*this, recordType, listType, static_cast<std::size_t>(PQntuples(res)));
  builder.add(res);
  return builder.list();
}

bool KorvelPostgres::noteField(const Column& column, int length, unsigned level) const {
  if (level >= 2)
    debug("%@ type:%d mod:%d size: %d\n", column.key, column.type, column.modifier, length);
  if (column.format == 0) return true;
  processLog("Binary data treated as NSNull in %@ type:%d mod:%d size:%d\n", column.key, column.type,
             column.modifier, length);
  return false;
}

Field KorvelPostgres::recordField(pg_result* res, int row, int col, Column& column, const pg::DecodeContext& context,
                                  unsigned level) {
  // libpq gives a NULL a length of 0, so only an empty field needs asking.
  const int length = PQgetlength(res, row, col);
  if (length == 0 && PQgetisnull(res, row, col)) return Field::null();
  if ((level >= 2 || column.format != 0) && !noteField(column, length, level)) return Field::null();
  return pg::fieldOf(PQgetvalue(res, row, col), static_cast<std::size_t>(length), column.reader, context,
                     column.scratch);
}

Value KorvelPostgres::fieldValue(pg_result* res, int row, int col, Column& column, const pg::DecodeContext& context,
                                 unsigned level) {
  const int length = PQgetlength(res, row, col);
  if (length == 0 && PQgetisnull(res, row, col)) return pg::nullMarker();
  const char* text = PQgetvalue(res, row, col);
  const bool cacheable = length <= kCachedLength;
  if (cacheable && length == column.cachedLength &&
      std::memcmp(text, column.cachedText.data(), static_cast<std::size_t>(length)) == 0) {
    if (level >= 2) debug("%@ type:%d mod:%d size: %d\n", column.key, column.type, column.modifier, length);
    return column.cachedValue;
  }
  if (!noteField(column, length, level)) return pg::nullMarker();
  Value value = pg::newParseField(text, column.type, static_cast<std::size_t>(length), context);
  // A longer value could never match, so it does not displace the cached
  // one: holding it would only cost a reference count on every row.
  if (cacheable) {
    column.cachedValue = value;
    column.cachedLength = length;
    std::memcpy(column.cachedText.data(), text, static_cast<std::size_t>(length));
  }
  return value;
}

// ---- Operations offered to callers -------------------------------------------

Value KorvelPostgres::dataFromBLOB(const char* text) { return pg::dataFromBLOB(text); }

Value KorvelPostgres::newDateFromBuffer(const char* text, std::size_t length) {
  return pg::newDateFromBuffer(text, length);
}

Value KorvelPostgres::newParseField(const char* text, std::uint32_t typeOid, std::size_t length) {
  return pg::newParseField(text, typeOid, length, pg::DecodeContext{shouldTrim(), debugging()});
}

std::string& KorvelPostgres::quoteArray(const Value& list, std::string& into, bool quotingStrings) {
  return pg::quoteArray(list, into, quotingStrings, *this);
}

std::string KorvelPostgres::quoteArray(const Value& list, bool quotingStrings) {
  return pg::quoteArray(list, quotingStrings, *this);
}

// ---- bytea literals ----------------------------------------------------------

std::uint32_t KorvelPostgres::lengthOfEscapedBLOB(const Bytes& blob) { return pg::lengthOfEscapedBLOB(blob); }

std::uint32_t KorvelPostgres::copyEscapedBLOB(const Bytes& blob, char* into) { return pg::copyEscapedBLOB(blob, into); }

Value KorvelPostgres::dbToDateFromBuffer(const char* buffer, std::int32_t length) {
  return common::dbToDateFromBuffer(buffer, length);
}

}  // namespace korvel
