#include "fields.h"

#include <mysql.h>

#include <array>
#include <cctype>
#include <chrono>
#include <string>

#include "korvel/date.h"

namespace korvel::mysql {

namespace {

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

// The calendar format in which the server writes a TIMESTAMP(places):
// whole seconds, or exactly `places` digits of fraction, as the mariadb
// client shows them. The session's time zone is UTC, so a date shown in UTC
// through it gives the server's text back.
const Value& shownFormat(int places) {
  static const auto* const formats = [] {
    auto* made = new std::array<Value, 7>();
    (*made)[0] = Value::textUnchecked("%Y-%m-%d %H:%M:%S");
    for (int digits = 1; digits <= 6; ++digits) {
      const std::string format = "%Y-%m-%d %H:%M:%S.%" + std::to_string(digits) + "f";
      (*made)[static_cast<std::size_t>(digits)] = Value::textUnchecked(format);
    }
    return made;
  }();
  return (*formats)[static_cast<std::size_t>(places)];
}

// "YYYY-MM-DD HH:MM:SS" and an optional "." with one to six digits, the
// form of every TIMESTAMP of a current server (the fraction for TIMESTAMP(1)
// to TIMESTAMP(6)).
Value fullTimestamp(std::string_view text) {
  if (text.size() < 19 || text.size() == 20 || text.size() > 26) return {};
  const char* t = text.data();
  if (t[4] != '-' || t[7] != '-' || t[10] != ' ' || t[13] != ':' || t[16] != ':') return {};
  const int year = digits(t, 4), month = digits(t + 5, 2), day = digits(t + 8, 2);
  const int hour = digits(t + 11, 2), minute = digits(t + 14, 2), second = digits(t + 17, 2);
  // Month 0 or day 0 (the zero date MariaDB allows) gives nothing here.
  if (year < 0 || !isValidCivilDate(year, month, day) || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59)
    return {};
  const int places = text.size() > 19 ? static_cast<int>(text.size()) - 20 : 0;
  std::int64_t microsecond = 0;
  if (places > 0) {
    const int fraction = digits(t + 20, places);
    if (t[19] != '.' || fraction < 0) return {};
    microsecond = fraction;
    for (int scale = places; scale < 6; ++scale) microsecond *= 10;
  }
  const std::int64_t seconds = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                               hour * 3600 + minute * 60 + second;
  const std::int64_t sinceReference = seconds * 1000000 + microsecond - kReferenceDateFromUnixMicroseconds;
  return Value(makeRef<Date>(std::chrono::microseconds(sinceReference), utc(), shownFormat(places)));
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
  return date ? Value(date->withCalendarFormat(shownFormat(0).text())) : Value();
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
