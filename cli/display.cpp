#include "display.h"

#include <locale.h>
#include <wchar.h>

#include <charconv>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

namespace korvel::cli {

DisplayStyle displayStyleFor(std::string_view backend) {
  if (backend == "Postgres" || backend == "ECPG") return DisplayStyle::Postgres;
  if (backend == "MySQL") return DisplayStyle::MySQL;
  return DisplayStyle::SQLite;
}

namespace {

void appendInteger(std::string& out, std::int64_t value) {
  char buffer[24];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, written.ptr);
}

// The shortest text that reads back as the value: what a JSON reader needs.
template <class F>
void appendShortest(std::string& out, F value) {
  char buffer[32];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, written.ptr);
}

bool isBooleanText(std::string_view text) { return text == "YES" || text == "NO"; }

void appendFloat(std::string& out, const Value& value, DisplayStyle style) {
  if (style == DisplayStyle::SQLite) {
    out += sqliteRealText(value.asDouble());
    return;
  }
  // The conversion table writes floats as PostgreSQL does: the shortest
  // text that reads back exactly, in %g's layout (100000, 1e+20, -0).
  out += value.get<std::string>();
}

// A kind whose text never needs quotes inside an array literal.
bool isNumberKind(Kind kind) {
  return kind == Kind::Boolean || kind == Kind::Int32 || kind == Kind::Int64 || kind == Kind::Float ||
         kind == Kind::Double || kind == Kind::Literal;
}

void appendList(std::string& out, const List& list, ColumnFamily family, DisplayStyle style) {
  out.push_back('{');
  std::string element;
  bool first = true;
  for (const Value& item : list) {
    if (!first) out.push_back(',');
    first = false;
    if (isNullValue(item)) {
      out += "NULL";
    } else if (const List* inner = item.asList()) {
      appendList(out, *inner, family, style);
    } else if (isNumberKind(item.kind())) {
      appendValueText(out, item, family, style);
    } else {
      element.clear();
      appendValueText(element, item, family, style);
      appendArrayElement(out, element);
    }
  }
  out.push_back('}');
}

}  // namespace

void appendValueText(std::string& out, const Value& value, ColumnFamily family, DisplayStyle style) {
  switch (value.kind()) {
    case Kind::Empty:
    case Kind::Null: return;
    case Kind::Boolean:
      out += style == DisplayStyle::Postgres ? (value.asBool() ? "t" : "f") : (value.asBool() ? "1" : "0");
      return;
    case Kind::Int32:
    case Kind::Int64: appendInteger(out, value.asInt64()); return;
    case Kind::Float:
    case Kind::Double: appendFloat(out, value, style); return;
    case Kind::Text:
      // PostgreSQL's booleans arrive as the texts YES and NO.
      if (family == ColumnFamily::Boolean && isBooleanText(value.text())) {
        out += value.text() == "YES" ? (style == DisplayStyle::Postgres ? "t" : "1")
                                     : (style == DisplayStyle::Postgres ? "f" : "0");
        return;
      }
      out += value.text();
      return;
    case Kind::Literal: out += value.text(); return;
    case Kind::Bytes:
      out += "\\x";
      out += hexDigits(value.asBytes()->view());
      return;
    // A date shows itself as the engine's own client shows the value it came
    // from (its calendar format is the column's), to the microsecond.
    case Kind::Date: out += value.asDate()->description(); return;
    case Kind::List: appendList(out, *value.asList(), family, style); return;
    case Kind::Dictionary:
    case Kind::Record:
    case Kind::Object: break;
  }
  out += value.description();
}

std::string valueText(const Value& value, ColumnFamily family, DisplayStyle style) {
  std::string out;
  appendValueText(out, value, family, style);
  return out;
}

bool alignsRight(const Value& value, ColumnFamily family) {
  switch (family) {
    case ColumnFamily::Number: return true;
    case ColumnFamily::Boolean:
    case ColumnFamily::Other: return false;
    case ColumnFamily::Unknown: break;
  }
  const Kind kind = value.kind();
  return kind == Kind::Int32 || kind == Kind::Int64 || kind == Kind::Float || kind == Kind::Double ||
         kind == Kind::Literal;
}

