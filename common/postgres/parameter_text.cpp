// The text forms in which typed parameters reach the server: bound
// parameters (Postgres) and COPY rows (both PostgreSQL modules).
#include <chrono>
#include <cmath>
#include <cstdio>

#include "korvel/convert.h"
#include "pg_values.h"

namespace korvel::pg {

namespace {

std::string floatText(double d, const Value& value) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  return value.description();  // the shortest decimal that reads back exactly
}

}  // namespace

std::string timestamptzText(std::int64_t unixMicroseconds) {
  using namespace std::chrono;
  const sys_time<microseconds> instant{microseconds(unixMicroseconds)};
  const sys_days day = floor<days>(instant);
  const year_month_day date{day};
  const hh_mm_ss<microseconds> time{instant - day};
  int year = static_cast<int>(date.year());
  const bool beforeCommonEra = year <= 0;
  if (beforeCommonEra) year = 1 - year;  // there is no year 0: 1 BC precedes 1 AD
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d.%06lld+00%s", year,
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<long long>(time.subseconds().count()),
                beforeCommonEra ? " BC" : "");
  return text;
}

bool typedParameterText(const Value& value, std::string& text, std::uint32_t& typeOid) {
  switch (value.kind()) {
    case Kind::Boolean: text.assign(1, value.asBool() ? 't' : 'f'); typeOid = kBool; return true;
    case Kind::Int32: text = std::to_string(value.asInt64()); typeOid = kInt4; return true;
    case Kind::Int64: text = std::to_string(value.asInt64()); typeOid = kInt8; return true;
    case Kind::Float: text = floatText(value.asDouble(), value); typeOid = kFloat4; return true;
    case Kind::Double: text = floatText(value.asDouble(), value); typeOid = kFloat8; return true;
    case Kind::Date:
      text = timestamptzText(detail::toUnixMicroseconds(Field::of(value), {}));
      typeOid = kTimestampTz;
      return true;
    default: return false;
  }
}

}  // namespace korvel::pg
