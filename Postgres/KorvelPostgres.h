// KorvelPostgres: the PostgreSQL backend, through libpq.
//
// Private to the module: applications reach the class through
// Korvel::create({.backend = "Postgres", ...}). No libpq header is included
// here; the engine handles are forward-declared.
//
// Connection. The database setting is name, name@host or name@host:port
// (hosts may be a comma-separated list; an IPv6 address goes in brackets,
// db@[::1]:5432; a host starting with a digit is a numeric address, sent as
// hostaddr), or a libpq connection URI (postgresql://user@host:port/db?...)
// or keyword string (service=NAME, "host=h dbname=d ..."), which libpq
// expands. User, password and client name (application_name) are passed
// when set, and override what a URI says; setOptions may add "sslmode" (any
// of libpq's modes). Connecting gives up after the configuration's
// connectTimeout. Every connection reported as connected has client
// encoding UTF-8, standard_conforming_strings on, escape_string_warning off,
// DateStyle ISO and extra_float_digits 3, and these are set again when a
// statement changes them. With a readTimeout, every wait for the server is
// bounded by it (wait.h). No message ever shows the password: the shown
// form of the connection has '******' in its place, also inside a URI.
//
// Lost connections. A statement that finds the connection gone raises
// SQLConnectionException with the client disconnected; the next statement
// connects again. A listening client whose connection drops while it idles
// in its loop connects again by itself, retrying (0.1 s, doubling up to 5 s)
// while the server does not answer, until it is connected, has no names
// left, or is disconnected on purpose.
//
// Notifications. listen() sends LISTEN and registers the client as a
// watcher of its socket in the calling thread's event loop; while that loop
// runs, notifications arrive without any statement. Each is posted through
// the draining thread's notification queue (or handed to the main thread
// when the draining thread's loop is not running) with the name of the
// channel, the client as sender and the user information "Payload" (text),
// "Local" (true when this connection sent it) and "Async" (true when the
// watcher drained it, false after a statement). Duplicates within one drain
// are dropped, and so are notifications of channels not listened for
// through listen() (a LISTEN sent with execute is not tracked).
//
// Invariants:
//   - `extra` exists from the first backendConnect or setOptions until the
//     client is destroyed; it outlives every disconnection, so options stay
//     in force.
//   - extra->connection is set exactly while the client is connected or a
//     connection is being set up; a watcher is registered (descriptor >= 0,
//     eventLoop set) only while extra->connection is set.
//   - All listening of one client happens in one event loop.
//
// Thread-safety: hooks run under the client's lock (the host takes it);
// receivedEvent takes the same lock itself. The module statics are made once
// and read-only afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/korvel.h"
#include "korvel/notification.h"
#include "korvel/runloop.h"

struct pg_conn;
struct pg_result;

namespace korvel {

class PostgresCursor;
class PostgresRowCursor;

namespace pg {
struct DecodeContext;
class Canceller;
struct BoundParameters;
struct CopyWaits;
}

namespace postgres {
// Owners of libpq handles: a connection is finished, a result cleared,
// exactly once, on every way out.
struct ConnectionFinisher {
  void operator()(pg_conn* connection) const noexcept;
};
struct ResultClearer {
  void operator()(pg_result* result) const noexcept;
};
using PGConnection = std::unique_ptr<pg_conn, ConnectionFinisher>;
using PGResult = std::unique_ptr<pg_result, ResultClearer>;

}  // namespace postgres

class KorvelPostgres final : public Korvel, public RunLoopEvents {
 public:
  // The per-connection state, kept in `extra`. Fields in this order.
  struct ConnectionRecord {
    // The libpq connection, or empty when none is open.
    postgres::PGConnection connection;
    // The server process serving the connection, as the server gives it
    // (pg_backend_pid(); behind a pooler PQbackendPID is not it), stored on
    // each successful connection; tells our own notifications from others'.
    std::int32_t backendPID = 0;
    // The socket watched in eventLoop, or -1 when no watcher is registered.
    std::int32_t descriptor = -1;
    // The loop of the thread in which listening was first set up, or empty.
    Ref<RunLoop> eventLoop;
    // The caller's options (an owned copy), read at every connection.
    Ref<Dictionary> options;
    // The last FATAL or PANIC message the server sent on this connection
    // (why it is closing it), for the exception of the lost connection.
    std::string lastFatal;
    std::string lastFatalState;
    // The readTimeout ran out and the connection was shut down (wait.h):
    // libpq then reports a server that closed the connection, which is not
    // what happened.
    bool readTimedOut = false;
    // The client talks to the server's own process, with no pooler between
    // (PQbackendPID is then the server's pid): no one else's statement runs
    // on the session.
    bool directSession = false;
    // On a direct session: extra_float_digits is known to be 3, since it was
    // set (at connecting, or with a prepared query) and nothing else ran
    // since. The server does not report it, so any other statement, which
    // may change it, clears this (floatDigitsMayChange).
    bool floatDigitsHeld = false;
  };

