// Streams of KorvelMySQL: the first result set of a query read with
// mysql_use_result, one row at a time, so that this side holds only the row
// being read however many the query gives.
//
// The protocol has no cursors: until the last row was read, the server
// takes no other command on the connection. The client knows its open
// stream and refuses every other statement meanwhile; the stream's end frees
// its result (which reads the rows left) and drains later result sets.
#include <mysql.h>

#include <atomic>
#include <string>
#include <vector>

#include "KorvelMySQL.h"
#include "fields.h"

namespace korvel {

class MySQLCursor final : public RowCursor {
 public:
  // With `anyStatement` (runStream) a statement without rows gives an empty
  // stream and its count; without it (stream) it fails as query() fails.
  MySQLCursor(KorvelMySQL& client, const Value& statement, bool anyStatement)
      : client_(client), statement_(statement) {
    try {
      MYSQL* handle = client_.sendText(statement_, anyStatement ? "run statement" : "run query");
      epoch_ = client_.connectionEpoch();
      if (anyStatement && mysql_field_count(handle) == 0) {
        affected_ = static_cast<std::int64_t>(mysql_affected_rows(handle));
        if (std::optional<std::string> error = client_.finishResults(true)) client_.raiseEngineError(std::move(*error));
        finished_ = true;
        return;
      }
      result_.reset(mysql_use_result(handle));
      if (!result_) client_.raiseNoResultSet(handle);
      const unsigned fieldCount = mysql_num_fields(result_.get());
      const MYSQL_FIELD* fields = mysql_fetch_fields(result_.get());
      columns_.resize(fieldCount);
      decoded_.resize(fieldCount);
      for (unsigned c = 0; c < fieldCount; ++c) {
        const std::string_view name(fields[c].name, fields[c].name_length);
        Value key = Value::text(name);
        if (key.isEmpty()) key = Value::textFromLatin1(name);
        columns_[c] = KorvelMySQL::Column{key, static_cast<int>(fields[c].type),
                                          mysql::fieldKind(fields[c].type, fields[c].charsetnr)};
      }
    } catch (...) {
      // Freed before the failure path pings or drains: an open result
      // would put the connection out of step for both.
      result_.reset();
      client_.rethrowFailure(statement_);
    }
    client_.stream_ = this;
  }

  // Leaving early: the rows left are read and dropped, later result sets
  // drained. A destructor cannot raise, so a failure met here is logged; a
  // connection found lost on the way is closed, and the client disconnected.
  ~MySQLCursor() override {
    if (finished_) return;
    finish();
    if (client_.connectionEpoch() != epoch_ || !client_.extra) return;
    MYSQL* handle = client_.extra.get();
    result_.reset();
    std::optional<std::string> error;
    try {
      if (mysql_errno(handle) != 0) error = mysql_error(handle);
      else error = client_.finishResults(false);
      if (!error) return;
      client_.debug("Error ending the stream of %@: %s", statement_, *error);
    } catch (...) {
      // Only an allocation can fail here; the connection is checked below all the same.
    }
    if (mysql_ping(handle) != 0) client_.connectionLost();
  }

  bool next() override {
    if (abandoned_)
      raiseStreamOfDisconnectedClient(statement_, client_.name());
    if (finished_) return false;
    row_ = mysql_fetch_row(result_.get());
    if (row_) {
      lengths_ = mysql_fetch_lengths(result_.get());
      if (lengths_) return true;
      row_ = nullptr;
      fail("The lengths of a streamed row could not be read", 0, "HY000");
    }
    MYSQL* handle = client_.extra.get();
    if (const unsigned number = mysql_errno(handle); number != 0)
      fail(mysql_error(handle), number, mysql_sqlstate(handle));
    // The last row: later result sets of the text are drained, and an error
    // among them fails the stream, as it would fail a query.
    finish();
    result_.reset();
    try {
      if (std::optional<std::string> error = client_.finishResults(false)) client_.raiseEngineError(std::move(*error));
    } catch (...) {
      client_.rethrowFailure(statement_);
    }
    return false;
  }

