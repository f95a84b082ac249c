/// @file
/// Korvel: the database client.
///
///   auto db = korvel::Korvel::create({.backend = "SQLite", .database = "app.db"});
///   db->execute("CREATE TABLE t (id INTEGER, name TEXT, data BLOB)");
///   db->execute("INSERT INTO t VALUES (1, ", db->quote("ann"),
///               ", ", korvel::Value::bytes("\x00\x01", 2), ")");
///   for (const korvel::Value& row : db->query("SELECT * FROM t"))
///     std::cout << row.asRecord()->at("name").text() << "\n";
///
/// A client is made for a backend by name ("SQLite", "Postgres", "MySQL",
/// "ECPG"). The backend lives in a plug-in module that the host loads on first
/// use (see "Modules" below). Every connection is made on demand: statements
/// and queries connect when the client is not connected.
///
/// Ownership: a query returns a new list that the caller owns; the list owns
/// its records, and records share their values. Nothing outlives its client
/// except values, which live as long as anyone holds them.
///
/// Thread-safety: one client may be used from several threads; the host runs
/// one client's operations one at a time under the client's re-entrant lock
/// (`lock`). For work in parallel, use one client per thread or a KorvelPool.
///
/// Errors: operations raise korvel::Exception subclasses (exception.h):
/// SQLException for statement and engine errors, SQLConnectionException when
/// the connection failed or was lost (the client is then disconnected),
/// InternalInconsistencyException for misuse (an empty statement).
///
/// Modules: the shared object of backend NAME is NAME.so in the module
/// directory. The directories searched, in order: the configuration's
/// moduleDirectory; each entry of the colon-separated environment variable
/// KORVEL_MODULE_PATH; and the korvel/modules directory beside the host
/// library itself (lib/korvel/modules in both the build tree and an installed
/// tree). A loaded module is never unloaded.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "korvel/date.h"
#include "korvel/exception.h"
#include "korvel/format.h"
#include "korvel/load.h"
#include "korvel/log.h"
#include "korvel/parameters.h"
#include "korvel/prepared.h"
#include "korvel/stream.h"
#include "korvel/value.h"

