/// @file
/// Streams: a query's rows read one at a time, holding only what the engine
/// buffers (a batch of rows at most), however many rows the query gives.
///
///   for (const korvel::Record& row : db->stream("SELECT id, name FROM t WHERE id > $1", 10))
///     use(row.get<std::int64_t>("id"), row.get<std::string>("name"));
///
///   for (auto [id, name, score] : db->stream<std::int32_t, std::string_view, double>(
///            "SELECT id, name, score FROM t"))
///     ...;  // name views the engine's buffer: valid for this row only
///
/// A stream is a single-pass range; begin() may be called once. The typed form
/// converts each field straight from the engine's buffers exactly as get<T>
/// converts a Value (korvel/convert.h), and raises the same errors.
///
/// While a stream is open it holds its client's lock, so other threads wait;
/// the thread that opened it may run other statements on the client in the
/// loop (PostgreSQL, SQLite and ECPG; MySQL refuses them until the stream
/// ends, since its protocol cannot interleave). Leaving the loop early, by
/// break or by an exception, ends the stream and releases what the engine held
/// for it; the client stays usable. A lost connection raises
/// SQLConnectionException from the loop, and the client is disconnected.
///
/// How each backend streams: PostgreSQL declares a cursor and fetches it in
/// batches (inside the caller's transaction, or in one the stream opens and
/// commits when it ends, so statements run in the loop belong to it); SQLite
/// steps its statement; MySQL reads with mysql_use_result; ECPG fetches its
/// cursor row by row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "korvel/convert.h"
#include "korvel/value.h"

namespace korvel {

namespace detail {
/// Raises InvalidArgumentException: the query gives `columns` columns where
/// the stream asked for `types` values.
[[noreturn]] void throwColumnCountMismatch(std::size_t columns, std::size_t types);
}  // namespace detail

/// For cursors: raises SQLConnectionException saying that the stream of
/// `statement` cannot go on because its client (named `client`) disconnected
/// while it was open.
[[noreturn]] void raiseStreamOfDisconnectedClient(const Value& statement, const std::optional<std::string>& client);

/// What a result column holds, as far as showing its values goes: a client
/// that prints results (the korvel CLI) shows booleans as the engine's own
/// client does and aligns numbers on their last digit, which the values alone
/// cannot always tell (PostgreSQL's booleans are the texts "YES" and "NO").
enum class ColumnFamily : std::uint8_t {
  Unknown,  ///< the backend does not say: the values' kinds tell
  Boolean,  ///< booleans, or arrays of them (their elements are)
  Number,   ///< integers, floating-point, decimal and money types
  Other,    ///< everything else: texts, bytes, dates, arrays of numbers, ...
};

/// What a backend gives for a stream: a position in a query's result. Made by
/// Korvel::backendStream with the client's lock held, and used and destroyed
/// under it.
class RowCursor {
 public:
  RowCursor() = default;
  RowCursor(const RowCursor&) = delete;
  RowCursor& operator=(const RowCursor&) = delete;
  /// Releases what the engine holds for the cursor; never raises.
  virtual ~RowCursor() = default;
  /// Moves to the next row: false after the last. Raises the engine's errors.
  virtual bool next() = 0;
  /// The number of columns.
  virtual std::size_t columnCount() const = 0;
  /// The name of column i.
  virtual std::string_view columnName(std::size_t i) const = 0;
  /// What column i holds, as the engine describes it; Unknown unless the
  /// backend says (SQLite's columns have no type of their own).
  virtual ColumnFamily columnFamily(std::size_t i) const {
    (void)i;
    return ColumnFamily::Unknown;
  }
  /// Column i of the current row as the engine holds it, valid until next().
  virtual Field field(std::size_t i) = 0;
  /// Column i of the current row as query() would give it.
  virtual Value value(std::size_t i) = 0;
  /// Once next() gave false: the engine's command tag of the statement
  /// ("SELECT 3", "INSERT 0 1", "CREATE TABLE"), or empty for an engine that
  /// has none.
  virtual std::string commandTag() const { return {}; }
  /// Once next() gave false: the rows the statement changed, or -1 when the
  /// engine does not say.
  virtual std::int64_t affectedRows() const { return -1; }
};

/// A stream of Records (Korvel::stream without types).
class RowStream {
 public:
  /// For Korvel::stream: the cursor, and the client's lock it keeps.
  RowStream(std::unique_ptr<RowCursor> cursor, std::unique_lock<std::recursive_mutex> lock);
  /// Takes over the other's stream.
  RowStream(RowStream&&) noexcept = default;
  /// Takes over the other's stream (this one's ends first).
  RowStream& operator=(RowStream&&) noexcept = default;
  ~RowStream();