  std::size_t columnCount() const override { return columns_.size(); }
  std::string_view columnName(std::size_t i) const override { return columns_.at(i).key.text(); }
  std::int64_t affectedRows() const override { return affected_; }

  // Texts and bytes are views of the library's row buffer; a text is checked
  // (and trimmed) as the query's decoding does, and whatever that decoding
  // refuses is refused with its error.
  Field field(std::size_t i) override {
    char* data = current()[i];
    if (!data) return Field::null();
    const unsigned long length = lengths_[i];
    const KorvelMySQL::Column& column = columns_[i];
    const std::string_view text(data, length);
    switch (column.kind) {
      case mysql::FieldKind::Bytes: return Field::bytes(text);
      case mysql::FieldKind::Number: return Field::literal(text);
      case mysql::FieldKind::ExactText:
        if (isValidUTF8(text)) return Field::text(text);
        break;
      case mysql::FieldKind::Text: {
        const std::string_view shown = client_.shouldTrim() ? mysql::trimmed(text) : text;
        if (isValidUTF8(shown)) return Field::text(shown);
        break;
      }
      case mysql::FieldKind::Timestamp: break;
    }
    // Dates keep the Value a query gives, so that they convert (and show)
    // exactly as its records' do.
    decoded_[i] = client_.decodeField(column, data, length, 0);
    return Field::of(decoded_[i]);
  }

  Value value(std::size_t i) override {
    char* data = current()[i];
    if (!data) return Value::null();
    return client_.decodeField(columns_[i], data, lengths_[i], client_.debugging());
  }

  // The client closes its connection: the result goes while its handle is
  // still there, and the stream can give no more rows.
  void abandon() noexcept {
    finish();
    abandoned_ = true;
    row_ = nullptr;
    result_.reset();
  }

 private:
  MYSQL_ROW current() const {
    if (!row_) throw InternalInconsistencyException(format("The stream of %@ has no current row", statement_));
    return row_;
  }

  // The stream no longer holds the connection: the client may run others.
  void finish() noexcept {
    finished_ = true;
    if (client_.stream_ == this) client_.stream_ = nullptr;
  }

  // A failure reading the rows: the result is freed before the ping that
  // tells a lost connection from a statement error.
  [[noreturn]] void fail(std::string reason, unsigned number, std::string sqlstate) {
    finish();
    row_ = nullptr;
    result_.reset();
    try {
      client_.raiseEngineError(std::move(reason), number, sqlstate);
    } catch (...) {
      client_.rethrowFailure(statement_);
    }
  }

  KorvelMySQL& client_;
  Value statement_;
  std::uint64_t epoch_ = 0;
  mysql::Result result_;
  std::vector<KorvelMySQL::Column> columns_;
  // The decoded values of the current row's dates, which fields view.
  std::vector<Value> decoded_;
  MYSQL_ROW row_ = nullptr;
  const unsigned long* lengths_ = nullptr;
  std::int64_t affected_ = -1;
  bool finished_ = false;
  bool abandoned_ = false;
};

void KorvelMySQL::refuseWhileStreaming() const {
  if (stream_)
    throw InternalInconsistencyException(format(
        "A stream of '%@' is still open: MySQL cannot run another statement until it ends", name()));
}

void KorvelMySQL::abandonStream() noexcept {
  if (stream_) stream_->abandon();
}

std::unique_ptr<RowCursor> KorvelMySQL::backendStream(const Value& statementValue,
                                                      const std::vector<Value>& parameters) {
  refuseWhileStreaming();
  const Value given = KorvelUnProxyLiteral(statementValue);
  if (given.text().empty()) throw InternalInconsistencyException("Statement produced null string");
  const Value statement = parameters.empty() ? given : Value::text(withQuotedParameters(given.text(), parameters));
  return std::make_unique<MySQLCursor>(*this, statement, false);
}

std::unique_ptr<RowCursor> KorvelMySQL::backendRunStream(const Value& statementValue) {
  refuseWhileStreaming();
  const Value statement = KorvelUnProxyLiteral(statementValue);
  if (statement.text().empty()) throw InternalInconsistencyException("Statement produced null string");
  return std::make_unique<MySQLCursor>(*this, statement, true);
}

}  // namespace korvel
