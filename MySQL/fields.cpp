#include "fields.h"

#include <mysql.h>

#include <cctype>

#include "korvel/date.h"

namespace korvel::mysql {

namespace {

constexpr std::string_view kShownFormat = "%Y-%m-%d %H:%M:%S %z";
constexpr std::string_view kUTCSuffix = " +0000";

bool isStringOrBlob(int type) {
  switch (type) {
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
      return true;
    default:
      return false;
  }
}

bool isBlob(int type) {
  return type == MYSQL_TYPE_TINY_BLOB || type == MYSQL_TYPE_MEDIUM_BLOB || type == MYSQL_TYPE_LONG_BLOB ||
         type == MYSQL_TYPE_BLOB;
}

bool isWhiteSpace(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 128 && std::isspace(byte);
}

// `count` decimal digits at `text`, or -1.
int digits(const char* text, int count) {
  int value = 0;
  for (int i = 0; i < count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

const Ref<TimeZone>& utc() {
  static const Ref<TimeZone> zone = TimeZone::utc();
  return zone;
}

// "YYYY-MM-DD HH:MM:SS" and an optional "." with one to six digits, the
// form of every TIMESTAMP of a current server (the fraction for TIMESTAMP(1)
// to TIMESTAMP(6)).
Value fullTimestamp(std::string_view text) {
  if (text.size() < 19 || text.size() == 20 || text.size() > 26) return {};
  const char* t = text.data();
  if (t[4] != '-' || t[7] != '-' || t[10] != ' ' || t[13] != ':' || t[16] != ':') return {};
  CivilTime civil;
  const int year = digits(t, 4);
  civil.month = digits(t + 5, 2);
  civil.day = digits(t + 8, 2);
  civil.hour = digits(t + 11, 2);
  civil.minute = digits(t + 14, 2);
  civil.second = digits(t + 17, 2);
  if (year < 0 || civil.month < 0 || civil.day < 0 || civil.hour < 0 || civil.minute < 0 || civil.second < 0)
    return {};
  civil.year = year;
  if (text.size() > 19) {
    if (t[19] != '.') return {};
    const int places = static_cast<int>(text.size()) - 20;
    const int fraction = digits(t + 20, places);
    if (fraction < 0) return {};
    double scale = 1;
    for (int i = 0; i < places; ++i) scale *= 10;
    civil.fraction = fraction / scale;
  }
  // Month 0 or day 0 (the zero date MariaDB allows) gives nothing here.
  Ref<Date> date = Date::fromCivil(civil, utc(), kShownFormat);
  return date ? Value(date) : Value();
}

// The display widths of TIMESTAMP(N) on servers before 4.1, read with the
// calendar format for that width.
Value shortTimestamp(std::string_view text) {
  std::string_view format = "%y %z";
  switch (text.size()) {
    case 14: format = "%Y%m%d%H%M%S %z"; break;
    case 12: format = "%y%m%d%H%M%S %z"; break;
    case 10: format = "%y%m%d%H%M %z"; break;
    case 8: format = "%y%m%d%H %z"; break;
    case 6: format = "%y%m%d %z"; break;
    case 4: format = "%y%m %z"; break;
    default: break;
  }
  std::string scratch(text);
  scratch += kUTCSuffix;
  Ref<Date> date = Date::parse(scratch, format);
  return date ? Value(date->withCalendarFormat(kShownFormat)) : Value();
}

bool isNumber(int type) {
  switch (type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      return true;
    default:
      return false;
  }
}

}  // namespace

FieldKind fieldKind(int type, unsigned characterSet) {
  if (type == MYSQL_TYPE_TIMESTAMP) return FieldKind::Timestamp;
  // Numbers are literals, as PostgreSQL's are: they convert as numbers, the
  // same on every backend.
  if (isNumber(type)) return FieldKind::Number;
  if (type == MYSQL_TYPE_BIT || type == MYSQL_TYPE_GEOMETRY) return FieldKind::Bytes;
  if (isStringOrBlob(type) && characterSet == kBinaryCharacterSet) return FieldKind::Bytes;
  if (isBlob(type)) return FieldKind::ExactText;
  return FieldKind::Text;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isWhiteSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isWhiteSpace(text.back())) text.remove_suffix(1);
  return text;
}

Value timestampValue(std::string_view text) {
  // 15 to 18 bytes fit neither form: nothing, rather than a guess.
  if (text.size() >= 15) return fullTimestamp(text);
  return shortTimestamp(text);
}

std::string timestampLogText(std::string_view text) {
  std::string out(text);
  out += kUTCSuffix;
  return out;
}

}  // namespace korvel::mysql