namespace korvel {

/// What a client is made from. Settings left out are "nothing".
/// Posted by the host after it re-listened on a new connection (see listen).
inline constexpr std::string_view kKorvelReconnectedNotification = "KorvelReconnectedNotification";
/// User-information key of an "Unable to connect" exception: the engine's
/// reason why connecting failed (a text).
inline constexpr std::string_view kCauseKey = "Cause";

/// What a client is made from. Settings left out are "nothing".
struct KorvelConfig {
  /// The backend's name: SQLite, Postgres, ECPG or MySQL.
  std::string backend = "SQLite";
  /// Postgres and MySQL: `name`, `name@host` or `name@host:port`, or a list
  /// of hosts tried in turn (MySQL: `name@host1:port1,host2:port2`); Postgres
  /// also a libpq URI or keyword string. SQLite: a file path. ECPG: the
  /// libecpg connection target.
  std::optional<std::string> database = std::nullopt;
  /// The user name the server knows.
  std::optional<std::string> user = std::nullopt;
  /// The password; never shown in a message or log line.
  std::optional<std::string> password = std::nullopt;
  /// Shown to the server where it supports it (application_name).
  std::optional<std::string> clientName = std::nullopt;
  /// The client's own name, used in messages.
  std::optional<std::string> name = std::nullopt;
  /// 0 quiet; 1 progress lines; 2 per-field lines; 3 parsed arrays.
  unsigned debugging = 0;
  /// Trim white space from text results (backends that support it).
  bool trim = false;
  /// Searched for modules before KORVEL_MODULE_PATH and the default.
  std::optional<std::string> moduleDirectory = std::nullopt;
  /// Seconds a connection attempt may take before it fails (server-backed
  /// engines; also bounds a listening client's reconnection). 0: no limit.
  int connectTimeout = 10;
  /// Seconds an SQLite statement waits for a lock that another connection
  /// holds before it fails with "database is locked". 0: fail at once.
  double busyTimeout = 5;
  /// Seconds a call may wait for the next byte from the server (a
  /// statement's reply, a stream's next rows, a COPY's rows, the answer to
  /// COMMIT), or for room to send a load's or a COPY's rows, before
  /// it fails with SQLConnectionException; the connection is then closed and
  /// the next call connects again. After a COMMIT that timed out, whether the
  /// transaction was committed is unknown, and the exception says so (see
  /// commit()). A statement that works longer than this on the server without
  /// sending anything fails the same way, so set it above the longest
  /// statement the client runs. 0: wait as long as it takes (the default).
  /// Server-backed engines only: SQLite has no server, and busyTimeout
  /// bounds its waits.
  int readTimeout = 0;
  /// Statements run, in order, on every new connection before anything else
  /// is sent on it: the first connection, every reconnection (also a
  /// listening client's own), and each connection of a pool. Each runs as
  /// run() runs it, so it may be of any kind (rows it gives are dropped).
  /// For the settings a session must keep, such as "SET SESSION
  /// wsrep_sync_wait=1" on a Galera cluster, "SET search_path TO app" or
  /// "PRAGMA foreign_keys=ON". A statement that fails fails the connection
  /// attempt: the connection is closed and lastConnectError() gives the
  /// statement and the engine's reason. Through a transaction-mode pooler
  /// (PgBouncer pool_mode=transaction) session settings do not last beyond
  /// the statement or transaction they ran in.
  std::vector<std::string> sessionSetup = {};
  /// MySQL: the files, and directories whose files, a server may read from
  /// this machine through LOAD DATA LOCAL INFILE. Empty (the default): LOAD
  /// DATA LOCAL is refused, as in MySQL 8's own client, since the server, not
  /// the statement, names the file the client sends (a hostile server could
  /// ask for any file the user can read). A file asked for that is not one of
  /// these, or under one of these directories once links are resolved, is
  /// refused. The bulk loader (load()) needs none of this.
  std::vector<std::string> localInfile = {};
};

/// The statement handed to backendExecute: element 0 is the statement (a text
/// or literal text); elements 1 and on are byte buffers that replace, in
/// order, the BLOB markers of the statement.
using StatementList = std::vector<Value>;

/// What one statement gave, as Korvel::run reports it.
struct StatementResult {
  /// True when the statement returns rows (a query, INSERT ... RETURNING,
  /// SHOW, EXPLAIN, a function call); `columns` and `rows` then hold them,
  /// also when there are none.
  bool returnsRows = false;
  /// The result's column names in order; empty when no rows are returned.
  std::vector<std::string> columns;
  /// The rows as Records; never null when returnsRows.
  Ref<List> rows;
  /// The engine's own command tag ("INSERT 0 1", "CREATE TABLE"), or empty
  /// for an engine that has none.
  std::string tag;
  /// Rows affected, or -1 when the engine does not say.
  std::int64_t count = -1;
};

/// How Korvel::transaction runs its body.
struct TransactionOptions {
  /// Runs of the body at most, the first one included; 1 never retries.
  int attempts = 3;
  /// Seconds to wait before the first retry; each later wait doubles, up to
  /// maxBackoff. Every wait is jittered, a random time between half of it
  /// and all of it, so that clients that failed together retry apart.
  double backoff = 0.02;
  /// The longest wait between two attempts, in seconds.
  double maxBackoff = 1.0;
};

/// The SQLSTATE ("transaction resolution unknown") of the
/// SQLConnectionException that Korvel::commit (and so Korvel::transaction)
/// raises when the connection was lost while COMMIT ran: the engine may or
/// may not have committed, and nothing on the client can tell.
inline constexpr std::string_view kTransactionResolutionUnknown = "08007";

/// Whether a transaction is open on a client's connection.
enum class TransactionState {
  Idle,    ///< no transaction open (or not connected)
  Open,    ///< a transaction is open and working
  Failed,  ///< a transaction is open but an error aborted it: only ROLLBACK helps
};

class KorvelPool;

/// The database client: one connection to one engine, through its backend module.
class Korvel {
 public:
  /// Makes a client of the configured backend, loading its module when
  /// needed. Raises InvalidArgumentException naming the backend and every
  /// path tried when no module can be loaded.
  static std::unique_ptr<Korvel> create(const KorvelConfig& config);

  Korvel(const Korvel&) = delete;
  Korvel& operator=(const Korvel&) = delete;
  /// Backends disconnect in their own destructor; the base only checks.
  virtual ~Korvel();

  // ---- Settings -------------------------------------------------------
  /// The backend's name.
  const std::string& backendName() const noexcept { return config_.backend; }
  /// The database setting.
  const std::optional<std::string>& database() const noexcept { return config_.database; }
  /// The user name.
  const std::optional<std::string>& user() const noexcept { return config_.user; }
  /// The password.
  const std::optional<std::string>& password() const noexcept { return config_.password; }
  /// The name shown to the server.
  const std::optional<std::string>& clientName() const noexcept { return config_.clientName; }
  /// The name used in messages: as configured or, when not set, the client
  /// name, else the database setting (when it cannot hold a password, as a
  /// connection URI or keyword string can), else the backend's name.
  const std::optional<std::string>& name() const noexcept { return config_.name; }
  /// The debugging level (KorvelConfig::debugging).
  unsigned debugging() const noexcept { return debugging_.load(std::memory_order_relaxed); }
  /// Sets the debugging level; takes effect at once.
  void setDebugging(unsigned level) noexcept { debugging_.store(level, std::memory_order_relaxed); }
  /// Whether text results are trimmed (KorvelConfig::trim).
  bool shouldTrim() const noexcept { return _shouldTrim; }
  /// Settings changes take effect at the next connection.
  void setDatabase(std::optional<std::string> v);
  /// Sets the user name (next connection).
  void setUser(std::optional<std::string> v);
  /// Sets the password (next connection).
  void setPassword(std::optional<std::string> v);
  /// Sets the name shown to the server (next connection).
  void setClientName(std::optional<std::string> v);
  /// Sets the name used in messages.
  void setName(std::optional<std::string> v);
  /// The whole configuration.
  const KorvelConfig& config() const noexcept { return config_; }

