// The output formats of the korvel client: aligned tables and unaligned
// lines as psql prints them, csv and JSON Lines.
//
// A formatter writes the records of one result, the count of one statement,
// or one database notification, to a stream. It may keep state between
// results (the table format separates results by a blank line), so one
// formatter serves one output stream; startOutput() begins a new one. Each
// value is rendered once, into one buffer that goes to the stream in large
// writes (display.h renders the values). Formatters never raise for a value:
// every kind has a text.
//
// Thread-safety: a formatter belongs to one thread; the free functions are
// pure.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "display.h"
#include "korvel/korvel.h"
#include "korvel/notification.h"
#include "options.h"

namespace korvel::cli {

// What the output shows of a database notification.
struct ReceivedNotification {
  std::string name;  // the channel
  // Nothing when the notification carried no payload text (the backend
  // drops a payload that is not valid UTF-8).
  std::optional<std::string> payload;
  bool local = false;  // sent by this client's own connection
  bool async = false;  // drained while waiting, not with a statement's reply
  friend bool operator==(const ReceivedNotification&, const ReceivedNotification&) = default;
};

// Reads the backend's user information: "Payload" (text), "Local" and
// "Async" (booleans); a key left out counts as no payload, or false.
ReceivedNotification receivedNotification(const Notification& notification);

// How results are shown, as \pset, \x, -t, -A, -F and -P set them.
struct DisplaySettings {
  DisplayStyle style = DisplayStyle::SQLite;  // whose client's forms values take
  std::string nullText;                       // the text of a NULL (\pset null)
  enum class Expanded { Off, On, Auto };
  // One "column | value" line per field (\x); Auto: when a table would be
  // wider than the terminal (terminalColumns).
  Expanded expanded = Expanded::Off;
  bool tuplesOnly = false;            // no header, no footer (\t, -t)
  bool footer = true;                 // the "(N rows)" line (\pset footer)
  std::string fieldSeparator = "|";   // unaligned (\pset fieldsep, -F)
  std::string recordSeparator = "\n"; // unaligned (\pset recordsep)
  std::string csvFieldSeparator = ",";
  // The width of the terminal the output goes to; nothing when it goes
  // elsewhere (\x auto then never expands).
  std::optional<std::size_t> terminalColumns;
};

// The shape of a result: its columns' names and families (what each holds,
// from the engine), a title above it and the lines below it in place of the
// row count (psql's \d), when it has them.
struct ResultLayout {
  std::vector<std::string> names;
  std::vector<ColumnFamily> families;  // as many as names, or none (Unknown)
  std::string title;
  std::optional<std::vector<std::string>> footers;
  ColumnFamily family(std::size_t i) const { return i < families.size() ? families[i] : ColumnFamily::Unknown; }
};

class Formatter {
 public:
  virtual ~Formatter() = default;
  // Writes the records of a result (a list of Records; other values count
  // as one-column rows). Rows wider than the names get "?column?" for the
  // rest. An empty result still shows its columns where the format has a
  // header.
  void writeRecords(const ResultLayout& layout, const List& rows, std::ostream& out) {
    writeRecordsPart(layout, rows, true, out);
    endRecords(rows.size(), out);
  }
  // The same with the names taken from the records (columnNames).
  void writeRecords(const List& rows, std::ostream& out);
  // A result read in parts (a stream, so that a big one is never held
  // whole): each part's rows as they come, `first` for the first part, then
  // endRecords with the count of all rows.
  virtual void writeRecordsPart(const ResultLayout& layout, const List& rows, bool first, std::ostream& out) = 0;
  virtual void endRecords(std::size_t count, std::ostream& out) = 0;
  // Writes the count a statement gave; -1 means the backend reports none.
  virtual void writeCount(std::int64_t count, std::ostream& out) = 0;
  // Writes what a statement gave: the engine's command tag when it has one
  // (the table format prints it as psql does), else as writeCount.
  virtual void writeStatus(const std::string& tag, std::int64_t count, std::ostream& out) {
    (void)tag;
    writeCount(count, out);
  }
  // Writes a line of text that is no result (\echo, \timing's "Time:"),
  // keeping the format's separation from the results around it.
  virtual void writeLine(std::string_view line, std::ostream& out);
  void setDisplay(const DisplaySettings& display) { display_ = display; }
  const DisplaySettings& display() const noexcept { return display_; }
  // The output goes to a new stream: nothing written before counts (no
  // blank line before the first result of a file of \o).
  virtual void startOutput() {}
  // Writes one notification (see korvel --help for each format's form).
  virtual void writeNotification(const ReceivedNotification& notification, std::ostream& out) = 0;

 protected:
  // Output is gathered here and written in large pieces.
  std::string buffer_;
  // Writes the buffer once it holds enough to make a write worth it.
  void flushWhenFull(std::ostream& out) {
    if (buffer_.size() >= kWriteSize) flush(out);
  }
  void flush(std::ostream& out) {
    if (buffer_.empty()) return;
    out.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    buffer_.clear();
  }
  // The text of a value in this format's settings: the null text for NULL.
  void appendCell(std::string& out, const Value& value, ColumnFamily family) const {
    if (isNullValue(value))
      out += display_.nullText;
    else
      appendValueText(out, value, family, display_.style);
  }
  DisplaySettings display_;
  static constexpr std::size_t kWriteSize = 64 * 1024;
};

std::unique_ptr<Formatter> makeFormatter(OutputFormat format);
// The formats, each in a file of its own.
std::unique_ptr<Formatter> makeTableFormatter();
std::unique_ptr<Formatter> makeUnalignedFormatter();
std::unique_ptr<Formatter> makeCsvFormatter();
std::unique_ptr<Formatter> makeJsonFormatter();

// ---- Shared pieces, exposed for tests ------------------------------------

// The column names of a result: those of the first record, then "?column?"
// for slots that no record names; as many as the widest record has.
std::vector<std::string> columnNames(const List& rows);
// The layout with "?column?" added for slots of wider rows; the records'
// own names (columnNames) when it has none.
ResultLayout completedLayout(const ResultLayout& given, const List& rows);
// The values of a row: a record's, or the value itself as one column. The
// span lives as long as the row.
struct RowValues {
  const Value* values;
  std::size_t count;
  const Value& operator[](std::size_t i) const {
    static const Value none;
    return i < count ? values[i] : none;
  }
};
RowValues rowValues(const Value& row);

// The line of a statement without rows in the table and unaligned formats:
// the engine's command tag when it has one ("INSERT 0 1", as psql prints
// it), else "OK" with the count of rows it changed (-1: none reported).
std::string statusLine(const std::string& tag, std::int64_t count);

// Quotes a CSV field when RFC 4180 needs it (the separator, a quote, CR or
// LF), appending it.
void appendCsvField(std::string& out, std::string_view text, std::string_view separator = ",");
std::string csvField(std::string_view text);

}  // namespace korvel::cli
