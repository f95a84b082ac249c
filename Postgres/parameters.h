// Parameters of PQexecParams, and how a query with parameters is sent (with
// the float setting in one pipeline, or alone).
#pragma once

#include <libpq-fe.h>

#include <functional>
#include <string>
#include <vector>

#include "KorvelPostgres.h"

namespace korvel::pg {

// The arrays PQexecParams takes, made from the host's parameter values.
// Texts go as type 0 ("unknown"), so that the server gives them the type
// their place in the statement asks for (a date, an enum, a json); numbers,
// booleans and dates carry their type (dates as timestamptz, in the text
// the server writes: exact, " BC", infinity); byte buffers go as binary
// bytea.
struct BoundParameters {
  explicit BoundParameters(const std::vector<Value>& parameters);
  int count() const noexcept { return static_cast<int>(values.size()); }

  std::vector<Oid> types;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;

 private:
  // The text forms of numbers and dates; values point into them, so they are
  // all made before the first pointer is taken.
  std::vector<std::string> texts_;
};

// How queryWithParameters runs a statement.
struct QueryOptions {
  // The named statement of that name runs instead of the text.
  const char* prepared = nullptr;
  // "SET extra_float_digits=3" goes first, in one pipeline with the
  // statement (one implicit transaction, so a transaction-mode pooler runs
  // both on the same server connection); a failed setting aborts the
  // statement, and its error is the one that reaches `take`.
  bool floatSetting = true;
  // The rows come one result each (single-row mode).
  bool singleRow = true;
};

// Sends the statement with its parameters as the options say, and hands
// `take` each of the statement's results in order. Nothing reaches `take`
// when the connection failed (PQerrorMessage then tells why). `await` runs
// before each PQgetResult, to bound the wait for it.
void queryWithParameters(pg_conn* connection, const std::string& sql, const BoundParameters& parameters,
                         const std::function<void(postgres::PGResult)>& take, const std::function<void()>& await,
                         const QueryOptions& options);

}  // namespace korvel::pg