  // ---- Debug log ------------------------------------------------------
  /// Writes a formatted line (format.h) to the client's debug sink, whatever
  /// the debugging level: callers test debugging() for lines that are gated.
  template <class... A>
  void debug(std::string_view fmt, const A&... args) const {
    debugMessage(format(fmt, args...));
  }
  /// Writes a line to the client's debug sink, whatever the debugging level.
  void debugMessage(std::string_view message) const;
  /// Replaces this client's debug sink; an empty sink means the process log.
  void setDebugSink(LogSink sink);

  // ---- Connection -----------------------------------------------------
  /// Connects if not connected, then runs the configuration's sessionSetup
  /// statements on the new connection; true when connected afterwards.
  /// Failures (a set-up statement's among them, after which the connection
  /// is closed again) are logged through debug and kept for
  /// lastConnectError(), never raised.
  bool connect();
  /// Closes the connection (rolling back an open transaction); never raises.
  void disconnect();
  /// Whether the client is connected now.
  bool connected() const noexcept { return connected_.load(std::memory_order_acquire); }
  /// The engine's reason why the last connection attempt failed (never with a
  /// password in it), or empty when it succeeded or none was made.
  std::string lastConnectError() const;
  /// True when the last connection attempt failed because the server asked
  /// for a password and the client had none to give (a prompt may ask the
  /// user for one, setPassword, and connect again).
  bool lastConnectNeedsPassword() const;

  // ---- Statements -----------------------------------------------------
  /// Runs one statement made of the fragments joined in order. A fragment is
  /// a text (string, string_view, C string), a Value (texts and literals as
  /// they are, numbers in their text form), or a byte buffer Value, which
  /// puts this backend's BLOB marker in the statement and passes the buffer
  /// alongside, escaped by the backend. Quote values with quote() first.
  /// Returns the backend's count of affected rows (SQLite: always -1).
  template <class... F>
  std::int64_t execute(const F&... fragments) {
    StatementList list(1);
    std::string text;
    std::vector<std::size_t> markers;
    (appendFragment(text, list, markers, fragments), ...);
    list[0] = Value::text(text);
    if (list[0].isEmpty() && !text.empty())
      throw InvalidArgumentException("Statement is not valid UTF-8");
    return executeStatement(std::move(list), std::move(markers));
  }
  /// Runs one statement with bound parameters (korvel/parameters.h):
  ///   db->execute(korvel::SQL("UPDATE t SET name = $1 WHERE id = $2"), name, id);
  /// Returns the backend's count of affected rows (SQLite: always -1).
  template <class... P>
  std::int64_t execute(const SQL& statement, const P&... parameters) {
    return executeWithParameters(statement.text, toParameters(parameters...));
  }
  /// Runs a ready statement list (see StatementList). Each byte buffer takes
  /// the place of the next BLOB marker found in the text: unlike execute(),
  /// which knows where it put its markers, this cannot tell a marker from the
  /// same characters inside a quoted text.
  std::int64_t executeStatement(StatementList statement);

  // ---- Queries --------------------------------------------------------
  /// Runs a query and returns its rows as a list of Records.
  Ref<List> query(std::string_view sql);
  /// Runs a query given as a text Value.
  Ref<List> query(const Value& sql);
  /// Runs a query with the caller's record type and list type.
  Ref<List> query(const Value& sql, const RecordType& recordType, const ListType& listType);
  /// Runs a query with bound parameters (korvel/parameters.h) and returns its
  /// rows as query(sql) would:
  ///   db->query("SELECT name FROM t WHERE id = $1", 42)
  template <class P, class... Ps>
  Ref<List> query(std::string_view sql, const P& parameter, const Ps&... parameters) {
    return queryWithParameters(sql, toParameters(parameter, parameters...));
  }
  /// query(sql, parameters...) for a statement given as SQL.
  template <class... P>
  Ref<List> query(const SQL& sql, const P&... parameters) {
    return queryWithParameters(sql.text, toParameters(parameters...));
  }

  /// Runs a query and reads its rows one at a time (korvel/stream.h), with
  /// bound parameters when given. Without types the rows are Records; with
  /// types, stream<T...> gives each row as a std::tuple<T...>.
  template <class... T, class... P>
  auto stream(std::string_view sql, const P&... parameters) {
    std::vector<Value> values = toParameters(parameters...);
    auto held = lock();
    std::unique_ptr<RowCursor> cursor = openCursor(sql, values);
    if constexpr (sizeof...(T) == 0) {
      return RowStream(std::move(cursor), std::move(held));
    } else {
      return TypedStream<T...>(std::move(cursor), std::move(held));
    }
  }
  /// stream(sql, parameters...) for a statement given as SQL.
  template <class... T, class... P>
  auto stream(const SQL& sql, const P&... parameters) {
    return stream<T...>(sql.text, parameters...);
  }

