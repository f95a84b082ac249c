// The bulk loader and prepared statements of KorvelSQLite: one prepared
// statement kept and reused, which is the engine's own fast way in.
#include <sqlite3.h>

#include <climits>

#include "KorvelSQLite.h"
#include "sqlite_support.h"

namespace korvel {

using sqlite::bindParameters;

namespace {

// Prepares the one statement of the text; raises SQLException with the
// engine's message, and InvalidArgumentException when the text holds a
// second statement, which a kept statement would never run.
sqlite3_stmt* prepareOne(sqlite3* db, const Value& statement) {
  const std::string_view text = statement.text();
  if (text.size() > static_cast<std::size_t>(INT_MAX))
    throw SQLException(format("Unable to prepare '%@': %s", statement, "the statement is too long"));
  sqlite3_stmt* prepared = nullptr;
  const char* rest = nullptr;
  if (sqlite3_prepare_v3(db, text.data(), static_cast<int>(text.size()), SQLITE_PREPARE_PERSISTENT, &prepared,
                         &rest) != SQLITE_OK)
    sqlite::raiseError(db, format("Unable to prepare '%@': %s", statement, sqlite3_errmsg(db)), text);
  sqlite::StatementHandle owned{prepared};
  const char* end = text.data() + text.size();
  sqlite3_stmt* second = nullptr;
  if (rest && rest < end && sqlite3_prepare_v2(db, rest, static_cast<int>(end - rest), &second, nullptr) == SQLITE_OK &&
      second) {
    sqlite3_finalize(second);
    throw InvalidArgumentException(format("A prepared statement is one statement: %@", statement));
  }
  if (!prepared) throw InvalidArgumentException(format("A prepared statement needs a statement: %@", statement));
  owned.stmt = nullptr;
  return prepared;
}

// Leaves a kept statement ready for its next use whatever happened: reset
// (which ends the read it may hold open) and its bindings, which point into
// the caller's values, cleared.
struct Rewind {
  sqlite3_stmt* stmt;
  ~Rewind() {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};

}  // namespace

// ---- The loader -----------------------------------------------------------------

class SQLiteLoader final : public RowSink {
 public:
  SQLiteLoader(KorvelSQLite& client, const LoadTarget& target)
      : client_(client), table_(target.table), columns_(target.columns), epoch_(client.connectionEpoch()) {
    std::string sql = "INSERT INTO " + target.table + " (";
    for (std::size_t i = 0; i < target.columns.size(); ++i) sql += (i ? ", " : "") + target.columns[i];
    sql += ") VALUES (";
    for (std::size_t i = 0; i < target.columns.size(); ++i) sql += (i ? ", $" : "$") + std::to_string(i + 1);
    sql += ")";
    insert_.stmt = prepareOne(db(), Value::text(sql));
    // Inside the caller's transaction a savepoint, so that a failed load
    // takes back its own rows and nothing of the caller's.
    ownsTransaction_ = sqlite3_get_autocommit(db()) != 0;
    run(ownsTransaction_ ? "BEGIN" : "SAVEPOINT korvel_load");
    open_ = true;
  }

  ~SQLiteLoader() override {
    if (open_ && client_.connectionEpoch() == epoch_) takeBack();
  }

  void writeRow(std::span<const Value> row) override {
    if (client_.connectionEpoch() != epoch_)
      throw SQLConnectionException(format("The load into %s cannot go on: its client disconnected", table_));
    ++rows_;
    Rewind rewind{insert_.stmt};
    // The statement's parameters are $1 to $N in order: bound by index,
    // by the rule every parameter is bound by.
    for (std::size_t i = 0; i < row.size(); ++i)
      if (const int rc = sqlite::bindValue(insert_.stmt, static_cast<int>(i + 1), row[i], i + 1); rc != SQLITE_OK)
        fail(format("unable to bind column %s: %s", columns_[i], sqlite3_errmsg(db())), rc);
    // Another connection's lock is waited for by the busy handler, as for
    // every statement; inside the load's transaction nothing more may be
    // retried.
    const int rc = sqlite3_step(insert_.stmt);
    if (rc != SQLITE_DONE) fail(sqlite3_errmsg(db()), rc);
  }

