// Unaligned output, as psql's -A prints it: the column names and each row's
// values joined by the field separator ('|' unless \pset fieldsep or -F
// says otherwise), rows ended by the record separator, then "(N rows)".
// Values are as they are, line breaks included: the format is for other
// programs to read. Expanded (\x), each field is a "name|value" line and a
// blank line separates the records.
#include <fmt/format.h>

#include "output.h"

namespace korvel::cli {

namespace {

class UnalignedFormatter final : public Formatter {
 public:
  void writeRecordsPart(const ResultLayout& given, const List& rows, bool first, std::ostream& out) override {
    if (first) {
      layout_ = completedLayout(given, rows);
      records_ = 0;
      if (!display_.tuplesOnly) appendHeader();
    }
    const std::size_t columns = layout_.names.size();
    for (const Value& row : rows) {
      const RowValues values = rowValues(row);
      if (display_.expanded == DisplaySettings::Expanded::On) {
        if (records_ > 0) buffer_ += display_.recordSeparator;
        for (std::size_t i = 0; i < columns; ++i) {
          buffer_ += layout_.names[i];
          buffer_ += display_.fieldSeparator;
          appendCell(buffer_, values[i], layout_.family(i));
          buffer_ += display_.recordSeparator;
        }
      } else {
        for (std::size_t i = 0; i < columns; ++i) {
          if (i) buffer_ += display_.fieldSeparator;
          appendCell(buffer_, values[i], layout_.family(i));
        }
        buffer_ += display_.recordSeparator;
      }
      ++records_;
      flushWhenFull(out);
    }
    flush(out);
  }

  void endRecords(std::size_t count, std::ostream& out) override {
    if (!display_.tuplesOnly) {
      if (layout_.footers) {
        for (const std::string& footer : *layout_.footers) buffer_ += footer + "\n";
      } else if (display_.footer && (display_.expanded != DisplaySettings::Expanded::On || count == 0)) {
        buffer_ += count == 1 ? std::string("(1 row)\n") : fmt::format("({} rows)\n", count);
      }
    }
    flush(out);
  }

  void writeCount(std::int64_t count, std::ostream& out) override { writeStatus({}, count, out); }

  void writeStatus(const std::string& tag, std::int64_t count, std::ostream& out) override {
    out << statusLine(tag, count);
  }

  void writeNotification(const ReceivedNotification& notification, std::ostream& out) override {
    out << notification.name << display_.fieldSeparator << notification.payload.value_or("")
        << display_.fieldSeparator << (notification.local ? "local" : "") << display_.fieldSeparator
        << (notification.async ? "async" : "") << '\n';
  }

 private:
  void appendHeader() {
    if (!layout_.title.empty()) buffer_ += layout_.title + "\n";
    if (display_.expanded == DisplaySettings::Expanded::On) return;
    for (std::size_t i = 0; i < layout_.names.size(); ++i) {
      if (i) buffer_ += display_.fieldSeparator;
      buffer_ += layout_.names[i];
    }
    buffer_ += display_.recordSeparator;
  }

  ResultLayout layout_;
  std::size_t records_ = 0;
};

}  // namespace

std::unique_ptr<Formatter> makeUnalignedFormatter() { return std::make_unique<UnalignedFormatter>(); }

}  // namespace korvel::cli