  /// Runs one statement of any kind and reports what it gave: its rows when
  /// it returns any (whatever its first word), else the engine's command tag
  /// and count. The text reaches the engine as it is (no BLOB markers).
  /// Raises what execute and query raise.
  StatementResult run(std::string_view sql);
  /// Runs one statement of any kind as run() does, but reads the rows it
  /// returns one at a time (korvel/stream.h) instead of holding them all:
  ///   RowStream rows = db->runStream(sql);
  ///   for (const Record& row : rows) print(row);
  ///   if (!rows.returnsRows()) print(rows.commandTag(), rows.affectedRows());
  /// A statement without rows has run by the end of the loop, which then
  /// gives its command tag and count. The stream holds the client's lock and
  /// ends as any stream does (leaving early reads and drops the rest of the
  /// rows where the engine cannot stop a statement without undoing it).
  /// PostgreSQL streams a query a cursor can hold through one (so other
  /// statements may run in the loop) and every other statement, SHOW,
  /// EXPLAIN and RETURNING among them, row by row on its connection, which
  /// then takes no other statement until the stream ends; SQLite steps the
  /// statement; MySQL reads with mysql_use_result; ECPG streams what its
  /// cursor can hold and runs the rest whole. The text reaches the engine as
  /// it is. Raises what run() raises.
  RowStream runStream(std::string_view sql);

  /// Asks the engine to stop the statement or query this client is running
  /// now. Callable from any thread (a signal-watching thread, say) without
  /// the client's lock, which the running statement holds. The stopped
  /// statement then fails with the engine's error in its own thread. True
  /// when the request was made; false when the backend cannot cancel or the
  /// client is not connected. Raises SQLException with the engine's reason
  /// when the request itself failed.
  virtual bool cancel();

  // ---- Bulk data in and prepared statements ---------------------------------
  /// Starts a bulk load of rows into `table` (korvel/load.h): each row gives
  /// one value per column, in the order of `columns`. The table and the
  /// columns are SQL names as a statement would write them: `fruit`,
  /// `shop.fruit`, `"Order Items"`, `price` (unquoted names fold as the
  /// engine folds them; quote a name to keep its case or its spaces). A name
  /// that is not one raises InvalidArgumentException, so that a name never
  /// carries SQL. Connects when needed. The Loader holds the client's lock
  /// until it ends and must not outlive the client. Raises the engine's error
  /// for a table or column it does not know.
  Loader load(std::string_view table, std::vector<std::string> columns);
  /// Runs a COPY ... FROM STDIN statement (PostgreSQL backends) whose data
  /// then goes in through the CopyIn (korvel/load.h). Raises
  /// InvalidArgumentException for a statement that is not a COPY (nothing is
  /// sent) or a COPY that does not read from STDIN (what it sent is read and
  /// dropped), the engine's error for a bad one, and
  /// InternalInconsistencyException naming the backend where the engine has
  /// no COPY. The CopyIn holds the client's lock until it ends.
  CopyIn copyIn(std::string_view copyStatement);
  /// Runs a COPY ... TO STDOUT statement (PostgreSQL backends), handing each
  /// piece of data to `sink` as it comes (one row per call in the text and
  /// csv formats; the view is valid during the call); the rows copied. When
  /// `sink` raises, the COPY is cancelled and the exception goes on; the
  /// connection stays usable. Raises as copyIn does.
  std::int64_t copyOut(std::string_view copyStatement, const std::function<void(std::string_view)>& sink);
  /// Prepares a statement with `$N` placeholders to run many times
  /// (korvel/prepared.h). Checks the statement as execute does (UTF-8, no
  /// NUL, the placeholders 1 to N all used); the engine sees it at the first
  /// call. Raises InvalidArgumentException for a bad statement.
  PreparedStatement prepare(std::string_view sql);

  // ---- Quoting --------------------------------------------------------
  /// An SQL literal for a value:
  ///   null marker, nothing         NULL
  ///   text                         quoteString(text)
  ///   literal text                 as it stands
  ///   boolean                      TRUE / FALSE
  ///   integers                     decimal digits
  ///   float, double                shortest decimal that reads back exactly;
  ///                                NaN and infinities as 'NaN', 'Infinity',
  ///                                '-Infinity'
  ///   date                         '2024-01-02 03:04:05.123456 +0100' in its zone
  ///                                (in UTC when the offset has seconds),
  ///                                'infinity' and '-infinity' for the distant
  ///                                future and past
  ///   byte buffer                  the backend's escaped form
  ///                                (lengthOfEscapedBLOB / copyEscapedBLOB)
  /// Lists, dictionaries and records raise InvalidArgumentException.
  /// Backends may override (PostgreSQL writes dates as the server does,
  /// MySQL in UTC, SQLite in its own date format; the last two raise
  /// InvalidArgumentException for a date their engine cannot hold).
  virtual std::string quote(const Value& value);
  /// An SQL literal for UTF-8 text given as bytes: quoteString(text). Raises
  /// InvalidArgumentException when the bytes are not valid UTF-8, so a bad
  /// text never turns into NULL (Value::text of such bytes gives nothing,
  /// which quote(Value) writes as NULL).
  std::string quote(std::string_view text);
  /// quote(std::string_view) for a C string.
  std::string quote(const char* text) { return quote(std::string_view(text)); }
  /// quote(std::string_view) for a std::string.
  std::string quote(const std::string& text) { return quote(std::string_view(text)); }
  /// The text as a string literal this backend's engine reads back exactly.
  /// The base writes it between apostrophes with each apostrophe doubled;
  /// backends whose engine reads other characters specially in a literal
  /// (backslashes, for one) override it.
  virtual std::string quoteString(std::string_view text) const;

