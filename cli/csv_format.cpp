// RFC 4180 output: a header line per result, CRLF line ends. Notifications
// share one header, written before the first of them.
#include "output.h"

namespace korvel::cli {

namespace {

constexpr std::string_view kLineEnd = "\r\n";

class CsvFormatter final : public Formatter {
 public:
  void writeRecordsPart(const std::vector<std::string>& columns, const List& rows, bool first,
                        std::ostream& out) override {
    // Without records or given names there is no header to write: a
    // header-only line would pretend to know the columns.
    const std::vector<std::string> names = resultColumns(columns, rows);
    if (names.empty()) return;
    std::string text;
    if (first) appendLine(text, names.size(), [&](std::size_t i) { return csvField(names[i]); });
    for (const Value& row : rows) {
      const std::vector<Value> values = rowValues(row);
      appendLine(text, names.size(), [&](std::size_t i) { return i < values.size() ? field(values[i]) : std::string(); });
      out << text;  // a row at a time: no second copy of a big result
      text.clear();
    }
    out << text;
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
    text += csvField(notification.name);
    text.push_back(',');
    // As for records: no payload is an empty field, an empty one "".
    if (notification.payload) text += notification.payload->empty() ? "\"\"" : csvField(*notification.payload);
    text += notification.local ? ",true" : ",false";
    text += notification.async ? ",true" : ",false";
    text += kLineEnd;
    out << text;
  }

 private:
  // NULL is an empty field; an empty text is "" so that the two stay apart.
  static std::string field(const Value& value) {
    if (value.isText() && value.text().empty()) return "\"\"";
    return csvField(cellText(value));
  }

  template <class FieldAt>
  static void appendLine(std::string& text, std::size_t count, FieldAt fieldAt) {
    for (std::size_t i = 0; i < count; ++i) {
      if (i) text.push_back(',');
      text += fieldAt(i);
    }
    text += kLineEnd;
  }

  bool wroteNotificationHeader_ = false;
};

}  // namespace

std::unique_ptr<Formatter> makeCsvFormatter() { return std::make_unique<CsvFormatter>(); }

}  // namespace korvel::cli
