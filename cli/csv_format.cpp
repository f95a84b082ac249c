// RFC 4180 output: a header line per result (none with \t or -t), CRLF line
// ends, fields quoted where they hold the separator, a quote or a line
// break. NULL is an empty field and an empty text "", so that the two stay
// apart. Notifications share one header, written before the first of them.
#include "output.h"

namespace korvel::cli {

namespace {

constexpr std::string_view kLineEnd = "\r\n";

class CsvFormatter final : public Formatter {
 public:
  void writeRecordsPart(const ResultLayout& given, const List& rows, bool first, std::ostream& out) override {
    // Without records or given names there is no header to write: a
    // header-only line would pretend to know the columns.
    const ResultLayout layout = completedLayout(given, rows);
    const std::size_t columns = layout.names.size();
    if (columns == 0) return;
    const std::string_view separator = display_.csvFieldSeparator;
    if (first && !display_.tuplesOnly) {
      for (std::size_t i = 0; i < columns; ++i) {
        if (i) buffer_ += separator;
        appendCsvField(buffer_, layout.names[i], separator);
      }
      buffer_ += kLineEnd;
    }
    for (const Value& row : rows) {
      const RowValues values = rowValues(row);
      for (std::size_t i = 0; i < columns; ++i) {
        if (i) buffer_ += separator;
        appendField(values[i], layout.family(i), separator);
      }
      buffer_ += kLineEnd;
      flushWhenFull(out);
    }
    flush(out);
  }

  void endRecords(std::size_t, std::ostream&) override {}

  // Statements print nothing, so that the output is only query results.
  void writeCount(std::int64_t, std::ostream&) override {}

  void writeNotification(const ReceivedNotification& notification, std::ostream& out) override {
    std::string text;
    if (!wroteNotificationHeader_) {
      text += "name,payload,local,async";
      text += kLineEnd;
      wroteNotificationHeader_ = true;
    }
    appendCsvField(text, notification.name);
    text.push_back(',');
    // As for records: no payload is an empty field, an empty one "".
    if (notification.payload) {
      if (notification.payload->empty())
        text += "\"\"";
      else
        appendCsvField(text, *notification.payload);
    }
    text += notification.local ? ",true" : ",false";
    text += notification.async ? ",true" : ",false";
    text += kLineEnd;
    out << text;
  }

 private:
  void appendField(const Value& value, ColumnFamily family, std::string_view separator) {
    if (isNullValue(value)) {
      appendCsvField(buffer_, display_.nullText, separator);
      return;
    }
    field_.clear();
    appendValueText(field_, value, family, display_.style);
    if (field_.empty())
      buffer_ += "\"\"";
    else
      appendCsvField(buffer_, field_, separator);
  }

  std::string field_;
  bool wroteNotificationHeader_ = false;
};

}  // namespace

std::unique_ptr<Formatter> makeCsvFormatter() { return std::make_unique<CsvFormatter>(); }

}  // namespace korvel::cli
