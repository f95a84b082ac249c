// Aligned table output in the manner of psql:
//
//   id | name
//  ----+-------
//    1 | ann
//    2 | Zoë
//  (2 rows)
//
// Widths count terminal cells (displayWidth), so that accented, CJK and
// emoji characters line up. A value with line breaks spans several lines, each
// continued line marked by a '+' after the cell, as psql does. Lines carry no
// trailing spaces. A notification is one line, "jobs: done (async)", so that
// a stream of them reads like a log.
#include <algorithm>

#include <fmt/format.h>

#include "output.h"

namespace korvel::cli {

namespace {

struct Cell {
  std::vector<std::string> lines;
  bool alignRight = false;
};

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1)
    lines.push_back(text.substr(from, at - from));
  lines.push_back(text.substr(from));
  return lines;
}

// Numbers read best aligned on their last digit, as psql shows numeric
// columns; literal texts are how some backends give numbers.
bool alignsRight(const Value& value) {
  Kind kind = value.kind();
  if (kind == Kind::Int32 || kind == Kind::Int64 || kind == Kind::Float || kind == Kind::Double) return true;
  return kind == Kind::Literal && isJSONNumber(value.text());
}

std::string padded(std::string_view text, std::size_t width, bool alignRight) {
  std::size_t fill = width - std::min(width, displayWidth(text));
  return alignRight ? std::string(fill, ' ') + std::string(text) : std::string(text) + std::string(fill, ' ');
}

std::string centered(std::string_view text, std::size_t width) {
  std::size_t fill = width - std::min(width, displayWidth(text));
  return std::string(fill / 2, ' ') + std::string(text) + std::string(fill - fill / 2, ' ');
}

void endLine(std::string& out, std::string& line) {
  line.erase(line.find_last_not_of(' ') + 1);
  out += line;
  out.push_back('\n');
  line.clear();
}

class TableFormatter final : public Formatter {
 public:
  // Two passes over the rows: one for the column widths, one that writes
  // each row as it goes. A cell's text is made again in the second pass
  // rather than kept, so that a big result never has a second copy. A result
  // in parts is aligned part by part, as psql does with FETCH_COUNT: the
  // widths of the first part, widened by later parts where they need it.
  void writeRecordsPart(const std::vector<std::string>& columns, const List& rows, bool first,
                        std::ostream& out) override {
    const std::vector<std::string> names = resultColumns(columns, rows);
    if (first) {
      if (wroteAnything_) out << '\n';
      wroteAnything_ = lastWasTable_ = true;
      widths_.clear();
      recordNumber_ = 0;
    }
    if (display_.expanded) {
      writeExpanded(names, rows, out);
      return;
    }
    if (names.empty()) return;
    const std::vector<std::size_t> widths = columnWidths(names, rows);
    widths_.resize(widths.size(), 0);
    for (std::size_t i = 0; i < widths.size(); ++i) widths_[i] = std::max(widths_[i], widths[i]);
    std::string text;
    if (first) {
      appendHeader(text, names, widths_);
      out << text;
    }
    for (const Value& row : rows) {
      text.clear();
      appendRow(text, cellsOf(row, names.size()), widths_);
      out << text;
    }
  }

  void endRecords(std::size_t count, std::ostream& out) override {
    out << (count == 1 ? std::string("(1 row)\n") : fmt::format("({} rows)\n", count));
  }

  void writeCount(std::int64_t count, std::ostream& out) override {
    startStatus(out);
    if (count < 0)
      out << "OK\n";
    else
      out << "OK, " << count << (count == 1 ? " row" : " rows") << " affected\n";
  }

  // psql prints the server's tag itself: "INSERT 0 1", "CREATE TABLE".
  void writeStatus(const std::string& tag, std::int64_t count, std::ostream& out) override {
    if (tag.empty()) return writeCount(count, out);
    startStatus(out);
    out << tag << '\n';
  }

  void setDisplay(const DisplaySettings& display) override { display_ = display; }

  void writeNotification(const ReceivedNotification& notification, std::ostream& out) override {
    startStatus(out);
    std::string line = notification.name;
    if (notification.payload && !notification.payload->empty()) line += ": " + *notification.payload;
    if (notification.local && notification.async)
      line += " (local, async)";
    else if (notification.local)
      line += " (local)";
    else if (notification.async)
      line += " (async)";
    out << line << '\n';
  }

