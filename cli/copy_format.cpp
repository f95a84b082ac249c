/*
 * Reads and writes COPY data in PostgreSQL's text and CSV formats. CopyRecordReader takes input in
 * chunks through feed, splits it into lines and parses each one with readTextLine or readCsvLine.
 * A CSV quoted field can span lines, so inQuotes_, fields_ and fieldCount_ carry over between
 * lines until endRecord passes the finished record to the handler, after any header line has been
 * dropped or checked. finish must follow the last feed, or a final line without a newline is never
 * read. CopyRecordWriter escapes or quotes each field it appends.
 */
#include "copy_format.h"

#include <fmt/format.h>

#include "korvel/value.h"

namespace korvel::cli {

// Strips one \n and then one \r, so \r\n, \n and a lone trailing \r all go.
std::string_view withoutLineEnd(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

namespace {

bool isOctal(char c) { return c >= '0' && c <= '7'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of the first sequence that is not UTF-8, as the server names
// them ("0xc3 0x28"); only called for text that is not valid.
std::string invalidBytes(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte alone picks the length to test: under 0x80 one byte, 0xC0 to 0xDF two, 0xE0 to
    // 0xEF three, 0xF0 and up four; a stray continuation byte is tested alone. Example: c3 28 has
    // length 2, fails, and gives 0xc3 0x28.
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (isValidUTF8(text.substr(i, length)) && i + length <= text.size()) {
      i += length;
      continue;
    }
    std::string shown;
    // The shown bytes stop at the end of the text, so a sequence cut short shows only the bytes
    // that are there.
    for (std::size_t k = i; k < std::min(i + length, text.size()); ++k)
      shown += fmt::format("{}0x{:02x}", shown.empty() ? "" : " ", static_cast<unsigned char>(text[k]));
    return shown;
  }
  return "?";
}

// PostgreSQL's text format: a backslash escape's character, `i` at the
// backslash; advances `i` past the escape.
char unescapeAt(std::string_view raw, std::size_t& i) {
  // A backslash at the very end stands for itself. i moves past the backslash and its letter
  // before any digits are read.
  const char c = i + 1 < raw.size() ? raw[i + 1] : '\\';
  i += 2;
  switch (c) {
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'v': return '\v';
    case 'x': {
      int value = 0, digits = 0;
      while (digits < 2 && i < raw.size() && hexValue(raw[i]) >= 0) value = value * 16 + hexValue(raw[i++]), ++digits;
      return digits ? static_cast<char>(value) : 'x';
    }
    default:
      // One to three octal digits are read: \101 gives A, and \0 gives a NUL byte, which
      // checkField then rejects.
      if (isOctal(c)) {
        int value = c - '0';
        for (int digits = 1; digits < 3 && i < raw.size() && isOctal(raw[i]); ++digits) value = value * 8 + (raw[i++] - '0');
        return static_cast<char>(value);
      }
      return c;  // \\, an escaped delimiter, or any other character as itself
  }
}

}  // namespace

// Only CSV changes defaults here, to ',' and an empty-string NULL; other formats keep the struct's
// own defaults.
CopyOptions CopyOptions::of(CopyFormat format) {
  CopyOptions options;
  options.format = format;
  if (format == CopyFormat::Csv) {
    options.delimiter = ',';
    options.null = std::string();
  }
  return options;
}

// ---- Reading ----------------------------------------------------------------------

CopyRecordReader::CopyRecordReader(CopyOptions options, Handler handler, std::vector<std::string> columns)
    : options_(std::move(options)), handler_(std::move(handler)), columns_(std::move(columns)) {}

// Input may break anywhere. Text after the last \n waits in partial_ until a later chunk completes
// the line, and readLine gets each line with its \n. After the end marker the rest of the data is
// ignored.
void CopyRecordReader::feed(std::string_view data) {
  while (!data.empty() && !ended_) {
    const std::size_t end = data.find('\n');
    if (end == std::string_view::npos) {
      partial_.append(data);
      return;
    }
    const std::string_view piece = data.substr(0, end + 1);
    data.remove_prefix(end + 1);
    // A line that lies wholly inside this chunk is read in place, without copying.
    if (partial_.empty()) {
      readLine(piece);
    } else {
      partial_.append(piece);
      const std::string line = std::move(partial_);
      partial_.clear();
      readLine(line);
    }
  }
}

void CopyRecordReader::finish() {
  if (!ended_ && !partial_.empty()) {
    const std::string line = std::move(partial_);
    partial_.clear();
    readLine(line);
  }
  // A CSV quote still open after the final line is an error reported at the record's first line.
  if (!ended_ && inQuotes_) throw CopyDataError("unterminated CSV quoted field", recordLine_);
}

void CopyRecordReader::readLine(std::string_view line) {
  ++line_;
  // The end-of-data marker, unless it is a line of a quoted field.
  if (options_.endMarker && !inQuotes_ && withoutLineEnd(line) == "\\.") {
    ended_ = true;
    return;
  }
  // Only a record's first line sets recordLine_, so errors in a multi-line CSV record name that
  // first line. fields_ keeps its strings for reuse, and fieldCount_ counts the ones in use.
  if (!recordOpen_) {
    recordOpen_ = true;
    recordLine_ = line_;
    fieldCount_ = 0;
  }
  if (options_.format == CopyFormat::Csv)
    readCsvLine(line);
  else
    readTextLine(withoutLineEnd(line));
}

void CopyRecordReader::readTextLine(std::string_view line) {
  std::size_t start = 0;
  while (true) {
    // A field ends at a delimiter that no backslash escapes.
    std::size_t end = start;
    while (end < line.size() && line[end] != options_.delimiter) end += line[end] == '\\' ? 2 : 1;
    // A backslash skips the character after it, so an escaped delimiter stays inside the field; a
    // trailing backslash can push end one past the line, hence the min.
    end = std::min(end, line.size());
    const std::string_view raw = line.substr(start, end - start);
    if (fieldCount_ == fields_.size()) fields_.emplace_back();
    CopyField& field = fields_[fieldCount_++];
    field.text.clear();
    // NULL is matched on the raw text before unescaping, so with NULL text \N the field \N is null
    // but \\N is the text \N.
    field.null = options_.null && raw == *options_.null;
    if (!field.null) {
      for (std::size_t i = 0; i < raw.size();) {
        if (raw[i] == '\\')
          field.text.push_back(unescapeAt(raw, i));
        else
          field.text.push_back(raw[i++]);
      }
      checkField(field);
    }
    // An empty line gives one empty field, and a trailing delimiter gives a final empty field.
    if (end >= line.size()) break;
    start = end + 1;
  }
  endRecord();
}

void CopyRecordReader::readCsvLine(std::string_view line) {
  const std::string_view body = withoutLineEnd(line);
  const char quote = options_.quote, escape = options_.escape, delimiter = options_.delimiter;
  auto current = [this]() -> CopyField& {
    if (fieldCount_ == fields_.size()) fields_.emplace_back();
    return fields_[fieldCount_];
  };
  auto endField = [&] {
    CopyField& field = current();
    // A field that had quotes is never NULL, so with an empty NULL text "" is an empty string
    // while nothing between delimiters is NULL.
    field.null = !fieldQuoted_ && options_.null && field.text == *options_.null;
    if (!field.null) checkField(field);
    ++fieldCount_;
    fieldQuoted_ = false;
    current().text.clear();
  };
  if (!inQuotes_) current().text.clear();
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (inQuotes_) {
      const bool hasNext = i + 1 < body.size();
      // Inside quotes an escape character makes the next quote or escape literal; when escape
      // equals quote this is the doubled quote, so "a""b" gives a"b. Any other quote closes the
      // quoted part and the field goes on, so a"b,c"d gives ab,cd.
      if (c == escape && hasNext && (body[i + 1] == quote || body[i + 1] == escape) && (escape != quote || body[i + 1] == quote)) {
        current().text.push_back(body[++i]);
      } else if (c == quote) {
        inQuotes_ = false;
      } else {
        current().text.push_back(c);
      }
    } else if (c == delimiter) {
      endField();
    } else if (c == quote) {
      inQuotes_ = fieldQuoted_ = true;
    } else {
      current().text.push_back(c);
    }
  }
  if (inQuotes_) {
    // A line end inside quotes is data, as it stands in the file.
    current().text.append(line.substr(body.size()));
    return;
  }
  endField();
  endRecord();
}

void CopyRecordReader::endRecord() {
  recordOpen_ = false;
  const std::span<const CopyField> fields(fields_.data(), fieldCount_);
  // With a header set, the first record is the header: Present drops it, and Match compares it
  // with columns_ by count and by exact name.
  if (options_.header == CopyHeader::None || headerDone_) {
    handler_(fields, recordLine_);
    return;
  }
  headerDone_ = true;
  if (options_.header != CopyHeader::Match) return;
  if (fields.size() != columns_.size())
    throw CopyDataError(fmt::format("wrong number of fields in header line: got {}, expected {}", fields.size(),
                                    columns_.size()),
                        recordLine_);
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].null || fields[i].text != columns_[i])
      throw CopyDataError(fmt::format("column name mismatch in header line field {}: got \"{}\", expected \"{}\"",
                                      i + 1, fields[i].null ? "null" : fields[i].text, columns_[i]),
                          recordLine_);
}