std::string sqliteRealText(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Inf" : "Inf";
  // sqlite3's printf shows no sign for a negative zero.
  if (value == 0) return "0.0";
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.15g", value);
  std::string text(buffer);
  const std::size_t exponent = text.find('e');
  const std::string_view mantissa = std::string_view(text).substr(0, exponent);
  if (mantissa.find('.') == std::string_view::npos) text.insert(mantissa.size(), ".0");
  return text;
}

void appendArrayElement(std::string& out, std::string_view text) {
  bool quote = text.empty() || (text.size() == 4 && (text[0] == 'N' || text[0] == 'n') &&
                                (text[1] == 'U' || text[1] == 'u') && (text[2] == 'L' || text[2] == 'l') &&
                                (text[3] == 'L' || text[3] == 'l'));
  for (char c : text) {
    if (c == '{' || c == '}' || c == ',' || c == '"' || c == '\\' || c == ' ' || c == '\t' || c == '\n' ||
        c == '\r' || c == '\v' || c == '\f') {
      quote = true;
      break;
    }
  }
  if (!quote) {
    out += text;
    return;
  }
  out.push_back('"');
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

// ---- JSON ----------------------------------------------------------------------

bool isJSONNumber(std::string_view text) {
  std::size_t i = 0, n = text.size();
  auto digits = [&] {
    std::size_t from = i;
    while (i < n && text[i] >= '0' && text[i] <= '9') ++i;
    return i > from;
  };
  if (i < n && text[i] == '-') ++i;
  if (i < n && text[i] == '0') {
    ++i;
  } else if (i < n && text[i] >= '1' && text[i] <= '9') {
    digits();
  } else {
    return false;
  }
  if (i < n && text[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == n;
}

namespace {

// A decimal number as its significant digits (no leading or trailing
// zeros) and the power of ten of the first of them; zero has no digits.
struct Significand {
  std::string digits;
  long exponent = 0;
  friend bool operator==(const Significand&, const Significand&) = default;
};

// Of a text in JSON's grammar (or to_chars' scientific form).
Significand significandOf(std::string_view text) {
  if (!text.empty() && text[0] == '-') text.remove_prefix(1);
  const std::size_t e = text.find_first_of("eE");
  long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view power = text.substr(e + 1);
    if (!power.empty() && power[0] == '+') power.remove_prefix(1);
    std::from_chars(power.data(), power.data() + power.size(), exponent);
    text = text.substr(0, e);
  }
  Significand s;
  const std::size_t point = text.find('.');
  long position = static_cast<long>(point == std::string_view::npos ? text.size() : point);  // digits before the point
  for (char c : text) {
    if (c == '.') continue;
    if (s.digits.empty() && c == '0') {
      --position;
      continue;
    }
    s.digits.push_back(c);
  }
  while (!s.digits.empty() && s.digits.back() == '0') s.digits.pop_back();
  s.exponent = s.digits.empty() ? 0 : exponent + position - 1;
  return s;
}

}  // namespace

bool isExactJSONNumber(std::string_view text) {
  if (!isJSONNumber(text)) return false;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return false;
  const Significand given = significandOf(text);
  // Fifteen significant digits always come back from a double; more come
  // back only when they are the double's own shortest digits.
  if (given.digits.size() <= 15 && value != 0 && std::fabs(value) >= 2.2250738585072014e-308) return true;
  if (given.digits.empty()) return true;
  char buffer[32];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  return significandOf(std::string_view(buffer, static_cast<std::size_t>(written.ptr - buffer))) == given;
}

namespace {

// The length of the valid UTF-8 sequence at `i`, or 0 when the byte there
// does not start one.
std::size_t utf8SequenceAt(std::string_view text, std::size_t i) {
  auto lead = static_cast<unsigned char>(text[i]);
  std::size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
  if (length == 0 || i + length > text.size()) return 0;
  return isValidUTF8(text.substr(i, length)) ? length : 0;
}

// NaN and the infinities as strings, the same on every engine, whatever
// each engine calls them.
bool appendSpecialNumber(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "\"NaN\"";
  } else if (std::isinf(value)) {
    out += value < 0 ? "\"-Infinity\"" : "\"Infinity\"";
  } else {
    return false;
  }
  return true;
}

void appendJSONNumberText(std::string& out, std::string_view text) {
  if (isExactJSONNumber(text)) {
    out += text;
    return;
  }
  // PostgreSQL's numeric writes NaN and the infinities as float8 does.
  if (text == "NaN" || text == "Infinity" || text == "-Infinity") {
    out.push_back('"');
    out += text;
    out.push_back('"');
    return;
  }
  appendJSONString(out, text);
}

void appendJSONList(std::string& out, const List& list, ColumnFamily family, DisplayStyle style) {
  out.push_back('[');
  bool first = true;
  for (const Value& item : list) {
    if (!first) out.push_back(',');
    first = false;
    appendJSONValue(out, item, family, style);
  }
  out.push_back(']');
}

}  // namespace

void appendJSONString(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
      ++i;
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
      ++i;
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else if (std::size_t length = utf8SequenceAt(text, i)) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out += "\\ufffd";
      ++i;
    }
  }
  out.push_back('"');
}

