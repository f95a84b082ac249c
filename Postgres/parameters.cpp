// Bound parameters of KorvelPostgres.
#include "parameters.h"

#include "pg_values.h"

namespace korvel::pg {

BoundParameters::BoundParameters(const std::vector<Value>& parameters) {
  const std::size_t n = parameters.size();
  types.assign(n, kUnknown);
  values.assign(n, nullptr);
  lengths.assign(n, 0);
  formats.assign(n, 0);
  texts_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t type = kUnknown;
    if (typedParameterText(parameters[i], texts_[i], type)) types[i] = type;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const Value& value = parameters[i];
    if (types[i] != kUnknown) {
      values[i] = texts_[i].c_str();
    } else if (const Bytes* bytes = value.asBytes()) {
      // An empty buffer still needs a pointer: a null one would be NULL.
      values[i] = bytes->length() ? reinterpret_cast<const char*>(bytes->data()) : "";
      lengths[i] = static_cast<int>(bytes->length());
      formats[i] = 1;
      types[i] = kBytea;
    } else if (value.isText()) {
      // libpq reads text-format parameters as C strings: a text with a NUL
      // would be cut short there, and a short text held inside its Value has
      // no NUL after it, so each goes through a terminated copy.
      const std::string_view text = value.text();
      if (text.find('\0') != std::string_view::npos)
        throw InvalidArgumentException(
            format("Parameter $%u holds a NUL byte, which a PostgreSQL text cannot hold", static_cast<unsigned>(i + 1)));
      texts_[i].assign(text);
      values[i] = texts_[i].c_str();
    }
    // Anything else (the null marker) stays a null pointer: SQL NULL.
  }
}

namespace {

bool sendStatement(pg_conn* connection, const std::string& sql, const BoundParameters& parameters,
                   const char* prepared) {
  if (prepared)
    return PQsendQueryPrepared(connection, prepared, parameters.count(), parameters.values.data(),
                               parameters.lengths.data(), parameters.formats.data(), 0) == 1;
  return PQsendQueryParams(connection, sql.c_str(), parameters.count(), parameters.types.data(),
                           parameters.values.data(), parameters.lengths.data(), parameters.formats.data(), 0) == 1;
}

void pipelinedWithFloatSetting(pg_conn* connection, const std::string& sql, const BoundParameters& parameters,
                               const std::function<void(postgres::PGResult)>& take,
                               const std::function<void()>& await, const QueryOptions& options) {
  if (PQenterPipelineMode(connection) != 1) return;
  const bool sent =
      PQsendQueryParams(connection, "SET extra_float_digits=3", 0, nullptr, nullptr, nullptr, nullptr, 0) == 1 &&
      sendStatement(connection, sql, parameters, options.prepared) &&
      (!options.singleRow || PQsetSingleRowMode(connection) == 1) && PQpipelineSync(connection) == 1;
  if (sent) {
    // The setting's result and a null, the statement's results and a null,
    // then the sync. A failed setting aborts the statement: its error is the
    // one that counts.
    int query = 0;
    while (query <= 2) {
      await();
      postgres::PGResult result(PQgetResult(connection));
      if (!result) {
        if (PQstatus(connection) != CONNECTION_OK) break;
        ++query;
        continue;
      }
      const ExecStatusType status = PQresultStatus(result.get());
      if (status == PGRES_PIPELINE_SYNC) break;
      const bool failed = status == PGRES_FATAL_ERROR || status == PGRES_NONFATAL_ERROR;
      if ((query == 0 && failed) || query == 1) take(std::move(result));
    }
  }
  PQexitPipelineMode(connection);
}

}  // namespace

void queryWithParameters(pg_conn* connection, const std::string& sql, const BoundParameters& parameters,
                         const std::function<void(postgres::PGResult)>& take, const std::function<void()>& await,
                         const QueryOptions& options) {
  if (options.floatSetting) return pipelinedWithFloatSetting(connection, sql, parameters, take, await, options);
  if (!sendStatement(connection, sql, parameters, options.prepared)) return;
  if (options.singleRow) PQsetSingleRowMode(connection);
  for (;;) {
    await();
    postgres::PGResult result(PQgetResult(connection));
    if (!result) break;
    take(std::move(result));
  }
}

}  // namespace korvel::pg
