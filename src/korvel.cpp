#include "korvel/korvel.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>

#include "korvel/notification.h"
#include "korvel/runloop.h"

namespace korvel {

namespace {

// A name for messages when none is configured. A database setting that may
// carry a password (a URI, a keyword string) is never used for it.
std::string defaultName(const KorvelConfig& config) {
  if (config.clientName && !config.clientName->empty()) return *config.clientName;
  if (config.database && !config.database->empty()) {
    const std::string& db = *config.database;
    if (db.find("://") == std::string::npos && db.find('=') == std::string::npos) return db;
  }
  return config.backend;
}

}  // namespace

Korvel::Korvel(KorvelConfig config) : config_(std::move(config)) {
  debugging_.store(config_.debugging, std::memory_order_relaxed);
  _shouldTrim = config_.trim;
  if (!config_.name) config_.name = defaultName(config_);
}

Korvel::~Korvel() { dropPreparedHandles(true); }

void Korvel::setDatabase(std::optional<std::string> v) { auto g = lock(); config_.database = std::move(v); }
void Korvel::setUser(std::optional<std::string> v) { auto g = lock(); config_.user = std::move(v); }
void Korvel::setPassword(std::optional<std::string> v) { auto g = lock(); config_.password = std::move(v); }
void Korvel::setClientName(std::optional<std::string> v) { auto g = lock(); config_.clientName = std::move(v); }
void Korvel::setName(std::optional<std::string> v) { auto g = lock(); config_.name = std::move(v); }

void Korvel::debugMessage(std::string_view message) const {
  LogSink sink;
  {
    std::lock_guard<std::mutex> guard(sinkMutex_);
    sink = debugSink_;
  }
  if (sink) sink(message);
  else processLogMessage(message);
}

void Korvel::setDebugSink(LogSink sink) {
  std::lock_guard<std::mutex> guard(sinkMutex_);
  debugSink_ = std::move(sink);
}

// ---- Connection ---------------------------------------------------------------

bool Korvel::connect() {
  auto guard = lock();
  if (connected()) return true;
  connectError_.clear();
  connectNeedsPassword_ = false;
  bool reconnecting = hadConnection_ && !_names.empty() && !relistening_;
  if (!backendConnect() || !setUpSession()) return false;
  hadConnection_ = true;
  if (reconnecting) relisten();
  return connected();
}

bool Korvel::setUpSession() {
  for (const std::string& statement : config_.sessionSetup) {
    try {
      if (debugging()) debug("Session set-up of '%@': %s", name(), statement);
      // Any kind of statement: SET, PRAGMA, or a SELECT set_config(...),
      // which some engines run only as a query.
      run(statement);
    } catch (const Exception& e) {
      // A session without its settings would give other results than the
      // caller asked for (stale reads, another schema): no connection at all
      // is the honest answer, with the engine's reason.
      const std::string reason = format("session set-up statement \"%s\" failed: %@", statement, e.reason());
      debug("Error connecting to '%@': %s", name(), reason);
      disconnect();
      setConnectError(reason);
      return false;
    }
  }
  return true;
}

std::string Korvel::lastConnectError() const {
  auto guard = lock();
  return connectError_;
}

bool Korvel::lastConnectNeedsPassword() const {
  auto guard = lock();
  return connectNeedsPassword_;
}

void Korvel::setConnectNeedsPassword(bool needed) {
  auto guard = lock();
  connectNeedsPassword_ = needed;
}

bool Korvel::hasUserPasswordAndDatabase() {
  if (database() && user() && password()) return true;
  debug("Connect to '%@' with no user/password/database configured", name());
  setConnectError("no user/password/database configured");
  setConnectNeedsPassword(database() && user() && !password());
  return false;
}

void Korvel::setConnectError(std::string reason) {
  auto guard = lock();
  connectError_ = std::move(reason);
}

std::pair<std::string, Value> Korvel::unableToConnect(std::string_view action, const Value& statement) const {
  auto guard = lock();
  std::string reason = format("Unable to connect to '%@' to %@ %@", name(), action, statement);
  if (connectError_.empty()) return {std::move(reason), Value()};
  reason += ": " + connectError_;
  auto info = makeRef<Dictionary>(1);
  Value cause = Value::text(connectError_);
  if (cause.isEmpty()) cause = Value::textFromLatin1(connectError_);
  info->set(std::string(kCauseKey), cause);
  return {std::move(reason), Value(info)};
}

void Korvel::raiseUnableToConnect(std::string_view action, const Value& statement) const {
  auto [reason, info] = unableToConnect(action, statement);
  throw SQLConnectionException(std::move(reason), std::move(info));
}

void Korvel::relisten() {
  relistening_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{relistening_};
  auto names = makeRef<List>(_names.size());
  for (const std::string& channel : std::set<std::string>(_names)) {
    try {
      backendListen(channel);
      names->append(Value::text(channel));
    } catch (const Exception& e) {
      debug("Error listening again for %@ on '%@': %@", channel, name(), e);
    } catch (const std::exception& e) {
      debug("Error listening again for %@ on '%@': %s", channel, name(), e.what());
    }
  }
  auto info = makeRef<Dictionary>(1);
  info->set("Names", Value(names));
  auto note = Notification::make(std::string(kKorvelReconnectedNotification), this, info);
  // Like database notifications: observers run after the current callout of
  // this thread's loop when it runs, else later in the main thread.
  // A thread that is exiting has no loop any more.
  Ref<RunLoop> loop = RunLoop::current();
  if (loop && loop->currentMode()) {
    NotificationQueue::defaultQueue().enqueueNotification(note, PostASAP, 0, {});
  } else {
    performOnMainThread([note] { NotificationCenter::defaultCenter().post(note); });
  }
}

void Korvel::disconnect() {
  auto guard = lock();
  try {
    backendDisconnect();
  } catch (...) {
    // Backends swallow their own failures; this only guards against one that
    // does not, since disconnect runs on error paths and in destructors.
    logDisconnectError(std::current_exception());
  }
  // Whatever the backend did, a closed connection has no transaction left,
  // and no prepared statement: the next call prepares it again.
  inTransaction_ = false;
  setConnected(false);
  dropPreparedHandles(false);
}

void Korvel::logDisconnectError(std::exception_ptr error) const noexcept {
  try {
    try {
      std::rethrow_exception(error);
    } catch (const Exception& e) {
      debug("Error disconnecting from database (%@): %@", clientName(), e);
    } catch (const std::exception& e) {
      debug("Error disconnecting from database (%@): %s", clientName(), e.what());
    } catch (...) {
      debug("Error disconnecting from database (%@): %s", clientName(), "unknown exception");
    }
  } catch (...) {
  }
}

// ---- Statements and queries -----------------------------------------------------

namespace {

// Engines read statement text as a C string: everything after a NUL would be
// dropped without a word (a half-run INSERT reported as a success), so such a
// text is refused before anything reaches the engine.
void refuseNUL(const Value& statement, const char* what) {
  const std::string_view text = statement.text();
  const std::size_t at = text.find('\0');
  if (at == std::string_view::npos) return;
  // The statement is shown with \0 in place of each NUL, so that the
  // message itself holds none.
  std::string shown;
  for (char c : text) {
    if (c == '\0') shown += "\\0";
    else shown.push_back(c);
  }
  throw InvalidArgumentException(
      format("%s holds a NUL byte at offset %u: %s", what, static_cast<unsigned>(at), shown));
}

}  // namespace

std::int64_t Korvel::executeStatement(StatementList statement) { return executeStatement(std::move(statement), {}); }

std::int64_t Korvel::executeStatement(StatementList statement, std::vector<std::size_t> markers) {
  auto guard = lock();
  refuseWhileLoading();
  if (statement.empty()) statement.emplace_back(Value::text(""));
  refuseNUL(statement[0], "Statement");
  // Kept for the insertBLOBs of this statement only: a statement run inside
  // the backend's hook (a rollback) has its own, and this one's come back
  // afterwards.
  struct Marks {
    Korvel& client;
    const StatementList* outer;
    std::vector<std::size_t> outerOffsets;
    ~Marks() {
      client.markedStatement_ = outer;
      client.markerOffsets_ = std::move(outerOffsets);
    }
  } restore{*this, markedStatement_, std::move(markerOffsets_)};
  markedStatement_ = markers.empty() ? nullptr : &statement;
  markerOffsets_ = std::move(markers);
  return backendExecute(statement);
}

Ref<List> Korvel::query(std::string_view sql) {
  Value text = Value::text(sql);
  if (text.isEmpty() && !sql.empty()) throw InvalidArgumentException("Query is not valid UTF-8");
  return query(text);
}

Ref<List> Korvel::query(const Value& sql) { return query(sql, defaultRecordType(), defaultListType()); }

Ref<List> Korvel::query(const Value& sql, const RecordType& recordType, const ListType& listType) {
  auto guard = lock();
  refuseWhileLoading();
  refuseNUL(sql, "Query");
  return backendQuery(sql.isEmpty() ? Value::text("") : sql, recordType, listType);
}

Value Korvel::checkedStatement(std::string_view sql, const std::vector<Value>& parameters) const {
  refuseWhileLoading();
  Value text = Value::text(sql);
  if (text.isEmpty() && !sql.empty()) throw InvalidArgumentException("Statement is not valid UTF-8");
  if (text.isEmpty()) text = Value::text("");
  refuseNUL(text, "Statement");
  if (!parameters.empty()) checkPlaceholders(findPlaceholders(sql, sqlDialect()), parameters.size());
  return text;
}

std::int64_t Korvel::executeWithParameters(std::string_view sql, std::vector<Value> parameters) {
  auto guard = lock();
  const Value text = checkedStatement(sql, parameters);
  if (parameters.empty()) return backendExecute(StatementList{text});
  return backendExecuteWithParameters(text, parameters);
}

Ref<List> Korvel::queryWithParameters(std::string_view sql, std::vector<Value> parameters) {
  auto guard = lock();
  const Value text = checkedStatement(sql, parameters);
  if (parameters.empty()) return backendQuery(text, defaultRecordType(), defaultListType());
  return backendQueryWithParameters(text, parameters, defaultRecordType(), defaultListType());
}

std::unique_ptr<RowCursor> Korvel::openCursor(std::string_view sql, const std::vector<Value>& parameters) {
  auto guard = lock();
  const Value text = checkedStatement(sql, parameters);
  return backendStream(text, parameters);
}

std::int64_t Korvel::backendExecuteWithParameters(const Value& statement, const std::vector<Value>& parameters) {
  return backendExecute(StatementList{Value::text(withQuotedParameters(statement.text(), parameters))});
}

Ref<List> Korvel::backendQueryWithParameters(const Value& statement, const std::vector<Value>& parameters,
                                             const RecordType& recordType, const ListType& listType) {
  return backendQuery(Value::text(withQuotedParameters(statement.text(), parameters)), recordType, listType);
}

std::unique_ptr<RowCursor> Korvel::backendStream(const Value&, const std::vector<Value>&) {
  unsupported("backendStream");
}

StatementResult Korvel::run(std::string_view sql) {
  Value text = Value::text(sql);
  if (text.isEmpty() && !sql.empty()) throw InvalidArgumentException("Statement is not valid UTF-8");
  auto guard = lock();
  refuseWhileLoading();
  refuseNUL(text, "Statement");
  return backendRun(text.isEmpty() ? Value::text("") : text, defaultRecordType(), defaultListType());
}

RowStream Korvel::runStream(std::string_view sql) {
  Value text = Value::text(sql);
  if (text.isEmpty() && !sql.empty()) throw InvalidArgumentException("Statement is not valid UTF-8");
  auto guard = lock();
  refuseNUL(text, "Statement");
  std::unique_ptr<RowCursor> cursor = backendRunStream(text.isEmpty() ? Value::text("") : text);
  return RowStream(std::move(cursor), std::move(guard));
}

namespace {

// The rows of a statement that was run whole, given one at a time.
class ResultCursor final : public RowCursor {
 public:
  explicit ResultCursor(StatementResult result) : result_(std::move(result)) {
    if (result_.returnsRows && result_.rows && result_.columns.empty() && !result_.rows->empty()) {
      if (const Record* first = (*result_.rows)[0].asRecord(); first && first->keys())
        result_.columns = first->keys()->names();
    }
  }
  bool next() override {
    const std::size_t count = result_.rows ? result_.rows->size() : 0;
    if (row_ >= count) {
      row_ = count + 1;
      return false;
    }
    ++row_;
    return true;
  }
  std::size_t columnCount() const override { return result_.returnsRows ? result_.columns.size() : 0; }
  std::string_view columnName(std::size_t i) const override { return result_.columns.at(i); }
  // Views the value the result holds, which lives as long as the cursor.
  Field field(std::size_t i) override { return Field::of(at(i)); }
  Value value(std::size_t i) override { return at(i); }
  std::string commandTag() const override { return result_.tag; }
  std::int64_t affectedRows() const override { return result_.count; }

