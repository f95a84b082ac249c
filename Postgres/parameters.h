// Parameters of PQexecParams, and the pipeline that sends the float setting
// with a parameterised query.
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

// Sends "SET extra_float_digits=3" and the statement as one pipeline (one
// implicit transaction, so a transaction-mode pooler runs both on the same
// server connection), the statement in single-row mode, and hands `take`
// each of the statement's results in order (or the setting's, when that
// failed). Nothing reaches `take` when the connection failed
// (PQerrorMessage then tells why). `await` runs before each PQgetResult, to
// bound the wait for it. With `prepared`, the named statement of that name
// runs instead of `sql`.
void pipelinedWithFloatSetting(pg_conn* connection, const std::string& sql, const BoundParameters& parameters,
                               const std::function<void(postgres::PGResult)>& take,
                               const std::function<void()>& await, const char* prepared = nullptr);

}  // namespace korvel::pg
