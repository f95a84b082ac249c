// COPY through libpq (pg_copy.h).
#include "pg_copy.h"

#include <charconv>
#include <memory>

#include "pg_values.h"
#include "pg_wait.h"

namespace korvel::pg {

namespace {

struct Clearer {
  void operator()(PGresult* result) const noexcept { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, Clearer>;

// Rows travel in blocks of this size: large enough that libpq's per-call
// work disappears, small enough to stay in the caches.
constexpr std::size_t kBlock = 64 * 1024;

std::int64_t countOf(const PGresult* result) {
  const char* tuples = PQcmdTuples(const_cast<PGresult*>(result));
  std::int64_t count = 0;
  if (tuples) std::from_chars(tuples, tuples + std::char_traits<char>::length(tuples), count);
  return count;
}

// Waits as `waits` bounds it until PQgetResult will not wait (or the limit
// ran out: the connection is then closed and PQgetResult says so).
void awaitWithin(PGconn* conn, const CopyWaits& waits) {
  if (!awaitResult(conn, waits.seconds) && waits.expired) waits.expired();
}

// When PQgetCopyData found no whole row on a nonblocking connection: waits
// for more. False when no more will come: the connection failed (libpq then
// keeps saying that no whole row is there, rather than that the data ended).
bool awaitCopyDataWithin(PGconn* conn, const CopyWaits& waits) {
  if (!awaitCopyData(conn, waits.seconds) && waits.expired) waits.expired();
  return PQstatus(conn) == CONNECTION_OK;
}

// Reads and drops the rest of a COPY TO STDOUT's data.
void skipCopyData(PGconn* conn, const CopyWaits& waits) {
  char* data = nullptr;
  for (;;) {
    const int length = PQgetCopyData(conn, &data, waits.seconds > 0);
    if (length > 0) {
      PQfreemem(data);
    } else if (length < 0 || !awaitCopyDataWithin(conn, waits)) {
      break;
    }
  }
}

// Reads what the server still sends for the statement: the first failure,
// if any, and the count of a successful COPY.
Result drainResults(PGconn* conn, std::int64_t* count, const CopyWaits& waits) {
  Result failure;
  for (int copyStates = 0;;) {
    awaitWithin(conn, waits);
    PGresult* next = PQgetResult(conn);
    if (!next) break;
    Result result(next);
    const ExecStatusType status = PQresultStatus(next);
    if (status == PGRES_COPY_IN) {
      // Still in COPY: end it (twice at most; a dead connection ends it too).
      if (++copyStates > 2 || PQputCopyEnd(conn, "COPY ended by the client") < 0) break;
    } else if (status == PGRES_COPY_OUT) {
      skipCopyData(conn, waits);
    } else if (status == PGRES_COMMAND_OK) {
      if (count) *count = countOf(next);
    } else if (!failure) {
      failure = std::move(result);
    }
    if (PQstatus(conn) != CONNECTION_OK) break;
  }
  return failure;
}

// Runs the statement that starts a COPY: its first result that ends the
// exchange.
Result startCopy(PGconn* conn, const Value& statement, const CopyWaits& waits) {
  bool expired = false;
  Result started(exec(conn, std::string(statement.text()).c_str(), waits.seconds, expired));
  if (expired && waits.expired) waits.expired();
  return started;
}

}  // namespace

std::optional<std::int64_t> copyErrorLine(const PGresult* failed) {
  const char* context = failed ? PQresultErrorField(failed, PG_DIAG_CONTEXT) : nullptr;
  if (!context) return std::nullopt;
  const std::string_view text(context);
  if (text.substr(0, 5) != "COPY ") return std::nullopt;
  const std::size_t at = text.find(", line ");
  if (at == std::string_view::npos) return std::nullopt;
  std::int64_t line = 0;
  const char* digits = text.data() + at + 7;
  const auto [end, error] = std::from_chars(digits, text.data() + text.size(), line);
  if (error != std::errc() || end == digits) return std::nullopt;
  return line;
}

// ---- COPY ... FROM STDIN --------------------------------------------------------

LibpqCopyIn::LibpqCopyIn(ConnectionOf connection, const Value& statement, RaiseFailure raise, CopyWaits waits)
    : connection_(std::move(connection)), statement_(statement), raise_(std::move(raise)), waits_(std::move(waits)) {
  PGconn* conn = liveConnection();
  const std::shared_ptr<void> watching = watch();
  Result started = startCopy(conn, statement_, waits_);
  const ExecStatusType status = started ? PQresultStatus(started.get()) : PGRES_FATAL_ERROR;
  if (status == PGRES_COPY_IN) {
    open_ = true;
    return;
  }
  if (status == PGRES_COPY_OUT || status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
    started.reset();
    drainResults(conn, nullptr, waits_);
    throw InvalidArgumentException(format("Not a COPY ... FROM STDIN: %@", statement_));
  }
  raise_(started.release());
}

LibpqCopyIn::~LibpqCopyIn() {
  if (!open_) return;
  open_ = false;
  PGconn* conn = connection_();
  if (!conn) return;
  try {
    const std::shared_ptr<void> watching = watch();
    PQputCopyEnd(conn, "COPY abandoned by the client");
    drainResults(conn, nullptr, waits_);
  } catch (...) {
    // Only an allocation can fail here; the connection is left to the next call.
  }
}

PGconn* LibpqCopyIn::liveConnection() const {
  PGconn* conn = connection_();
  if (!conn)
    throw SQLConnectionException(
        format("The COPY of %@ cannot go on: its client disconnected while it was open", statement_));
  return conn;
}

std::shared_ptr<void> LibpqCopyIn::watch() const { return waits_.watch ? waits_.watch() : nullptr; }

void LibpqCopyIn::write(std::string_view data) {
  if (!open_) throw InternalInconsistencyException("The COPY has ended");
  PGconn* conn = liveConnection();
  const std::shared_ptr<void> watching = watch();
  while (!data.empty()) {
    const std::size_t piece = std::min<std::size_t>(data.size(), 1u << 30);
    // In nonblocking mode libpq only queues what does not go out at once;
    // sending it before the next piece keeps the buffer at one block.
    if (PQputCopyData(conn, data.data(), static_cast<int>(piece)) != 1 ||
        (awaitWithin(conn, waits_), PQstatus(conn) != CONNECTION_OK)) {
      // The server refused the data (its error is waiting), or the
      // connection failed: either way the COPY is over.
      end("COPY failed");
    }
    data.remove_prefix(piece);
  }
}

std::int64_t LibpqCopyIn::finish() {
  if (!open_) throw InternalInconsistencyException("The COPY has ended");
  (void)liveConnection();
  const std::shared_ptr<void> watching = watch();
  return end(nullptr);
}

std::int64_t LibpqCopyIn::end(const char* error) {
  open_ = false;
  PGconn* conn = liveConnection();
  std::int64_t count = 0;
  const bool ended = PQputCopyEnd(conn, error) == 1;
  Result failure = drainResults(conn, &count, waits_);
  failedLine_ = copyErrorLine(failure.get());
  if (failure || !ended || PQstatus(conn) != CONNECTION_OK) raise_(failure.release());
  if (error) raise_(nullptr);  // ended on purpose, yet the server did not say why
  return count;
}

// ---- COPY ... TO STDOUT -------------------------------------------------------

std::int64_t copyOut(const ConnectionOf& connection, const Value& statement,
                     const std::function<void(std::string_view)>& sink, const RaiseFailure& raise,
                     const CopyWaits& waits) {
  PGconn* conn = connection();
  const std::shared_ptr<void> watching = waits.watch ? waits.watch() : nullptr;
  // Asked before the COPY runs: while it does, the state is only "active".
  const bool callersTransaction = PQtransactionStatus(conn) != PQTRANS_IDLE;
  Result started = startCopy(conn, statement, waits);
  const ExecStatusType status = started ? PQresultStatus(started.get()) : PGRES_FATAL_ERROR;
  if (status == PGRES_COPY_IN || status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
    started.reset();
    drainResults(conn, nullptr, waits);
    throw InvalidArgumentException(format("Not a COPY ... TO STDOUT: %@", statement));
  }
  if (status != PGRES_COPY_OUT) raise(started.release());
  started.reset();
  for (;;) {
    char* data = nullptr;
    const int length = PQgetCopyData(conn, &data, waits.seconds > 0);
    if (length < 0) break;  // -1: the data has ended; -2: failed, as the result says
    if (length == 0) {  // nonblocking, and no whole row yet
      if (awaitCopyDataWithin(conn, waits)) continue;
      break;
    }
    std::unique_ptr<char, decltype(&PQfreemem)> owned(data, &PQfreemem);
    try {
      sink(std::string_view(data, static_cast<std::size_t>(length)));
    } catch (...) {
      owned.reset();
      // Outside a transaction of the caller's nothing is lost by cancelling,
      // which spares reading the rest; inside one, a cancel would abort it.
      if (!callersTransaction) {
        if (PGcancel* cancel = PQgetCancel(conn)) {
          char reason[256];
          PQcancel(cancel, reason, sizeof reason);
          PQfreeCancel(cancel);
        }
      }
      skipCopyData(conn, waits);
      drainResults(conn, nullptr, waits);
      throw;
    }
  }
  std::int64_t count = 0;
  Result failure = drainResults(conn, &count, waits);
  if (failure || PQstatus(conn) != CONNECTION_OK) raise(failure.release());
  return count;
}

// ---- The loader -----------------------------------------------------------------

namespace {

// A text as a COPY text-format field: backslash, line feed, carriage return
// and tab escaped. PostgreSQL texts cannot hold a NUL: refused, as a bound
// parameter's NUL is.
void appendText(std::string& out, std::string_view text, std::size_t column) {
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0':
        throw InvalidArgumentException(
            format("Parameter $%u holds a NUL byte, which a PostgreSQL text cannot hold", static_cast<unsigned>(column)));
      default: out.push_back(c);
    }
  }
}

void appendBytes(std::string& out, const Bytes& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\\\x";  // bytea's hex form, its backslash escaped for COPY
  const std::size_t start = out.size();
  out.resize(start + 2 * bytes.length());
  char* to = out.data() + start;
  for (std::size_t i = 0; i < bytes.length(); ++i) {
    *to++ = kHex[bytes.data()[i] >> 4];
    *to++ = kHex[bytes.data()[i] & 15];
  }
}

}  // namespace

CopyLoader::CopyLoader(ConnectionOf connection, const LoadTarget& target, RaiseFailure raise, CopyWaits waits)
    : table_(target.table) {
  std::string sql = "COPY " + target.table + " (";
  for (std::size_t i = 0; i < target.columns.size(); ++i) sql += (i ? ", " : "") + target.columns[i];
  sql += ") FROM STDIN";
  copy_.emplace(std::move(connection), Value::text(sql), std::move(raise), std::move(waits));
  block_.reserve(kBlock + kBlock / 4);
}

void CopyLoader::writeRow(std::span<const Value> row) {
  const std::size_t rollback = block_.size();
  try {
    for (std::size_t c = 0; c < row.size(); ++c) {
      if (c) block_.push_back('\t');
      const Value& value = row[c];
      std::uint32_t type = 0;
      if (value.isNull() || value.isEmpty()) {
        block_ += "\\N";
      } else if (typedParameterText(value, scratch_, type)) {
        block_ += scratch_;
      } else if (const Bytes* bytes = value.asBytes()) {
        appendBytes(block_, *bytes);
      } else {
        appendText(block_, value.text(), c + 1);
      }
    }
  } catch (const InvalidArgumentException&) {
    block_.resize(rollback);  // the row is not written; the load goes on
    throw;
  }
  block_.push_back('\n');
  ++rows_;
  if (block_.size() >= kBlock) flush();
}

void CopyLoader::flush() {
  try {
    copy_->write(block_);
    block_.clear();
  } catch (const Exception& e) {
    raiseWithRow(e);
  }
}

std::int64_t CopyLoader::finish() {
  try {
    if (!block_.empty()) copy_->write(block_);
    block_.clear();
    return copy_->finish();
  } catch (const Exception& e) {
    raiseWithRow(e);
  }
}

void CopyLoader::raiseWithRow(const Exception& e) const {
  const std::optional<std::int64_t> row = copy_->failedLine();
  if (!row) Exception::raise(e.name(), format("The load into %s failed: %s", table_, e.reason()), e.userInfo());
  auto info = makeRef<Dictionary>(2);
  if (const Dictionary* given = e.userInfo().asDictionary())
    for (const auto& [key, value] : given->entries()) info->set(key, value);
  info->set(std::string(kRowKey), Value::int64(*row));
  Exception::raise(e.name(),
                   format("Row %u of the load into %s failed: %s", static_cast<unsigned long long>(*row), table_,
                          e.reason()),
                   Value(info));
}

}  // namespace korvel::pg