 private:
  const Value& at(std::size_t i) const {
    static const Value none;
    if (!result_.rows || row_ == 0 || row_ > result_.rows->size()) return none;
    const Record* record = (*result_.rows)[row_ - 1].asRecord();
    return record && i < record->size() ? (*record)[i] : none;
  }
  StatementResult result_;
  std::size_t row_ = 0;  // the current row, counted from 1; 0 before the first
};

}  // namespace

std::unique_ptr<RowCursor> Korvel::backendRunStream(const Value& statement) {
  return std::make_unique<ResultCursor>(backendRun(statement, defaultRecordType(), defaultListType()));
}

namespace {

// The first word of a statement after white space, comments and opening
// parentheses, upper-cased.
std::string leadingWord(std::string_view text) {
  std::size_t pos = 0;
  for (;;) {
    while (pos < text.size() && (std::isspace(static_cast<unsigned char>(text[pos])) || text[pos] == '(')) ++pos;
    if (text.substr(pos, 2) == "--") {
      pos = text.find('\n', pos);
    } else if (text.substr(pos, 2) == "/*") {
      pos = text.find("*/", pos + 2);
      if (pos != std::string_view::npos) pos += 2;
    } else {
      break;
    }
    if (pos == std::string_view::npos) return {};
  }
  std::string word;
  while (pos < text.size() && (std::isalnum(static_cast<unsigned char>(text[pos])) || text[pos] == '_'))
    word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(text[pos++]))));
  return word;
}

}  // namespace