  explicit KorvelPostgres(KorvelConfig config);
  // Disconnects when connected, then frees the record.
  ~KorvelPostgres() override;

  // ---- Host hooks ---------------------------------------------------------
  bool backendConnect() override;
  void backendDisconnect() override;
  std::int64_t backendExecute(const StatementList& info) override;
  // Runs a query; every field decoded by its column type (newParseField),
  // SQL NULL as the null marker, short repeated texts of a column sharing
  // one value. Raises SQLException ("query produced no result" for a
  // command), SQLConnectionException after disconnecting when the connection
  // went bad. Drains notifications after a successful query.
  Ref<List> backendQuery(const Value& statement, const RecordType& recordType,
                         const ListType& listType) override;
  // E'...' with the bytea escape format: printable ASCII as it is, a
  // backslash as four backslashes, every other byte as two backslashes and
  // three octal digits. Raises InvalidArgumentException for a buffer whose
  // escaped form would not fit a 32-bit count.
  std::uint32_t lengthOfEscapedBLOB(const Bytes& blob) override;
  std::uint32_t copyEscapedBLOB(const Bytes& blob, char* into) override;
  Value dbToDateFromBuffer(const char* buffer, std::int32_t length) override;
  // LISTEN, then one more watcher registration in the calling thread's loop.
  // Raises InternalInconsistencyException when another thread's loop holds
  // the watcher already (the LISTEN is in force all the same), and the
  // statement's exceptions.
  void backendListen(const std::string& name) override;
  // One registration less (all of them when no name is left), then UNLISTEN.
  void backendUnlisten(const std::string& name) override;
  // NOTIFY name[,'payload']. Raises InvalidArgumentException for a payload
  // that is not UTF-8, and the statement's exceptions.
  void backendNotify(const std::string& name, const std::optional<std::string>& payload) override;
  // Keeps a copy of the options for the next connection; an open connection
  // is not touched. Recognised key: "sslmode" = "require".
  void setOptions(Ref<Dictionary> options) override;
  // libpq's transaction status: open (idle or failed inside a transaction)
  // or not; nothing is open on a connection gone bad.
  bool backendInTransaction() const override;
  // Failed while libpq reports an aborted transaction (PQTRANS_INERROR).
  TransactionState backendTransactionState() const override;
  // Rows whenever the server sends them (RETURNING, SHOW, EXPLAIN), and the
  // server's command tag (PQcmdStatus) with its count (PQcmdTuples).
  StatementResult backendRun(const Value& statement, const RecordType& recordType,
                             const ListType& listType) override;
  // PQcancel through the cancel object made when the connection opened.
  bool cancel() override;
  // PQexecParams: parameters typed by kind (texts "unknown", for the server
  // to infer), byte buffers in binary. Results decode as backendQuery's.
  std::int64_t backendExecuteWithParameters(const Value& statement, const std::vector<Value>& parameters) override;
  Ref<List> backendQueryWithParameters(const Value& statement, const std::vector<Value>& parameters,
                                       const RecordType& recordType, const ListType& listType) override;
  // A cursor declared on the query and fetched in growing batches when a
  // cursor can hold it, else the statement read row by row (stream.cpp).
  std::unique_ptr<RowCursor> backendStream(const Value& statement, const std::vector<Value>& parameters) override;
  // COPY table (columns) FROM STDIN, text format (copy.cpp).
  std::unique_ptr<RowSink> backendLoad(const LoadTarget& target) override;
  std::unique_ptr<CopyInChannel> backendCopyIn(const Value& statement) override;
  std::int64_t backendCopyOut(const Value& statement, const std::function<void(std::string_view)>& sink) override;
  // A named statement on the server, or unnamed ones once the server has
  // lost this client's named statements twice (a transaction-mode pooler:
  // prepared.cpp).
  std::unique_ptr<PreparedHandle> backendPrepare(const Value& statement, std::size_t parameterCount) override;
  // The same for any statement; one without rows gives its command tag.
  std::unique_ptr<RowCursor> backendRunStream(const Value& statement) override;
  // E'...' escapes, $tag$ bodies and nested comments.
  SQLDialect sqlDialect() const override {
    return {.backslashEscapes = false, .escapeStrings = true, .dollarQuotes = true, .hashComments = false,
            .nestedComments = true, .bracketNames = false};
  }
  // '...' or E'...' (pg::quoteText): read back exactly whatever the
  // session's standard_conforming_strings says.
  std::string quoteString(std::string_view text) const override;
  // Dates as the server writes them, which it reads back exactly: to the
  // microsecond, " BC" for the years before the common era, offsets with
  // seconds, 'infinity' and '-infinity'; everything else as the host quotes.
  std::string quote(const Value& value) override;