  /// Replaces each BLOB marker of the statement, in order, by the escaped
  /// form of the next byte buffer of `blobs` (elements 1 and on), and gives
  /// the new length in `giving`. For a statement made by execute(), the
  /// markers are the ones execute() put there, wherever the same characters
  /// appear in quoted texts (ECPG's marker, three apostrophes, is in every
  /// quoted text that begins or ends with an apostrophe). Markers beyond the buffers stay as they are;
  /// buffers beyond the markers raise InvalidArgumentException, since their
  /// data would be lost. Elements that are not byte buffers raise too.
  std::string insertBLOBs(const StatementList& blobs, const char* statement, std::uint32_t length,
                          const char* marker, std::uint32_t markerLength, std::uint32_t& giving);
  /// This backend's BLOB marker.
  virtual std::string_view blobMarker() const noexcept { return "'?'''?'"; }

  // ---- Transactions ---------------------------------------------------
  /// Whether the engine has a transaction open on this client's connection,
  /// as the engine itself reports it (backendInTransaction): a transaction
  /// begun with execute("BEGIN") counts, and one whose COMMIT the engine
  /// refused is still open until it is committed or rolled back. False while
  /// disconnected.
  bool isInTransaction() const;
  /// Like isInTransaction, and tells an aborted transaction from a working
  /// one where the engine does (backendTransactionState).
  TransactionState transactionState() const;
  /// BEGIN; raises InternalInconsistencyException inside a transaction.
  void begin();
  /// COMMIT; raises InternalInconsistencyException outside a transaction.
  /// When the engine refuses the COMMIT (SQLite: "database is locked"), the
  /// exception reaches the caller and the transaction stays as the engine left
  /// it: isInTransaction() tells whether to retry the commit or roll back.
  /// A transaction that an error aborted (transactionState() Failed) is
  /// rolled back instead, and SQLException says so: PostgreSQL would answer
  /// its COMMIT with a rollback and no error.
  /// When the connection is lost (or readTimeout runs out) while COMMIT
  /// runs, nobody can tell whether the engine committed: the
  /// SQLConnectionException has SQLSTATE kTransactionResolutionUnknown
  /// ("08007"), a reason that says the outcome is unknown, and the engine's
  /// own reason under kCauseKey. Such a transaction must not simply be run
  /// again.
  void commit();
  /// ROLLBACK when in a transaction, else nothing.
  void rollback();

  /// Runs `body` in a transaction of its own and commits it; runs it again
  /// from the start when the engine asks for that, and gives what the last
  /// run returned:
  ///
  ///   db->transaction([&](korvel::Korvel& tx) {
  ///     auto n = tx.query("SELECT n FROM counter WHERE id = 1 FOR UPDATE");
  ///     tx.execute(korvel::SQL("UPDATE counter SET n = $1 WHERE id = 1"), ...);
  ///   }, {.attempts = 5});
  ///
  /// Each attempt begins, runs the body with this client, and commits. When
  /// the body or the COMMIT raises an error that is safe to retry
  /// (retryableTransactionError), the transaction is rolled back and, while
  /// attempts remain, run again after a short jittered wait
  /// (TransactionOptions); the last such error reaches the caller once they
  /// are used up. Any other exception (the body's own ones too) rolls the
  /// transaction back and reaches the caller unchanged.
  ///
  /// A COMMIT whose reply was lost (the connection failed while it ran) is
  /// never retried: the engine may have committed. It raises
  /// SQLConnectionException with SQLSTATE kTransactionResolutionUnknown
  /// ("08007"), a reason that says so, and the engine's own reason under
  /// kCauseKey; the caller decides, knowing its data, whether the work is
  /// there.
  ///
  /// The body runs again in full, so it must do nothing outside the
  /// transaction that may not be done twice, and only statements that stay
  /// inside it (on MySQL, DDL commits implicitly and would be kept). A body
  /// that swallows an engine error leaves an aborted transaction on
  /// PostgreSQL, which commit() refuses. Raises
  /// InternalInconsistencyException, touching nothing, when a transaction
  /// is open already. The client's lock is held while an attempt runs, and
  /// released while waiting to retry.
  template <class F>
  auto transaction(F&& body, const TransactionOptions& options = {}) {
    using Result = std::remove_cvref_t<std::invoke_result_t<F&, Korvel&>>;
    if constexpr (std::is_void_v<Result>) {
      runTransaction([&](Korvel& client) { body(client); }, options);
    } else {
      std::optional<Result> result;
      runTransaction([&](Korvel& client) { result.emplace(body(client)); }, options);
      return std::move(*result);
    }
  }

