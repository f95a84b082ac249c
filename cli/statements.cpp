/*
 * Cuts SQL text into statements with a resumable scanner that keeps the text not yet handed out in
 * buffer_ and moves pos_ through it one token or quoted span at a time. feed drops the already
 * emitted prefix, appends the new piece and calls scan, which dispatches on state_ until a step
 * makes no progress because it needs more input. scanNormal and scanWord report words and
 * punctuation to noteWord, notePunctuation and settleEnd, which track BEGIN/CASE/END depth so the
 * delimiters inside a compound body do not split it. endStatement queues each trimmed, non-blank
 * statement with its line range in ready_, which next pops. finish marks the end of input so the
 * deferred decisions resolve, then flushes the rest.
 */
#include "statements.h"
#include "text.h"

#include <algorithm>
#include <array>
#include <utility>

namespace korvel::cli {

namespace {

// Tested directly, so a byte of 0x80 or above is never white space.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Identifier characters, '$' included (PostgreSQL and MySQL identifiers and
// SQLite parameters hold it) and every byte of a multi-byte UTF-8 character.
bool isWordChar(char c) {
  // The cast keeps UTF-8 bytes at 0x80 and above instead of negative, so they count as word
  // characters.
  auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == '$' ||
         u >= 0x80;
}

// A tag may not start with a digit, so "$1" stays a parameter while "$a1$" and "$$" open dollar
// quotes.
bool isTagChar(char c, bool first) {
  auto u = static_cast<unsigned char>(c);
  bool letter = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u >= 0x80;
  return letter || (!first && u >= '0' && u <= '9');
}

// Exact, case-sensitive match: callers pass words already upper-cased.
template <std::size_t N>
bool isOneOf(const std::string& word, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// The kinds of object whose body may be a BEGIN ... END block.
constexpr std::array<std::string_view, 4> kCompoundKinds = {"TRIGGER", "PROCEDURE", "FUNCTION", "EVENT"};
// Words that may stand between CREATE and the kind of object.
constexpr std::array<std::string_view, 8> kHeadWords = {"OR",        "REPLACE",   "DEFINER",    "TEMP",
                                                       "TEMPORARY", "AGGREGATE", "CONSTRAINT", "CURRENT_USER"};
// END followed by one of these closes a block that was never counted.
constexpr std::array<std::string_view, 5> kUncountedEnds = {"IF", "LOOP", "WHILE", "REPEAT", "FOR"};

// The upper-cased words of a statement outside quotes and comments.
std::vector<std::string> wordsOutsideQuotes(std::string_view text) {
  std::vector<std::string> words;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    // A quote runs to the next same character with no escape handling; a doubled quote simply
    // closes and reopens. An unclosed quote or comment swallows the rest.
    if (c == '\'' || c == '"' || c == '`') {
      const std::size_t end = text.find(c, pos + 1);
      pos = end == std::string_view::npos ? text.size() : end + 1;
    } else if (text.substr(pos, 2) == "--") {
      const std::size_t end = text.find('\n', pos);
      pos = end == std::string_view::npos ? text.size() : end + 1;
    } else if (text.substr(pos, 2) == "/*") {
      const std::size_t end = text.find("*/", pos + 2);
      pos = end == std::string_view::npos ? text.size() : end + 2;
    } else if (isWordChar(c)) {
      std::size_t end = pos;
      while (end < text.size() && isWordChar(text[end])) ++end;
      // For example, "copy t from stdin" yields COPY, T, FROM, STDIN.
      words.push_back(upperCase(text.substr(pos, end - pos)));
      pos = end;
    } else {
      ++pos;
    }
  }
  return words;
}

std::string_view trimmed(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && isSpace(text[begin])) ++begin;
  while (end > begin && isSpace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

}  // namespace

// Fields not named keep the struct's defaults, so the PostgreSQL dialect differs from the default
// only by copyData, and the fallback turns dollar quotes off and dot commands on.
ScriptDialect scriptDialectFor(std::string_view backend) {
  if (backend == "MySQL")
    return {.backslashEscapes = true, .hashComments = true, .executableComments = true, .dollarQuotes = false,
            .delimiterCommand = true, .copyData = false};
  if (backend == "Postgres" || backend == "ECPG") return {.copyData = true};
  return {.dollarQuotes = false, .dotCommands = true};
}

void StatementScanner::feed(std::string_view text) {
  if (finished_) {
    finished_ = false;
    state_ = State::Normal;
  }
  // lineAt(start_) counts the dropped text's line ends into line_ and leaves lineMark_ at or past
  // start_, so the shifts below cannot wrap.
  if (start_ > 0) {
    lineAt(start_);
    buffer_.erase(0, start_);
    pos_ -= start_;
    lineMark_ -= start_;
    start_ = 0;
  }
  buffer_.append(text);
  scan();
}

// Counts the held text with the old number first, so only text after buffer_'s current end is
// counted from `line`.
void StatementScanner::setLine(std::size_t line) {
  lineAt(buffer_.size());
  line_ = line;
}

// Setting finished_ before scanning resolves what scan deferred: a lone '-' or '/', a word or '$'
// at the very end, a partial delimiter.
void StatementScanner::finish() {
  finished_ = true;
  scan();
  settleEnd();
  if (start_ < buffer_.size()) endStatement(buffer_.size(), 0);
  lineAt(buffer_.size());
  buffer_.clear();
  start_ = pos_ = lineMark_ = 0;
  state_ = State::Normal;
  escapeString_ = false;
}

std::optional<ScannedStatement> StatementScanner::next() {
  if (ready_.empty()) return std::nullopt;
  ScannedStatement statement = std::move(ready_.front());
  ready_.pop_front();
  return statement;
}

// The unscanned tail matters when scan stopped to wait: after feeding just "-", pending is true
// though nothing was noted.
bool StatementScanner::pending() const {
  return state_ != State::Normal || firstLine_.has_value() ||
         !isBlankSQL(std::string_view(buffer_).substr(pos_), dialect_);
}

// Counts only the newlines between lineMark_ and pos and caches the result, so the total cost
// stays linear. For a pos at or before lineMark_ it returns line_ unchanged.
std::size_t StatementScanner::lineAt(std::size_t pos) {
  if (pos > lineMark_) {
    line_ += static_cast<std::size_t>(std::count(buffer_.begin() + static_cast<std::ptrdiff_t>(lineMark_),
                                                 buffer_.begin() + static_cast<std::ptrdiff_t>(pos), '\n'));
    lineMark_ = pos;
  }
  return line_;
}

void StatementScanner::scan() {
  while (pos_ < buffer_.size()) {
    State before = state_;
    std::size_t from = pos_;
    switch (state_) {
      case State::Normal:
        if (!scanNormal()) return;
        break;
      case State::Single: scanQuoted('\'', dialect_.backslashEscapes || escapeString_); break;
      case State::Double: scanQuoted('"', dialect_.backslashEscapes); break;
      case State::Backtick: scanQuoted('`', false); break;
      case State::LineComment: scanToLineEnd(); break;
      case State::BlockComment: scanBlockComment(); break;
      case State::Dollar: scanDollar(); break;
    }
    // A step that neither moves nor changes state is waiting for the next piece; without this
    // return the loop would spin.
    if (state_ == before && pos_ == from) return;  // waiting for more input
  }
}

// Only the bytes present are compared. With delimiter "//" and a buffer ending in "/", compared is
// 1 and the result is -1 until finish, then 0.
int StatementScanner::delimiterAt(std::size_t pos) const {
  const std::size_t available = buffer_.size() - pos;
  const std::size_t compared = std::min(available, delimiter_.size());
  if (buffer_.compare(pos, compared, delimiter_, 0, compared) != 0) return 0;
  if (compared == delimiter_.size()) return 1;
  return finished_ ? 0 : -1;
}

// Only the first call records a line; endStatement drops statements for which none was recorded.
void StatementScanner::noteContent() {
  if (!firstLine_) firstLine_ = lineAt(pos_);
}

bool StatementScanner::scanNormal() {
  const std::size_t size = buffer_.size();
  const char c = buffer_[pos_];
  // Checked before blocks are considered, so a custom delimiter ends the statement even inside a
  // BEGIN ... END body.
  if (customDelimiter() && !isSpace(c)) {
    const int at = delimiterAt(pos_);
    if (at < 0) return false;
    if (at > 0) {
      settleEnd();
      endStatement(pos_, delimiter_.size());
      pos_ = start_;
      return true;
    }
  }
  // Two-character openers need the next character, which may not have
  // arrived yet; at the end of the input there is none.
  auto nextIs = [&](char wanted, bool& unknown) {
    // Unknown only when the next character has not arrived and more input may still come.
    unknown = pos_ + 1 >= size && !finished_;
    return pos_ + 1 < size && buffer_[pos_ + 1] == wanted;
  };
  bool unknown = false;
  if (isSpace(c)) {
    ++pos_;
  } else if (c == '\'' || c == '"' || c == '`') {
    noteContent();
    notePunctuation(c);
    state_ = c == '\'' ? State::Single : c == '"' ? State::Double : State::Backtick;
    ++pos_;
  } else if (c == '-' && (nextIs('-', unknown) || unknown)) {
    if (unknown) return false;
    state_ = State::LineComment;
    pos_ += 2;
  } else if (c == '#' && dialect_.hashComments) {
    state_ = State::LineComment;
    ++pos_;
  } else if (c == '/' && (nextIs('*', unknown) || unknown)) {
    if (unknown) return false;
    if (dialect_.executableComments) {
      // /*! and /*M! hold code the server runs: not blank, though opaque here.
      if (pos_ + 3 >= size && !finished_) return false;
      const std::string_view rest = std::string_view(buffer_).substr(pos_ + 2, 2);
      // Marks the statement as content, though the comment's body is still skipped and a ';'
      // inside it does not split.
      if (rest.substr(0, 1) == "!" || rest == "M!") noteContent();
    }
    state_ = State::BlockComment;
    pos_ += 2;
  } else if (c == ';' && !customDelimiter()) {
    // Settling first lets "END;" close its block before depth is tested. In "CREATE TRIGGER t ...
    // BEGIN x; END;", BEGIN makes depth 1, so "x;" stays inside; END leaves pendingEnd_, and the
    // last ';' settles it to 0 and ends the statement.
    settleEnd();
    if (blockDepth_ > 0) {
      notePunctuation(';');
      ++pos_;
    } else {
      endStatement(pos_, 1);
      pos_ = start_;
    }
  } else if (c == '$' || isWordChar(c)) {
    // '$' goes to scanWord, which decides between a dollar quote and a word such as "$1".
    return scanWord();
  } else {
    noteContent();
    // Remembered so that a name after '=' or '@' in DEFINER=name@host keeps the CREATE head going.
    notePunctuation(c);
    ++pos_;
  }
  return true;
}

bool StatementScanner::scanWord() {
  const std::size_t size = buffer_.size();
  if (buffer_[pos_] == '$' && dialect_.dollarQuotes) {
    std::size_t end = pos_ + 1;
    while (end < size && isTagChar(buffer_[end], end == pos_ + 1)) ++end;
    // Tag characters reaching the buffer's end may still continue in the next piece.
    if (end >= size && !finished_) return false;
    if (end < size && buffer_[end] == '$') {
      noteContent();
      // For "$body$" the tag is "$body$"; scanDollar then searches for the same text.
      dollarTag_ = buffer_.substr(pos_, end + 1 - pos_);
      notePunctuation('$');
      state_ = State::Dollar;
      pos_ = end + 1;
      return true;
    }
  }
  std::size_t end = pos_;
  while (end < size && isWordChar(buffer_[end])) {
    // A custom delimiter may follow a word with no space (END//, END$$).
    if (end > pos_ && customDelimiter()) {
      const int at = delimiterAt(end);
      if (at < 0) return false;
      if (at > 0) break;
    }
    ++end;
  }
  // A word touching the end of the buffer may continue, as "BEG" followed by "IN".
  if (end >= size && !finished_) return false;
  noteContent();
  std::string word = upperCase(std::string_view(buffer_).substr(pos_, end - pos_));
  // Only an E written directly before the quote turns on backslash escapes, and only for that one
  // string.
  if (word == "E" && end < size && buffer_[end] == '\'') escapeString_ = true;
  noteWord(word);
  pos_ = end;
  return true;
}

void StatementScanner::notePunctuation(char c) {
  // Punctuation after END (END; or END)) means no IF/LOOP word follows, so the END is settled.
  settleEnd();
  lastPunctuation_ = c;
}

// An END closes the innermost BEGIN or CASE block unless the next word says
// it closes a block that was never counted (END IF, END LOOP, ...).
void StatementScanner::settleEnd() {
  if (!pendingEnd_) return;
  pendingEnd_ = false;
  if (blockDepth_ > 0) --blockDepth_;
}

void StatementScanner::noteWord(const std::string& word) {
  // Cleared here, so only punctuation directly before this word is seen.
  const char before = std::exchange(lastPunctuation_, 0);
  if (pendingEnd_) {
    pendingEnd_ = false;
    // END IF and the like close nothing, and the following word is not counted as a statement
    // word.
    if (isOneOf(word, kUncountedEnds)) return;
    if (blockDepth_ > 0) --blockDepth_;
    if (word == "CASE") return;  // END CASE closes the CASE it names
  }
  if (++words_ == 1) {
    firstWord_ = word;
    head_ = word == "CREATE" || word == "ALTER";
    return;
  }
  // The opening BEGIN was word 1, read before compound_ was set, so depth starts at 1 here.
  if (words_ == 2 && firstWord_ == "BEGIN" && word == "NOT") {  // MariaDB's BEGIN NOT ATOMIC ... END
    compound_ = true;
    blockDepth_ = 1;
    return;
  }
  if (head_) {
    if (isOneOf(word, kCompoundKinds)) {
      compound_ = true;
      head_ = false;
    } else if (!isOneOf(word, kHeadWords) && before != '=' && before != '@') {
      head_ = false;  // a user name in DEFINER=name@host keeps the head going
    }
  }
  // Only compound statements count blocks, so a CASE in an ordinary SELECT never holds a ';'.
  if (!compound_) return;
  if (word == "BEGIN" || word == "CASE")
    ++blockDepth_;
  else if (word == "END")
    pendingEnd_ = true;
}

void StatementScanner::scanQuoted(char quote, bool escapes) {
  while (pos_ < buffer_.size()) {
    char c = buffer_[pos_];
    if (escapes && c == '\\') {
      // A backslash at the buffer's end waits, so the escaped character is not read as a closing
      // quote.
      if (pos_ + 1 >= buffer_.size() && !finished_) return;  // the escaped character is still to come
      pos_ = std::min(pos_ + 2, buffer_.size());
    } else if (c == quote) {
      // A doubled quote closes and reopens the string: the same for splitting.
      ++pos_;
      state_ = State::Normal;
      escapeString_ = false;
      return;
    } else {
      ++pos_;
    }
  }
}

void StatementScanner::scanToLineEnd() {
  std::size_t end = buffer_.find('\n', pos_);
  // An unended comment consumes the whole buffer and stays in LineComment for the next piece.
  if (end == std::string::npos) {
    pos_ = buffer_.size();
  } else {
    pos_ = end + 1;
    state_ = State::Normal;
  }
}

void StatementScanner::scanBlockComment() {
  std::size_t end = buffer_.find("*/", pos_);
  if (end == std::string::npos) {
    // Keep a trailing '*' unscanned: its '/' may come with the next piece.
    bool maybeClosing = !finished_ && buffer_.back() == '*';
    // max keeps pos_ from moving back when the only unscanned byte is that '*'.
    pos_ = std::max(pos_, buffer_.size() - (maybeClosing ? 1 : 0));
  } else {
    pos_ = end + 2;
    state_ = State::Normal;
  }
}

void StatementScanner::scanDollar() {
  std::size_t end = buffer_.find(dollarTag_, pos_);
  if (end == std::string::npos) {
    // Up to the tag's length less one bytes stay unscanned, because a closing tag may be split
    // across pieces. For "$body$", the last 5 bytes wait.
    std::size_t keep = finished_ ? 0 : dollarTag_.size() - 1;
    if (buffer_.size() > keep) pos_ = std::max(pos_, buffer_.size() - keep);
  } else {
    pos_ = end + dollarTag_.size();
    state_ = State::Normal;
  }
}

void StatementScanner::endStatement(std::size_t end, std::size_t delimiterLength) {
  std::string_view statement = trimmed(std::string_view(buffer_).substr(start_, end - start_));
  // The statement must have noted content and not be blank; a piece of only comments is skipped,
  // though start_ still moves past it.
  if (firstLine_ && !isBlankSQL(statement, dialect_)) {
    // The offset just past the trimmed text's last character, so lastLine is the line where that
    // character stands.
    const auto statementEnd = static_cast<std::size_t>(statement.data() - buffer_.data()) + statement.size();
    ready_.push_back({std::string(statement), *firstLine_, lineAt(statementEnd)});
  }
  // At finish, delimiterLength is 0 and end is the buffer size; min keeps start_ within the
  // buffer.
  start_ = std::min(end + delimiterLength, buffer_.size());
  resetStatement();
}

void StatementScanner::resetStatement() {
  // state_, dollarTag_ and delimiter_ are not touched: they belong to the scan position, not to
  // the statement.
  firstLine_.reset();
  words_ = 0;
  firstWord_.clear();
  lastPunctuation_ = 0;
  head_ = compound_ = pendingEnd_ = false;
  blockDepth_ = 0;
  escapeString_ = false;
}

std::string StatementScanner::pendingText() const {
  // Runs from start_ through text not yet scanned, so it may hold only comments.
  return std::string(trimmed(std::string_view(buffer_).substr(start_)));
}

void StatementScanner::discardPending() {
  // Counts the dropped text's lines first, so later statements keep correct line numbers.
  lineAt(buffer_.size());
  start_ = pos_ = buffer_.size();
  state_ = State::Normal;
  dollarTag_.clear();
  resetStatement();
}

std::vector<std::string> splitStatements(std::string_view text, ScriptDialect dialect) {
  StatementScanner scanner(dialect);
  scanner.feed(text);
  scanner.finish();
  std::vector<std::string> statements;
  while (auto statement = scanner.next()) statements.push_back(std::move(statement->text));
  return statements;
}

bool isBlankSQL(std::string_view text, ScriptDialect dialect) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (isSpace(text[pos])) {
      ++pos;
    } else if (text.substr(pos, 2) == "--" || (dialect.hashComments && text[pos] == '#')) {
      std::size_t end = text.find('\n', pos);
      pos = end == std::string_view::npos ? text.size() : end + 1;
    } else if (text.substr(pos, 2) == "/*") {
      if (dialect.executableComments && (text.substr(pos + 2, 1) == "!" || text.substr(pos + 2, 2) == "M!"))
        return false;
      std::size_t end = text.find("*/", pos + 2);
      pos = end == std::string_view::npos ? text.size() : end + 2;
    } else {
      return false;
    }
  }
  return true;
}

CopyDirection copyDirection(std::string_view statement) {
  const std::vector<std::string> words = wordsOutsideQuotes(statement);
  if (words.empty() || words[0] != "COPY") return CopyDirection::None;
  // Every neighbouring pair is checked, so options may come between. "copy (select 'from stdin')
  // to stdout" gives ToStdout, because the quoted text is skipped.
  for (std::size_t i = 1; i + 1 < words.size(); ++i) {
    if (words[i] == "FROM" && words[i + 1] == "STDIN") return CopyDirection::FromStdin;
    if (words[i] == "TO" && words[i + 1] == "STDOUT") return CopyDirection::ToStdout;
  }
  return CopyDirection::None;
}

}  // namespace korvel::cli
