// KorvelMySQL: the MySQL and MariaDB backend, through the MariaDB client
// library (the MySQL client API).
//
// Private to the module: applications reach the class through
// Korvel::create({.backend = "MySQL", ...}). No client-library header is
// included here; the engine handles are forward-declared.
//
// Connection. The database setting is name, name@host or name@host:port,
// or a list of hosts, name@host1:port1,host2:port2 (splitDatabaseSetting);
// user and password are passed unchanged, and all three must be set (empty
// texts count). A connection attempt tries the hosts in order, each with the
// configuration's connectTimeout, until one connects; after a connection was
// lost, the next attempt begins with the host after the lost one (wrapping
// around), so a cluster's next live node takes over. Every connection talks utf8mb4, so
// texts with 4-byte characters arrive whole, runs with CLIENT_MULTI_STATEMENTS,
// and has its session time zone set to '+00:00' before it is reported as
// connected: TIMESTAMP texts are then UTC both ways, whatever the server's
// default zone. The configuration's readTimeout bounds each wait for the
// server (and each write to it); the library never reconnects by itself.
//
// Values of a query, by field type:
//   NULL                                   the null marker
//   TIMESTAMP                              a Date at that UTC instant, its
//                                          fraction of a second kept, shown
//                                          as "%Y-%m-%d %H:%M:%S %z"
//   BINARY, VARBINARY, BLOBs of the binary
//   character set, BIT, GEOMETRY           byte buffers
//   TEXT types (BLOB types of a text set)  texts, never trimmed
//   everything else (numbers, DATE,
//   DATETIME, TIME, YEAR, CHAR, VARCHAR,
//   ENUM, SET, JSON, DECIMAL ...)          texts of the server's digits and
//                                          characters, trimmed when the
//                                          client trims
// A value that cannot be given as its kind (a zero TIMESTAMP, text bytes
// that are not UTF-8) fails the query with SQLException naming the column.
//
// Quoting. Texts are quoted as the session reads them, asked of the server's
// status flags at the time of quoting: backslash escapes under the default
// sql_mode, doubled apostrophes under NO_BACKSLASH_ESCAPES (a text holding a
// NUL as _utf8mb4 X'hex', since that mode has no escape for it). Byte buffers are
// written as escaped strings, or as X'hex' under NO_BACKSLASH_ESCAPES. Since
// quoting depends on the session, quoting on a client that is not connected
// connects it first. Dates are written in UTC.
//
// Streams read the first result set with mysql_use_result, one row at a
// time. While one is open the protocol can carry nothing else: every other
// statement, query or stream of the client raises
// InternalInconsistencyException until it ends. Its end (the last row, a
// break, an exception) frees the result, which reads the rows left, and
// drains later result sets, so that the connection is in step again.
//
// Errors. Engine errors become SQLException with the library's message; when
// the server no longer answers a ping after a failure, SQLConnectionException,
// and the client is disconnected (the next call connects again). A result
// whose rows stop coming (the connection cut or killed while they are read)
// is such a failure on every path, never an empty result. An error inside a
// transaction has the server's transaction status read again, since an error
// reply carries none: isInTransaction() then tells whether the server rolled
// the transaction back (a deadlock does). In a text of several statements,
// an error of a later statement is raised too, after the remaining results
// are drained, so the connection stays usable.
//
// Invariants: `connected` is true exactly while `extra` holds a handle that
// this backend connected and whose session was set up (connectionLost
// empties `extra` just before it disconnects, under the same lock).
// Thread-safety: hooks run under the client's lock (the host takes it); the
// quoting entry points take it themselves, since the host calls them without.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "database_setting.h"
#include "fields.h"
#include "korvel/korvel.h"

struct st_mysql;
struct st_mysql_res;

