// KorvelECPG: PostgreSQL through libecpg, the embedded-SQL library.
//
// Private to the module: applications reach the class through
// Korvel::create({.backend = "ECPG", ...}). No libecpg or libpq header is
// included here.
//
// Connection. The database setting is the libecpg connection target, handed
// to the library unchanged: name@host:port (or name@host, name) and
// tcp:postgresql://host:port/name[?options] work; a bare URI
// postgresql://... is read by the library as a database name and fails.
// User, password and database must all be set (an empty password counts as
// set). The library keeps the connection under a name: the client name when
// one is set, else a name of this client's own, so that two clients never
// share one. Every connection runs in autocommit mode with DateStyle ISO,
// standard_conforming_strings on and client encoding UTF-8, whatever the
// server's defaults, so that the texts below always have one shape. The
// configuration's connectTimeout reaches libpq as connect_timeout in the
// target's options (connection_target.h); its readTimeout bounds every wait
// for the server through a watchdog (read_watch.h).
//
// Statements reach the server exactly as written: they are run without the
// library's PREPARE, which would rewrite colons and question marks into
// parameters. Queries declare a cursor on the caller's text (hence the text
// must be a query a cursor can run: SELECT, VALUES, TABLE, ...), learn the
// column types from the server's description of that cursor once per query,
// and fetch row by row through libpq on the library's connection, reading
// every value as text and converting it here (the library's own number
// conversions truncate without a word, and its descriptor reads fail on
// arrays with explicit bounds). Outside a transaction each query runs in one
// of its own.
//
// Streams declare a cursor of their own name on the text and fetch it one
// row at a time, so that queries and
// statements run in a stream's loop go their own way. Outside a transaction
// a stream runs in one of its own, committed when it ends (rolled back when
// an error aborted it); statements run in its loop belong to it.
//
// Values: bool as a boolean; int2 and int4 as int32; int8 and numeric of
// scale 0 that fits as int64; every other numeric (and one of scale 0 beyond
// 64 bits) as a literal text with the server's exact digits; float4 as float,
// float8 as double; date, timestamp and timestamptz as dates to the
// microsecond (infinity as the distant future or past); time, timetz and
// interval as their trimmed text; bytea as a byte buffer (hex or escape
// output); texts as texts (trimmed when the client trims); arrays as the
// Postgres module's lists (with explicit bounds, their text); any other type
// as its text. SQL NULL is the null marker. A value that cannot be represented
// raises SQLException naming the column; it never becomes a NULL or 0.
//
// Errors: library errors become SQLException, or SQLConnectionException when
// the connection failed or was lost (the client is then disconnected and the
// next call connects again). Reasons lose the library's " on line N".
//
// Thread-safety: hooks run under the client's lock (the host takes it). The
// library's error area belongs to the calling thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/korvel.h"

namespace korvel {
namespace pg {
class Canceller;
}

class KorvelECPG final : public Korvel {
 public:
  explicit KorvelECPG(KorvelConfig config);
  // Disconnects when connected.
  ~KorvelECPG() override;