  /// Whether a transaction that failed with `error` before its COMMIT was
  /// sent, or whose COMMIT the engine refused, may be run again from its
  /// start: the engine rolled back (or will roll back) all of it, and asks
  /// for a retry. What counts:
  ///   every backend   SQLConnectionException raised before COMMIT was sent
  ///                   (the server drops the transaction with the connection)
  ///   Postgres, ECPG  SQLSTATE 40001 (serialization failure, also a read-only
  ///                   standby's conflict with recovery) and 40P01 (deadlock)
  ///   MySQL           error 1213 (deadlock, SQLSTATE 40001; also a Galera
  ///                   certification conflict) and 1205 (lock wait time-out,
  ///                   which rolls back only the statement: the runner rolls
  ///                   back the rest), and SQLSTATE 40001 in general
  ///   SQLite          SQLITE_BUSY ("database is locked", error number 5 and
  ///                   its extended codes): another connection holds the
  ///                   lock the transaction needs, beyond busyTimeout, or
  ///                   waiting for it would deadlock
  /// Backends override it for their engine's errors.
  virtual bool retryableTransactionError(const Exception& error) const;

  // ---- Notifications (backends that support them) -------------------------
  /// Database notifications reach observers of the NotificationCenter
  /// (notification.h) under the channel's name, with the client as sender.
  ///
  /// When a client that listens is connected again after its connection was
  /// closed (the server restarted, the connection was lost, or disconnect was
  /// called), the host listens again for every name in listenedNames, so that
  /// notifications keep coming with no work by the application. It then posts
  /// one notification of its own, kKorvelReconnectedNotification, with the
  /// client as sender and the user information {"Names": list of the channel
  /// names listened for again}: notifications sent while the client was not
  /// connected are lost, and an observer of this one may catch up.
  ///
  /// The names this client listens for.
  const std::set<std::string>& listenedNames() const noexcept { return _names; }
  /// Connects when needed, then starts listening for the channel. A name the
  /// server refuses is not kept; after a lost connection it is, and the
  /// reconnection listens for it.
  void listen(const std::string& name);
  /// Stops listening for the channel; nothing when the client does not listen for it.
  void unlisten(const std::string& name);
  /// Sends a notification on the channel, with a payload or without.
  void notify(const std::string& name, const std::optional<std::string>& payload = std::nullopt);

  // ---- Pool -----------------------------------------------------------
  /// Disconnects the idle clients of every pool that were released before
  /// `before` (or, when nothing is given, longer ago than their pool's idle
  /// time-out). Clients that are busy at that moment are left alone.
  static void purgeConnections(std::optional<double> beforeSecondsSinceReference = std::nullopt);

  // ---- Lock -----------------------------------------------------------
  /// The client's re-entrant lock; held by every host operation.
  [[nodiscard]] std::unique_lock<std::recursive_mutex> lock() const {
    return std::unique_lock<std::recursive_mutex>(mutex_);
  }

