// Splitting SQL text into statements, as each engine's own client does.
//
// A statement ends at the delimiter, ';' unless a MySQL script chose another
// (DELIMITER //), outside quotes and comments: '...', "...", `...`,
// $tag$...$tag$ (PostgreSQL dollar quotes), E'...' (backslash escapes),
// -- to the end of the line, # to the end of the line (MySQL) and /* ... */
// (not nested, as SQLite reads it).
//
// Compound statements stay whole: the body of CREATE TRIGGER, PROCEDURE,
// FUNCTION or EVENT (after CREATE OR REPLACE, DEFINER=..., TEMP) from BEGIN
// to its END, with BEGIN ... END and CASE ... END nested inside it (IF, LOOP,
// WHILE and REPEAT close with END IF and the like, which count for nothing),
// and MariaDB's BEGIN NOT ATOMIC ... END. So SQLite's and MySQL's trigger and
// procedure bodies and PostgreSQL's BEGIN ATOMIC ... END bodies are one
// statement, whatever ';' they hold. A custom delimiter ends a statement
// wherever it stands outside quotes and comments, as the mariadb client
// reads it.
//
// Thread-safety: a scanner belongs to one thread; the free functions are pure.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::cli {

// How a backend's SQL reads, as far as splitting it is concerned.
struct ScriptDialect {
  bool backslashEscapes = false;    // MySQL: a backslash escapes the next character in '...' and "..."
  bool hashComments = false;        // MySQL: # to the end of the line
  bool executableComments = false;  // MySQL: /*! ... */ and /*M! ... */ hold code for the server
  bool dollarQuotes = true;         // PostgreSQL: $tag$ ... $tag$
  bool delimiterCommand = false;    // MySQL: the client's DELIMITER command
  bool copyData = false;            // PostgreSQL: COPY ... FROM STDIN is followed by data up to \.
  bool dotCommands = false;         // SQLite: sqlite3's .import, .mode, ... at the start of a line
};

// The dialect of a backend by name: MySQL's for "MySQL", PostgreSQL's for
// "Postgres" and "ECPG", SQLite's (no dollar quotes) otherwise.
ScriptDialect scriptDialectFor(std::string_view backend);

// A statement cut out of the input, trimmed and without its delimiter, and
// the lines (counted from 1 in the text fed) where its first character and
// its end stand.
struct ScannedStatement {
  std::string text;
  std::size_t firstLine = 0;
  std::size_t lastLine = 0;
  friend bool operator==(const ScannedStatement&, const ScannedStatement&) = default;
};

// Cuts statements out of text that arrives in pieces (lines of a prompt, a
// file read in chunks). The text handed over need not end at a statement
// boundary; nothing is rescanned, so a long input costs linear time.
class StatementScanner {
 public:
  explicit StatementScanner(ScriptDialect dialect = {}) : dialect_(dialect) {}

  // Adds text to the input.
  void feed(std::string_view text);
  // Ends the input: the unterminated rest, unless blank, becomes the last
  // statement. Feeding after finish starts a new input.
  void finish();
  // The next complete statement, or nothing. Statements that hold only white
  // space and comments are dropped.
  std::optional<ScannedStatement> next();
  // True while part of a statement has been fed but not completed, or the
  // input stops inside a quote or comment (a prompt then asks for more).
  bool pending() const;
  // The statement begun and not complete, trimmed: what psql calls the
  // query buffer. Empty when none is begun.
  std::string pendingText() const;
  // Drops the statement begun: what is fed next starts a new one.
  void discardPending();
  // True inside a quote or comment, where a backslash starts no meta command.
  bool insideQuoteOrComment() const noexcept { return state_ != State::Normal; }
  // Lines fed so far: the number of line ends, plus one.
  std::size_t line() const noexcept { return line_; }
  // Counts the lines of the next text fed from `line` on (a reader that
  // hands over some lines elsewhere, such as COPY data, keeps the count).
  void setLine(std::size_t line);

  // The text that ends a statement (";" unless changed); a delimiter other
  // than ";" ends a statement wherever it stands outside quotes and
  // comments, block bodies included. Not empty.
  const std::string& delimiter() const noexcept { return delimiter_; }
  void setDelimiter(std::string delimiter) { delimiter_ = std::move(delimiter); }

 private:
  enum class State { Normal, Single, Double, Backtick, LineComment, BlockComment, Dollar };
  void scan();
  bool scanNormal();  // false: needs more input to decide
  bool scanWord();
  void scanQuoted(char quote, bool escapes);
  void scanToLineEnd();
  void scanBlockComment();
  void scanDollar();
  bool customDelimiter() const { return delimiter_ != ";"; }
  // 1: the delimiter starts at pos_; 0: it does not; -1: cannot tell yet.
  int delimiterAt(std::size_t pos) const;
  void noteContent();
  void notePunctuation(char c);
  void noteWord(const std::string& word);
  void settleEnd();
  void endStatement(std::size_t end, std::size_t delimiterLength);
  // Forgets what was noted of the statement being read.
  void resetStatement();
  std::size_t lineAt(std::size_t pos);

  ScriptDialect dialect_;
  std::string delimiter_ = ";";
  bool finished_ = false;
  bool escapeString_ = false;  // the open '...' is an E'...' string
  std::string buffer_;
  std::size_t start_ = 0;  // where the current statement begins in buffer_
  std::size_t pos_ = 0;    // how far buffer_ has been scanned
  State state_ = State::Normal;
  std::string dollarTag_;

  // Lines: line_ is the line of buffer_[lineMark_].
  std::size_t line_ = 1;
  std::size_t lineMark_ = 0;
  std::optional<std::size_t> firstLine_;  // of the current statement's first character

  // The current statement's words and blocks, for compound statements.
  std::size_t words_ = 0;
  std::string firstWord_;
  char lastPunctuation_ = 0;  // the token before the current word, when punctuation
  bool head_ = false;         // still in CREATE [OR REPLACE] [DEFINER=...] ... before the object kind
  bool compound_ = false;     // a statement whose BEGIN ... END blocks hold its delimiter
  bool pendingEnd_ = false;   // an END whose next word tells whether it closes a block
  std::size_t blockDepth_ = 0;

  std::deque<ScannedStatement> ready_;
};

// All statements of a complete text, in order (see StatementScanner).
std::vector<std::string> splitStatements(std::string_view text, ScriptDialect dialect = {});

// True when the text holds nothing but white space and comments (MySQL's
// executable comments, in its dialect, are not blank).
bool isBlankSQL(std::string_view text, ScriptDialect dialect = {});

// What a COPY statement moves through the client: nothing, data read from
// the client's input (FROM STDIN), or data written to its output (TO STDOUT).
enum class CopyDirection { None, FromStdin, ToStdout };
// The direction of a statement: COPY ... FROM STDIN or COPY ... TO STDOUT
// (in any case, outside quotes and comments); None for anything else.
CopyDirection copyDirection(std::string_view statement);

}  // namespace korvel::cli
