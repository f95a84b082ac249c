/*
 * Turns query results and notifications into printed output: makeFormatter picks the formatter for
 * an OutputFormat, and the shared helpers below work out column names, row values, status lines
 * and CSV fields for the formatters. Column names come from the first row's record keys, padded
 * with "?column?" up to the widest row, so every column gets a name. A value that is not a record
 * counts as a one-column row.
 */
#include "output.h"

#include <algorithm>

#include <fmt/format.h>

namespace korvel::cli {

// Table is also reached after the switch, so a value outside the enum still gets the table
// formatter.
std::unique_ptr<Formatter> makeFormatter(OutputFormat format) {
  switch (format) {
    case OutputFormat::Unaligned: return makeUnalignedFormatter();
    case OutputFormat::Csv: return makeCsvFormatter();
    case OutputFormat::Json: return makeJsonFormatter();
    case OutputFormat::Table: break;
  }
  return makeTableFormatter();
}

// The payload is kept only when it is text; Local and Async are read only when userInfo is
// present, otherwise they stay as constructed.
ReceivedNotification receivedNotification(const Notification& notification) {
  ReceivedNotification received{notification.name(), std::nullopt};
  if (const Ref<Dictionary>& info = notification.userInfo()) {
    if (const Value& payload = info->get("Payload"); payload.isText()) received.payload = std::string(payload.text());
    received.local = info->get("Local").asBool();
    received.async = info->get("Async").asBool();
  }
  return received;
}

// With no layout given, the names are derived from the rows themselves.
void Formatter::writeRecords(const List& rows, std::ostream& out) {
  ResultLayout layout;
  layout.names = columnNames(rows);
  writeRecords(layout, rows, out);
}

void Formatter::writeLine(std::string_view line, std::ostream& out) {
  out << line << '\n';
}

namespace {

constexpr std::string_view kUnnamedColumn = "?column?";

// The value count of the longest row, 0 when there are no rows.
std::size_t widestRow(const List& rows) {
  std::size_t width = 0;
  for (const Value& row : rows) width = std::max(width, rowValues(row).count);
  return width;
}

}  // namespace

// Keys beyond the widest row are dropped; first-record keys a, b with a widest row of 3 give a, b,
// ?column?.
std::vector<std::string> columnNames(const List& rows) {
  std::vector<std::string> names;
  const std::size_t width = widestRow(rows);
  if (!rows.empty()) {
    if (const Record* first = rows[0].asRecord(); first && first->keys()) {
      const KeySet& keys = *first->keys();
      for (std::size_t i = 0; i < keys.size() && i < width; ++i) names.push_back(keys[i]);
    }
  }
  while (names.size() < width) names.emplace_back(kUnnamedColumn);
  return names;
}

// Given names are kept and only padded when rows are wider, never trimmed.
ResultLayout completedLayout(const ResultLayout& given, const List& rows) {
  ResultLayout layout = given;
  if (layout.names.empty()) {
    layout.names = columnNames(rows);
    return layout;
  }
  const std::size_t width = widestRow(rows);
  while (layout.names.size() < width) layout.names.emplace_back(kUnnamedColumn);
  return layout;
}

// Any non-record value is a one-value row pointing at `row` itself, so `row` must outlive the
// result.
RowValues rowValues(const Value& row) {
  if (const Record* record = row.asRecord()) return {record->begin(), record->size()};
  return {&row, 1};
}

// A tag wins; a negative count means none, so 1 gives "OK, 1 row affected" and 3 gives "OK, 3 rows
// affected".
std::string statusLine(const std::string& tag, std::int64_t count) {
  if (!tag.empty()) return tag + "\n";
  if (count < 0) return "OK\n";
  return fmt::format("OK, {} {} affected\n", count, count == 1 ? "row" : "rows");
}

void appendCsvField(std::string& out, std::string_view text, std::string_view separator) {
  // A field that reads "\." alone is quoted too, as psql does, so that the
  // output can go back in through COPY FROM STDIN.
  const bool quote = text.find_first_of("\"\r\n") != std::string_view::npos ||
                     text.find(separator) != std::string_view::npos || text == "\\.";
  if (!quote) {
    out += text;
    return;
  }
  // Each quote inside is doubled: a"b becomes "a""b".
  out.push_back('"');
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

// Uses appendCsvField's default separator.
std::string csvField(std::string_view text) {
  std::string out;
  appendCsvField(out, text);
  return out;
}

}  // namespace korvel::cli