  // ---- Values -------------------------------------------------------------
  // A byte buffer from a bytea text (hex or escape form), or nothing.
  Value dataFromBLOB(const char* text);
  // A date from a timestamp text as the server writes it, or nothing.
  Value newDateFromBuffer(const char* text, std::size_t length);
  // A field's value by its type OID (texts, literal texts for numbers,
  // "YES"/"NO", byte buffers, dates, lists), or nothing.
  Value newParseField(const char* text, std::uint32_t typeOid, std::size_t length);
  // A list as ARRAY[...] with typed casts, appended to `into`. Raises
  // InternalInconsistencyException when `list` is not a list.
  std::string& quoteArray(const Value& list, std::string& into, bool quotingStrings = true);
  std::string quoteArray(const Value& list, bool quotingStrings = true);

  // ---- The watcher ----------------------------------------------------------
  // The socket is readable: in the watching loop's thread, under the client's
  // lock, reads the input and drains it; a lost connection is closed and
  // made again while names are listened for (the host then listens again),
  // retried from the loop's timers while the server does not answer.
  // Raises nothing.
  void receivedEvent(void* data, RunLoopEventType type, void* extra, std::string_view mode) override;

  // ---- Notification delivery ------------------------------------------------
  using NotificationBuffer = std::vector<Ref<Notification>>;
  // Whether a notification of the server's channel is for one of the names
  // listened for (the server folds an unquoted name to lower case). Through
  // a transaction-mode pooler, a client may be handed a connection on which
  // another client listens; such notifications are dropped.
  bool listensFor(std::string_view channel) const;
  // Drains what libpq has collected and posts it; raises nothing.
  void _checkNotifications(bool async);
  // Hands the buffer to the posting thread and empties it; raises nothing.
  void _post(NotificationBuffer& buffer);
  // Queues each notification on the calling thread's queue; raises nothing.
  void _postNotifications(const NotificationBuffer& notifications);
  void _postNotification(const Ref<Notification>& notification);

  // Closes the connection and removes the watcher; `connected` false after.
  void _backendDisconnected();

