// COPY through libpq, shared by the two PostgreSQL modules: the Postgres
// module runs it on its own connection, the ECPG module on the library's
// (ECPGget_PGconn). COPY ... FROM STDIN for Korvel::copyIn and for the bulk
// loader, COPY ... TO STDOUT for Korvel::copyOut.
//
// A module hands in three things: how to reach its connection (null once the
// connection the COPY began on is gone: the client disconnected or
// reconnected), how it raises a failed result in its own form
// (SQLException, or SQLConnectionException after disconnecting when the
// connection went bad), and how it bounds each wait for the server (its
// readTimeout). Nothing here keeps a connection beyond a call.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "korvel/korvel.h"

namespace korvel::pg {

// The module's connection, or null when it is no longer the one the COPY
// began on.
using ConnectionOf = std::function<PGconn*()>;
// Raises the failure of a result (null: the connection's own error) in the
// module's form, taking the result over; never returns.
using RaiseFailure = std::function<void(PGresult* failed)>;

// How the COPY's waits for the server are bounded (the client's
// readTimeout); by default they are not.
struct CopyWaits {
  // For a connection in nonblocking mode (the Postgres module's, when it
  // has a limit): every wait polls the socket, at most this long for each
  // next byte or for room to send (pg_wait.h), and libpq's buffer is sent
  // out after each write, so a block never piles up behind another. 0: a
  // connection in blocking mode, waited on by libpq itself.
  int seconds = 0;
  // Told when that limit ran out (the connection is then shut down), before
  // the failure is raised.
  std::function<void()> expired;
  // Made before each call that may wait for the server and dropped after it
  // (and after its failure was raised): the ECPG module's read watch, which
  // bounds libpq's own waits from beside. Empty: none.
  std::function<std::shared_ptr<void>()> watch;
};

// The row that a COPY's error names in its context ("COPY fruit, line 3,
// column price: ..."), counted from 1, or nothing.
std::optional<std::int64_t> copyErrorLine(const PGresult* failed);

// The data channel of a COPY ... FROM STDIN. Data is handed to libpq as it
// comes; libpq sends it in large writes.
class LibpqCopyIn final : public CopyInChannel {
 public:
  // Runs the statement (a COPY: the host has checked its first word);
  // raises InvalidArgumentException (after ending it) when it does not read
  // from STDIN, and the engine's error.
  LibpqCopyIn(ConnectionOf connection, const Value& statement, RaiseFailure raise, CopyWaits waits = {});
  // An unfinished COPY is ended with an error, so the server takes back
  // every row of it; the connection is in step afterwards.
  ~LibpqCopyIn() override;
  void write(std::string_view data) override;
  std::int64_t finish() override;
  // The row (line) that the failure of the COPY named, once it failed.
  std::optional<std::int64_t> failedLine() const noexcept { return failedLine_; }

 private:
  PGconn* liveConnection() const;
  // The watch of a call that may wait (CopyWaits::watch), or null.
  std::shared_ptr<void> watch() const;
  // Ends the COPY (with `error` to abort it) and reads its results: the
  // rows copied, or the failure, which is raised.
  std::int64_t end(const char* error);
  ConnectionOf connection_;
  Value statement_;
  RaiseFailure raise_;
  CopyWaits waits_;
  bool open_ = false;
  std::optional<std::int64_t> failedLine_;
};

// Runs a COPY ... TO STDOUT, each row to `sink`; the rows copied. When the
// sink raises, the rest is read and dropped (cancelled first when no
// transaction of the caller's is open, since nothing is lost then) and the
// exception goes on with the connection in step.
std::int64_t copyOut(const ConnectionOf& connection, const Value& statement,
                     const std::function<void(std::string_view)>& sink, const RaiseFailure& raise,
                     const CopyWaits& waits = {});

// A bulk load as COPY table (columns) FROM STDIN in the text format: each
// row's values in their parameter text forms (typedParameterText; texts
// escaped, byte buffers as bytea hex, NULL as \N), sent in blocks of about
// 64 kB. Errors name the row that the server's message names.
class CopyLoader final : public RowSink {
 public:
  CopyLoader(ConnectionOf connection, const LoadTarget& target, RaiseFailure raise, CopyWaits waits = {});
  void writeRow(std::span<const Value> row) override;
  std::int64_t finish() override;

 private:
  // Sends the block; a failure is raised naming its row.
  void flush();
  [[noreturn]] void raiseWithRow(const Exception& e) const;
  std::string table_;
  std::optional<LibpqCopyIn> copy_;
  std::string block_;
  std::string scratch_;
  std::int64_t rows_ = 0;
};

}  // namespace korvel::pg
