/// @file
/// Data in at the engine's speed: the bulk loader and PostgreSQL's COPY.
///
///   korvel::Loader load = db->load("fruit", {"id", "name", "price"});
///   for (const Fruit& f : basket) load.write(f.id, f.name, f.price);
///   std::int64_t rows = load.finish();
///
///   korvel::CopyIn copy = pg->copyIn("COPY fruit (id, name) FROM STDIN (FORMAT csv)");
///   copy.write("1,pear\n2,plum\n");
///   copy.finish();
///
/// A Loader writes rows into one table, each value typed from its C++ type
/// exactly as a bound parameter is (korvel/parameters.h: the same
/// conversions, the same refusals of text that is not UTF-8 and of values the
/// engine cannot hold), through each engine's fastest way in:
///   PostgreSQL, ECPG  COPY ... FROM STDIN in the text format, rows sent in
///                     blocks of about 64 kB
///   MySQL             multi-row INSERTs, each as long as the server's
///                     max_allowed_packet allows
///   SQLite            one prepared INSERT, bound and stepped for every row
/// A text value goes to the engine as text and is converted as an INSERT
/// would convert it (column type, affinity), so rows read from a CSV file load
/// on every engine.
///
/// All or nothing: a load that fails leaves none of its rows in the table.
/// PostgreSQL and ECPG: COPY is one statement; inside the caller's
/// transaction its failure aborts that transaction, as any failed statement
/// does. MySQL and SQLite: the load runs in a transaction of its own when none
/// is open, else in a savepoint of the caller's, rolled back on failure
/// (MySQL tables of an engine without transactions, MyISAM, keep what was
/// written before the failing INSERT: the engine cannot take it back). A row
/// the engine refuses raises SQLException naming the row (counted from 1) and
/// the engine's reason, with the row number under kRowKey; the row that fails
/// may be reported only when the rows after it were sent (at a later write or
/// at finish), since rows travel in blocks. A lost connection raises
/// SQLConnectionException and disconnects the client; what the engine had
/// not committed is gone.
///
/// While a Loader or CopyIn is open it holds its client's lock, so other
/// threads wait; in the same thread every other statement of the client
/// raises InternalInconsistencyException until it ends (the engine's protocol
/// carries only the load meanwhile). Leaving it unfinished (an exception, a
/// return) aborts it: nothing of it stays, the client stays usable.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/parameters.h"
#include "korvel/value.h"

namespace korvel {

/// User-information key of a failed load's exception: the number of the row
/// that failed, counted from 1 (an int64).
inline constexpr std::string_view kRowKey = "Row";

/// What a load writes into: a table and its columns, as SQL names (see
/// Korvel::load).
struct LoadTarget {
  /// The table as a statement names it (`fruit`, `shop.fruit`, `"Fruit"`).
  std::string table;
  /// The columns as a statement names them, in the order of each row's values.
  std::vector<std::string> columns;
};

/// What a backend gives for Korvel::copyIn: the data channel of a COPY ...
/// FROM STDIN. Made, used and destroyed under the client's lock.
class CopyInChannel {
 public:
  CopyInChannel() = default;
  CopyInChannel(const CopyInChannel&) = delete;
  CopyInChannel& operator=(const CopyInChannel&) = delete;
  /// Aborts the COPY when finish() did not end it; never raises.
  virtual ~CopyInChannel() = default;
  /// Sends data; raises the engine's error.
  virtual void write(std::string_view data) = 0;
  /// Ends the COPY; the rows copied. Raises the engine's error.
  virtual std::int64_t finish() = 0;
};

/// What a backend gives for Korvel::load: the rows' way into the table. Made,
/// used and destroyed under the client's lock.
class RowSink {
 public:
  RowSink() = default;
  RowSink(const RowSink&) = delete;
  RowSink& operator=(const RowSink&) = delete;
  /// Takes back every row of the load when finish() did not end it (rolls
  /// back, aborts the COPY); never raises.
  virtual ~RowSink() = default;
  /// One row: as many parameter Values (toParameter) as the target has
  /// columns. Raises InvalidArgumentException for a value the engine's form
  /// cannot hold, only before anything of the row was written (the load
  /// goes on); else the engine's error of this row or of an earlier one.
  virtual void writeRow(std::span<const Value> row) = 0;
  /// Writes what is left and commits the load; the rows written.
  virtual std::int64_t finish() = 0;
};

/// A COPY ... FROM STDIN in progress (Korvel::copyIn). Move-only.
class CopyIn {
 public:
  /// For Korvel::copyIn: the backend's channel and the client's lock it keeps.
  CopyIn(std::unique_ptr<CopyInChannel> channel, std::unique_lock<std::recursive_mutex> lock,
         std::shared_ptr<bool> open);
  /// Takes over the other's COPY.
  CopyIn(CopyIn&&) noexcept = default;
  /// Takes over the other's COPY (this one's is aborted first).
  CopyIn& operator=(CopyIn&& other) noexcept;
  /// Aborts the COPY when it was not finished: nothing of it stays, and the
  /// connection is usable. Never raises.
  ~CopyIn();