 private:
  // Everything that may call into the client from another thread or later
  // (the socket watcher, the main-thread hand-over, the reconnection timer)
  // reaches it only through this token, which the destructor empties first
  // under the exclusive lock: a client being destroyed is never touched. The
  // token is the watcher that loops hold, since a loop may be calling it
  // already when the registration is removed; it outlives the client until
  // that loop has finished its current callout.
  struct Liveness final : RunLoopEvents {
    std::shared_mutex mutex;
    KorvelPostgres* client = nullptr;
    // Notifications handed to the main thread and not posted yet, in the
    // order the server sent them. Whoever posts in the main thread next takes
    // them first, so that a later notification drained by a watcher there
    // never overtakes them.
    std::mutex handedOverMutex;
    NotificationBuffer handedOver;
    NotificationBuffer takeHandedOver();
    void receivedEvent(void* data, RunLoopEventType type, void* extra, std::string_view mode) override;
  };

  friend class PostgresCursor;
  friend class PostgresPrepared;
  friend class PostgresRowCursor;
  // Raises InternalInconsistencyException while a stream reads its rows on
  // the connection, which takes no other statement until it ends. Before
  // that, collects the batch a cursor fetches ahead (collectFetchAhead), so
  // the statement finds the connection free.
  void refuseWhileStreaming() const;
  // A cursor's stream sends its next FETCH before its rows are read; its
  // result is collected into the cursor before anything else goes over the
  // connection or its transaction state is read (which libpq gives as
  // "active" meanwhile).
  void collectFetchAhead() const;
  // The cursor of backendStream (query semantics) and backendRunStream
  // (`anyStatement`: a statement without rows gives its command tag).
  std::unique_ptr<RowCursor> openStream(const Value& statement, const std::vector<Value>& parameters,
                                        bool anyStatement);
  struct Column;
  class RecordsBuilder;
  // How a kept prepared statement's query runs, from what its earlier calls
  // showed; each call tells back what it showed.
  struct PreparedRun {
    // The server's statement, or null: the text runs unnamed.
    const char* name = nullptr;
    // The parameters as libpq takes them, made already.
    const pg::BoundParameters* bound = nullptr;
    // Whether to send the float setting with it: only a result with a
    // column whose text depends on it needs that.
    bool floatSetting = true;
    // Whether to read the rows one at a time: only a big result gains.
    bool singleRow = true;
    // The statement's text cannot change a setting by itself (it names no
    // SET, RESET, set_config or DISCARD), so it keeps floatDigitsHeld.
    bool keepsSettings = false;
    // Told back: whether the result had such a column, and its rows.
    bool floatColumns = true;
    std::size_t rows = 0;
  };
  // The records of a query, read row by row with extra_float_digits set in
  // the same message (or pipeline, with parameters); raises on failure.
  // With `prepared`, the statement runs as it says, with the parameters.
  Ref<List> queryRecords(const Value& statement, const std::vector<Value>* parameters, const RecordType& recordType,
                         const ListType& listType, PreparedRun* prepared = nullptr);
  // A statement's count, or a query's records, with connection on demand,
  // and on failure what every statement path does (afterFailure).
  std::int64_t executeCounted(const Value& statement, const std::vector<Value>* parameters,
                              const StatementList* blobs, const char* prepared = nullptr);
  Ref<List> queryList(const Value& statement, const std::vector<Value>* parameters, const RecordType& recordType,
                      const ListType& listType, PreparedRun* prepared = nullptr);
  // PQexec and PQexecParams, and the wait for the next result of what was
  // sent, bounded by the configuration's readTimeout (wait.h). When it runs
  // out, the connection is shut down and readTimedOut set.
  postgres::PGResult exec(const char* sql);
  postgres::PGResult execParams(const char* sql, const pg::BoundParameters& parameters);
  postgres::PGResult execPrepared(const char* name, const pg::BoundParameters& parameters);
  postgres::PGResult prepareNamed(const char* name, const char* sql, const pg::BoundParameters& parameters);
  void awaitResult();
  // The results of what was sent (PQsendQuery), bounded as exec is.
  postgres::PGResult collectResult();
  // Why a connection whose readTimeout ran out was closed.
  std::string readTimeoutReason() const;
  // The successful result of a statement; raises on failure.
  postgres::PGResult runStatement(const Value& statement, const std::vector<Value>* parameters,
                                  const StatementList* blobs, const char* prepared = nullptr);
  // What COPY needs of the client: its connection while it is the one the
  // COPY began on, its failures raised as every statement's are, and its
  // readTimeout on each wait.
  std::function<pg_conn*()> copyConnection();
  std::function<void(pg_result*)> copyFailure(const Value& statement);
  pg::CopyWaits copyWaits();
  // Before a statement other than a prepared query: it may change
  // extra_float_digits.
  void floatDigitsMayChange() noexcept { extra->floatDigitsHeld = false; }
  // Raises the error of a failed result (or of the connection when there is
  // none), with the error's excerpt and position in the caller's statement:
  // `prefix` is what the client sent before it, whole lines (see kQueryPrefix).
  [[noreturn]] void raiseResultError(const Value& statement, postgres::PGResult& result, std::string_view prefix,
                                     bool showExcerpt = true);
  // What every statement path does when it fails: notifications drained, a
  // connection gone bad closed.
  void afterFailure() noexcept;
  Ref<List> recordsOf(pg_result* result, const RecordType& recordType, const ListType& listType);
  Value fieldValue(pg_result* res, int row, int col, Column& column, const pg::DecodeContext& context,
                   unsigned level);
  Field recordField(pg_result* res, int row, int col, Column& column, const pg::DecodeContext& context,
                    unsigned level);
  // The per-field debug line (debugging level 2 and up) and the process-log
  // line of a field in binary format; true for a field in text format.
  bool noteField(const Column& column, int length, unsigned level) const;
  ConnectionRecord& ensureRecord();
  pg_conn* connection() const noexcept;
  // The error of a failed statement as SQLConnectionException (after
  // disconnecting) when the connection has gone bad, else SQLException.
  [[noreturn]] void raiseStatementError(const Value& statement, const std::string& errorText, const char* sqlState,
                                        std::optional<std::int32_t> position = std::nullopt);
  Value errorInfo(const char* sqlState, const std::string& errorText, std::optional<std::int32_t> position) const;
  bool finishConnectionSetup(const std::string& shown);
  std::string setupFailure() const;
  // The SET statements every connection gets (strings, DateStyle, floats).
  static const char kSessionSettings[];
  // Whether the session still has the settings results are decoded by.
  bool sessionSettingsHold() const;
  void restoreSessionSettings();
  // libpq's notices and the server's FATAL texts go to the logs instead of
  // standard error; `arg` is the client, which outlives its connection.
  static void noticeReceived(void* arg, const pg_result* notice);
  void forgetConnection() noexcept;
  void removeWatcher() noexcept;