namespace korvel {

namespace mysql {
// Owners of client-library handles: a connection is closed, a result freed,
// exactly once, on every way out.
struct HandleCloser {
  void operator()(st_mysql* handle) const noexcept;
};
struct ResultFreer {
  void operator()(st_mysql_res* result) const noexcept;
};
using Handle = std::unique_ptr<st_mysql, HandleCloser>;
using Result = std::unique_ptr<st_mysql_res, ResultFreer>;
}  // namespace mysql

class MySQLCursor;

class KorvelMySQL final : public Korvel {
 public:
  explicit KorvelMySQL(KorvelConfig config);
  // Disconnects when connected (rolling back an open transaction).
  ~KorvelMySQL() override;

  // ---- Host hooks ---------------------------------------------------------
  // Connects and sets the session up; false (with the reason logged and in
  // lastConnectError) when either fails. Never raises.
  bool backendConnect() override;
  // Rolls back an open transaction, then closes; never raises.
  void backendDisconnect() override;
  // Runs the statement with its byte buffers spliced in; gives the affected
  // rows of its first statement. Raises as described at the top.
  std::int64_t backendExecute(const StatementList& info) override;
  // Runs a query; one record per row of its first result set, values by the
  // table at the top. A statement without a result set raises SQLException.
  Ref<List> backendQuery(const Value& statement, const RecordType& recordType,
                         const ListType& listType) override;
  // The byte buffer as a string literal the session reads back exactly.
  // Raises InvalidArgumentException when it would not fit a 32-bit count, and
  // SQLConnectionException when the session cannot be reached to ask its mode.
  std::uint32_t lengthOfEscapedBLOB(const Bytes& blob) override;
  std::uint32_t copyEscapedBLOB(const Bytes& blob, char* into) override;
  // Dates in UTC: through their own calendar format when it is shorter than
  // 18 characters, else as "%Y-%m-%d %H:%M:%S" with the fraction of a second
  // when there is one. Everything else as the host quotes it.
  std::string quote(const Value& value) override;
  using Korvel::quote;
  // The text as a string literal for the session's sql_mode (see above).
  std::string quoteString(std::string_view text) const override;
  // Backslash escapes as the session's sql_mode has them (connects when
  // needed, as quoting does), # comments. Parameters are written in as
  // quote() gives them: the prepared-statement protocol would give results
  // in other kinds than queries give.
  // X'hex' in every sql_mode: the escaped form keeps raw bytes, which a
  // statement's text (UTF-8) cannot hold.
  std::string quoteBytesInText(const Value& bytes) override;
  SQLDialect sqlDialect() const override {
    return {.backslashEscapes = !noBackslashEscapes(), .escapeStrings = false, .dollarQuotes = false,
            .hashComments = true, .nestedComments = false, .bracketNames = false};
  }
  // The server's own answer (SERVER_STATUS_IN_TRANS of the last reply).
  bool backendInTransaction() const override;
  // The host's answer, and errors 1213 (deadlock, also Galera's
  // certification conflict) and 1205 (lock wait time-out).
  bool retryableTransactionError(const Exception& error) const override;
  // KILL QUERY for this connection's server thread, sent over a second
  // connection with the same settings (the client's own is busy). Any
  // thread, without the client's lock. Raises SQLException with the server's
  // reason when the second connection or the KILL fails.
  bool cancel() override;
  // Rows when the statement gives a result set (SELECT, SHOW, and MariaDB's
  // INSERT/DELETE ... RETURNING), else the affected rows, as the server
  // tells from its reply rather than from the statement's first word.
  StatementResult backendRun(const Value& statement, const RecordType& recordType,
                             const ListType& listType) override;
  // mysql_use_result, row by row, values as a query gives them (parameters
  // written in as for a query). The client runs nothing else until the
  // stream ends.
  std::unique_ptr<RowCursor> backendStream(const Value& statement, const std::vector<Value>& parameters) override;
  // Multi-row INSERTs up to max_allowed_packet, in a transaction of the
  // load's own or a savepoint of the caller's (load.cpp).
  std::unique_ptr<RowSink> backendLoad(const LoadTarget& target) override;
  // The same for any statement: one without rows gives its count.
  std::unique_ptr<RowCursor> backendRunStream(const Value& statement) override;

