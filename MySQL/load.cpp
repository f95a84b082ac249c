// The bulk loader of KorvelMySQL: rows gathered into multi-row INSERTs, each
// as long as the server's max_allowed_packet allows, in a transaction of
// the load's own or a savepoint of the caller's.
//
// Why INSERT and not LOAD DATA LOCAL INFILE from memory, which is about as
// fast (scripts/bench load_mysql): with LOCAL the server turns a row it
// refuses (a duplicate key, a bad value) into a warning and goes on, since
// it cannot stop the client's file midway, so a failing row would be
// skipped without a word; an INSERT fails, and its row can be named. Values
// are written in as the literals that bound parameters are (quote()), so
// the loader converts exactly as parameters do.
#include <mysql.h>

#include <algorithm>
#include <charconv>

#include "KorvelMySQL.h"

namespace korvel {

namespace {

// Beyond this an INSERT gains nothing (measured), and the rows of a failed
// batch are sought again one by one.
constexpr std::size_t kLargestBatch = 4 * 1024 * 1024;
// Room in the packet for its header and the statement's prefix.
constexpr std::size_t kPacketReserve = 1024;

}  // namespace

class MySQLLoader final : public RowSink {
 public:
  MySQLLoader(KorvelMySQL& client, const LoadTarget& target)
      : client_(client), table_(target.table), epoch_(client.connectionEpoch()) {
    prefix_ = "INSERT INTO " + target.table + " (";
    for (std::size_t i = 0; i < target.columns.size(); ++i) prefix_ += (i ? ", " : "") + target.columns[i];
    prefix_ += ") VALUES ";
    checkTarget(target);
    batchLimit_ = std::min(kLargestBatch, serverPacketLimit() - kPacketReserve - prefix_.size());
    batch_ = prefix_;
    ownsTransaction_ = !client_.isInTransaction();
    send(ownsTransaction_ ? "START TRANSACTION" : "SAVEPOINT korvel_load");
    open_ = true;
  }

  ~MySQLLoader() override {
    if (open_) takeBack();
  }

  void writeRow(std::span<const Value> row) override {
    checkConnection();
    row_.clear();
    row_.push_back('(');
    for (std::size_t c = 0; c < row.size(); ++c) {
      if (c) row_.push_back(',');
      // As parameters are written in: byte buffers as X'hex', since the
      // statement's text is UTF-8.
      row_ += row[c].asBytes() ? client_.quoteBytesInText(row[c]) : client_.quote(row[c]);
    }
    row_.push_back(')');
    if (!starts_.empty() && batch_.size() + 1 + row_.size() > batchLimit_) sendBatch();
    if (!starts_.empty()) batch_.push_back(',');
    starts_.push_back(batch_.size());
    batch_ += row_;
  }

  std::int64_t finish() override {
    checkConnection();
    if (!starts_.empty()) sendBatch();
    send(ownsTransaction_ ? "COMMIT" : "RELEASE SAVEPOINT korvel_load");
    open_ = false;
    return written_;
  }

 private:
  // The server names a table or column it does not know now, not at the
  // first rows sent.
  void checkTarget(const LoadTarget& target) {
    std::string sql = "SELECT ";
    for (std::size_t i = 0; i < target.columns.size(); ++i) sql += (i ? ", " : "") + target.columns[i];
    sql += " FROM " + target.table + " LIMIT 0";
    (void)client_.backendQuery(Value::text(sql), defaultRecordType(), defaultListType());
  }

  std::size_t serverPacketLimit() {
    Ref<List> rows = client_.backendQuery(Value::text("SELECT @@max_allowed_packet"), defaultRecordType(),
                                          defaultListType());
    std::size_t limit = 1024 * 1024;  // the server's smallest default
    if (rows && !rows->empty()) {
      const std::string_view text = (*rows)[0].asRecord()->at(0).text();
      std::from_chars(text.data(), text.data() + text.size(), limit);
    }
    return std::max<std::size_t>(limit, 64 * 1024);
  }

  void checkConnection() const {
    if (client_.connectionEpoch() != epoch_ || !client_.connected())
      throw SQLConnectionException(format("The load into %s cannot go on: its client disconnected", table_));
  }

  void send(const std::string& sql) { client_.backendExecute(StatementList{Value::text(sql)}); }

  void sendBatch() {
    try {
      send(batch_);
    } catch (const SQLConnectionException&) {
      open_ = false;  // the server took back what it had not committed
      throw;
    } catch (const SQLException& e) {
      findFailingRow(e);
    }
    written_ += static_cast<std::int64_t>(starts_.size());
    batch_.resize(prefix_.size());
    starts_.clear();
  }

  // A batch failed: its rows go again one by one, so that the error names
  // its row; then the whole load is taken back and the error raised.
  [[noreturn]] void findFailingRow(const SQLException& batchError) {
    for (std::size_t i = 0; i < starts_.size(); ++i) {
      const std::size_t end = i + 1 < starts_.size() ? starts_[i + 1] - 1 : batch_.size();
      try {
        send(prefix_ + batch_.substr(starts_[i], end - starts_[i]));
      } catch (const SQLConnectionException&) {
        open_ = false;
        throw;
      } catch (const SQLException& e) {
        raiseRowError(e, written_ + static_cast<std::int64_t>(i) + 1);
      }
    }
    raiseRowError(batchError, 0);
  }

  [[noreturn]] void raiseRowError(const SQLException& e, std::int64_t row) {
    takeBack();
    auto info = makeRef<Dictionary>(3);
    if (const Dictionary* given = e.userInfo().asDictionary())
      for (const auto& [key, value] : given->entries()) info->set(key, value);
    if (row == 0) throw SQLException(format("The load into %s failed: %s", table_, e.reason()), Value(info));
    info->set(std::string(kRowKey), Value::int64(row));
    throw SQLException(
        format("Row %u of the load into %s failed: %s", static_cast<unsigned long long>(row), table_, e.reason()),
        Value(info));
  }

  // Rolls the load back (its transaction, or its savepoint); a failure to
  // do so is of no use to anyone beyond the log.
  void takeBack() noexcept {
    open_ = false;
    if (client_.connectionEpoch() != epoch_ || !client_.connected()) return;
    try {
      send(ownsTransaction_ ? "ROLLBACK" : "ROLLBACK TO SAVEPOINT korvel_load");
      if (!ownsTransaction_) send("RELEASE SAVEPOINT korvel_load");
    } catch (const std::exception& e) {
      client_.debug("Error taking back the load into %s: %s", table_, e.what());
    }
  }

  KorvelMySQL& client_;
  std::string table_;
  std::uint64_t epoch_;
  std::string prefix_;
  std::size_t batchLimit_ = 0;
  // The INSERT being gathered, and where each of its rows starts in it.
  std::string batch_;
  std::vector<std::size_t> starts_;
  std::string row_;
  std::int64_t written_ = 0;
  bool ownsTransaction_ = false;
  bool open_ = false;
};

std::unique_ptr<RowSink> KorvelMySQL::backendLoad(const LoadTarget& target) {
  refuseWhileStreaming();
  const Value table = Value::text(target.table);
  if (!connect()) raiseUnableToConnect("load rows into", table);
  return std::make_unique<MySQLLoader>(*this, target);
}

}  // namespace korvel
