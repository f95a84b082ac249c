// Prepared statements of KorvelPostgres: a named statement on the server,
// prepared at the first call with the types of that call's parameters.
//
// A query sends the float setting with the statement (as every query does)
// only while its result has a column whose text depends on it (the first
// call's result tells), and not on a direct session where the setting is
// known to hold (nothing but prepared queries ran since it was set). Its
// rows are read one at a time unless the last result was small.
//
// A pooler that hands each transaction to another server connection
// (PgBouncer in transaction mode) keeps no named statement for the client:
// the server then answers that the statement does not exist (SQLSTATE
// 26000). Nothing ran, so the call is made again: once by preparing the
// statement anew (someone may have run DEALLOCATE ALL), and from the second
// loss on, for every prepared statement of the client, unnamed, as
// PQexecParams does, which works on any connection.
#include <libpq-fe.h>

#include <atomic>
#include <cctype>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include "KorvelPostgres.h"
#include "parameters.h"
#include "pg_values.h"

namespace korvel {

namespace {

constexpr std::string_view kStatementLost = "26000";  // invalid_sql_statement_name

// A result of at most this many rows is read whole: single-row mode pays a
// result per row, which only a big result earns back in peak memory.
constexpr std::size_t kSmallResult = 64;

// Names that no other client of a pooler's shared server connection uses:
// a random part of this process, and a counter.
std::string newStatementName() {
  static const std::uint64_t process = std::random_device{}() * 0x9e3779b97f4a7c15ULL ^ std::random_device{}();
  static std::atomic<std::uint64_t> counter{0};
  return format("korvel_%x_%u", static_cast<unsigned long long>(process),
                static_cast<unsigned long long>(++counter));
}

// Whether a statement's text has no way of its own to change a session
// setting: no "set" (SET, RESET, set_config, and, erring on the safe side,
// OFFSET or a name with it) and no "discard" in any case. A function that
// changes one inside its body is not seen.
bool cannotChangeSettings(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("set") == std::string::npos && lower.find("discard") == std::string::npos;
}

}  // namespace

class PostgresPrepared final : public PreparedHandle {
 public:
  PostgresPrepared(KorvelPostgres& client, Value statement)
      : client_(client), statement_(std::move(statement)), keepsSettings_(cannotChangeSettings(statement_.text())) {}

  std::int64_t execute(const std::vector<Value>& parameters) override {
    return withStatement(parameters, [&](const char* name, const pg::BoundParameters&) {
      return client_.executeCounted(statement_, &parameters, nullptr, name);
    });
  }

  Ref<List> query(const std::vector<Value>& parameters, const RecordType& recordType,
                  const ListType& listType) override {
    return withStatement(parameters, [&](const char* name, const pg::BoundParameters& bound) {
      // A parameter's type may change the result's (SELECT $1).
      const bool known = learnedTypes_ && *learnedTypes_ == bound.types;
      KorvelPostgres::PreparedRun run{.name = name,
                                      .bound = &bound,
                                      .floatSetting = (!known || floatColumns_) && !client_.extra->floatDigitsHeld,
                                      .singleRow = !known || !smallResults_,
                                      .keepsSettings = keepsSettings_};
      Ref<List> list = client_.queryList(statement_, &parameters, recordType, listType, &run);
      learnedTypes_ = bound.types;
      floatColumns_ = run.floatColumns;
      smallResults_ = run.rows <= kSmallResult;
      return list;
    });
  }

  void close() noexcept override {
    if (!preparedOn(client_.connectionEpoch())) return;
    // Failures are of no concern: the statement goes with the connection anyway.
    postgres::PGResult result = client_.exec(("DEALLOCATE " + name_).c_str());
    name_.clear();
  }

 private:
  // Runs `run` with the name of the statement prepared for these
  // parameters' types, or with none (unnamed) where names do not hold.
  template <class Run>
  auto withStatement(const std::vector<Value>& parameters, Run run)
      -> decltype(run(nullptr, std::declval<const pg::BoundParameters&>())) {
    // A stream reading its rows holds the connection: nothing may be
    // prepared on it meanwhile.
    client_.refuseWhileStreaming();
    const pg::BoundParameters bound(parameters);
    if (client_.lostPreparedStatements_ >= 2) return run(nullptr, bound);
    if (!client_.connection() && !client_.connect())
      client_.raiseUnableToConnect("run", statement_);
    prepare(bound, parameters);
    try {
      return run(name_.c_str(), bound);
    } catch (const SQLException& e) {
      // Lost on the server: nothing ran. Inside a transaction the error
      // aborted it, so the call cannot simply be made again.
      if (e.sqlState() != kStatementLost || !client_.connected() || client_.isInTransaction()) throw;
      name_.clear();
      if (++client_.lostPreparedStatements_ >= 2) return run(nullptr, bound);
      prepare(bound, parameters);
      return run(name_.c_str(), bound);
    }
  }

  bool preparedOn(std::uint64_t epoch) const {
    return !name_.empty() && epoch_ == epoch && client_.connection() && PQstatus(client_.connection()) == CONNECTION_OK;
  }

  // The statement is prepared on the client's connection for these types:
  // a NULL fits any type; any other difference prepares it again.
  bool fits(const pg::BoundParameters& bound, const std::vector<Value>& parameters) const {
    if (types_.size() != bound.types.size()) return false;
    for (std::size_t i = 0; i < types_.size(); ++i)
      if (types_[i] != bound.types[i] && !parameters[i].isNull() && !parameters[i].isEmpty()) return false;
    return true;
  }

  void prepare(const pg::BoundParameters& bound, const std::vector<Value>& parameters) {
    if (preparedOn(client_.connectionEpoch()) && fits(bound, parameters)) return;
    close();
    std::string name = newStatementName();
    postgres::PGResult result = client_.prepareNamed(name.c_str(), std::string(statement_.text()).c_str(), bound);
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
      try {
        client_.raiseResultError(statement_, result, {});
      } catch (...) {
        client_.afterFailure();
        throw;
      }
    }
    name_ = std::move(name);
    epoch_ = client_.connectionEpoch();
    types_ = bound.types;
  }

  KorvelPostgres& client_;
  Value statement_;
  std::string name_;
  std::uint64_t epoch_ = 0;
  std::vector<Oid> types_;
  // What the last query showed: whether the result has a column whose text
  // depends on extra_float_digits (until one ran: assumed so), and whether
  // it was small. The result's columns are fixed for the statement, so only
  // a result with float columns needs the setting sent with each call; the
  // size guides the next call, since a key lookup stays small.
  // Both hold for parameters of these types (none until a query ran).
  std::optional<std::vector<Oid>> learnedTypes_;
  bool floatColumns_ = true;
  bool smallResults_ = false;
  const bool keepsSettings_;
};

std::unique_ptr<PreparedHandle> KorvelPostgres::backendPrepare(const Value& statement, std::size_t) {
  return std::make_unique<PostgresPrepared>(*this, statement);
}

}  // namespace korvel