  /// Sends data in the format the statement names (text, csv or binary), in
  /// chunks of any size: a row may span two writes. Raises the engine's error
  /// (the COPY is then over), InternalInconsistencyException once it is over.
  void write(std::string_view data);
  /// Ends the COPY; the rows copied. Raises the engine's error for bad data.
  std::int64_t finish();
  /// Aborts now (also done by the destructor).
  void abort() noexcept;

 private:
  std::unique_ptr<CopyInChannel> channel_;
  std::unique_lock<std::recursive_mutex> lock_;
  std::shared_ptr<bool> open_;
};

/// A bulk load in progress (Korvel::load). Move-only; see the top of this file.
class Loader {
 public:
  /// For Korvel::load: the backend's sink, the target, and the client's lock.
  Loader(std::unique_ptr<RowSink> sink, LoadTarget target, std::unique_lock<std::recursive_mutex> lock,
         std::shared_ptr<bool> open);
  /// Takes over the other's load.
  Loader(Loader&&) noexcept = default;
  /// Takes over the other's load (this one's is aborted first).
  Loader& operator=(Loader&& other) noexcept;
  /// Aborts the load when it was not finished: none of its rows stay.
  ~Loader();

  /// Writes one row, one value per column, each typed as a parameter of its
  /// C++ type is (korvel/parameters.h). Raises InvalidArgumentException
  /// naming the row and column for a value that cannot be bound, or one
  /// too many or too few values (the row is then not written and the load
  /// goes on); the engine's errors as described at the top (the load is then
  /// over).
  template <class... V>
  void write(const V&... values) {
    Value row[sizeof...(V) == 0 ? 1 : sizeof...(V)];
    std::size_t column = 0;
    try {
      ((row[column] = toParameter(values, column + 1), ++column), ...);
    } catch (const InvalidArgumentException& e) {
      badValue(column, e);
    }
    send(std::span<const Value>(row, sizeof...(V)));
  }
  /// Writes one row of Values (texts, numbers, dates, byte buffers, the null
  /// marker or an empty Value for NULL), checked as parameters are.
  void writeRow(std::span<const Value> row);
  /// writeRow for a vector.
  void writeRow(const std::vector<Value>& row) { writeRow(std::span<const Value>(row)); }
  /// Commits the load; the rows written. Raises the engine's error.
  std::int64_t finish();
  /// Aborts now (also done by the destructor): none of the rows stay.
  void abort() noexcept;
  /// The rows written so far.
  std::int64_t rows() const noexcept { return rows_; }

 private:
  [[noreturn]] void badValue(std::size_t column, const InvalidArgumentException& e) const;
  void send(std::span<const Value> row);
  std::unique_ptr<RowSink> sink_;
  LoadTarget target_;
  std::unique_lock<std::recursive_mutex> lock_;
  std::shared_ptr<bool> open_;
  std::int64_t rows_ = 0;
};

}  // namespace korvel
