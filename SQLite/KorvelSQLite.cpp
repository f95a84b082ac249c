#include "KorvelSQLite.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <mutex>
#include <climits>
#include <cstring>
#include <thread>

#include "korvel/module.h"

namespace korvel {

namespace {

constexpr char kBlobMarker[] = "'?'''?'";
constexpr std::uint32_t kBlobMarkerLength = 7;

// A prepared statement, finalised on every way out of a query.
struct StatementHandle {
  sqlite3_stmt* stmt = nullptr;
  ~StatementHandle() { if (stmt) sqlite3_finalize(stmt); }
};

// The value of one column of the current row, by the stored value's own
// type. One column call per field: the value's own readers then give its
// type and contents. The column's value is "unprotected" (not guarded by the
// engine's mutex); connections run in multi-thread mode under the client's
// lock, so nothing else touches it meanwhile.
Value columnValue(sqlite3_stmt* stmt, int column) {
  sqlite3_value* value = sqlite3_column_value(stmt, column);
  switch (sqlite3_value_type(value)) {
    case SQLITE_INTEGER: {
      // Read all 64 bits: the 32-bit reader would silently drop the high bits.
      sqlite3_int64 v = sqlite3_value_int64(value);
      if (v >= INT32_MIN && v <= INT32_MAX) return Value::int32(static_cast<std::int32_t>(v));
      return Value::int64(v);
    }
    case SQLITE_FLOAT:
      return Value::float64(sqlite3_value_double(value));
    case SQLITE_TEXT: {
      const char* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
      if (!text) return {};
      // The text ends at its first NUL, as a C string does.
      int bytes = sqlite3_value_bytes(value);
      const void* nul = std::memchr(text, 0, static_cast<std::size_t>(bytes));
      std::size_t length = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - text)
                               : static_cast<std::size_t>(bytes);
      // Bytes stored as TEXT that are not UTF-8 (written by another program,
      // or by a cast from a BLOB) are kept as the byte buffer they are rather
      // than lost.
      Value decoded = Value::text(std::string_view(text, length));
      if (decoded.isEmpty() && length > 0) return Value::bytes(text, static_cast<std::size_t>(bytes));
      return decoded;
    }
    case SQLITE_BLOB: {
      const void* data = sqlite3_value_blob(value);
      int bytes = sqlite3_value_bytes(value);
      return Value::bytes(data, static_cast<std::size_t>(bytes));
    }
    default:  // SQLITE_NULL: the slot stays empty
      return {};
  }
}

// Binds the parameters each `$N` of the statement names. The host has
// checked the placeholders it found; the engine also reads `?`, `:name` and
// `@name`, which would silently stay NULL, so they are refused here. The
// values are bound without a copy: they outlive the statement's use.
void bindParameters(sqlite3* db, sqlite3_stmt* stmt, const std::vector<Value>& parameters) {
  const int count = sqlite3_bind_parameter_count(stmt);
  for (int i = 1; i <= count; ++i) {
    const char* name = sqlite3_bind_parameter_name(stmt, i);
    std::size_t number = 0;
    if (name && name[0] == '$') {
      const char* end = name + std::strlen(name);
      const auto [last, error] = std::from_chars(name + 1, end, number);
      if (error != std::errc() || last != end) number = 0;
    }
    if (number == 0 || number > parameters.size())
      throw InvalidArgumentException(format("SQLite parameter '%s' is not one of $1 to $%u; write placeholders as $N",
                                            name ? name : "?", static_cast<unsigned>(parameters.size())));
    const Value& value = parameters[number - 1];
    int rc = SQLITE_OK;
    switch (value.kind()) {
      case Kind::Boolean:
      case Kind::Int32:
      case Kind::Int64: rc = sqlite3_bind_int64(stmt, i, value.asInt64()); break;
      case Kind::Float:
      case Kind::Double: rc = sqlite3_bind_double(stmt, i, value.asDouble()); break;
      case Kind::Text:
      case Kind::Literal: {
        const std::string_view text = value.text();
        rc = sqlite3_bind_text64(stmt, i, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
        break;
      }
      case Kind::Bytes: {
        const Bytes* bytes = value.asBytes();
        rc = sqlite3_bind_blob64(stmt, i, bytes->length() ? bytes->data() : static_cast<const void*>(""),
                                 bytes->length(), SQLITE_STATIC);
        break;
      }
      case Kind::Date:
        rc = sqlite3_bind_double(stmt, i, value.asDate()->timeIntervalSinceReferenceDate());
        break;
      default: rc = sqlite3_bind_null(stmt, i); break;
    }
    if (rc != SQLITE_OK)
      throw SQLException(format("Unable to bind parameter $%u: %s", static_cast<unsigned>(number), sqlite3_errmsg(db)));
  }
}

}  // namespace

// close_v2: a stream's statement that is still open keeps the handle alive
// until the stream finalises it, instead of the close failing and leaking.
void KorvelSQLite::Closer::operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }

KorvelSQLite::KorvelSQLite(KorvelConfig config) : Korvel(std::move(config)) {}

KorvelSQLite::~KorvelSQLite() { disconnect(); }

bool KorvelSQLite::backendConnect() {
  if (connected()) return true;
  if (!database()) {
    debug("Connect to '%@' with no database configured", name());
    setConnectError("no database configured");
    return false;
  }
  purgeConnections();
  if (debugging()) debug("Connect to '%@' as %@", database(), name());
  sqlite3* handle = nullptr;
  // The host already runs one client's hooks one at a time under the client's
  // lock, so the engine's own per-call mutex (the serialized default) would
  // only add a lock round trip to every column read; the connection is opened
  // in multi-thread mode instead. Everything else is the engine's default.
  int rc = sqlite3_open_v2(database()->c_str(), &handle,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // sqlite3_open hands back a handle even on failure; it must be closed too.
  std::unique_ptr<sqlite3, Closer> owned(handle);
  if (rc != SQLITE_OK) {
    std::string reason = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    debug("Error connecting to '%@' (%@) - %s", name(), database(), reason);
    setConnectError(format("%s (%@)", reason, database()));
    extra.reset();
    return false;
  }
  // Without a busy handler, a statement that meets another connection's
  // lock fails at once; with it, the engine waits for the lock to go.
  sqlite3_busy_handler(owned.get(), &KorvelSQLite::waitForLock, this);
  extra = std::move(owned);
  {
    std::lock_guard<std::mutex> guard(cancelMutex_);
    interruptible_ = extra.get();
  }
  setConnected(true);
  if (debugging()) debug("Connected to '%@'", name());
  return true;
}

void KorvelSQLite::backendDisconnect() {
  if (!connected()) return;
  try {
    if (isInTransaction()) rollback();
    if (debugging()) debug("Disconnecting client %@", clientName());
    closeHandle();
    if (debugging()) debug("Disconnected client %@", clientName());
  } catch (...) {
    // When the rollback or a log line failed, the handle is still open:
    // closing it here keeps the file and its descriptor from leaking. After
    // the close, the reset finds nothing to close again.
    closeHandle();
    logDisconnectError(std::current_exception());
  }
  setConnected(false);
}

void KorvelSQLite::closeHandle() noexcept {
  {
    std::lock_guard<std::mutex> guard(cancelMutex_);
    interruptible_ = nullptr;
  }
  extra.reset();
}

bool KorvelSQLite::cancel() {
  std::lock_guard<std::mutex> guard(cancelMutex_);
  if (!interruptible_) return false;
  sqlite3_interrupt(interruptible_);
  return true;
}

StatementResult KorvelSQLite::backendRun(const Value& statementValue, const RecordType& recordType,
                                         const ListType& listType) {
  const Value statement = KorvelUnProxyLiteral(statementValue);
  if (statement.text().empty()) throw InternalInconsistencyException("Statement produced null string");
  if (!connect()) raiseUnableToConnect<SQLException>("run statement", statement);
  // The engine tells from the prepared statement whether it returns rows
  // (INSERT ... RETURNING does), and names the columns even of an empty
  // result; it is prepared once more by the query or statement that runs it.
  std::vector<std::string> columns;
  {
    StatementHandle prepared;
    const std::string_view text = statement.text();
    if (text.size() > static_cast<std::size_t>(INT_MAX))
      throw SQLException(format("Unable to prepare '%@': %s", statement, "the statement is too long"));
    const char* rest = nullptr;
    const Clock::time_point deadline = busyDeadline();
    for (int rc; (rc = sqlite3_prepare_v2(extra.get(), text.data(), static_cast<int>(text.size()), &prepared.stmt,
                                          &rest)) != SQLITE_OK;) {
      if (!mayRetryBusy(rc, deadline))
        throw SQLException(format("Unable to prepare '%@': %s", statement, sqlite3_errmsg(extra.get())));
    }
    const int n = prepared.stmt ? sqlite3_column_count(prepared.stmt) : 0;
    for (int i = 0; i < n; ++i) {
      const char* columnName = sqlite3_column_name(prepared.stmt, i);
      columns.emplace_back(columnName ? columnName : "");
    }
  }
  StatementResult result;
  if (columns.empty()) {
    result.count = backendExecute(StatementList{statement});
    return result;
  }
  result.returnsRows = true;
  result.columns = std::move(columns);
  result.rows = backendQuery(statement, recordType, listType);
  return result;
}

// The engine's own time-out handler sleeps up to 100 ms between tries, so
// against a writer that takes the lock again and again it starves, and fails
// after the time-out although the lock was free many times. Short, even
// sleeps catch the free moments.
int KorvelSQLite::waitForLock(void* client, int tries) {
  auto* self = static_cast<KorvelSQLite*>(client);
  if (tries == 0) self->waitingSince_ = Clock::now();
  if (Clock::now() - self->waitingSince_ >= std::chrono::duration<double>(std::max(self->config().busyTimeout, 0.0)))
    return 0;
  std::this_thread::sleep_for(std::chrono::microseconds(500));
  return 1;
}

// Whether a step that met a lock may simply be tried again: the statement
// ran outside any transaction, so the engine rolled back whatever it began.
// The engine's busy handler waits for most locks, but not where waiting
// could deadlock (two connections both reading, then both wanting to
// write), and a fresh file hits that at once; the time-out still bounds the
// retries.
bool KorvelSQLite::mayRetryBusy(int rc, Clock::time_point deadline) const {
  if ((rc & 0xff) != SQLITE_BUSY || !sqlite3_get_autocommit(extra.get()) || Clock::now() >= deadline) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return true;
}

KorvelSQLite::Clock::time_point KorvelSQLite::busyDeadline() const {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(std::max(config().busyTimeout, 0.0)));
}