  // Reconnection after the watcher lost the connection and the first attempt
  // failed (a server restarting): retried from the loop's timers.
  void scheduleReconnect(RunLoop& loop);
  void reconnectFromTimer();
  void cancelReconnect() noexcept;

  std::unique_ptr<ConnectionRecord> extra;
  // The stream that reads its rows on the connection now, or none.
  PostgresRowCursor* rowStream_ = nullptr;
  // The cursor whose next batch is on its way, or none.
  PostgresCursor* fetchingAhead_ = nullptr;
  // Armed while a connection is open; reached by cancel() from any thread.
  std::unique_ptr<pg::Canceller> canceller_;
  std::shared_ptr<Liveness> liveness_;
  // The last loop that held a watcher of this client.
  Ref<RunLoop> watcherLoop_;
  // The loop where listening began, kept across lost connections until the
  // last name is unlistened: listening again after a reconnection made in
  // another thread puts the watcher back there, not in that thread's loop.
  Ref<RunLoop> listenLoop_;
  // The pending reconnection timer and the loop it is in, or none.
  Ref<RunLoop> reconnectLoop_;
  RunLoop::TimerId reconnectTimer_ = 0;
  double reconnectDelay_ = 0;
  // How often the server answered that a named statement this client had
  // prepared does not exist; from the second time on (a pooler that hands
  // each transaction another server connection) statements run unnamed.
  int lostPreparedStatements_ = 0;
};

}  // namespace korvel