Value Korvel::copyStatementText(std::string_view sql) {
  Value text = Value::text(sql);
  if (text.isEmpty() || sql.find('\0') != std::string_view::npos)
    throw InvalidArgumentException("The COPY statement is not valid UTF-8 without NUL bytes");
  // copyIn and copyOut run COPY statements and nothing else.
  if (leadingWord(sql) != "COPY") throw InvalidArgumentException(format("Not a COPY statement: %@", text));
  return text;
}

StatementResult Korvel::backendRun(const Value& statement, const RecordType& recordType, const ListType& listType) {
  static constexpr std::string_view kQueryWords[] = {"SELECT", "WITH", "VALUES", "SHOW", "EXPLAIN", "PRAGMA", "TABLE"};
  const std::string word = leadingWord(statement.text());
  StatementResult result;
  if (std::find(std::begin(kQueryWords), std::end(kQueryWords), word) == std::end(kQueryWords)) {
    result.count = backendExecute(StatementList{statement});
    return result;
  }
  result.returnsRows = true;
  result.rows = backendQuery(statement, recordType, listType);
  if (!result.rows) result.rows = makeRef<List>();
  if (!result.rows->empty()) {
    if (const Record* first = (*result.rows)[0].asRecord(); first && first->keys())
      result.columns = first->keys()->names();
  }
  return result;
}

