#include "KorvelSQLite.h"

#include <sqlite3.h>

#include <utility>

#include "sqlite_support.h"

namespace korvel {

using sqlite::StatementHandle;
using sqlite::bindParameters;
using sqlite::columnField;
using sqlite::columnValue;

// A stream over one prepared statement; the statement is finalised with the
// cursor, also after the client disconnected (close_v2 waits for it).
class SQLiteCursor final : public RowCursor {
 public:
  // With `runRest`, the statements after the first in the text run at the
  // end of its rows.
  SQLiteCursor(KorvelSQLite& client, const Value& statement, const std::vector<Value>& parameters, bool runRest)
      : client_(client), statement_(statement), parameters_(parameters), epoch_(client.connectionEpoch()) {
    std::size_t rest = 0;
    prepared_.stmt = client_.prepareFirst(statement_, &rest);
    if (runRest) rest_ = std::string(statement_.text().substr(rest));
    if (!prepared_.stmt) return;  // white space or a comment: no rows, no columns
    bindParameters(client_.extra.get(), prepared_.stmt, parameters_);
    const int n = sqlite3_column_count(prepared_.stmt);
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(prepared_.stmt, i);
      names_.emplace_back(name ? name : "");
    }
  }

  bool next() override {
    // After a disconnect the handle is a zombie kept for this statement.
    if (client_.connectionEpoch() != epoch_) raiseStreamOfDisconnectedClient(statement_, client_.name());
    if (!prepared_.stmt || done_) return false;
    const int rc = started_ ? sqlite3_step(prepared_.stmt) : client_.firstStep(prepared_.stmt);
    started_ = true;
    if (rc == SQLITE_ROW) return true;
    done_ = true;
    if (rc == SQLITE_DONE) {
      if (!rest_.empty()) client_.runStatements(std::exchange(rest_, {}));
      return false;
    }
    sqlite3* db = sqlite3_db_handle(prepared_.stmt);
    sqlite::raiseError(db, format("Error executing %@: %s", statement_, sqlite3_errmsg(db)));
  }

  std::size_t columnCount() const override { return names_.size(); }
  std::string_view columnName(std::size_t i) const override { return names_.at(i); }

  Field field(std::size_t i) override { return columnField(prepared_.stmt, static_cast<int>(i)); }

  Value value(std::size_t i) override { return columnValue(prepared_.stmt, static_cast<int>(i)); }

 private:
  KorvelSQLite& client_;
  Value statement_;
  // Bound without copies, so kept as long as the statement.
  std::vector<Value> parameters_;
  std::uint64_t epoch_;
  StatementHandle prepared_;
  std::vector<std::string> names_;
  std::string rest_;
  bool started_ = false;
  bool done_ = false;
};

std::unique_ptr<RowCursor> KorvelSQLite::backendStream(const Value& statementValue,
                                                       const std::vector<Value>& parameters) {
  const Value statement = KorvelUnProxyLiteral(statementValue);
  if (!connect()) raiseUnableToConnect("run query", statement);
  return std::make_unique<SQLiteCursor>(*this, statement, parameters, false);
}

std::unique_ptr<RowCursor> KorvelSQLite::backendRunStream(const Value& statementValue) {
  const Value statement = KorvelUnProxyLiteral(statementValue);
  if (statement.text().empty()) throw InternalInconsistencyException("Statement produced null string");
  if (!connect()) raiseUnableToConnect("run statement", statement);
  return std::make_unique<SQLiteCursor>(*this, statement, std::vector<Value>{}, true);
}

}  // namespace korvel
