#include "KorvelSQLite.h"

#include <sqlite3.h>

#include <climits>

#include "sqlite_support.h"

namespace korvel {

bool KorvelSQLite::retryableTransactionError(const Exception& error) const {
  return Korvel::retryableTransactionError(error) ||
         (error.name() == kSQLException && (error.errorNumber() & 0xff) == SQLITE_BUSY);
}

using sqlite::StatementHandle;
using sqlite::bindParameters;
using sqlite::columnValue;

namespace {

constexpr char kBlobMarker[] = "'?'''?'";
constexpr std::uint32_t kBlobMarkerLength = 7;

}  // namespace

StatementResult KorvelSQLite::backendRun(const Value& statementValue, const RecordType& recordType,
                                         const ListType& listType) {
  const Value statement = KorvelUnProxyLiteral(statementValue);
  if (statement.text().empty()) throw InternalInconsistencyException("Statement produced null string");
  if (!connect()) raiseUnableToConnect("run statement", statement);
  // The engine tells from the prepared statement whether it returns rows
  // (INSERT ... RETURNING does), and names the columns even of an empty
  // result; it is prepared once more by the query or statement that runs it.
  std::vector<std::string> columns;
  {
    StatementHandle prepared;
    const std::string_view text = statement.text();
    if (text.size() > static_cast<std::size_t>(INT_MAX))
      throw SQLException(format("Unable to prepare '%@': %s", statement, "the statement is too long"));
    const char* rest = nullptr;
    const Clock::time_point deadline = busyDeadline();
    for (int rc; (rc = sqlite3_prepare_v2(extra.get(), text.data(), static_cast<int>(text.size()), &prepared.stmt,
                                          &rest)) != SQLITE_OK;) {
      if (!mayRetryBusy(rc, deadline))
        sqlite::raiseError(extra.get(), format("Unable to prepare '%@': %s", statement, sqlite3_errmsg(extra.get())),
                           text);
    }
    const int n = prepared.stmt ? sqlite3_column_count(prepared.stmt) : 0;
    for (int i = 0; i < n; ++i) {
      const char* columnName = sqlite3_column_name(prepared.stmt, i);
      columns.emplace_back(columnName ? columnName : "");
    }
  }
  StatementResult result;
  if (columns.empty()) {
    result.count = backendExecute(StatementList{statement});
    return result;
  }
  result.returnsRows = true;
  result.columns = std::move(columns);
  result.rows = backendQuery(statement, recordType, listType);
  return result;
}

// Runs each statement of the text in turn, rows read and dropped.
void KorvelSQLite::runStatements(const std::string& sql, const std::vector<Value>* parameters) {
  const char* next = sql.c_str();
  const char* const end = next + sql.size();
  while (next < end) {
    StatementHandle prepared;
    const Clock::time_point deadline = busyDeadline();
    // Preparing reads the schema, which may meet a lock too.
    const char* rest = nullptr;
    for (int rc; (rc = sqlite3_prepare_v2(extra.get(), next, static_cast<int>(end - next), &prepared.stmt, &rest)) !=
                 SQLITE_OK;) {
      if (!mayRetryBusy(rc, deadline))
        sqlite::raiseError(extra.get(), format("%s", sqlite3_errmsg(extra.get())), sql,
                           static_cast<std::size_t>(next - sql.c_str()));
    }
    next = rest;
    if (!prepared.stmt) continue;  // white space or a comment
    if (parameters) bindParameters(extra.get(), prepared.stmt, *parameters);
    for (;;) {
      int rc;
      while ((rc = sqlite3_step(prepared.stmt)) == SQLITE_ROW) {
      }
      if (rc == SQLITE_DONE) break;
      const std::string reason = sqlite3_errmsg(extra.get());
      Value info = sqlite::errorInfo(extra.get());
      sqlite3_reset(prepared.stmt);
      if (!mayRetryBusy(rc, deadline)) throw SQLException(reason, std::move(info));
    }
  }
}

std::int64_t KorvelSQLite::backendExecute(const StatementList& info) {
  const Value statement = info.empty() ? Value() : KorvelUnProxyLiteral(info[0]);
  if (statement.text().empty()) throw InternalInconsistencyException("Statement produced null string");
  try {
    if (!connect())
      raiseUnableToConnect("execute statement", statement);
    // The engine reads the statement up to its first NUL; markers after it
    // must not take byte buffers that would never reach the engine.
    std::string_view text = statement.text();
    text = text.substr(0, text.find('\0'));
    std::uint32_t length = 0;
    std::string sql = insertBLOBs(info, text.data(), static_cast<std::uint32_t>(text.size()), kBlobMarker,
                                  kBlobMarkerLength, length);
    runStatements(sql);
    return -1;
  } catch (const Exception& e) {
    if (e.name() == kSQLConnectionException) disconnect();
    if (debugging()) debug("Error executing statement:\n%@\n%@", statement, e);
    throw;
  } catch (const std::exception& e) {
    if (debugging()) debug("Error executing statement:\n%@\n%s", statement, e.what());
    throw;
  }
}

std::int64_t KorvelSQLite::backendExecuteWithParameters(const Value& statement,
                                                        const std::vector<Value>& parameters) {
  try {
    if (!connect()) raiseUnableToConnect("execute statement", statement);
    runStatements(std::string(statement.text()), &parameters);
    return -1;
  } catch (const std::exception& e) {
    if (debugging()) debug("Error executing statement:\n%@\n%s", statement, e.what());
    throw;
  }
}

sqlite3_stmt* KorvelSQLite::prepareFirst(const Value& statement, std::size_t* restOffset) {
  std::string_view text = statement.text();
  if (text.size() > static_cast<std::size_t>(INT_MAX))
    throw SQLException(format("Unable to prepare '%@': %s", statement, "the statement is too long"));
  sqlite3_stmt* prepared = nullptr;
  const char* rest = nullptr;
  if (sqlite3_prepare_v2(extra.get(), text.data(), static_cast<int>(text.size()), &prepared, &rest) != SQLITE_OK)
    sqlite::raiseError(extra.get(), format("Unable to prepare '%@': %s", statement, sqlite3_errmsg(extra.get())),
                       text);
  if (restOffset) *restOffset = static_cast<std::size_t>(rest - text.data());
  return prepared;
}

int KorvelSQLite::firstStep(sqlite3_stmt* statement) {
  int rc = statement ? sqlite3_step(statement) : SQLITE_DONE;
  for (const Clock::time_point deadline = busyDeadline(); statement && mayRetryBusy(rc, deadline);) {
    sqlite3_reset(statement);
    rc = sqlite3_step(statement);
  }
  return rc;
}

Ref<List> KorvelSQLite::backendQuery(const Value& statementValue, const RecordType& recordType,
                                     const ListType& listType) {
  const Value statement = KorvelUnProxyLiteral(statementValue);
  if (statement.text().empty()) throw InternalInconsistencyException("Statement produced null string");
  return runQuery(statement, nullptr, recordType, listType);
}

Ref<List> KorvelSQLite::backendQueryWithParameters(const Value& statement, const std::vector<Value>& parameters,
                                                   const RecordType& recordType, const ListType& listType) {
  return runQuery(statement, &parameters, recordType, listType);
}

void KorvelSQLite::collectRows(sqlite3_stmt* statement, const RecordType& recordType, List& list) {
  int rc = firstStep(statement);
  if (rc == SQLITE_ROW) {
    const int n = sqlite3_column_count(statement);
    // Column names become keys once per query; after the first record the
    // record type's shared key set serves every later row.
    std::vector<Value> keys(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      const char* columnName = sqlite3_column_name(statement, i);
      keys[i] = Value::text(columnName ? columnName : "");
    }
    // Records of the default type keep the fields' bytes and make Values
    // only when asked (RecordBuilder).
    RecordBuilder records(recordType, std::move(keys));
    do {
      for (int i = 0; i < n; ++i) records.add(sqlite::recordField(statement, i));
      list.append(records.finish());
      rc = sqlite3_step(statement);
    } while (rc == SQLITE_ROW);
  }
  if (rc != SQLITE_DONE) sqlite::raiseError(extra.get(), format("%s", sqlite3_errmsg(extra.get())));
}

Ref<List> KorvelSQLite::runQuery(const Value& statement, const std::vector<Value>* parameters,
                                 const RecordType& recordType, const ListType& listType) {
  // The records' objects share blocks: made and released in a few steps.
  ResultArena arena;
  Ref<List> list = listType.newList(2);
  StatementHandle prepared;
  try {
    if (!connect()) raiseUnableToConnect("run query", statement);
    prepared.stmt = prepareFirst(statement);
    if (parameters && prepared.stmt) bindParameters(extra.get(), prepared.stmt, *parameters);
    collectRows(prepared.stmt, recordType, *list);
    return list;
  } catch (const Exception& e) {
    if (prepared.stmt) {
      sqlite3_finalize(prepared.stmt);
      prepared.stmt = nullptr;
    }
    if (e.name() == kSQLConnectionException) disconnect();
    if (debugging()) debug("Error executing statement:\n%@\n%@", statement, e);
    throw;
  } catch (const std::exception& e) {
    // A caller's record or list type may raise any kind; it is logged the
    // same way and goes on unchanged (the statement is finalised on the way).
    if (debugging()) debug("Error executing statement:\n%@\n%s", statement, e.what());
    throw;
  }
}

}  // namespace korvel