  // ---- Hooks ------------------------------------------------------------
  /// What a backend implements. Applications call the host operations above;
  /// these run under the client's lock. A hook a backend does not implement
  /// raises InternalInconsistencyException naming the hook and the backend.
  virtual bool backendConnect();
  /// Closes the engine connection; never raises.
  virtual void backendDisconnect();
  /// Runs one statement (see StatementList); returns the count of affected rows, or -1.
  virtual std::int64_t backendExecute(const StatementList& info);
  /// Runs a query and returns its rows, made with the given record and list types.
  virtual Ref<List> backendQuery(const Value& statement, const RecordType& recordType,
                                 const ListType& listType);
  /// The length of the engine's escaped literal of a byte buffer.
  virtual std::uint32_t lengthOfEscapedBLOB(const Bytes& blob);
  /// Writes the escaped form into `into` (at least lengthOfEscapedBLOB bytes);
  /// returns the bytes written.
  virtual std::uint32_t copyEscapedBLOB(const Bytes& blob, char* into);
  /// A date from a PostgreSQL-style date or timestamp text, or nothing. The
  /// base reads "%Y-%m-%d %H:%M:%S%. %z", "%Y-%m-%d %H:%M:%S%.%#z",
  /// "%Y-%m-%d %H:%M:%S%." (in the local zone) and "%Y-%m-%d": a fraction
  /// to the microsecond, an offset as +HHMM or as PostgreSQL writes it.
  virtual Value dbToDateFromBuffer(const char* buffer, std::int32_t length);
  /// Starts listening for a channel on the engine connection.
  virtual void backendListen(const std::string& name);
  /// Stops listening for a channel.
  virtual void backendUnlisten(const std::string& name);
  /// Sends a notification.
  virtual void backendNotify(const std::string& name, const std::optional<std::string>& payload);
  /// Engine-specific options for the next connection (Postgres: "sslmode").
  virtual void setOptions(Ref<Dictionary> options);
  /// Whether the engine has a transaction open, asked of the engine; called
  /// under the client's lock while connected. The base answers from the
  /// host's own record of begin, commit and rollback, for an engine that
  /// cannot be asked.
  virtual bool backendInTransaction() const;
  /// The engine's transaction state; called under the client's lock while
  /// connected. The base answers Open or Idle from backendInTransaction, for
  /// an engine that cannot tell an aborted transaction.
  virtual TransactionState backendTransactionState() const;
  /// Runs a statement with bound parameters; the host has checked that the
  /// placeholders and parameters match (sqlDialect). The base writes each
  /// parameter into the text as quote() gives it and calls backendExecute.
  virtual std::int64_t backendExecuteWithParameters(const Value& statement, const std::vector<Value>& parameters);
  /// Runs a query with bound parameters (see backendExecuteWithParameters).
  /// The base writes the parameters into the text and calls backendQuery.
  virtual Ref<List> backendQueryWithParameters(const Value& statement, const std::vector<Value>& parameters,
                                               const RecordType& recordType, const ListType& listType);
  /// Opens a cursor on a query, with bound parameters (none when empty), for
  /// a stream. Called under the client's lock, connected; the cursor is used
  /// and destroyed under it.
  virtual std::unique_ptr<RowCursor> backendStream(const Value& statement, const std::vector<Value>& parameters);
  /// The way rows of a load go into the table (korvel/load.h); called under
  /// the client's lock. The base raises InternalInconsistencyException.
  virtual std::unique_ptr<RowSink> backendLoad(const LoadTarget& target);
  /// Runs a COPY ... FROM STDIN and gives its data channel. The base raises
  /// InternalInconsistencyException naming the hook and the backend.
  virtual std::unique_ptr<CopyInChannel> backendCopyIn(const Value& statement);
  /// Runs a COPY ... TO STDOUT, data to `sink`; the rows copied. The base
  /// raises InternalInconsistencyException naming the hook and the backend.
  virtual std::int64_t backendCopyOut(const Value& statement, const std::function<void(std::string_view)>& sink);
  /// The engine's form of a prepared statement, made at its first call on a
  /// connection. The base keeps the text and runs each call through
  /// backendExecuteWithParameters and backendQueryWithParameters (parameters
  /// written in as literals where the backend binds none).
  virtual std::unique_ptr<PreparedHandle> backendPrepare(const Value& statement, std::size_t parameterCount);
  /// How this engine's SQL is read, to find `$N` placeholders in it.
  virtual SQLDialect sqlDialect() const { return {}; }
  /// The literal of a byte buffer as a statement's text may hold it (valid
  /// UTF-8): the base gives quote() of it; a backend whose escaped form keeps
  /// raw bytes overrides it.
  virtual std::string quoteBytesInText(const Value& bytes) { return quote(bytes); }
  /// The statement with each placeholder replaced by quote() of its
  /// parameter (quoteBytesInText for byte buffers); for backends that cannot
  /// bind parameters in the engine.
  std::string withQuotedParameters(std::string_view statement, const std::vector<Value>& parameters);
  /// Counts connections: changes whenever the client connects or
  /// disconnects, so that a cursor can tell whether the connection it was
  /// opened on is still the client's.
  std::uint64_t connectionEpoch() const noexcept { return epoch_.load(std::memory_order_acquire); }

  /// Runs one statement for run(), under the client's lock. The base sends
  /// texts whose first word is SELECT, WITH, VALUES, SHOW, EXPLAIN, PRAGMA or
  /// TABLE through backendQuery (taking column names from the first row) and
  /// everything else through backendExecute; backends whose engine tells
  /// whether a statement returns rows override it, so that rows of INSERT
  /// ... RETURNING are never dropped.
  virtual StatementResult backendRun(const Value& statement, const RecordType& recordType,
                                     const ListType& listType);
  /// Runs one statement for runStream(), under the client's lock, and gives
  /// a cursor over the rows it returns (none and no columns for a statement
  /// without rows) that reports its command tag and count at the end. The
  /// base runs backendRun and gives its rows from memory; backends override
  /// it to read rows one at a time.
  virtual std::unique_ptr<RowCursor> backendRunStream(const Value& statement);

 protected:
  /// For backends: a client of the configuration.
  explicit Korvel(KorvelConfig config);
  /// For backends: records whether the engine connection is open.
  void setConnected(bool c) noexcept {
    epoch_.fetch_add(1, std::memory_order_acq_rel);
    connected_.store(c, std::memory_order_release);
  }
  /// Logs "Error disconnecting from database (CLIENT): ERROR" for a failure
  /// caught while disconnecting; raises nothing, not even when the debug
  /// sink that takes the line does, since disconnecting never raises.
  void logDisconnectError(std::exception_ptr error) const noexcept;
  /// Backends give the engine's reason of a failed connection attempt here
  /// (with no password in it); connect() clears it before each attempt.
  void setConnectError(std::string reason);
  /// Backends say here that a connection attempt failed because the server
  /// demanded a password that was not given; connect() clears it first.
  void setConnectNeedsPassword(bool needed);
  /// For backends that need a database, a user and a password: false when
  /// one is absent, after logging "Connect to 'NAME' with no
  /// user/password/database configured" whatever the debugging level,
  /// recording that as the connect error, and, when only the password is
  /// missing, noting that the caller may ask for one (setConnectNeedsPassword).
  bool hasUserPasswordAndDatabase();
  /// Raises SQLConnectionException with "Unable to connect to 'NAME' to
  /// ACTION STATEMENT", followed by ": " and the cause of the failed attempt
  /// when there is one; the cause is also in the user information under
  /// kCauseKey. Every backend raises it for every failed connection attempt,
  /// so that code waiting for a connection sees the same exception on each.
  [[noreturn]] void raiseUnableToConnect(std::string_view action, const Value& statement) const;
  /// Raises InternalInconsistencyException naming the hook and the backend.
  [[noreturn]] void unsupported(std::string_view hook) const;
  /// Raises InternalInconsistencyException while a load or COPY of this
  /// client is open: its engine connection carries nothing else meanwhile.
  void refuseWhileLoading() const;