  // ---- Host hooks ---------------------------------------------------------
  bool backendConnect() override;
  void backendDisconnect() override;
  // Runs the statement with each BLOB marker "'''" replaced by the next byte
  // buffer; always returns -1 (the library gives no row count).
  std::int64_t backendExecute(const StatementList& info) override;
  Ref<List> backendQuery(const Value& statement, const RecordType& recordType,
                         const ListType& listType) override;
  std::string_view blobMarker() const noexcept override { return "'''"; }
  // E'...' holding the bytea escape form: printable ASCII other than the
  // colon, apostrophe and backslash as it is, the apostrophe as \', the
  // backslash as four backslashes, every other byte (the colon included) as
  // two backslashes and three octal digits. Raises InvalidArgumentException
  // for a buffer whose escaped form would not fit a 32-bit count.
  std::uint32_t lengthOfEscapedBLOB(const Bytes& blob) override;
  std::uint32_t copyEscapedBLOB(const Bytes& blob, char* into) override;
  // The shared PostgreSQL timestamp text decoder (microseconds kept).
  Value dbToDateFromBuffer(const char* buffer, std::int32_t length) override;
  // The server's transaction status of this client's connection.
  bool backendInTransaction() const override;
  // Failed while the server reports an aborted transaction.
  TransactionState backendTransactionState() const override;
  // Rows whenever the statement returns any: the server describes it first
  // (parse only, on the library's connection); queries a cursor can hold run
  // as backendQuery runs them, other statements with rows (RETURNING, SHOW,
  // EXPLAIN ANALYZE) through libpq on the same connection, values converted
  // alike. Statements without rows run as backendExecute (no tag, no count).
  StatementResult backendRun(const Value& statement, const RecordType& recordType,
                             const ListType& listType) override;
  // The stream's cursor, fetched row by row; values as a query gives them
  // (parameters written in as for a query).
  std::unique_ptr<RowCursor> backendStream(const Value& statement, const std::vector<Value>& parameters) override;
  // COPY through libpq on the library's connection (copy.cpp): the loader
  // as COPY table (columns) FROM STDIN in the text format.
  std::unique_ptr<RowSink> backendLoad(const LoadTarget& target) override;
  std::unique_ptr<CopyInChannel> backendCopyIn(const Value& statement) override;
  std::int64_t backendCopyOut(const Value& statement, const std::function<void(std::string_view)>& sink) override;
  // A statement a cursor can hold streams through one (backendStream);
  // every other runs whole (backendRun) and gives its rows from memory.
  std::unique_ptr<RowCursor> backendRunStream(const Value& statement) override;
  // PQcancel on the library's connection (ECPGget_PGconn), through the
  // cancel object made when it opened.
  bool cancel() override;
  // '...' or E'...' (pg::quoteText): read back exactly whatever the
  // session's standard_conforming_strings says, also after a RESET ALL.
  std::string quoteString(std::string_view text) const override;
  // Dates as the server writes them (pg::quoteDate): exact, " BC" included;
  // everything else as the host quotes.
  std::string quote(const Value& value) override;
  // PostgreSQL's: E'...' escapes, $tag$ bodies, nested comments. Parameters
  // are written in as quote() gives them (E'...' whenever a backslash is in
  // the text), which the server reads back exactly.
  SQLDialect sqlDialect() const override {
    return {.backslashEscapes = false, .escapeStrings = true, .dollarQuotes = true, .hashComments = false,
            .nestedComments = true, .bracketNames = false};
  }

  // ---- Value conversions for callers ---------------------------------------
  // The bytea escape text of `data`, without quotes: printable ASCII other
  // than the backslash as it is, the backslash doubled, every other byte as
  // a backslash and three octal digits.
  static std::string blobFromData(const Bytes& data);
  // A byte buffer from bytea text in the escape form (or the hex form the
  // server writes by default). A null text counts as empty.
  static Value dataFromBlob(const char* text);
  // Writes `string` as UTF-8 into toBuffer[0..length]: at most `length` bytes
  // of whole characters, then NULs up to and including toBuffer[length]
  // (the buffer holds length + 1 bytes). True when the whole text fitted.
  // Raises InvalidArgumentException for a length below 1 or a null buffer.
  static bool dbFromString(const std::optional<std::string>& string, char* toBuffer, std::int32_t length);
  // The date as the server writes a timestamp with time zone, in its own
  // zone and to the microsecond (pg::timestampText: "2024-01-02
  // 03:04:05.5+01", "0044-03-15 12:00:00+00 BC", "infinity"), written as
  // dbFromString writes. An empty Value writes the empty text; any other
  // value that is not a date raises InvalidArgumentException.
  static bool dbFromDate(const Value& date, char* toBuffer, std::int32_t length);
  // The first n bytes without trailing bytes up to 32 (spaces, controls,
  // NULs) as a text; an empty Value when they are not valid UTF-8.
  static Value dbToStringFromBuffer(const char* buffer, std::int32_t n);

 private:
  friend class ECPGCursor;

 public:
  // The library's name of this client's connection.
  const std::string& connectionName() const;
  using Korvel::raiseUnableToConnect;

 private:
  bool openConnection();
  void closeConnection() noexcept;
  // After a call that succeeded: the library looks for notifications after
  // every statement, and may read there that the server ended the session
  // (an administrator's kill), with no error for the statement itself. The
  // client is then disconnected, and when a transaction was to stay open
  // after the call, whose work went with the connection,
  // SQLConnectionException says so: a later statement would otherwise
  // connect again and run outside it.
  void checkConnectionAfterSuccess(const char* connection, bool transactionLost);

  // Set at the first connection: the client name, or a name unique in the
  // process when the client has none.
  mutable std::string connectionName_;
  // Armed while a connection is open; reached by cancel() from any thread.
  std::unique_ptr<pg::Canceller> canceller_;
};

}  // namespace korvel
