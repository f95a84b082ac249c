// JSON Lines output: one object per record (keys in column order, values by
// the mapping of display.h), one {"count":...} per statement, one
// {"name":...,"payload":...,"local":...,"async":...} per notification.
#include "output.h"

namespace korvel::cli {

namespace {

class JsonFormatter final : public Formatter {
 public:
  void writeRecordsPart(const ResultLayout& given, const List& rows, bool first, std::ostream& out) override {
    if (first) {
      // The keys are the same for every record: written as JSON once.
      const ResultLayout layout = completedLayout(given, rows);
      // The keys are rebuilt only on a result's first part; later parts of the same result reuse
      // keys_ and families_.
      keys_.clear();
      for (const std::string& name : layout.names) {
        std::string key;
        appendJSONString(key, name);
        key.push_back(':');
        keys_.push_back(std::move(key));
      }
      families_ = layout.families;
    }
    for (const Value& row : rows) {
      const RowValues values = rowValues(row);
      buffer_.push_back('{');
      // A row is cut to the shorter of its values and the keys, and a column past families_ is
      // written as ColumnFamily::Unknown.
      for (std::size_t i = 0; i < values.count && i < keys_.size(); ++i) {
        if (i) buffer_.push_back(',');
        buffer_ += keys_[i];
        appendJSONValue(buffer_, values[i], i < families_.size() ? families_[i] : ColumnFamily::Unknown,
                        display_.style);
      }
      buffer_ += "}\n";
      // Records are flushed as the buffer fills and once more after each part, so no part's
      // records stay held back.
      flushWhenFull(out);
    }
    flush(out);
  }

  // JSON Lines closes nothing after the last record, so the end of a result writes nothing.
  void endRecords(std::size_t, std::ostream&) override {}

  void writeCount(std::int64_t count, std::ostream& out) override {
    // A negative count stands for none: -1 gives {"count":null} and 3 gives {"count":3}.
    if (count < 0)
      out << "{\"count\":null}\n";
    else
      out << "{\"count\":" << count << "}\n";
  }

  void writeNotification(const ReceivedNotification& notification, std::ostream& out) override {
    std::string text = "{\"name\":";
    appendJSONString(text, notification.name);
    text += ",\"payload\":";
    // A notification without a payload gets "payload":null rather than an empty string.
    if (notification.payload)
      appendJSONString(text, *notification.payload);
    else
      text += "null";
    text += notification.local ? ",\"local\":true" : ",\"local\":false";
    text += notification.async ? ",\"async\":true}\n" : ",\"async\":false}\n";
    out << text;
  }

 private:
  std::vector<std::string> keys_;
  std::vector<ColumnFamily> families_;
};

}  // namespace

std::unique_ptr<Formatter> makeJsonFormatter() { return std::make_unique<JsonFormatter>(); }

}  // namespace korvel::cli
