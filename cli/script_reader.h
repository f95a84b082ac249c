// Reading scripts: the one place that turns lines of input (typed at the
// prompt, given with -c, read from a file or standard input) into what runs.
// The prompt, -c and -f all read through it, so that they never disagree.
//
// Out of lines it makes items, in order:
//   - statements, cut as the engine's own client cuts them (statements.h:
//     quotes, comments, compound bodies, MySQL's DELIMITER);
//   - meta commands: a line that starts with a backslash outside quotes and
//     comments, or the end of a line from a backslash that names a command
//     (select 1 \g); each carries the statement begun before it (psql's
//     query buffer), which \g, \e, \r and \watch take over (the reader
//     then forgets it);
//   - in SQLite scripts a line that starts with '.' between statements is
//     one of sqlite3's dot commands;
//   - a MySQL script's DELIMITER line changes the delimiter, as in the
//     mariadb client, and makes no item;
//   - COPY ... FROM STDIN (PostgreSQL) is followed by its data: every line up
//     to a line "\." (or the end of the input) is a CopyData item, never SQL,
//     then a CopyEnd item; a \copy ... from stdin line too (on every
//     engine). Statements that follow the COPY on its own line
//     come after the data. A text that ends inside the COPY statement's data
//     (a -c argument, which has none) may take the data from elsewhere, as
//     psql takes it from standard input: endOfText() completes the text
//     without ending the data, feedLine() goes on with the data, finish()
//     ends it.
//
// Each item carries the lines of its input where it begins and ends (counted
// from 1), for error messages: psql names a statement's last line, mariadb
// and sqlite3 its first.
//
// Thread-safety: a reader belongs to one thread.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "statements.h"

namespace korvel::cli {

struct ScriptItem {
  enum class Kind {
    Statement,    // SQL for the engine
    MetaCommand,  // a backslash (or SQLite dot) line, without its line end
    CopyData,     // one line of the data of the COPY ... FROM STDIN before it, with its line end
    CopyEnd,      // the end of that data: "\." or the end of the input
    Invalid,      // a line the reader refuses; the text says why
  };
  Kind kind = Kind::Statement;
  std::string text;
  std::size_t firstLine = 0;
  std::size_t lastLine = 0;
  // Statements: what a COPY moves through the client.
  CopyDirection copy = CopyDirection::None;
  // Meta commands: the statement begun before the command and not complete.
  std::string buffer = {};
  friend bool operator==(const ScriptItem&, const ScriptItem&) = default;
};

class ScriptReader {
 public:
  explicit ScriptReader(ScriptDialect dialect = {}) : dialect_(dialect), scanner_(dialect) {}

  // Reads one line, with its line end ("\n" or "\r\n"; the last line of an
  // input may have none).
  void feedLine(std::string_view line);
  // Reads a text of any number of lines.
  void feedText(std::string_view text);
  // Reads a text whose items come before those already waiting: what \e
  // gives back runs next, before the lines read after the \e.
  void feedTextFirst(std::string_view text);
  // The text ends: its unterminated last statement becomes an item. Data of
  // a COPY it opens may still follow (feedLine) until finish().
  void endOfText();
  // The input ends: endOfText(), and an open COPY block ends with it.
  void finish();
  // The COPY whose data would come next did not start: the lines that
  // follow are read as script again (the prompt's way, as in psql; a
  // script skips the data instead). No CopyEnd item is made.
  void abandonCopyData();
  // True when the item starts a block of COPY data (COPY ... FROM STDIN, or
  // \copy ... from stdin).
  static bool opensCopyData(const ScriptItem& item);

  // The next item, or nothing until more input comes.
  std::optional<ScriptItem> next();
  // True while a statement is begun and not complete (the prompt's "->").
  bool pending() const { return !copyData_ && scanner_.pending(); }
  // True while the lines read are COPY data (the prompt's ">>").
  bool inCopyData() const noexcept { return copyData_; }
  // The current statement delimiter (MySQL's DELIMITER changes it).
  const std::string& delimiter() const noexcept { return scanner_.delimiter(); }

 private:
  bool readDelimiterCommand(std::string_view line, std::size_t number);
  // Where a meta command starts in a line after SQL outside quotes, or npos.
  std::size_t metaCommandAt(std::string_view line) const;
  void addMetaCommand(std::string_view command, std::size_t number);
  void readCopyData(std::string_view line, std::size_t number);
  void endCopyData(std::size_t number);
  void takeStatements();
  void add(ScriptItem item);

  ScriptDialect dialect_;
  StatementScanner scanner_;
  std::size_t linesRead_ = 0;
  bool copyData_ = false;
  std::deque<ScriptItem> items_;
  // Statements read after a COPY ... FROM STDIN on its line: they run after its data.
  std::deque<ScriptItem> afterCopy_;
};

}  // namespace korvel::cli
