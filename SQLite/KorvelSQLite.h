// KorvelSQLite: the SQLite backend.
//
// The database setting is the path of the database file, which the engine
// creates when it does not exist; user and password play no part. The
// connection is opened on demand and kept until disconnect. Every
// connection waits up to the configuration's busyTimeout for a lock that
// another connection holds before a statement fails with "database is
// locked".
//
// Values: integers come back as int32 numbers when they fit, else as int64;
// reals as doubles; texts as texts (up to an embedded NUL), and a TEXT
// value whose bytes are not UTF-8 as the byte buffer of those bytes; BLOBs
// as byte buffers; NULL as an empty record slot (not the null marker).
// The engine has no date type: dates are written (quoted or bound) as texts
// in its own date format, in UTC and to the microsecond, "YYYY-MM-DD
// HH:MM:SS.ffffff", which its date functions read and which sort in time
// order; they read back as those texts (get<time_point> reads them, and the
// numbers of seconds since 2001-01-01 UTC that earlier versions wrote).
// Statements report no row count: execute returns -1.
//
// Errors are SQLException with the engine's message and its extended result
// code under kErrorNumberKey ("database is locked" is SQLITE_BUSY, 5).
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>

#include "korvel/korvel.h"

struct sqlite3;
struct sqlite3_stmt;

namespace korvel {

class KorvelSQLite final : public Korvel {
 public:
  explicit KorvelSQLite(KorvelConfig config);
  ~KorvelSQLite() override;

  bool backendConnect() override;
  void backendDisconnect() override;
  std::int64_t backendExecute(const StatementList& info) override;
  Ref<List> backendQuery(const Value& statement, const RecordType& recordType,
                         const ListType& listType) override;
  // X'00ABFF': 2 × length + 3 bytes, no NUL.
  std::uint32_t lengthOfEscapedBLOB(const Bytes& blob) override;
  std::uint32_t copyEscapedBLOB(const Bytes& blob, char* into) override;
  // Dates become texts, 'YYYY-MM-DD HH:MM:SS.ffffff' in UTC (sqlite::dateText);
  // the rest as the base.
  std::string quote(const Value& value) override;
  using Korvel::quote;
  // The engine's own answer: autocommit is off while a transaction is open,
  // also after a COMMIT that failed with "database is locked".
  bool backendInTransaction() const override;
  // The host's answer, and SQLITE_BUSY with its extended codes: the lock
  // the transaction needs is held beyond busyTimeout, or waiting for it
  // would deadlock (two transactions that read, then both write), or (in WAL
  // mode) the transaction read a snapshot that another has since written
  // over.
  bool retryableTransactionError(const Exception& error) const override;
  // Rows whenever the prepared statement has result columns (RETURNING,
  // PRAGMA); the engine has no command tags and no counts.
  StatementResult backendRun(const Value& statement, const RecordType& recordType,
                             const ListType& listType) override;
  // sqlite3_interrupt: the running statement fails with "interrupted".
  bool cancel() override;
  // sqlite3_bind_*: texts as text, byte buffers as BLOBs, booleans as 1 or
  // 0, dates as texts (as quote writes them). Every statement
  // of the text gets the parameters it names.
  std::int64_t backendExecuteWithParameters(const Value& statement, const std::vector<Value>& parameters) override;
  Ref<List> backendQueryWithParameters(const Value& statement, const std::vector<Value>& parameters,
                                       const RecordType& recordType, const ListType& listType) override;
  // Steps the query's statement, one row at a time.
  std::unique_ptr<RowCursor> backendStream(const Value& statement, const std::vector<Value>& parameters) override;
  // One prepared INSERT, bound and stepped for every row, in a transaction
  // of the load's own or a savepoint of the caller's (load.cpp).
  std::unique_ptr<RowSink> backendLoad(const LoadTarget& target) override;
  // A kept sqlite3_stmt, prepared again on a new connection (load.cpp).
  std::unique_ptr<PreparedHandle> backendPrepare(const Value& statement, std::size_t parameterCount) override;
  // The same for any statement; the statements after the first in the text
  // run at the end of its rows, as run() runs them.
  std::unique_ptr<RowCursor> backendRunStream(const Value& statement) override;
  // [name] and `name` are quoted names.
  SQLDialect sqlDialect() const override {
    return {.backslashEscapes = false, .escapeStrings = false, .dollarQuotes = false, .hashComments = false,
            .nestedComments = false, .bracketNames = true};
  }

 private:
  using Clock = std::chrono::steady_clock;
  // Closes the engine handle, out of reach of cancel() first.
  void closeHandle() noexcept;
  friend class SQLiteCursor;
  friend class SQLiteLoader;
  friend class SQLitePrepared;
  // Steps a bound statement from its first row to its end, each row made a
  // record of `list`; raises the engine's error.
  void collectRows(sqlite3_stmt* statement, const RecordType& recordType, List& list);
  void runStatements(const std::string& sql, const std::vector<Value>* parameters = nullptr);
  Ref<List> runQuery(const Value& statement, const std::vector<Value>* parameters, const RecordType& recordType,
                     const ListType& listType);
  // Prepares the first statement of the text; raises with the engine's
  // message. `rest` gets the offset of the text after that statement.
  sqlite3_stmt* prepareFirst(const Value& statement, std::size_t* rest = nullptr);
  // The first step of a statement, tried again while a lock that may be
  // waited out blocks it.
  int firstStep(sqlite3_stmt* statement);
  Clock::time_point busyDeadline() const;
  bool mayRetryBusy(int rc, Clock::time_point deadline) const;
  static int waitForLock(void* client, int tries);
  // When the current wait for another connection's lock began.
  Clock::time_point waitingSince_;

  struct Closer {
    void operator()(sqlite3* db) const noexcept;
  };
  // The open engine connection, or empty while closed. Owned: closing the
  // client or destroying it closes the handle exactly once.
  std::unique_ptr<sqlite3, Closer> extra;
  // The open handle as cancel() may reach it from another thread: set after
  // the handle opened, cleared before it closes, both under cancelMutex_, so
  // that sqlite3_interrupt never meets a closed handle.
  std::mutex cancelMutex_;
  sqlite3* interruptible_ = nullptr;
};

}  // namespace korvel
