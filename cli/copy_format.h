// The data formats of COPY, read and written on the client's side: what
// \copy and .import move between a file and a table on engines that have no
// COPY of their own (MySQL, SQLite), through the bulk loader one way and a
// streamed query the other.
//
// Both formats are PostgreSQL's, as psql's users know them:
//   text  one record per line, fields split by the delimiter (a tab), NULL
//         as \N, backslash escapes (\t \n \r \b \f \v \\, \ooo octal, \xhh)
//   csv   RFC 4180: fields split by the delimiter (a comma), quoted with '"'
//         where they hold the delimiter, a quote or a line end (a line end
//         inside quotes is data), a quote inside doubled; NULL is an
//         unquoted empty field, so that "" stays an empty text
// A line "\." alone ends the data in both, as it does for the server.
//
// Thread-safety: a reader or writer belongs to one thread; the free
// functions are pure.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::cli {

enum class CopyFormat { Text, Csv, Binary };
// HEADER: none, a first line to skip (on input) or write (on output), or
// one whose names must be the columns' (MATCH, input only).
enum class CopyHeader { None, Present, Match };

struct CopyOptions {
  CopyFormat format = CopyFormat::Text;
  char delimiter = '\t';
  // The text of a NULL; nothing: there is no NULL, every field is a text
  // (sqlite3's .import keeps an empty field as an empty text).
  std::optional<std::string> null = std::string("\\N");
  char quote = '"';   // csv only
  char escape = '"';  // csv only: put before a quote inside a quoted field
  CopyHeader header = CopyHeader::None;
  // A line "\." ends the data, as for the server; sqlite3's .import has no
  // such marker and reads it as a record.
  bool endMarker = true;

  // The defaults of a format: text's tab and \N, csv's comma and empty NULL.
  static CopyOptions of(CopyFormat format);
};

// A fault of the data itself: a line of the input (counted from 1) that
// cannot be read. The message is the server's for the same fault
// ("unterminated CSV quoted field", ...).
class CopyDataError : public std::runtime_error {
 public:
  CopyDataError(const std::string& message, std::size_t line) : std::runtime_error(message), line_(line) {}
  std::size_t line() const noexcept { return line_; }

 private:
  std::size_t line_;
};

// One field of a record read: its text (valid UTF-8), or NULL.
struct CopyField {
  std::string text;
  bool null = false;
  friend bool operator==(const CopyField&, const CopyField&) = default;
};

// Reads records out of data that arrives in pieces of any size (a line may
// be cut anywhere). Each complete record goes to the handler with the line
// it begins on; the header line is checked or skipped, never handed on.
// feed() and finish() raise CopyDataError for data that cannot be read
// (text that is not UTF-8, a NUL byte, an unterminated quoted field, a
// header that does not match), and pass on what the handler raises.
class CopyRecordReader {
 public:
  using Handler = std::function<void(std::span<const CopyField> fields, std::size_t line)>;
  // `columns`: the names a MATCH header must carry, in order.
  CopyRecordReader(CopyOptions options, Handler handler, std::vector<std::string> columns = {});

  void feed(std::string_view data);
  // The data ends: a last line without its line end is read.
  void finish();
  // True once a line "\." ended the data; what follows is not read.
  bool ended() const noexcept { return ended_; }
  // The lines read so far.
  std::size_t lines() const noexcept { return line_; }

 private:
  void readLine(std::string_view line);
  void readTextLine(std::string_view line);
  void readCsvLine(std::string_view line);
  void endRecord();
  void checkField(CopyField& field) const;

  CopyOptions options_;
  Handler handler_;
  std::vector<std::string> columns_;
  std::string partial_;  // a line cut by the end of a piece
  std::size_t line_ = 0;
  std::size_t recordLine_ = 0;
  bool ended_ = false;
  bool headerDone_ = false;
  // CSV: the record being read, which may go on over several lines.
  std::vector<CopyField> fields_;
  std::size_t fieldCount_ = 0;
  bool inQuotes_ = false;
  bool fieldQuoted_ = false;
  bool recordOpen_ = false;
};

// The line without its line end ("\n" or "\r\n").
std::string_view withoutLineEnd(std::string_view line);

// Writes records in a format: a header of column names, then one line per
// record ("\n" line ends, as the server writes COPY's).
class CopyRecordWriter {
 public:
  explicit CopyRecordWriter(CopyOptions options) : options_(std::move(options)) {}

  void appendHeader(std::string& out, std::span<const std::string> names) const;
  // One field of the record under way: its text, or NULL (nothing).
  void appendField(std::string& out, std::optional<std::string_view> text, std::size_t column,
                   std::size_t columns) const;
  void endRecord(std::string& out) const { out.push_back('\n'); }

 private:
  void appendText(std::string& out, std::string_view text) const;
  void appendCsv(std::string& out, std::string_view text, bool single) const;
  CopyOptions options_;
};

}  // namespace korvel::cli