// Runs each statement of the text in turn, rows read and dropped.
void KorvelSQLite::runStatements(const std::string& sql, const std::vector<Value>* parameters) {
  const char* next = sql.c_str();
  const char* const end = next + sql.size();
  while (next < end) {
    StatementHandle prepared;
    const Clock::time_point deadline = busyDeadline();
    // Preparing reads the schema, which may meet a lock too.
    const char* rest = nullptr;
    for (int rc; (rc = sqlite3_prepare_v2(extra.get(), next, static_cast<int>(end - next), &prepared.stmt, &rest)) !=
                 SQLITE_OK;) {
      if (!mayRetryBusy(rc, deadline)) throw SQLException(format("%s", sqlite3_errmsg(extra.get())));
    }
    next = rest;
    if (!prepared.stmt) continue;  // white space or a comment
    if (parameters) bindParameters(extra.get(), prepared.stmt, *parameters);
    for (;;) {
      int rc;
      while ((rc = sqlite3_step(prepared.stmt)) == SQLITE_ROW) {
      }
      if (rc == SQLITE_DONE) break;
      const std::string reason = sqlite3_errmsg(extra.get());
      sqlite3_reset(prepared.stmt);
      if (!mayRetryBusy(rc, deadline)) throw SQLException(reason);
    }
  }
}

std::int64_t KorvelSQLite::backendExecute(const StatementList& info) {
  const Value statement = info.empty() ? Value() : KorvelUnProxyLiteral(info[0]);
  if (statement.text().empty()) throw InternalInconsistencyException("Statement produced null string");
  try {
    if (!connect())
      raiseUnableToConnect<SQLException>("execute statement", statement);
    // The engine reads the statement up to its first NUL; markers after it
    // must not take byte buffers that would never reach the engine.
    std::string_view text = statement.text();
    text = text.substr(0, text.find('\0'));
    std::uint32_t length = 0;
    std::string sql = insertBLOBs(info, text.data(), static_cast<std::uint32_t>(text.size()), kBlobMarker,
                                  kBlobMarkerLength, length);
    runStatements(sql);
    return -1;
  } catch (const Exception& e) {
    if (e.name() == kSQLConnectionException) disconnect();
    if (debugging()) debug("Error executing statement:\n%@\n%@", statement, e);
    throw;
  } catch (const std::exception& e) {
    if (debugging()) debug("Error executing statement:\n%@\n%s", statement, e.what());
    throw;
  }
}

std::int64_t KorvelSQLite::backendExecuteWithParameters(const Value& statement,
                                                        const std::vector<Value>& parameters) {
  try {
    if (!connect()) raiseUnableToConnect<SQLException>("execute statement", statement);
    runStatements(std::string(statement.text()), &parameters);
    return -1;
  } catch (const std::exception& e) {
    if (debugging()) debug("Error executing statement:\n%@\n%s", statement, e.what());
    throw;
  }
}

