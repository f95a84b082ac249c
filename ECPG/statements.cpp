// Statements and cursor queries. Statement texts go to the library as
// ordinary statements (ECPGst_normal), which it sends unchanged; its PREPARE
// would turn colons and question marks outside apostrophes into parameters
// (array slices, dollar quotes, jsonb's ? operator).
#include <ecpglib.h>
#include <libpq-fe.h>
#include <sqlca.h>

#include <cstring>
#include <vector>

#include "KorvelECPG.h"
#include "ecpg_support.h"

namespace korvel {

namespace ecpg {

void ResultClearer::operator()(pg_result* result) const noexcept { PQclear(result); }

Descriptor::Descriptor(const char* connection) : connection_(connection) {
  ECPGallocate_desc(kLineAllocateDescriptor, kName);
  check(connection_);
  allocated_ = true;
}

Descriptor::~Descriptor() {
  if (!allocated_) return;
  ECPGdeallocate_desc(kLineDeallocateDescriptor, kName);
  // A failure here has nobody to go to: the query's own failure, if any, is
  // already on its way, and the area must not carry this one into the next
  // call's check.
  clearError();
}

void Descriptor::release() {
  allocated_ = false;
  ECPGdeallocate_desc(kLineDeallocateDescriptor, kName);
  check(connection_);
}

}  // namespace ecpg

namespace {

constexpr char kCursorPrefix[] = "declare myCursor cursor for ";
// The server folds the unquoted cursor name to lower case; the portal that
// the description asks for is named so.
constexpr char kPortalName[] = "mycursor";

void run(int line, const char* connection, const char* sql) {
  ECPGdo(line, ecpg::kCompatPostgres, 1, connection, 0, ECPGst_normal, sql, ECPGt_EOIT, ECPGt_EORT);
  ecpg::check(connection);
}

// The columns of the open cursor, as the server describes its portal: the
// library's descriptor reports no type at all (0) for int8, bytea,
// timestamptz and every other type it has no code of its own for.
std::vector<ecpg::Column> describeCursor(const char* connection) {
  PGconn* conn = ECPGget_PGconn(connection);
  if (conn == nullptr) throw SQLConnectionException(format("SQL Error: connection \"%s\" does not exist", connection));
  ecpg::PGResult described(PQdescribePortal(conn, kPortalName));
  if (PQresultStatus(described.get()) != PGRES_COMMAND_OK) {
    const char* state = PQresultErrorField(described.get(), PG_DIAG_SQLSTATE);
    const std::string message = PQerrorMessage(conn);
    std::string reason = format("SQL Error: %s", ecpg::trim(message));
    if (ecpg::isConnectionFailure(state ? state : "", message, PQstatus(conn) == CONNECTION_BAD))
      throw SQLConnectionException(std::move(reason));
    throw SQLException(std::move(reason));
  }
  const int count = PQnfields(described.get());
  std::vector<ecpg::Column> columns;
  columns.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto oid = static_cast<std::uint32_t>(PQftype(described.get(), i));
    columns.push_back({ecpg::columnKindFor(oid, PQfmod(described.get(), i)), oid, PQfname(described.get(), i)});
  }
  return columns;
}

// Reads one column of the fetched row as the library's own text, with its
// indicator; gives false for SQL NULL.
bool readColumn(const char* connection, int index, ecpg::LibraryText& text, int& indicator) {
  ECPGget_desc(ecpg::kLineGetData, ecpg::Descriptor::kName, index, ECPGd_indicator, ECPGt_int, &indicator, 1L, 1L,
               static_cast<long>(sizeof(int)), ECPGd_data, ECPGt_char, text.forRead(), 0L, 1L, 1L, ECPGd_EODT);
  ecpg::check(connection);
  return indicator != -1;
}

// Fetches every row of the open cursor into records of `list`.
void fetchRows(Korvel& client, const char* connection, const std::vector<ecpg::Column>& columns,
               const RecordType& recordType, List& list) {
  const std::size_t count = columns.size();
  std::vector<Value> keys;
  keys.reserve(count);
  for (const ecpg::Column& column : columns) keys.push_back(Value::text(column.name));
  std::vector<Value> values(count);
  Ref<KeySet> shared;
  ecpg::LibraryText text;
  for (bool first = true;; first = false) {
    ECPGdo(ecpg::kLineFetch, ecpg::kCompatPostgres, 1, connection, 0, ECPGst_normal, "fetch in myCursor", ECPGt_EOIT,
           ECPGt_descriptor, ecpg::Descriptor::kName, 1L, 1L, 1L, ECPGt_NO_INDICATOR, nullptr, 0L, 0L, 0L,
           ECPGt_EORT);
    ecpg::check(connection);
    if (ecpg::lastCode() != 0 || count == 0) return;  // 100: no row left
    for (std::size_t i = 0; i < count; ++i) {
      int indicator = 0;
      if (!readColumn(connection, static_cast<int>(i + 1), text, indicator)) {
        values[i] = Value::null();
        continue;
      }
      values[i] = ecpg::columnValue(client, columns[i], text.get(), std::strlen(text.get()));
    }
    // Column names become keys once per query: later rows share the key set
    // of the first record when the record type offers one.
    if (shared) {
      list.append(recordType.newWithValues(values.data(), shared));
      continue;
    }
    Value record = recordType.newWithValues(values.data(), keys.data(), static_cast<std::uint32_t>(count));
    if (first) shared = recordType.keysOf(record);
    list.append(std::move(record));
  }
}

}  // namespace

