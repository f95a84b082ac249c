// Aligned table output in the manner of psql:
//
//   id | name
//  ----+-------
//    1 | ann
//    2 | Zoë
//  (2 rows)
//
// Columns of numbers align right, every other column left (display.h says
// which are numbers). Widths count terminal cells (displayWidth), so that
// accented, CJK and emoji characters line up. A value with line breaks spans
// several lines, each continued line marked by a '+' after the cell; a tab
// becomes spaces up to the next multiple of eight, a carriage return "\r" and
// any other control character "\xNN", as psql shows them. Lines carry no
// trailing spaces. Expanded output (\x) gives each record a "-[ RECORD n ]"
// rule and a "column | value" line per field. A notification is one line,
// "jobs: done (async)", so that a stream of them reads like a log.
//
// Each value is rendered once per part of a result, into one text that the
// widths are measured on and the lines are cut from; nothing is allocated
// per cell.
#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "output.h"

namespace korvel::cli {

namespace {

// One rendered value: where its text lies in the part's text, and how it
// is shown.
struct Cell {
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  std::uint32_t width = 0;  // the widest of its lines, in terminal cells
  bool multiLine = false;
  bool alignRight = false;
};

constexpr std::size_t kTabStop = 8;

bool needsShowing(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  return false;
}

// The text as psql shows it in a table: control characters other than the
// line feed made visible, tabs expanded.
std::string shownText(std::string_view text) {
  std::string out;
  std::size_t lineStart = 0;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out.push_back(c);
      lineStart = out.size();
    } else if (c == '\t') {
      const std::size_t column = displayWidth(std::string_view(out).substr(lineStart));
      out.append(kTabStop - column % kTabStop, ' ');
    } else if (c == '\r') {
      out += "\\r";
    } else if (byte < 0x20 || byte == 0x7F) {
      out += fmt::format("\\x{:02X}", byte);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The k-th line of a text, or nothing past its last.
std::string_view lineOf(std::string_view text, std::size_t k) {
  std::size_t from = 0;
  for (; k > 0; --k) {
    const std::size_t at = text.find('\n', from);
    if (at == std::string_view::npos) return {};
    from = at + 1;
  }
  return text.substr(from, text.find('\n', from) - from);
}

std::size_t lineCount(std::string_view text) { return 1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

void appendSpaces(std::string& out, std::size_t count) { out.append(count, ' '); }

// Removes the spaces at the end of the line that starts at `lineStart`,
// then ends it.
void endLine(std::string& out, std::size_t lineStart) {
  std::size_t end = out.size();
  while (end > lineStart && out[end - 1] == ' ') --end;
  out.resize(end);
  out.push_back('\n');
}

void appendCentered(std::string& out, std::string_view text, std::size_t width) {
  const std::size_t fill = width - std::min(width, displayWidth(text));
  appendSpaces(out, fill / 2);
  out += text;
  appendSpaces(out, fill - fill / 2);
}

class TableFormatter final : public Formatter {
 public:
  // A result in parts is aligned part by part, as psql does with
  // FETCH_COUNT: the widths of the first part, widened by later parts where
  // they need it.
  void writeRecordsPart(const ResultLayout& given, const List& rows, bool first, std::ostream& out) override {
    if (first) startResult(completedLayout(given, rows));
    renderCells(rows);
    // \x auto: expanded when the first part as a table would not fit.
    if (first && display_.expanded == DisplaySettings::Expanded::Auto && display_.terminalColumns)
      expandedNow_ = tableWidth(widerWidths()) > *display_.terminalColumns;
    if (expandedNow_)
      writeExpanded(rows.size());
    else
      writeTable(rows.size(), first);
    flush(out);
  }

  void endRecords(std::size_t count, std::ostream& out) override {
    if (!display_.tuplesOnly) {
      if (layout_.footers) {
        for (const std::string& footer : *layout_.footers) buffer_ += footer + "\n";
      } else if (display_.footer && (!expandedNow_ || count == 0)) {
        // psql's expanded output counts no rows, but says when there are none.
        buffer_ += count == 1 ? std::string("(1 row)\n") : fmt::format("({} rows)\n", count);
      }
    }
    flush(out);
  }

  void writeCount(std::int64_t count, std::ostream& out) override { writeStatus({}, count, out); }

  void writeStatus(const std::string& tag, std::int64_t count, std::ostream& out) override {
    startStatus(out);
    out << statusLine(tag, count);
  }

  void writeLine(std::string_view line, std::ostream& out) override {
    startStatus(out);
    out << line << '\n';
  }

  void startOutput() override { wroteAnything_ = lastWasTable_ = false; }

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

  void startResult(ResultLayout layout) {
    if (wroteAnything_) buffer_.push_back('\n');
    wroteAnything_ = lastWasTable_ = true;
    layout_ = std::move(layout);
    widths_.assign(layout_.names.size(), 0);
    if (!display_.tuplesOnly)
      for (std::size_t i = 0; i < widths_.size(); ++i) widths_[i] = displayWidth(layout_.names[i]);
    recordNumber_ = 0;
    valueWidth_ = 0;
    expandedNow_ = display_.expanded == DisplaySettings::Expanded::On;
  }

  // ---- Cells ---------------------------------------------------------------

  void renderCells(const List& rows) {
    const std::size_t columns = layout_.names.size();
    text_.clear();
    cells_.clear();
    cells_.reserve(rows.size() * columns);
    for (const Value& row : rows) {
      const RowValues values = rowValues(row);
      for (std::size_t i = 0; i < columns; ++i) renderCell(values[i], layout_.family(i));
    }
  }

  void renderCell(const Value& value, ColumnFamily family) {
    const std::size_t start = text_.size();
    appendCell(text_, value, family);
    if (needsShowing(std::string_view(text_).substr(start))) {
      const std::string shown = shownText(std::string_view(text_).substr(start));
      text_.resize(start);
      text_ += shown;
    }
    const std::string_view text = std::string_view(text_).substr(start);
    Cell cell;
    cell.offset = static_cast<std::uint32_t>(start);
    cell.length = static_cast<std::uint32_t>(text.size());
    cell.alignRight = isNullValue(value) ? family == ColumnFamily::Number : alignsRight(value, family);
    if (text.find('\n') == std::string_view::npos) {
      cell.width = static_cast<std::uint32_t>(displayWidth(text));
    } else {
      cell.multiLine = true;
      for (std::size_t k = 0, lines = lineCount(text); k < lines; ++k)
        cell.width = std::max(cell.width, static_cast<std::uint32_t>(displayWidth(lineOf(text, k))));
    }
    cells_.push_back(cell);
  }

  std::string_view textOf(const Cell& cell) const { return std::string_view(text_).substr(cell.offset, cell.length); }

  // The widths so far, widened by the part's cells.
  std::vector<std::size_t> widerWidths() const {
    std::vector<std::size_t> widths = widths_;
    const std::size_t columns = widths.size();
    for (std::size_t c = 0; c < cells_.size(); ++c)
      widths[c % columns] = std::max(widths[c % columns], static_cast<std::size_t>(cells_[c].width));
    return widths;
  }

  static std::size_t tableWidth(const std::vector<std::size_t>& widths) {
    std::size_t total = widths.empty() ? 0 : widths.size() * 3 - 1;
    for (std::size_t width : widths) total += width;
    return total;
  }

  // ---- Tables --------------------------------------------------------------

  void writeTable(std::size_t rowCount, bool first) {
    const std::size_t columns = layout_.names.size();
    if (columns == 0) return;
    widths_ = widerWidths();
    if (first && !display_.tuplesOnly) appendHeader();
    for (std::size_t r = 0; r < rowCount; ++r) appendRow(&cells_[r * columns]);
  }

  void appendHeader() {
    if (!layout_.title.empty()) {
      const std::size_t lineStart = buffer_.size();
      const std::size_t total = tableWidth(widths_), title = displayWidth(layout_.title);
      if (title < total) appendSpaces(buffer_, (total - title) / 2);
      buffer_ += layout_.title;
      endLine(buffer_, lineStart);
    }
    std::size_t lineStart = buffer_.size();
    for (std::size_t i = 0; i < widths_.size(); ++i) {
      if (i) buffer_.push_back('|');
      buffer_.push_back(' ');
      appendCentered(buffer_, layout_.names[i], widths_[i]);
      buffer_.push_back(' ');
    }
    endLine(buffer_, lineStart);
    for (std::size_t i = 0; i < widths_.size(); ++i) {
      if (i) buffer_.push_back('+');
      buffer_.append(widths_[i] + 2, '-');
    }
    buffer_.push_back('\n');
  }

  void appendRow(const Cell* row) {
    const std::size_t columns = widths_.size();
    std::size_t height = 1;
    for (std::size_t i = 0; i < columns; ++i)
      if (row[i].multiLine) height = std::max(height, lineCount(textOf(row[i])));
    for (std::size_t k = 0; k < height; ++k) {
      const std::size_t lineStart = buffer_.size();
      for (std::size_t i = 0; i < columns; ++i) {
        const Cell& cell = row[i];
        std::string_view part = textOf(cell);
        std::size_t width = cell.width;
        bool continues = false;
        if (cell.multiLine) {
          part = lineOf(textOf(cell), k);
          width = displayWidth(part);
          continues = k + 1 < lineCount(textOf(cell));
        } else if (k > 0) {
          part = {};
          width = 0;
        }
        if (i) buffer_.push_back('|');
        buffer_.push_back(' ');
        const std::size_t fill = widths_[i] - std::min(widths_[i], width);
        if (cell.alignRight) appendSpaces(buffer_, fill);
        buffer_ += part;
        if (!cell.alignRight) appendSpaces(buffer_, fill);
        buffer_.push_back(continues ? '+' : ' ');
      }
      endLine(buffer_, lineStart);
    }
  }

  // ---- Expanded ------------------------------------------------------------

  // psql's \x form: a "-[ RECORD n ]" rule as wide as the widest line, then
  // "name | value" per column.
  void writeExpanded(std::size_t rowCount) {
    const std::size_t columns = layout_.names.size();
    if (columns == 0) return;
    std::size_t nameWidth = 0;
    for (const std::string& name : layout_.names) nameWidth = std::max(nameWidth, displayWidth(name));
    for (const Cell& cell : cells_) valueWidth_ = std::max(valueWidth_, static_cast<std::size_t>(cell.width));
    for (std::size_t r = 0; r < rowCount; ++r) {
      ++recordNumber_;
      if (display_.tuplesOnly) {
        if (recordNumber_ > 1) buffer_.push_back('\n');
      } else {
        std::string rule = fmt::format("-[ RECORD {} ]", recordNumber_);
        const std::size_t full = nameWidth + valueWidth_ + 3;
        if (rule.size() < full) rule.append(full - rule.size(), '-');
        buffer_ += rule;
        buffer_.push_back('\n');
      }
      for (std::size_t i = 0; i < columns; ++i) appendField(layout_.names[i], nameWidth, cells_[r * columns + i]);
    }
  }

  void appendField(std::string_view name, std::size_t nameWidth, const Cell& cell) {
    const std::string_view text = textOf(cell);
    const std::size_t lines = cell.multiLine ? lineCount(text) : 1;
    for (std::size_t k = 0; k < lines; ++k) {
      const std::size_t lineStart = buffer_.size();
      const std::string_view label = k == 0 ? name : std::string_view();
      buffer_ += label;
      appendSpaces(buffer_, nameWidth - std::min(nameWidth, displayWidth(label)));
      buffer_ += " | ";
      const std::string_view part = cell.multiLine ? lineOf(text, k) : text;
      buffer_ += part;
      if (k + 1 < lines) {
        appendSpaces(buffer_, valueWidth_ - std::min(valueWidth_, displayWidth(part)));
        buffer_.push_back('+');
      }
      endLine(buffer_, lineStart);
    }
  }

  bool wroteAnything_ = false;
  bool lastWasTable_ = false;
  // Of the result being written.
  ResultLayout layout_;
  std::vector<std::size_t> widths_;
  bool expandedNow_ = false;
  std::size_t valueWidth_ = 0;
  std::size_t recordNumber_ = 0;
  // Of the part being written: every value's text, and where each lies.
  std::string text_;
  std::vector<Cell> cells_;
};

}  // namespace

std::unique_ptr<Formatter> makeTableFormatter() { return std::make_unique<TableFormatter>(); }

}  // namespace korvel::cli
