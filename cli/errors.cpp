#include "errors.h"

#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "korvel/exception.h"

namespace korvel::cli {

namespace {

using Input = ErrorPlace::Input;

// SQLite's primary result code of a statement that could not be prepared.
constexpr std::int32_t kSQLiteError = 1;

bool isUTF8Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The byte offset of a 1-based character position in UTF-8 text, or nothing
// when the text is shorter.
std::optional<std::size_t> byteOffsetOf(std::string_view text, std::int32_t position) {
  std::size_t offset = 0;
  for (std::int32_t character = 1; character < position; ++character) {
    if (offset >= text.size()) return std::nullopt;
    ++offset;
    while (offset < text.size() && isUTF8Continuation(text[offset])) ++offset;
  }
  if (offset > text.size()) return std::nullopt;
  return offset;
}

// sqlite3's excerpt of a statement at a byte offset: line ends as spaces, a
// window of 78 bytes that keeps the offset within its first 50, and a caret
// line pointing at it.
std::string sqliteExcerpt(std::string_view statement, std::size_t offset) {
  std::size_t start = 0;
  while (offset - start > 50) {
    ++start;
    while (start < statement.size() && isUTF8Continuation(statement[start])) ++start;
  }
  std::string code(statement.substr(start));
  if (code.size() > 78) {
    std::size_t cut = 78;
    while (cut > 0 && isUTF8Continuation(code[cut])) --cut;
    code.resize(cut);
  }
  for (char& c : code)
    if (c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\v') c = ' ';
  // The caret's column counts characters, as the terminal shows them.
  std::size_t column = 0;
  for (std::size_t i = start; i < offset && i < statement.size(); ++i) column += !isUTF8Continuation(statement[i]);
  if (column < 25) return fmt::format("  {}\n  {}^--- error here\n", code, std::string(column, ' '));
  return fmt::format("  {}\n  {}error here ---^\n", code, std::string(column - 14, ' '));
}

std::string filePrefix(const ErrorPlace& place, std::size_t line) {
  return fmt::format("korvel:{}:{}: ", place.file, line);
}

std::string ended(std::string text) {
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  return text;
}

// psql: the server's text as it is (it holds the excerpt), after the file
// and the statement's last line.
std::string postgresReport(const Exception& error, std::string_view backend, const ErrorPlace& place) {
  std::string message = error.engineMessage();
  // ECPG's library gives the message alone.
  if (backend == "ECPG") message = "ERROR:  " + message;
  const std::string prefix = place.input == Input::File ? filePrefix(place, place.lastLine) : std::string();
  return ended(prefix + message);
}

// mariadb: number, SQLSTATE, the statement's first line and, from a file,
// the file.
std::string mysqlReport(const Exception& error, const ErrorPlace& place) {
  std::string head = fmt::format("ERROR {} ({})", error.errorNumber(), error.sqlState());
  if (place.input == Input::File)
    head += fmt::format(" at line {} in file: '{}'", place.firstLine, place.file);
  else if (place.input != Input::Prompt && place.firstLine > 0)
    head += fmt::format(" at line {}", place.firstLine);
  return ended(head + ": " + error.engineMessage());
}

// sqlite3: a parse error (the statement could not be prepared) or a runtime
// error with its result code, then the excerpt at the engine's position.
std::string sqliteReport(const Exception& error, const ErrorPlace& place) {
  const std::int32_t code = error.errorNumber() & 0xFF;
  const bool parse = code == kSQLiteError;
  const std::string message = error.engineMessage() + (parse ? "" : fmt::format(" ({})", code));
  std::string report;
  switch (place.input) {
    case Input::Command:
      report = fmt::format("Error: {}{}", parse ? "in prepare, " : "stepping, ", message);
      break;
    case Input::Prompt: report = fmt::format("{} error: {}", parse ? "Parse" : "Runtime", message); break;
    case Input::Stream:
      report = fmt::format("{} error near line {}: {}", parse ? "Parse" : "Runtime", place.firstLine, message);
      break;
    case Input::File:
      report = filePrefix(place, place.firstLine) + fmt::format("{} error: {}", parse ? "Parse" : "Runtime", message);
      break;
  }
  report = ended(std::move(report));
  if (error.position() > 0 && !place.statement.empty())
    if (const std::optional<std::size_t> offset = byteOffsetOf(place.statement, error.position()))
      report += sqliteExcerpt(place.statement, *offset);
  return report;
}

}  // namespace

std::string errorLine(const std::exception& error) {
  if (const auto* korvelError = dynamic_cast<const Exception*>(&error))
    return korvelError->name() + ": " + korvelError->reason();
  return std::string("korvel: ") + error.what();
}

std::string errorReport(const std::exception& error, std::string_view backend, const ErrorPlace& place) {
  const auto* korvelError = dynamic_cast<const Exception*>(&error);
  if (korvelError && !korvelError->engineMessage().empty()) {
    if (backend == "Postgres" || backend == "ECPG") return postgresReport(*korvelError, backend, place);
    if (backend == "MySQL") return mysqlReport(*korvelError, place);
    if (backend == "SQLite") return sqliteReport(*korvelError, place);
  }
  if (place.input != Input::File) return ended(errorLine(error));
  const std::string what = korvelError ? korvelError->name() + ": " + korvelError->reason() : error.what();
  return ended(filePrefix(place, place.lastLine) + what);
}

}  // namespace korvel::cli