bool Korvel::cancel() { return false; }

// ---- Quoting ------------------------------------------------------------------

std::string Korvel::quoteString(std::string_view text) const {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('\'');
  for (char c : text) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string Korvel::quote(std::string_view text) {
  if (!isValidUTF8(text))
    throw InvalidArgumentException(format("Cannot quote bytes that are not valid UTF-8 (%u bytes)",
                                          static_cast<unsigned>(text.size())));
  return quoteString(text);
}

namespace {

template <class T>
std::string quoteFloating(T v) {
  if (std::isnan(v)) return "'NaN'";
  if (std::isinf(v)) return v < 0 ? "'-Infinity'" : "'Infinity'";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

}  // namespace

std::string Korvel::quote(const Value& value) {
  switch (value.kind()) {
    case Kind::Empty:
    case Kind::Null: return "NULL";
    case Kind::Text: return quoteString(value.text());
    case Kind::Literal: return std::string(value.text());
    case Kind::Boolean: return value.asBool() ? "TRUE" : "FALSE";
    case Kind::Int32:
    case Kind::Int64: return std::to_string(value.asInt64());
    case Kind::Float: return quoteFloating(static_cast<float>(value.asDouble()));
    case Kind::Double: return quoteFloating(value.asDouble());
    case Kind::Date: {
      const Date& date = *value.asDate();
      // Microseconds, the finest any of the engines keeps.
      return quoteString(date.format("%Y-%m-%d %H:%M:%S.%f %z", date.zoneForOffsetText()));
    }
    case Kind::Bytes: {
      const Bytes& blob = *value.asBytes();
      std::string out(lengthOfEscapedBLOB(blob), '\0');
      out.resize(copyEscapedBLOB(blob, out.data()));
      return out;
    }
    default:
      throw InvalidArgumentException(
          format("Cannot quote a value of kind %s: %@", kindName(value.kind()), value));
  }
}

std::string Korvel::insertBLOBs(const StatementList& blobs, const char* statement, std::uint32_t length,
                                const char* marker, std::uint32_t markerLength, std::uint32_t& giving) {
  std::string_view text(statement, length);
  std::string_view mark(marker, markerLength);
  std::size_t next = 1;
  if (blobs.size() <= 1 || mark.empty()) {
    giving = length;
    return std::string(text);
  }
  // First pass sizes the result so the copy below never reallocates.
  std::size_t total = text.size();
  for (std::size_t i = 1; i < blobs.size(); ++i) {
    const Bytes* blob = blobs[i].asBytes();
    if (!blob)
      throw InvalidArgumentException(format("Statement element %u is not a byte buffer: %@",
                                            static_cast<unsigned>(i), blobs[i]));
    total += lengthOfEscapedBLOB(*blob);
  }
  // The markers execute() put in this very statement, when the backend
  // hands over its text as it was.
  const bool known = markedStatement_ == &blobs && markerOffsets_.size() == blobs.size() - 1 &&
                     KorvelUnProxyLiteral(blobs[0]).text() == text;
  std::string out;
  out.reserve(total);
  std::size_t pos = 0;
  while (next < blobs.size()) {
    const std::size_t at = known ? markerOffsets_[next - 1] : text.find(mark, pos);
    if (at == std::string_view::npos || at < pos || text.substr(at, mark.size()) != mark) break;
    out.append(text.substr(pos, at - pos));
    const Bytes& blob = *blobs[next++].asBytes();
    std::size_t start = out.size();
    out.resize(start + lengthOfEscapedBLOB(blob));
    std::uint32_t written = copyEscapedBLOB(blob, out.data() + start);
    out.resize(start + written);
    pos = at + mark.size();
  }
  if (next < blobs.size())
    throw InvalidArgumentException(format("Statement has %u byte buffers but only %u BLOB markers",
                                          static_cast<unsigned>(blobs.size() - 1),
                                          static_cast<unsigned>(next - 1)));
  out.append(text.substr(pos));
  giving = static_cast<std::uint32_t>(out.size());
  return out;
}

// ---- Transactions ---------------------------------------------------------------

bool Korvel::isInTransaction() const {
  auto guard = lock();
  return connected() && backendInTransaction();
}

bool Korvel::backendInTransaction() const { return inTransaction_; }

TransactionState Korvel::transactionState() const {
  auto guard = lock();
  return connected() ? backendTransactionState() : TransactionState::Idle;
}

TransactionState Korvel::backendTransactionState() const {
  return backendInTransaction() ? TransactionState::Open : TransactionState::Idle;
}

void Korvel::begin() {
  auto guard = lock();
  if (isInTransaction()) throw InternalInconsistencyException("Begin a transaction while already in a transaction");
  execute("BEGIN");
  inTransaction_ = true;
}

void Korvel::commit() {
  auto guard = lock();
  if (!isInTransaction()) throw InternalInconsistencyException("Commit while not in a transaction");
  if (backendTransactionState() == TransactionState::Failed) {
    // PostgreSQL answers the COMMIT of an aborted transaction with a
    // rollback and no error: the caller would take work that is lost for
    // committed. It is rolled back here (or the connection closed, should
    // that fail), and said so.
    abandonTransaction("an error aborted it");
    throw SQLException(format("Commit of a transaction on '%@' that an earlier error aborted: it was rolled back",
                              name()));
  }
  // The host's own record (used only by engines that cannot be asked)
  // assumes an engine ends a transaction whose COMMIT fails; engines that can
  // be asked answer for themselves, so a refused COMMIT stays open there.
  inTransaction_ = false;
  try {
    execute("COMMIT");
  } catch (const SQLConnectionException& e) {
    // The COMMIT may have reached the engine and been carried out; only its
    // reply is missing. Running the transaction again could do its work
    // twice, so the caller is told that nobody knows.
    auto info = makeRef<Dictionary>(2);
    info->set(std::string(kSQLStateKey), Value::textFromASCII(kTransactionResolutionUnknown));
    Value cause = Value::text(e.reason());
    info->set(std::string(kCauseKey), cause.isEmpty() ? Value::textFromLatin1(e.reason()) : cause);
    throw SQLConnectionException(format("The outcome of the transaction on '%@' is unknown: the connection was lost "
                                        "while COMMIT ran, so it may or may not have been committed: %@",
                                        name(), e.reason()),
                                 Value(info));
  }
}

void Korvel::rollback() {
  auto guard = lock();
  if (!isInTransaction()) return;
  inTransaction_ = false;
  execute("ROLLBACK");
}

// ---- Transaction runner ----------------------------------------------------------

namespace {

// A wait before retry `retry` (1 for the first): the back-off doubled per
// retry up to the cap, then a random time between half of it and all of it.
std::chrono::duration<double> retryWait(int retry, const TransactionOptions& options) {
  double wait = std::max(0.0, options.backoff);
  for (int i = 1; i < retry && wait < options.maxBackoff; ++i) wait *= 2;
  wait = std::min(wait, std::max(0.0, options.maxBackoff));
  thread_local std::mt19937_64 random{std::random_device{}()};
  return std::chrono::duration<double>(std::uniform_real_distribution<double>(wait / 2, wait)(random));
}

bool hasSQLState(const Exception& error, std::initializer_list<std::string_view> states) {
  const std::string state = error.sqlState();
  return std::find(states.begin(), states.end(), state) != states.end();
}

}  // namespace

bool Korvel::retryableTransactionError(const Exception& error) const {
  if (error.name() == kSQLConnectionException) return true;
  return error.name() == kSQLException && hasSQLState(error, {"40001", "40P01"});
}

void Korvel::runTransaction(const std::function<void(Korvel&)>& body, const TransactionOptions& options) {
  const int attempts = std::max(1, options.attempts);
  for (int attempt = 1;; ++attempt) {
    {
      auto guard = lock();
      if (attempt == 1 && isInTransaction())
        throw InternalInconsistencyException(
            format("A transaction is open on '%@' already: transaction() runs one of its own", name()));
      if (attemptTransaction(body, attempt < attempts)) return;
    }
    std::this_thread::sleep_for(retryWait(attempt, options));
  }
}

bool Korvel::attemptTransaction(const std::function<void(Korvel&)>& body, bool mayRetry) {
  // What failed before COMMIT was sent: the transaction is rolled back, and
  // run again when the engine asks for that and attempts remain.
  auto mayRunAgain = [&](const Exception& error) {
    const bool retry = mayRetry && retryableTransactionError(error);
    abandonTransaction("the transaction failed");
    if (!retry) return false;
    if (debugging()) debug("Running the transaction on '%@' again after: %@", name(), error);
    return true;
  };
  try {
    begin();
    body(*this);
  } catch (const Exception& e) {
    if (mayRunAgain(e)) return false;
    throw;
  } catch (...) {
    abandonTransaction("the transaction failed");
    throw;
  }
  // A connection lost in the body, whose error the body swallowed, took the
  // transaction with it before COMMIT could be sent.
  if (!connected()) {
    const SQLConnectionException lost(
        format("The connection of '%@' was lost during the transaction, which was not committed", name()));
    if (mayRunAgain(lost)) return false;
    throw lost;
  }
  try {
    commit();
    return true;
  } catch (const SQLConnectionException&) {
    // A COMMIT whose reply was lost (commit() says that its outcome is
    // unknown) may have been carried out: running the body again could do
    // its work twice.
    throw;
  } catch (const Exception& e) {
    // The engine refused the COMMIT (a serialization failure found at the
    // end, a certification conflict): nothing of it was committed.
    if (mayRunAgain(e)) return false;
    throw;
  }
}

void Korvel::abandonTransaction(std::string_view why) noexcept {
  auto guard = lock();
  std::string failure;
  try {
    if (!isInTransaction()) return;
    if (debugging()) debug("Rolling back the open transaction of '%@' (%s)", name(), why);
    rollback();
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  // A rollback that failed leaves the transaction in a state nobody knows;
  // a new connection has none.
  try {
    debug("Error rolling back the open transaction of '%@' (%s); disconnecting: %s", name(), why, failure);
  } catch (...) {
  }
  disconnect();
}

// ---- Notifications ------------------------------------------------------------

void Korvel::listen(const std::string& name) {
  auto guard = lock();
  // Connect before the name joins _names, so that a reconnection made here
  // listens again only for the names that were there before.
  connect();
  const bool added = _names.insert(name).second;
  try {
    backendListen(name);
  } catch (const SQLConnectionException&) {
    throw;  // the name stays: the reconnection listens for it
  } catch (const SQLException&) {
    // The server refused the name; kept, it would be refused again at every
    // reconnection.
    if (added) _names.erase(name);
    throw;
  }
}

void Korvel::unlisten(const std::string& name) {
  auto guard = lock();
  if (_names.erase(name) == 0) return;
  backendUnlisten(name);
}

void Korvel::notify(const std::string& name, const std::optional<std::string>& payload) {
  auto guard = lock();
  backendNotify(name, payload);
}

// ---- Default hooks --------------------------------------------------------------

void Korvel::unsupported(std::string_view hook) const {
  throw InternalInconsistencyException(
      format("The %@ backend does not implement %@", backendName(), hook));
}

bool Korvel::backendConnect() { unsupported("backendConnect"); }
void Korvel::backendDisconnect() { setConnected(false); }
std::int64_t Korvel::backendExecute(const StatementList&) { unsupported("backendExecute"); }
Ref<List> Korvel::backendQuery(const Value&, const RecordType&, const ListType&) { unsupported("backendQuery"); }
std::uint32_t Korvel::lengthOfEscapedBLOB(const Bytes&) { unsupported("lengthOfEscapedBLOB"); }
std::uint32_t Korvel::copyEscapedBLOB(const Bytes&, char*) { unsupported("copyEscapedBLOB"); }
void Korvel::backendListen(const std::string& name) {
  _names.erase(name);  // nothing listens for it
  unsupported("backendListen");
}
void Korvel::backendUnlisten(const std::string&) { unsupported("backendUnlisten"); }
void Korvel::backendNotify(const std::string&, const std::optional<std::string>&) { unsupported("backendNotify"); }
void Korvel::setOptions(Ref<Dictionary>) { unsupported("setOptions"); }

Value Korvel::dbToDateFromBuffer(const char* buffer, std::int32_t length) {
  if (!buffer || length <= 0) return {};
  std::string_view text(buffer, static_cast<std::size_t>(length));
  if (auto nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
  while (!text.empty() && std::strchr(" \t\n\v\f\r", text.back())) text.remove_suffix(1);
  // Seconds with any fraction to the microsecond, and an offset as %z or as
  // PostgreSQL writes it (+01, +05:30, +00:53:28).
  for (std::string_view fmt :
       {"%Y-%m-%d %H:%M:%S%. %z", "%Y-%m-%d %H:%M:%S%.%#z", "%Y-%m-%d %H:%M:%S%.", "%Y-%m-%d"}) {
    if (Ref<Date> d = Date::parse(text, fmt)) return Value(d);
  }
  return {};
}

}  // namespace korvel