  /// Names listened for; the host removes a name before backendUnlisten.
  std::set<std::string> _names;
  /// Whether text results are trimmed; set from the configuration.
  bool _shouldTrim = false;

 private:
  friend class KorvelPool;
  friend class PreparedStatement;
  std::int64_t runPrepared(PreparedState& state, std::vector<Value> parameters);
  Ref<List> queryPrepared(PreparedState& state, std::vector<Value> parameters);
  std::unique_ptr<RowCursor> streamPrepared(PreparedState& state, const std::vector<Value>& parameters);
  PreparedHandle& preparedHandle(PreparedState& state, const std::vector<Value>& parameters);
  // Drops the engine's form of every prepared statement (the connection
  // that held them is gone); `clientGone` also tells them the client is.
  void dropPreparedHandles(bool clientGone) noexcept;
  std::int64_t executeStatement(StatementList statement, std::vector<std::size_t> markers);
  std::int64_t executeWithParameters(std::string_view sql, std::vector<Value> parameters);
  Ref<List> queryWithParameters(std::string_view sql, std::vector<Value> parameters);
  std::unique_ptr<RowCursor> openCursor(std::string_view sql, const std::vector<Value>& parameters);
  // The statement of copyIn or copyOut as a text Value; raises
  // InvalidArgumentException unless it is valid UTF-8 without NUL bytes
  // whose first word is COPY.
  static Value copyStatementText(std::string_view sql);
  /// The statement as a text Value after the checks every statement passes
  /// (UTF-8, no NUL) and, with parameters, the placeholder check.
  Value checkedStatement(std::string_view sql, const std::vector<Value>& parameters) const;
  template <class F>
  void appendFragment(std::string& text, StatementList& list, std::vector<std::size_t>& markers, const F& fragment) {
    if constexpr (std::is_same_v<F, Value>) {
      if (fragment.asBytes()) {
        markers.push_back(text.size());
        text.append(blobMarker());
        list.push_back(fragment);
      } else if (fragment.isText()) {
        text.append(fragment.text());
      } else {
        text.append(fragment.description());
      }
    } else if constexpr (std::is_integral_v<F>) {
      text.append(std::to_string(fragment));
    } else {
      text.append(std::string_view(fragment));
    }
  }

  std::pair<std::string, Value> unableToConnect(std::string_view action, const Value& statement) const;
  // Runs the configuration's sessionSetup on the connection just made; on a
  // failure closes it and records why. False when a statement failed.
  bool setUpSession();
  void runTransaction(const std::function<void(Korvel&)>& body, const TransactionOptions& options);
  /// One attempt of runTransaction, under the client's lock: true when it
  /// committed, false when it failed in a way that may be retried and
  /// `mayRetry`; raises every other failure.
  bool attemptTransaction(const std::function<void(Korvel&)>& body, bool mayRetry);
  /// Rolls back the transaction open on the connection, if any, with a
  /// debug line that gives `why` (debugging level 1 and up); disconnects
  /// when the rollback fails. Raises nothing.
  void abandonTransaction(std::string_view why) noexcept;

  KorvelConfig config_;
  std::string connectError_;
  bool connectNeedsPassword_ = false;
  std::atomic<unsigned> debugging_{0};
  std::atomic<bool> connected_{false};
  std::atomic<std::uint64_t> epoch_{0};
  bool inTransaction_ = false;
  /// Set once a connection was made: a later connection with names in _names
  /// is a reconnection, after which the host listens again.
  bool hadConnection_ = false;
  bool relistening_ = false;
  /// While execute() runs its statement: where it put the BLOB markers, so
  /// that insertBLOBs splices there and nowhere else.
  const StatementList* markedStatement_ = nullptr;
  std::vector<std::size_t> markerOffsets_;
  void relisten();
  // True while a Loader or CopyIn of this client is open; shared with it, so
  // that it can say it ended whatever becomes of the client.
  std::shared_ptr<bool> loading_ = std::make_shared<bool>(false);
  // The prepared statements of this client (expired ones pruned now and then).
  std::vector<std::weak_ptr<PreparedState>> prepared_;
  mutable std::recursive_mutex mutex_;
  mutable std::mutex sinkMutex_;
  LogSink debugSink_;
};

}  // namespace korvel