  /// The single-pass iterator: each step reads one row.
  class iterator {
   public:
    using value_type = Record;            ///< a row
    using reference = const Record&;      ///< the current row
    using difference_type = std::ptrdiff_t;  ///< as iterators have one
    /// The current row.
    const Record& operator*() const { return *stream_->row_; }
    /// The current row.
    const Record* operator->() const { return stream_->row_.get(); }
    /// Reads the next row.
    iterator& operator++() {
      if (!stream_->advance()) stream_ = nullptr;
      return *this;
    }
    /// True at the end of the rows.
    friend bool operator==(const iterator& a, const iterator& b) { return a.stream_ == b.stream_; }

   private:
    friend class RowStream;
    explicit iterator(RowStream* stream) : stream_(stream) {}
    RowStream* stream_;
  };
  /// Reads the first row.
  iterator begin();
  /// Past the last row.
  iterator end() { return iterator(nullptr); }
  /// The column names, in order.
  const Ref<KeySet>& columns() const noexcept { return keys_; }
  /// What each column holds, in order (RowCursor::columnFamily), as many as
  /// there are columns.
  const std::vector<ColumnFamily>& columnFamilies() const noexcept { return families_; }
  /// True when the statement returns rows, that is has columns (a query,
  /// INSERT ... RETURNING, SHOW), also when there are none.
  bool returnsRows() const noexcept { return keys_->size() > 0; }
  /// Once the rows are read (the loop reached the end): the engine's command
  /// tag, or empty for an engine that has none (see Korvel::runStream).
  const std::string& commandTag() const noexcept { return tag_; }
  /// Once the rows are read: the rows the statement changed, or -1 when the
  /// engine does not say.
  std::int64_t affectedRows() const noexcept { return affected_; }
  /// The current row, shared (to keep it beyond the step to the next).
  const Ref<Record>& row() const noexcept { return row_; }
  /// Ends the stream now, releasing the engine's resources (also done when
  /// the stream is destroyed).
  void close() noexcept;

 private:
  bool advance();
  std::unique_ptr<RowCursor> cursor_;
  std::unique_lock<std::recursive_mutex> lock_;
  Ref<KeySet> keys_;
  std::vector<ColumnFamily> families_;
  Ref<Record> row_;
  std::vector<Value> values_;  // a row's values on their way into its record
  std::string tag_;
  std::int64_t affected_ = -1;
};

/// A stream of tuples of C++ values (Korvel::stream<T...>).
template <class... T>
class TypedStream {
 public:
  /// For Korvel::stream: the cursor, and the client's lock it keeps. Raises
  /// InvalidArgumentException when the query's columns are not as many as T...
  TypedStream(std::unique_ptr<RowCursor> cursor, std::unique_lock<std::recursive_mutex> lock)
      : cursor_(std::move(cursor)), lock_(std::move(lock)) {
    if (cursor_->columnCount() != sizeof...(T)) {
      const std::size_t count = cursor_->columnCount();
      close();
      detail::throwColumnCountMismatch(count, sizeof...(T));
    }
  }
  /// Takes over the other's stream.
  TypedStream(TypedStream&&) noexcept = default;
  /// Takes over the other's stream (this one's ends first).
  TypedStream& operator=(TypedStream&&) noexcept = default;
  ~TypedStream() { close(); }

  /// The single-pass iterator: each step reads one row.
  class iterator {
   public:
    using value_type = std::tuple<T...>;     ///< a row's values
    using difference_type = std::ptrdiff_t;  ///< as iterators have one
    /// The current row's values, converted now.
    std::tuple<T...> operator*() const { return stream_->current(); }
    /// Reads the next row.
    iterator& operator++() {
      if (!stream_->cursor_->next()) stream_ = nullptr;
      return *this;
    }
    /// True at the end of the rows.
    friend bool operator==(const iterator& a, const iterator& b) { return a.stream_ == b.stream_; }

   private:
    friend class TypedStream;
    explicit iterator(TypedStream* stream) : stream_(stream) {}
    TypedStream* stream_;
  };
  /// Reads the first row.
  iterator begin() { return cursor_ && cursor_->next() ? iterator(this) : end(); }
  /// Past the last row.
  iterator end() { return iterator(nullptr); }
  /// Ends the stream now (also done when the stream is destroyed).
  void close() noexcept {
    cursor_.reset();
    if (lock_.owns_lock()) lock_.unlock();
  }

 private:
  std::tuple<T...> current() {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      // Braces convert the columns left to right, so the first bad one is named.
      return std::tuple<T...>{column<T>(I)...};
    }(std::index_sequence_for<T...>{});
  }
  template <class U>
  U column(std::size_t i) {
    return convertField<U>(cursor_->field(i), ColumnName(cursor_.get(), i, [](const void* cursor, std::size_t c) {
                             return std::string(static_cast<const RowCursor*>(cursor)->columnName(c));
                           }));
  }
  std::unique_ptr<RowCursor> cursor_;
  std::unique_lock<std::recursive_mutex> lock_;
};

}  // namespace korvel
