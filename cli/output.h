// The three output formats of the korvel client, and the value texts they
// share.
//
// A formatter writes the records of one query, the count of one statement,
// or one database notification, to a stream. It may keep state between
// results (the table format separates results by a blank line), so one
// formatter serves one output stream. Formatters never raise for a value:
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

std::vector<std::string> columnNames(const List& rows);

// How values are shown, as \pset and \x set it (the table format only).
struct DisplaySettings {
  std::string nullText;   // the text of a NULL (\pset null)
  bool expanded = false;  // one "column | value" line per field (\x)
};

class Formatter {
 public:
  virtual ~Formatter() = default;
  // Writes the records of a result under the given column names (a list of
  // Records; other values count as one-column rows). Rows wider than the
  // names get "?column?" for the rest. An empty result still shows its
  // columns where the format has a header.
  void writeRecords(const std::vector<std::string>& columns, const List& rows, std::ostream& out) {
    writeRecordsPart(columns, rows, true, out);
    endRecords(rows.size(), out);
  }
  // The same with the names taken from the records (columnNames).
  void writeRecords(const List& rows, std::ostream& out) { writeRecords(columnNames(rows), rows, out); }
  // A result read in parts (a stream, so that a big one is never held
  // whole): each part's rows as they come, `first` for the first part, then
  // endRecords with the count of all rows.
  virtual void writeRecordsPart(const std::vector<std::string>& columns, const List& rows, bool first,
                                std::ostream& out) = 0;
  virtual void endRecords(std::size_t count, std::ostream& out) = 0;
  // Writes the count a statement gave; -1 means the backend reports none.
  virtual void writeCount(std::int64_t count, std::ostream& out) = 0;
  // Writes what a statement gave: the engine's command tag when it has one
  // (the table format prints it as psql does), else as writeCount.
  virtual void writeStatus(const std::string& tag, std::int64_t count, std::ostream& out) {
    (void)tag;
    writeCount(count, out);
  }
  virtual void setDisplay(const DisplaySettings&) {}
  // Writes one notification (see korvel --help for each format's form).
  virtual void writeNotification(const ReceivedNotification& notification, std::ostream& out) = 0;
};

std::unique_ptr<Formatter> makeFormatter(OutputFormat format);
// Column names for a result: the given ones, then "?column?" for slots of
// wider rows; the records' own (columnNames) when none are given.
std::vector<std::string> resultColumns(const std::vector<std::string>& given, const List& rows);
// The three formats, each in a file of its own.
std::unique_ptr<Formatter> makeTableFormatter();
std::unique_ptr<Formatter> makeCsvFormatter();
std::unique_ptr<Formatter> makeJsonFormatter();

// ---- Shared pieces, exposed for tests ------------------------------------

// The column names of a result: those of the first record, then "?column?"
// for slots that no record names; as many as the widest record has.
std::vector<std::string> columnNames(const List& rows);
// The values of a row, one per column (a non-record row is one column).
std::vector<Value> rowValues(const Value& row);

// Lower-case hexadecimal digits of the bytes.
std::string hexDigits(std::string_view bytes);
// The date for JSON, in its own zone as ISO 8601 to the microsecond:
// "YYYY-MM-DDTHH:MM:SS.ffffff+HH:MM" (in UTC when its offset has seconds;
// "infinity" and "-infinity" for the distant future and past).
std::string isoDateText(const Date& date);
// The text of a value in the table and csv formats: empty for the null
// marker and nothing, "\x00abff" for byte buffers, dates as they show
// themselves (description(): the engine client's text of the column's
// value), everything else its description.
std::string cellText(const Value& value);

// The terminal cells UTF-8 text takes: wcwidth of each character in a UTF-8
// locale (CJK and emoji two, combining marks none), whatever the process
// locale; each invalid byte and each control character counts as one.
std::size_t displayWidth(std::string_view utf8);
// True when the text is a number in JSON's grammar.
bool isJSONNumber(std::string_view text);
// Appends the text as a JSON string: quotes, backslashes and control
// characters escaped, valid UTF-8 passed through, each invalid byte written
// as U+FFFD.
void appendJSONString(std::string& out, std::string_view text);
// Appends a value as JSON (see korvel --help for the mapping).
void appendJSONValue(std::string& out, const Value& value);
// Quotes a CSV field when RFC 4180 needs it (a comma, quote, CR or LF).
std::string csvField(std::string_view text);

}  // namespace korvel::cli