void appendJSONValue(std::string& out, const Value& value, ColumnFamily family, DisplayStyle style) {
  switch (value.kind()) {
    case Kind::Empty:
    case Kind::Null: out += "null"; return;
    case Kind::Boolean: out += value.asBool() ? "true" : "false"; return;
    case Kind::Int32:
    case Kind::Int64: {
      std::string digits;
      appendInteger(digits, value.asInt64());
      appendJSONNumberText(out, digits);
      return;
    }
    case Kind::Float:
      if (appendSpecialNumber(out, value.asDouble())) return;
      appendShortest(out, static_cast<float>(value.asDouble()));
      return;
    case Kind::Double:
      if (appendSpecialNumber(out, value.asDouble())) return;
      appendShortest(out, value.asDouble());
      return;
    case Kind::Text:
      if (family == ColumnFamily::Boolean && isBooleanText(value.text())) {
        out += value.text() == "YES" ? "true" : "false";
        return;
      }
      appendJSONString(out, value.text());
      return;
    // Literal texts are the engines' numbers, with their exact digits.
    case Kind::Literal: appendJSONNumberText(out, value.text()); return;
    case Kind::List: appendJSONList(out, *value.asList(), family, style); return;
    case Kind::Dictionary: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : value.asDictionary()->entries()) {
        if (!first) out.push_back(',');
        first = false;
        appendJSONString(out, key);
        out.push_back(':');
        appendJSONValue(out, item, ColumnFamily::Unknown, style);
      }
      out.push_back('}');
      return;
    }
    case Kind::Record: {
      // A record inside a value (a composite) is an object of its named
      // slots; a slot without a name is keyed by its position.
      const Record& record = *value.asRecord();
      out.push_back('{');
      for (std::size_t i = 0; i < record.size(); ++i) {
        if (i) out.push_back(',');
        appendJSONString(out, record.columnName(i));
        out.push_back(':');
        appendJSONValue(out, record[i], ColumnFamily::Unknown, style);
      }
      out.push_back('}');
      return;
    }
    case Kind::Bytes:
    case Kind::Date:
    case Kind::Object: break;
  }
  appendJSONString(out, valueText(value, family, style));
}

std::string hexDigits(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// ---- Terminal cells ------------------------------------------------------------

namespace {

// The code point of a valid UTF-8 sequence of the given length.
char32_t decodeUTF8(std::string_view text, std::size_t i, std::size_t length) {
  static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t c = static_cast<unsigned char>(text[i]) & kLeadMask[length];
  for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return c;
}

// wcwidth answers by the calling thread's locale; a UTF-8 locale object is
// switched to for the call, so that widths do not depend on LANG.
int cellsOf(char32_t c) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (c < 0x80) return 1;  // controls too: each shows as one cell or is cut by the terminal
  if (!utf8) return 1;
  const locale_t previous = uselocale(utf8);
  const int cells = wcwidth(static_cast<wchar_t>(c));
  uselocale(previous);
  return cells < 0 ? 1 : cells;
}

}  // namespace

std::size_t displayWidth(std::string_view utf8) {
  // Most text is ASCII: one cell a byte, without decoding.
  std::size_t i = 0;
  while (i < utf8.size() && static_cast<unsigned char>(utf8[i]) < 0x80) ++i;
  std::size_t width = i;
  while (i < utf8.size()) {
    std::size_t length = utf8SequenceAt(utf8, i);
    if (length == 0) {
      ++width;
      ++i;
      continue;
    }
    width += static_cast<std::size_t>(cellsOf(decodeUTF8(utf8, i, length)));
    i += length;
  }
  return width;
}

}  // namespace korvel::cli