 private:
  void startStatus(std::ostream& out) {
    if (lastWasTable_) out << '\n';
    wroteAnything_ = true;
    lastWasTable_ = false;
  }

  std::string textOf(const Value& value) const {
    if ((value.isEmpty() || value.isNull()) && !display_.nullText.empty()) return display_.nullText;
    return cellText(value);
  }

  std::vector<Cell> cellsOf(const Value& row, std::size_t width) const {
    std::vector<Value> values = rowValues(row);
    values.resize(width);
    std::vector<Cell> cells;
    cells.reserve(width);
    for (const Value& value : values) cells.push_back({splitLines(textOf(value)), alignsRight(value)});
    return cells;
  }

  std::vector<std::size_t> columnWidths(const std::vector<std::string>& names, const List& rows) const {
    std::vector<std::size_t> widths;
    for (const std::string& name : names) widths.push_back(displayWidth(name));
    for (const Value& row : rows) {
      std::vector<Value> values = rowValues(row);
      for (std::size_t i = 0; i < values.size() && i < widths.size(); ++i)
        for (const std::string& line : splitLines(textOf(values[i])))
          widths[i] = std::max(widths[i], displayWidth(line));
    }
    return widths;
  }

  // psql's \x form: a "-[ RECORD n ]" rule, then "name | value" per column.
  void writeExpanded(const std::vector<std::string>& names, const List& rows, std::ostream& out) {
    std::size_t nameWidth = 0, valueWidth = 0;
    for (const std::string& name : names) nameWidth = std::max(nameWidth, displayWidth(name));
    for (const Value& row : rows)
      for (const Value& value : rowValues(row))
        for (const std::string& line : splitLines(textOf(value))) valueWidth = std::max(valueWidth, displayWidth(line));
    for (const Value& row : rows) {
      std::string rule = fmt::format("-[ RECORD {} ]", ++recordNumber_);
      const std::size_t full = nameWidth + valueWidth + 3;
      if (displayWidth(rule) < full) rule += std::string(full - displayWidth(rule), '-');
      std::string text = rule + "\n";
      std::vector<Value> values = rowValues(row);
      values.resize(names.size());
      for (std::size_t i = 0; i < names.size(); ++i) {
        std::vector<std::string> lines = splitLines(textOf(values[i]));
        for (std::size_t k = 0; k < lines.size(); ++k) {
          std::string line = padded(k == 0 ? std::string_view(names[i]) : std::string_view(), nameWidth, false);
          line += " | " + lines[k];
          if (k + 1 < lines.size()) line += "+";
          endLine(text, line);
        }
      }
      out << text;
    }
  }

  static void appendHeader(std::string& text, const std::vector<std::string>& names,
                           const std::vector<std::size_t>& widths) {
    std::string line, rule;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) {
        line += "|";
        rule += "+";
      }
      line += ' ';
      line += centered(names[i], widths[i]);
      line += ' ';
      rule += std::string(widths[i] + 2, '-');
    }
    endLine(text, line);
    text += rule + "\n";
  }

  static void appendRow(std::string& text, const std::vector<Cell>& row, const std::vector<std::size_t>& widths) {
    std::size_t height = 1;
    for (const Cell& cell : row) height = std::max(height, cell.lines.size());
    std::string line;
    for (std::size_t k = 0; k < height; ++k) {
      for (std::size_t i = 0; i < row.size(); ++i) {
        const Cell& cell = row[i];
        std::string_view part = k < cell.lines.size() ? std::string_view(cell.lines[k]) : std::string_view();
        bool continues = k + 1 < cell.lines.size();
        if (i) line += "|";
        line += ' ';
        line += padded(part, widths[i], cell.alignRight);
        line += continues ? '+' : ' ';
      }
      endLine(text, line);
    }
  }

  bool wroteAnything_ = false;
  bool lastWasTable_ = false;
  // Of the result being written: the column widths so far, the records so far.
  std::vector<std::size_t> widths_;
  std::size_t recordNumber_ = 0;
  DisplaySettings display_;
};

}  // namespace

std::unique_ptr<Formatter> makeTableFormatter() { return std::make_unique<TableFormatter>(); }

}  // namespace korvel::cli