 private:
  friend class MySQLCursor;
  friend class MySQLLoader;
  // How the values of one column of a result are read.
  struct Column {
    Value key;
    int type = 0;
    mysql::FieldKind kind = mysql::FieldKind::Text;
  };
  // Raises InternalInconsistencyException while a stream is open: its rows
  // are still on their way, and the server takes no other command before
  // they were all read.
  void refuseWhileStreaming() const;
  // Ends the open stream before its connection closes: its result is freed
  // while the handle it reads from still exists.
  void abandonStream() noexcept;
  // The one place that tells a lost connection from a statement error:
  // raises SQLConnectionException when the server does not answer a ping
  // after the failure, else SQLException; the reason is the library's
  // message taken before the ping.
  [[noreturn]] void raiseEngineError(std::string reason);
  // The same with the error's number and SQLSTATE read by the caller, for
  // a failure whose handle has seen other calls since (a stream frees its
  // result before the ping, which an open result would fail).
  [[noreturn]] void raiseEngineError(std::string reason, unsigned number, std::string_view sqlstate);
  // Reads the server's transaction status again after an error reply, which
  // carries none; raises nothing (a failure leaves the flags as they were).
  void refreshTransactionStatus() noexcept;
  // Rethrows the exception being handled after cleaning up; call it only
  // from a handler.
  [[noreturn]] void rethrowFailure(const Value& statement);
  st_mysql* sendText(const Value& statement, std::string_view action);
  // Closes the handle of a connection found lost, then disconnects the
  // client (no rollback is tried on it).
  void connectionLost();
  // Frees the current result (when `storeCurrent`) and every later one of a
  // text of several statements, so that the next command is in step with the
  // server. Gives the first error a statement reported, or nothing.
  std::optional<std::string> finishResults(bool storeCurrent);
  // Raises what a query that gave no result set fails with: the engine's
  // error, a later statement's error, else "query produced no result".
  [[noreturn]] void raiseNoResultSet(st_mysql* handle);
  // The same on a way out through an exception: errors are dropped, since
  // one is on its way to the caller already. Raises nothing.
  void discardResults() noexcept;
  Ref<List> readRecords(st_mysql_res* result, const RecordType& recordType, const ListType& listType);
  void addField(RecordBuilder& records, const Column& column, char* data, unsigned long length,
                unsigned level) const;
  Value decodeField(const Column& column, char* data, unsigned long length, unsigned level) const;
  bool connectTo(const std::string& databaseName, const mysql::Address& address, std::string& reason);
  void applyTimeouts(st_mysql* handle) const;
  void connectFailed(const std::string& shownDatabase, const std::string& reason);
  // The connection to the current host was lost: the next connection
  // attempt begins with the host after it.
  void hostLost() noexcept;
  // The status flags of the server's last reply on the open connection.
  unsigned serverStatus() const;
  // Whether the session reads backslashes in literals as plain characters;
  // connects first when not connected, since only the session can tell.
  bool noBackslashEscapes() const;

  // The open, set-up connection, or empty while closed.
  mysql::Handle extra;
  // The server thread of the open connection (0 while closed), and the
  // index of its host in the database setting, for cancel().
  std::atomic<unsigned long> threadId_{0};
  std::atomic<std::size_t> connectedHost_{0};
  // The host a connection attempt tries first (an index, wrapping around).
  std::size_t firstHost_ = 0;
  // mysql_errno of the last failed attempt, kept past its handle.
  unsigned lastErrno_ = 0;
  // The stream reading from the connection, or null; set and cleared by
  // the stream itself, under the client's lock.
  MySQLCursor* stream_ = nullptr;
};

}  // namespace korvel