  std::int64_t finish() override {
    if (client_.connectionEpoch() != epoch_)
      throw SQLConnectionException(format("The load into %s cannot go on: its client disconnected", table_));
    try {
      run(ownsTransaction_ ? "COMMIT" : "RELEASE korvel_load");
    } catch (...) {
      takeBack();
      throw;
    }
    open_ = false;
    return rows_;
  }

 private:
  sqlite3* db() const { return client_.extra.get(); }

  void run(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db(), sql, nullptr, nullptr, &error) == SQLITE_OK) return;
    const std::string reason = error ? error : sqlite3_errmsg(db());
    sqlite3_free(error);
    sqlite::raiseError(db(), format("The load into %s failed: %s", table_, reason));
  }

  // Rolls the load back: its own transaction, or its savepoint.
  void takeBack() noexcept {
    open_ = false;
    sqlite3_reset(insert_.stmt);
    sqlite3_exec(db(), ownsTransaction_ ? "ROLLBACK" : "ROLLBACK TO korvel_load; RELEASE korvel_load", nullptr,
                 nullptr, nullptr);
  }

  [[noreturn]] void fail(const std::string& reason, int code) {
    auto info = makeRef<Dictionary>(2);
    info->set(std::string(kRowKey), Value::int64(rows_));
    // As every engine error of the module: the extended result code.
    const int extended = sqlite3_extended_errcode(db());
    info->set(std::string(kErrorNumberKey), Value::int32(extended ? extended : code));
    sqlite3_reset(insert_.stmt);
    takeBack();
    throw SQLException(format("Row %u of the load into %s failed: %s", static_cast<unsigned long long>(rows_),
                              table_, reason),
                       Value(info));
  }

  KorvelSQLite& client_;
  std::string table_;
  std::vector<std::string> columns_;
  std::uint64_t epoch_;
  sqlite::StatementHandle insert_;
  bool ownsTransaction_ = false;
  bool open_ = false;
  std::int64_t rows_ = 0;
};

std::unique_ptr<RowSink> KorvelSQLite::backendLoad(const LoadTarget& target) {
  const Value table = Value::text(target.table);
  if (!connect()) raiseUnableToConnect("load rows into", table);
  return std::make_unique<SQLiteLoader>(*this, target);
}

// ---- Prepared statements --------------------------------------------------------

class SQLitePrepared final : public PreparedHandle {
 public:
  SQLitePrepared(KorvelSQLite& client, Value statement) : client_(client), statement_(std::move(statement)) {}

  std::int64_t execute(const std::vector<Value>& parameters) override {
    sqlite3_stmt* stmt = ready(parameters);
    Rewind rewind{stmt};
    int rc = client_.firstStep(stmt);
    while (rc == SQLITE_ROW) rc = sqlite3_step(stmt);
    if (rc != SQLITE_DONE)
      sqlite::raiseError(client_.extra.get(), sqlite3_errmsg(client_.extra.get()));
    return -1;
  }

  Ref<List> query(const std::vector<Value>& parameters, const RecordType& recordType,
                  const ListType& listType) override {
    ResultArena arena;
    Ref<List> list = listType.newList(2);
    sqlite3_stmt* stmt = ready(parameters);
    Rewind rewind{stmt};
    client_.collectRows(stmt, recordType, *list);
    return list;
  }

 private:
  // The statement on the client's current connection, with the parameters
  // bound; prepared anew after the client connected again.
  sqlite3_stmt* ready(const std::vector<Value>& parameters) {
    if (!client_.connect()) client_.raiseUnableToConnect("run statement", statement_);
    if (!prepared_.stmt || epoch_ != client_.connectionEpoch()) {
      // A statement of a closed connection is finalised first: that
      // connection closes with it.
      sqlite3_finalize(prepared_.stmt);
      prepared_.stmt = nullptr;
      prepared_.stmt = prepareOne(client_.extra.get(), statement_);
      epoch_ = client_.connectionEpoch();
    }
    bindParameters(client_.extra.get(), prepared_.stmt, parameters);
    return prepared_.stmt;
  }

  KorvelSQLite& client_;
  Value statement_;
  sqlite::StatementHandle prepared_;
  std::uint64_t epoch_ = 0;
};

std::unique_ptr<PreparedHandle> KorvelSQLite::backendPrepare(const Value& statement, std::size_t) {
  return std::make_unique<SQLitePrepared>(*this, statement);
}

}  // namespace korvel