sqlite3_stmt* KorvelSQLite::prepareFirst(const Value& statement) {
  std::string_view text = statement.text();
  if (text.size() > static_cast<std::size_t>(INT_MAX))
    throw SQLException(format("Unable to prepare '%@': %s", statement, "the statement is too long"));
  sqlite3_stmt* prepared = nullptr;
  const char* rest = nullptr;
  if (sqlite3_prepare_v2(extra.get(), text.data(), static_cast<int>(text.size()), &prepared, &rest) != SQLITE_OK)
    throw SQLException(format("Unable to prepare '%@': %s", statement, sqlite3_errmsg(extra.get())));
  return prepared;
}

int KorvelSQLite::firstStep(sqlite3_stmt* statement) {
  int rc = statement ? sqlite3_step(statement) : SQLITE_DONE;
  for (const Clock::time_point deadline = busyDeadline(); statement && mayRetryBusy(rc, deadline);) {
    sqlite3_reset(statement);
    rc = sqlite3_step(statement);
  }
  return rc;
}

Ref<List> KorvelSQLite::backendQuery(const Value& statementValue, const RecordType& recordType,
                                     const ListType& listType) {
  const Value statement = KorvelUnProxyLiteral(statementValue);
  if (statement.text().empty()) throw InternalInconsistencyException("Statement produced null string");
  return runQuery(statement, nullptr, recordType, listType);
}

Ref<List> KorvelSQLite::backendQueryWithParameters(const Value& statement, const std::vector<Value>& parameters,
                                                   const RecordType& recordType, const ListType& listType) {
  return runQuery(statement, &parameters, recordType, listType);
}

Ref<List> KorvelSQLite::runQuery(const Value& statement, const std::vector<Value>* parameters,
                                 const RecordType& recordType, const ListType& listType) {
  // The records' objects share blocks: made and released in a few steps.
  ResultArena arena;
  Ref<List> list = listType.newList(2);
  StatementHandle prepared;
  try {
    if (!connect()) raiseUnableToConnect<SQLException>("run query", statement);
    prepared.stmt = prepareFirst(statement);
    if (parameters && prepared.stmt) bindParameters(extra.get(), prepared.stmt, *parameters);
    int rc = firstStep(prepared.stmt);
    if (rc == SQLITE_ROW) {
      const int n = sqlite3_column_count(prepared.stmt);
      // Column names become keys once per query; after the first record the
      // record type's shared key set serves every later row.
      std::vector<Value> keys(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) {
        const char* columnName = sqlite3_column_name(prepared.stmt, i);
        keys[i] = Value::text(columnName ? columnName : "");
      }
      std::vector<Value> values(static_cast<std::size_t>(n));
      Ref<KeySet> shared;
      bool first = true;
      do {
        for (int i = 0; i < n; ++i) values[i] = columnValue(prepared.stmt, i);
        if (shared) {
          list->append(recordType.newWithValues(values.data(), shared));
        } else {
          Value record = recordType.newWithValues(values.data(), keys.data(), static_cast<std::uint32_t>(n));
          if (first) shared = recordType.keysOf(record);
          list->append(std::move(record));
        }
        first = false;
        rc = sqlite3_step(prepared.stmt);
      } while (rc == SQLITE_ROW);
    }
    if (rc != SQLITE_DONE) throw SQLException(format("%s", sqlite3_errmsg(extra.get())));
    return list;
  } catch (const Exception& e) {
    if (prepared.stmt) {
      sqlite3_finalize(prepared.stmt);
      prepared.stmt = nullptr;
    }
    if (e.name() == kSQLConnectionException) disconnect();
    if (debugging()) debug("Error executing statement:\n%@\n%@", statement, e);
    throw;
  } catch (const std::exception& e) {
    // A caller's record or list type may raise any kind; it is logged the
    // same way and goes on unchanged (the statement is finalised on the way).
    if (debugging()) debug("Error executing statement:\n%@\n%s", statement, e.what());
    throw;
  }
}