void CopyRecordReader::checkField(CopyField& field) const {
  // A NUL byte is rejected before UTF-8 validity is checked.
  if (field.text.find('\0') != std::string::npos)
    throw CopyDataError("invalid byte sequence for encoding \"UTF8\": 0x00", recordLine_);
  if (!isValidUTF8(field.text))
    throw CopyDataError(fmt::format("invalid byte sequence for encoding \"UTF8\": {}", invalidBytes(field.text)),
                        recordLine_);
}

// ---- Writing ----------------------------------------------------------------------

void CopyRecordWriter::appendHeader(std::string& out, std::span<const std::string> names) const {
  for (std::size_t i = 0; i < names.size(); ++i) appendField(out, names[i], i, names.size());
  endRecord(out);
}

void CopyRecordWriter::appendField(std::string& out, std::optional<std::string_view> text, std::size_t column,
                                   std::size_t columns) const {
  // Every field but the first gets the delimiter before it; a null field is written as the NULL
  // text, or as nothing if there is none.
  if (column > 0) out.push_back(options_.delimiter);
  if (!text) {
    out += options_.null.value_or("");
    return;
  }
  if (options_.format == CopyFormat::Csv)
    appendCsv(out, *text, columns == 1);
  else
    appendText(out, *text);
}

void CopyRecordWriter::appendText(std::string& out, std::string_view text) const {
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default:
        // A delimiter inside the text gets a backslash, so the reader doesn't take it for a field
        // end.
        if (c == options_.delimiter) out.push_back('\\');
        out.push_back(c);
    }
  }
}

// Quoted where a reader would otherwise take it for something else: a
// delimiter, quote or line end inside, the NULL text itself, or a lone
// "\." that would end the data.
void CopyRecordWriter::appendCsv(std::string& out, std::string_view text, bool single) const {
  // A lone \. matters only in a one-column row, where it would fill the whole line and end the
  // data.
  bool quoted = (options_.null && text == *options_.null) || (single && text == "\\.");
  for (std::size_t i = 0; i < text.size() && !quoted; ++i) {
    const char c = text[i];
    quoted = c == options_.delimiter || c == options_.quote || c == '\n' || c == '\r';
  }
  if (!quoted) {
    out += text;
    return;
  }
  out.push_back(options_.quote);
  for (const char c : text) {
    // When escape equals quote, a"b is written as "a""b".
    if (c == options_.quote || c == options_.escape) out.push_back(options_.escape);
    out.push_back(c);
  }
  out.push_back(options_.quote);
}

}  // namespace korvel::cli
