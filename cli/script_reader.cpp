/*
 * Turns script text into a queue of items (statements, meta commands, COPY data and errors) that
 * next() hands out in order. feedLine routes each line to COPY data, a meta command, a DELIMITER
 * change or the statement scanner. add() enters COPY-data mode when an item opens it, and
 * statements scanned meanwhile wait in afterCopy_ until the data ends. endOfText and finish take
 * what the scanner still holds.
 */
#include "script_reader.h"

#include <cctype>
#include <utility>

#include "meta_commands.h"

#include "copy_command.h"
#include "text.h"

namespace korvel::cli {

namespace {

// Only the text is folded, so `word` must be upper case: "delimiter $$" matches "DELIMITER", but
// "DELIMITERS" does not.
bool startsWithWordIgnoringCase(std::string_view text, std::string_view word) {
  if (text.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(text[i])) != word[i]) return false;
  return text.size() == word.size() || text[word.size()] == ' ' || text[word.size()] == '\t';
}

}  // namespace

void ScriptReader::feedText(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // Each line keeps its newline: "a\nb" feeds "a\n", then "b".
    const std::string_view line = end == std::string_view::npos ? text : text.substr(0, end + 1);
    text.remove_prefix(line.size());
    feedLine(line);
  }
}

void ScriptReader::feedTextFirst(std::string_view text) {
  // Items already queued are set aside and appended after those of `text`, so the new text's items
  // come first.
  std::deque<ScriptItem> waiting = std::exchange(items_, {});
  feedText(text);
  for (ScriptItem& item : waiting) items_.push_back(std::move(item));
}

void ScriptReader::feedLine(std::string_view line) {
  const std::size_t number = ++linesRead_;
  if (copyData_) return readCopyData(line, number);
  const std::string_view command = trimmedView(line);
  // A leading backslash is a meta command unless an open quote or comment holds it.
  if (command.substr(0, 1) == "\\" && !scanner_.insideQuoteOrComment()) return addMetaCommand(command, number);
  // sqlite3's dot commands: a line of their own, between statements.
  if (dialect_.dotCommands && !scanner_.pending() && command.substr(0, 1) == ".") return addMetaCommand(command, number);
  if (!scanner_.pending() && dialect_.delimiterCommand && readDelimiterCommand(command, number)) return;
  scanner_.setLine(number);
  // A known meta command later on the line ends the SQL part: "select 1 \g" scans "select 1 ",
  // then \g gets it as its buffer.
  if (const std::size_t at = metaCommandAt(line); at != std::string_view::npos) {
    scanner_.feed(line.substr(0, at));
    takeStatements();
    return addMetaCommand(trimmedView(line.substr(at)), number);
  }
  scanner_.feed(line);
  takeStatements();
}

std::size_t ScriptReader::metaCommandAt(std::string_view line) const {
  for (std::size_t at = line.find('\\', 1); at != std::string_view::npos; at = line.find('\\', at + 1)) {
    if (!findMetaCommand(line.substr(at))) continue;
    StatementScanner probe = scanner_;
    probe.feed(line.substr(0, at));
    if (!probe.insideQuoteOrComment()) return at;
  }
  return std::string_view::npos;
}

void ScriptReader::addMetaCommand(std::string_view command, std::size_t number) {
  ScriptItem item{ScriptItem::Kind::MetaCommand, std::string(command), number, number};
  // The item carries the pending statement text; only a command whose spec says takesBuffer also
  // clears it from the scanner.
  item.buffer = scanner_.pendingText();
  if (const MetaCommandSpec* entry = findMetaCommand(command); entry && entry->takesBuffer) scanner_.discardPending();
  add(std::move(item));
}

// The mariadb client's DELIMITER (in any case) at the start of a line: the
// next word is the new delimiter.
bool ScriptReader::readDelimiterCommand(std::string_view line, std::size_t number) {
  if (!startsWithWordIgnoringCase(line, "DELIMITER")) return false;
  // 9 is the length of "DELIMITER"; "DELIMITER // x" sets "//".
  const std::string_view rest = trimmedView(line.substr(9));
  const std::string_view delimiter = rest.substr(0, rest.find_first_of(" \t"));
  if (delimiter.empty())
    add({ScriptItem::Kind::Invalid, "DELIMITER must be followed by a 'delimiter' character or string", number,
         number});
  else if (delimiter.find('\\') != std::string_view::npos)
    add({ScriptItem::Kind::Invalid, "DELIMITER cannot contain a backslash character", number, number});
  else
    scanner_.setDelimiter(std::string(delimiter));
  // The line is consumed even when invalid; the old delimiter then stays.
  return true;
}

void ScriptReader::readCopyData(std::string_view line, std::size_t number) {
  // Only a line that is exactly "\." apart from its line end closes the data; other lines pass on
  // with their newline.
  if (withoutLineEnd(line) == "\\.")
    endCopyData(number);
  else
    add({ScriptItem::Kind::CopyData, std::string(line), number, number});
}

void ScriptReader::endCopyData(std::size_t number) {
  add({ScriptItem::Kind::CopyEnd, {}, number, number});
  // The statements that followed the COPY on its line, up to the next COPY
  // among them, whose data comes next.
  abandonCopyData();
}

void ScriptReader::takeStatements() {
  while (std::optional<ScannedStatement> statement = scanner_.next()) {
    ScriptItem item{ScriptItem::Kind::Statement, std::move(statement->text), statement->firstLine,
                    statement->lastLine};
    if (dialect_.copyData) item.copy = copyDirection(item.text);
    if (copyData_)
      afterCopy_.push_back(std::move(item));
    else
      add(std::move(item));
  }
}

bool ScriptReader::opensCopyData(const ScriptItem& item) {
  if (item.kind == ScriptItem::Kind::Statement) return item.copy == CopyDirection::FromStdin;
  // psql's \copy ... from stdin reads its data from the script too.
  return item.kind == ScriptItem::Kind::MetaCommand && copyCommandReadsScript(item.text);
}

void ScriptReader::add(ScriptItem item) {
  if (opensCopyData(item)) copyData_ = true;
  items_.push_back(std::move(item));
}

void ScriptReader::abandonCopyData() {
  copyData_ = false;
  // Stops at a waiting statement that opens another COPY: "COPY a FROM stdin; COPY b FROM stdin;
  // SELECT 1;" releases COPY b, and SELECT 1 waits for b's data to end.
  while (!afterCopy_.empty() && !copyData_) {
    add(std::move(afterCopy_.front()));
    afterCopy_.pop_front();
  }
}

void ScriptReader::endOfText() {
  if (copyData_) return;
  scanner_.finish();
  takeStatements();
}

void ScriptReader::finish() {
  // Ending a COPY block may let statements after it run, and the last of
  // them may open another.
  do {
    // A COPY block still open at the end is closed at the last line read.
    if (copyData_) endCopyData(linesRead_);
    scanner_.finish();
    takeStatements();
  } while (copyData_);
}

std::optional<ScriptItem> ScriptReader::next() {
  if (items_.empty()) return std::nullopt;
  ScriptItem item = std::move(items_.front());
  items_.pop_front();
  return item;
}

}  // namespace korvel::cli