// A stream over one prepared statement; the statement is finalised with the
// cursor, also after the client disconnected (close_v2 waits for it).
class SQLiteCursor final : public RowCursor {
 public:
  SQLiteCursor(KorvelSQLite& client, const Value& statement, const std::vector<Value>& parameters)
      : client_(client), statement_(statement), parameters_(parameters), epoch_(client.connectionEpoch()) {
    prepared_.stmt = client_.prepareFirst(statement_);
    if (!prepared_.stmt) return;  // white space or a comment: no rows, no columns
    bindParameters(client_.extra.get(), prepared_.stmt, parameters_);
    const int n = sqlite3_column_count(prepared_.stmt);
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(prepared_.stmt, i);
      names_.emplace_back(name ? name : "");
    }
  }

  bool next() override {
    // After a disconnect the handle is a zombie kept for this statement.
    if (client_.connectionEpoch() != epoch_) raiseStreamOfDisconnectedClient(statement_, client_.name());
    if (!prepared_.stmt || done_) return false;
    const int rc = started_ ? sqlite3_step(prepared_.stmt) : client_.firstStep(prepared_.stmt);
    started_ = true;
    if (rc == SQLITE_ROW) return true;
    done_ = true;
    if (rc == SQLITE_DONE) return false;
    throw SQLException(format("Error executing %@: %s", statement_, sqlite3_errmsg(sqlite3_db_handle(prepared_.stmt))));
  }

  std::size_t columnCount() const override { return names_.size(); }
  std::string_view columnName(std::size_t i) const override { return names_.at(i); }

  // Read as columnValue reads (one column call, then the value's readers).
  Field field(std::size_t i) override {
    sqlite3_value* value = sqlite3_column_value(prepared_.stmt, static_cast<int>(i));
    switch (sqlite3_value_type(value)) {
      case SQLITE_INTEGER: return Field::int64(sqlite3_value_int64(value));
      case SQLITE_FLOAT: return Field::float64(sqlite3_value_double(value));
      case SQLITE_TEXT: {
        const char* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
        return Field::text({text, static_cast<std::size_t>(sqlite3_value_bytes(value))});
      }
      case SQLITE_BLOB: {
        const char* data = static_cast<const char*>(sqlite3_value_blob(value));
        return Field::bytes({data, static_cast<std::size_t>(sqlite3_value_bytes(value))});
      }
      default: return Field::null();
    }
  }

  Value value(std::size_t i) override { return columnValue(prepared_.stmt, static_cast<int>(i)); }

 private:
  KorvelSQLite& client_;
  Value statement_;
  // Bound without copies, so kept as long as the statement.
  std::vector<Value> parameters_;
  std::uint64_t epoch_;
  StatementHandle prepared_;
  std::vector<std::string> names_;
  bool started_ = false;
  bool done_ = false;
};

std::unique_ptr<RowCursor> KorvelSQLite::backendStream(const Value& statementValue,
                                                       const std::vector<Value>& parameters) {
  const Value statement = KorvelUnProxyLiteral(statementValue);
  if (!connect()) raiseUnableToConnect<SQLException>("run query", statement);
  return std::make_unique<SQLiteCursor>(*this, statement, parameters);
}

std::uint32_t KorvelSQLite::lengthOfEscapedBLOB(const Bytes& blob) {
  // The literal's length must fit the 32-bit count, or the caller would size
  // its buffer from a wrapped-around number and the copy would overrun it.
  if (blob.length() > (UINT32_MAX - 3u) / 2u)
    throw InvalidArgumentException(format("Byte buffer of %u bytes is too long for an SQLite literal",
                                          static_cast<unsigned long long>(blob.length())));
  return 2u * static_cast<std::uint32_t>(blob.length()) + 3u;
}

std::uint32_t KorvelSQLite::copyEscapedBLOB(const Bytes& blob, char* into) {
  static const char hex[] = "0123456789ABCDEF";
  const std::uint32_t length = static_cast<std::uint32_t>(blob.length());
  const std::uint8_t* bytes = blob.data();
  char* out = into;
  *out++ = 'X';
  *out++ = '\'';
  for (std::uint32_t i = 0; i < length; ++i) {
    *out++ = hex[bytes[i] >> 4];
    *out++ = hex[bytes[i] & 15];
  }
  *out++ = '\'';
  return static_cast<std::uint32_t>(out - into);
}

bool KorvelSQLite::backendInTransaction() const { return extra && !sqlite3_get_autocommit(extra.get()); }

std::string KorvelSQLite::quote(const Value& value) {
  if (const Date* date = value.asDate()) return Korvel::quote(Value::float64(date->timeIntervalSinceReferenceDate()));
  return Korvel::quote(value);
}

}  // namespace korvel

KORVEL_MODULE(korvel::KorvelSQLite)
