// Checked conversions of values to C++ types (korvel/convert.h).
#include "korvel/convert.h"

#include <charconv>
#include <chrono>
#include <cmath>

#include "korvel/date.h"
#include "korvel/exception.h"
#include "korvel/format.h"

namespace korvel {

namespace detail {

namespace {

// Seconds from 1970-01-01 to 2001-01-01, the reference date of Date and of
// the numbers SQLite stores dates as.
constexpr double kReferenceFromUnix = 978307200.0;
// Doubles hold every integer up to 2^53 exactly.
constexpr double kExactDoubleLimit = 9007199254740992.0;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The text of a decimal integer with an optional fraction of zeros
// ("42", "-7", "12.00"): its digits before the point, or nothing.
std::optional<std::string_view> integerDigits(std::string_view text) {
  const std::size_t point = text.find('.');
  std::string_view whole = text.substr(0, point);
  if (point != std::string_view::npos) {
    const std::string_view fraction = text.substr(point + 1);
    if (fraction.empty() || fraction.find_first_not_of('0') != std::string_view::npos) return std::nullopt;
  }
  const std::string_view digits = !whole.empty() && whole.front() == '-' ? whole.substr(1) : whole;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return whole;
}

std::optional<double> decimalValue(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.front() == '+') text.remove_prefix(1);
  double d = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (error == std::errc::result_out_of_range) return std::nullopt;
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return d;
}

bool hasFraction(double d) { return std::isfinite(d) && std::floor(d) != d; }

// "YYYY-MM-DD HH:MM:SS" with up to six digits of fraction, or the day alone,
// read as UTC: microseconds since 1970, or nothing.
std::optional<std::int64_t> utcTextMicroseconds(std::string_view text) {
  auto number = [&](std::size_t at, std::size_t length) -> std::optional<int> {
    if (at + length > text.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + length; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  const auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
  if (!year || !month || !day || text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok()) return std::nullopt;
  std::int64_t micros =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::sys_days(date).time_since_epoch()).count();
  if (text.size() == 10) return micros;
  const auto hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (!hour || !minute || !second || (text[10] != ' ' && text[10] != 'T') || text[13] != ':' || text[16] != ':' ||
      *hour > 23 || *minute > 59 || *second > 60)
    return std::nullopt;
  micros += ((*hour * 60LL + *minute) * 60 + *second) * 1000000LL;
  if (text.size() == 19) return micros;
  if (text[19] != '.' || text.size() < 21 || text.size() > 26) return std::nullopt;
  const auto fraction = number(20, text.size() - 20);
  if (!fraction) return std::nullopt;
  int scale = 1;
  for (std::size_t i = text.size() - 20; i < 6; ++i) scale *= 10;
  return micros + static_cast<std::int64_t>(*fraction) * scale;
}

std::string describe(const Field& field) {
  if (field.kind != Kind::Text && field.kind != Kind::Literal) return field.toValue().description();
  const std::string_view text = field.data;
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('\'');
  out.append(text);
  out.push_back('\'');
  return out;
}

}  // namespace

void fail(const Field& value, const ColumnName& column, std::string_view type, std::string_view why) {
  const std::string name = column.text();
  const std::string where = name.empty() ? std::string() : format("column '%s' ", name);
  throw InvalidArgumentException(format("Cannot convert %svalue %s (%s) to %s: %s", where, describe(value),
                                        kindName(value.kind), std::string(type), std::string(why)));
}

bool toBool(const Field& value, const ColumnName& column) {
  switch (value.kind) {
    case Kind::Boolean: return value.integer != 0;
    case Kind::Int32:
    case Kind::Int64: {
      const std::int64_t v = value.integer;
      if (v == 0 || v == 1) return v == 1;
      fail(value, column, "bool", "only 0 and 1 are booleans");
    }
    case Kind::Text:
    case Kind::Literal: {
      const std::string_view text = value.data;
      for (std::string_view yes : {"yes", "true", "t", "on", "1"})
        if (equalsIgnoringCase(text, yes)) return true;
      for (std::string_view no : {"no", "false", "f", "off", "0"})
        if (equalsIgnoringCase(text, no)) return false;
      fail(value, column, "bool", "not a boolean text");
    }
    default: fail(value, column, "bool", "not a boolean");
  }
}

std::int64_t toInt64(const Field& value, const ColumnName& column, std::string_view type) {
  switch (value.kind) {
    case Kind::Boolean:
    case Kind::Int32:
    case Kind::Int64: return value.integer;
    case Kind::Float:
    case Kind::Double: {
      const double d = value.real;
      if (!std::isfinite(d) || hasFraction(d)) fail(value, column, type, "not a whole number");
      // The largest double below 2^63 is the last that converts safely.
      if (d >= 9223372036854775808.0 || d < -9223372036854775808.0) fail(value, column, type, "out of range");
      return static_cast<std::int64_t>(d);
    }
    case Kind::Text:
    case Kind::Literal: {
      const std::string_view text = value.data;
      if (const auto digits = integerDigits(text)) {
        std::int64_t v = 0;
        const auto [end, error] = std::from_chars(digits->data(), digits->data() + digits->size(), v);
        if (error == std::errc::result_out_of_range) fail(value, column, type, "out of range");
        if (error == std::errc() && end == digits->data() + digits->size()) return v;
      }
      // An integral float text ("1e+06") is exact while a double holds it.
      const auto d = decimalValue(text);
      if (!d) fail(value, column, type, "not a number");
      if (!std::isfinite(*d) || hasFraction(*d)) fail(value, column, type, "not a whole number");
      if (std::fabs(*d) > kExactDoubleLimit) fail(value, column, type, "out of range");
      return static_cast<std::int64_t>(*d);
    }
    default: fail(value, column, type, "not a number");
  }
}

std::uint64_t toUInt64(const Field& value, const ColumnName& column, std::string_view type) {
  if (value.kind == Kind::Text || value.kind == Kind::Literal) {
    // Above INT64_MAX only the text form can hold the value (MySQL's
    // BIGINT UNSIGNED, a PostgreSQL numeric).
    const auto digits = integerDigits(value.data);
    if (digits && !digits->empty() && digits->front() != '-') {
      std::uint64_t v = 0;
      const auto [end, error] = std::from_chars(digits->data(), digits->data() + digits->size(), v);
      if (error == std::errc::result_out_of_range) fail(value, column, type, "out of range");
      if (error == std::errc() && end == digits->data() + digits->size()) return v;
    }
  }
  const std::int64_t v = toInt64(value, column, type);
  if (v < 0) fail(value, column, type, "out of range");
  return static_cast<std::uint64_t>(v);
}

double toDouble(const Field& value, const ColumnName& column) {
  switch (value.kind) {
    case Kind::Boolean:
    case Kind::Int32: return static_cast<double>(value.integer);
    case Kind::Int64: {
      const std::int64_t v = value.integer;
      const double d = static_cast<double>(v);
      // Past 2^53 only some integers have a double; the others would come
      // back as a neighbour.
      if (std::fabs(d) >= kExactDoubleLimit &&
          (d >= 9223372036854775808.0 || static_cast<std::int64_t>(d) != v))
        fail(value, column, "double", "not exact in a double");
      return d;
    }
    case Kind::Float:
    case Kind::Double: return value.real;
    case Kind::Text:
    case Kind::Literal: {
      const std::string_view text = value.data;
      if (text == "Infinity") return std::numeric_limits<double>::infinity();
      if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
      if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
      if (const auto d = decimalValue(text); d && std::isfinite(*d)) return *d;
      fail(value, column, "double", "not a number");
    }
    default: fail(value, column, "double", "not a number");
  }
}

std::string toString(const Field& value, const ColumnName& column) {
  switch (value.kind) {
    case Kind::Text:
    case Kind::Literal: return std::string(value.data);
    case Kind::Boolean:
    case Kind::Int32:
    case Kind::Int64:
    case Kind::Float:
    case Kind::Double:
    case Kind::Date: return value.value ? value.value->description() : value.toValue().description();
    default: fail(value, column, "std::string", "not a text");
  }
}

std::string_view toStringView(const Field& value, const ColumnName& column) {
  if (value.kind != Kind::Text && value.kind != Kind::Literal) fail(value, column, "std::string_view", "not a text");
  return value.data;
}

std::span<const std::byte> toBytes(const Field& value, const ColumnName& column) {
  if (value.kind != Kind::Bytes) fail(value, column, "bytes", "not a byte buffer");
  return {reinterpret_cast<const std::byte*>(value.data.data()), value.data.size()};
}

std::int64_t toUnixMicroseconds(const Field& value, const ColumnName& column) {
  // Seconds since 2001 are rounded to microseconds before the 1970 offset is
  // added, so that adding it in floating point costs no precision.
  double seconds = 0;
  if (value.kind == Kind::Date && !value.value) {
    return value.integer;
  } else if (value.kind == Kind::Date) {
    seconds = value.value->asDate()->timeIntervalSinceReferenceDate();
  } else if (value.kind == Kind::Int32 || value.kind == Kind::Int64) {
    seconds = static_cast<double>(value.integer);
  } else if (value.kind == Kind::Float || value.kind == Kind::Double) {
    seconds = value.real;
  } else if (value.kind == Kind::Text || value.kind == Kind::Literal) {
    if (const auto micros = utcTextMicroseconds(value.data)) return *micros;
    fail(value, column, "a time point", "not a date and time");
  } else {
    fail(value, column, "a time point", "not a date");
  }
  const double micros = std::round(seconds * 1e6);
  if (!std::isfinite(micros) || std::fabs(micros) >= 9.2e18) fail(value, column, "a time point", "out of range");
  return static_cast<std::int64_t>(micros) + static_cast<std::int64_t>(kReferenceFromUnix) * 1000000;
}

}  // namespace detail

Value Field::toValue() const {
  if (value) return *value;
  switch (kind) {
    case Kind::Null: return Value::null();
    case Kind::Boolean: return Value::boolean(integer != 0);
    case Kind::Int32: return Value::int32(static_cast<std::int32_t>(integer));
    case Kind::Int64: return Value::int64(integer);
    case Kind::Float: return Value::float32(static_cast<float>(real));
    case Kind::Double: return Value::float64(real);
    case Kind::Text: return Value::textUnchecked(data);
    case Kind::Literal: return Value::literal(data);
    case Kind::Bytes: return Value::bytes(data);
    case Kind::Date:
      return Value(Date::fromUnix(static_cast<double>(integer / 1000000) + static_cast<double>(integer % 1000000) / 1e6));
    default: return Value();
  }
}

}  // namespace korvel