std::int64_t KorvelECPG::backendExecute(const StatementList& info) {
  const Value statement = info.empty() ? Value() : KorvelUnProxyLiteral(info[0]);
  const std::string_view text = statement.text();
  if (text.empty()) throw InternalInconsistencyException("Statement produced null string");
  std::uint32_t length = 0;
  const std::string sql = insertBLOBs(info, text.data(), static_cast<std::uint32_t>(text.size()),
                                      blobMarker().data(), static_cast<std::uint32_t>(blobMarker().size()), length);
  if (!connect()) raiseUnableToConnect<SQLException>("execute statement", statement);
  try {
    run(ecpg::kLineExecute, connectionName_.c_str(), sql.c_str());
    return -1;
  } catch (const Exception& e) {
    if (e.name() == kSQLConnectionException) disconnect();
    if (debugging()) debug("Error executing statement:\n%@\n%@", statement, ecpg::cutReason(e.reason()));
    ecpg::rethrowCut(e);
  }
}

Ref<List> KorvelECPG::backendQuery(const Value& statementValue, const RecordType& recordType,
                                   const ListType& listType) {
  const Value statement = KorvelUnProxyLiteral(statementValue);
  if (statement.text().empty()) throw InternalInconsistencyException("Statement produced null string");
  Ref<List> list = listType.newList(32);
  if (!connect()) raiseUnableToConnect<SQLException>("run query", statement);
  const char* connection = connectionName_.c_str();
  bool beganTransaction = false;
  bool cursorOpen = false;
  try {
    ecpg::Descriptor descriptor(connection);
    if (!isInTransaction()) {
      ECPGtrans(ecpg::kLineBegin, connection, "begin");
      ecpg::check(connection);
      beganTransaction = true;
    }
    const std::string declare = kCursorPrefix + std::string(statement.text());
    run(ecpg::kLineDeclare, connection, declare.c_str());
    cursorOpen = true;
    fetchRows(*this, connection, describeCursor(connection), recordType, *list);
    cursorOpen = false;
    run(ecpg::kLineClose, connection, "close myCursor");
    if (beganTransaction) {
      beganTransaction = false;
      ECPGtrans(ecpg::kLineCommit, connection, "commit");
      ecpg::check(connection);
    }
    descriptor.release();
    return list;
  } catch (...) {
    list = Ref<List>();
    raiseAfterQueryFailure(std::current_exception(), cursorOpen, beganTransaction);
  }
}

// Closes the cursor and rolls back what the query began, disconnects when
// the connection is lost, and raises the failure again with its reason cut.
// A failure of the clean-up itself is dropped (it disconnects when it finds
// the connection lost): the first failure is the one the caller needs.
void KorvelECPG::raiseAfterQueryFailure(std::exception_ptr failure, bool cursorOpen, bool beganTransaction) {
  const char* connection = connectionName_.c_str();
  try {
    if (cursorOpen) run(ecpg::kLineCloseAfterFailure, connection, "close myCursor");
    if (beganTransaction) {
      ECPGtrans(ecpg::kLineRollbackAfterFailure, connection, "rollback");
      ecpg::check(connection);
    }
  } catch (const SQLConnectionException&) {
    disconnect();
  } catch (const Exception&) {
  }
  try {
    std::rethrow_exception(failure);
  } catch (const Exception& e) {
    if (e.name() == kSQLConnectionException) disconnect();
    ecpg::rethrowCut(e);
  }
}

}  // namespace korvel
