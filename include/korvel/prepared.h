/// @file
/// Prepared statements that the caller keeps (Korvel::prepare).
///
///   korvel::PreparedStatement byId = db->prepare("SELECT name, price FROM fruit WHERE id = $1");
///   for (int id : ids) {
///     Ref<List> rows = byId.query(id);
///     ...
///   }
///   korvel::PreparedStatement add = db->prepare("INSERT INTO fruit (name) VALUES ($1)");
///   add.execute("pear");
///
/// Parameters are `$1` to `$N` and typed as for execute and query
/// (korvel/parameters.h); each call must give as many as the statement uses.
/// What a call gives is what execute, query and stream give for the same
/// statement and parameters: the same kinds and values.
///
/// How each backend keeps it:
///   PostgreSQL  a named statement on the server (PQprepare), executed with
///               PQexecPrepared; its parameter types are those of the first
///               call's values, and a call with values of other types
///               prepares it again. Behind a pooler that does not keep
///               statements (PgBouncer in transaction mode) the server soon
///               answers that the statement does not exist: the client then
///               runs that call, and every later one of its prepared
///               statements, unnamed (PQexecParams), which works anywhere.
///   SQLite      a kept sqlite3_stmt, reset, bound and stepped by each call.
///   MySQL       the statement with its parameters written in as literals
///               (as execute does): the binary protocol of the server's
///               prepared statements gives other kinds of values than
///               queries do, and the parse of a statement is a small part of
///               a round trip.
///   ECPG        likewise: the library's PREPARE rewrites colons and
///               question marks in statement texts.
/// A stream of a prepared statement reads as Korvel::stream does (PostgreSQL
/// needs a cursor of its own for it, which a named statement cannot be).
///
/// Lifetime: the statement is released with its client: when the client
/// disconnects, the engine's statement goes with the connection and the next
/// call prepares it again on the new one; when the client is destroyed first,
/// every later call raises InternalInconsistencyException, and destroying the
/// PreparedStatement is safe. Thread-safety: as the client's (its lock is
/// held for each call); a PreparedStatement object itself is not for two
/// threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "korvel/parameters.h"
#include "korvel/stream.h"
#include "korvel/value.h"

namespace korvel {

class Korvel;

/// What a backend keeps for a prepared statement (Korvel::backendPrepare).
/// Called and destroyed under the client's lock, while the client exists,
/// except that the destructor may run after the client's connection closed
/// or after the client was destroyed: it then releases only what it holds
/// itself and never reaches the client or the server.
class PreparedHandle {
 public:
  PreparedHandle() = default;
  PreparedHandle(const PreparedHandle&) = delete;
  PreparedHandle& operator=(const PreparedHandle&) = delete;
  virtual ~PreparedHandle() = default;
  /// Runs it; the count execute() would give.
  virtual std::int64_t execute(const std::vector<Value>& parameters) = 0;
  /// Runs it as a query; the records query() would give.
  virtual Ref<List> query(const std::vector<Value>& parameters, const RecordType& recordType,
                          const ListType& listType) = 0;
  /// The caller no longer needs it: releases what the engine holds for it
  /// (while the client is connected to the engine that holds it). Never
  /// raises.
  virtual void close() noexcept {}
};

/// The client's record of one prepared statement, shared with the
/// PreparedStatement object.
struct PreparedState {
  /// The client, or null once it is destroyed.
  Korvel* client = nullptr;
  /// The checked statement text.
  Value statement;
  /// How many parameters each call gives (the highest `$N`).
  std::size_t parameterCount = 0;
  /// The backend's statement, or null until the next call prepares it.
  std::unique_ptr<PreparedHandle> handle;
};

/// A statement prepared once and run many times (Korvel::prepare). Move-only.
class PreparedStatement {
 public:
  /// For Korvel::prepare.
  explicit PreparedStatement(std::shared_ptr<PreparedState> state) : state_(std::move(state)) {}
  PreparedStatement(PreparedStatement&&) noexcept = default;
  PreparedStatement& operator=(PreparedStatement&& other) noexcept;
  /// Releases the engine's statement (when the client still exists).
  ~PreparedStatement();

  /// Runs the statement with these parameters; the backend's count of
  /// affected rows, as execute() gives it. Raises what execute() raises, and
  /// InvalidArgumentException when the parameters are not as many as the
  /// statement uses.
  template <class... P>
  std::int64_t execute(const P&... parameters) {
    return run(toParameters(parameters...));
  }
  /// Runs it as a query; its records, as query() gives them.
  template <class... P>
  Ref<List> query(const P&... parameters) {
    return fetch(toParameters(parameters...));
  }
  /// Reads its rows one at a time, as Korvel::stream does (Records, or
  /// std::tuple<T...> with types).
  template <class... T, class... P>
  auto stream(const P&... parameters) {
    std::vector<Value> values = toParameters(parameters...);
    auto [cursor, held] = openCursor(values);
    if constexpr (sizeof...(T) == 0) {
      return RowStream(std::move(cursor), std::move(held));
    } else {
      return TypedStream<T...>(std::move(cursor), std::move(held));
    }
  }
  /// The statement's text.
  std::string_view sql() const;

 private:
  std::int64_t run(std::vector<Value> parameters);
  Ref<List> fetch(std::vector<Value> parameters);
  std::pair<std::unique_ptr<RowCursor>, std::unique_lock<std::recursive_mutex>> openCursor(
      const std::vector<Value>& parameters);
  Korvel& client() const;
  std::shared_ptr<PreparedState> state_;
};

}  // namespace korvel
