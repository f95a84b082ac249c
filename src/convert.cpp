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

// A date and time text read as UTC unless it names its offset: what the
// engines' texts of dates hold (MySQL's DATETIME and DATE, PostgreSQL's date,
// SQLite's date texts). Gives microseconds since 1970, or why not.
class TimeText {
 public:
  enum class Result { Ok, NotADate, OutOfRange };

  explicit TimeText(std::string_view text) : text_(text) {}

  Result read(std::int64_t& unixMicros) {
    std::int64_t year = 0;
    int month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::int32_t microsecond = 0;
    std::int32_t offset = 0;
    if (!readYear(year) || !literal('-') || !digits(2, month) || !literal('-') || !digits(2, day))
      return Result::NotADate;
    const bool hasTime = !atEra() && (literal(' ') || literal('T'));
    if (hasTime && !readTime(hour, minute, second, microsecond)) return Result::NotADate;
    if (!readOffset(offset)) return Result::NotADate;
    const bool beforeCommonEra = literal(kEra);
    if (pos_ != text_.size() || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 60)
      return Result::NotADate;
    if (beforeCommonEra) {
      if (year < 1) return Result::NotADate;
      year = 1 - year;  // 1 BC is year 0
    }
    if (year < Date::kMinYear || year > Date::kMaxYear) return Result::OutOfRange;
    if (!isValidCivilDate(year, month, day)) return Result::NotADate;
    const std::int64_t seconds = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                                 hour * 3600 + minute * 60 + second - offset;
    if (__builtin_mul_overflow(seconds, std::int64_t{1000000}, &unixMicros) ||
        __builtin_add_overflow(unixMicros, std::int64_t{microsecond}, &unixMicros))
      return Result::OutOfRange;
    return Result::Ok;
  }

 private:
  bool literal(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  static constexpr std::string_view kEra = " BC";
  bool atEra() const { return text_.substr(pos_) == kEra; }
  bool isDigit() const { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; }
  bool digits(int count, int& value) {
    value = 0;
    for (int i = 0; i < count; ++i, ++pos_) {
      if (!isDigit()) return false;
      value = value * 10 + (text_[pos_] - '0');
    }
    return true;
  }
  // Four digits or more (PostgreSQL writes years past 9999 in full).
  bool readYear(std::int64_t& year) {
    const std::size_t start = pos_;
    // Past the supported years the value only needs to stay past them.
    for (; isDigit(); ++pos_)
      if (year <= Date::kMaxYear) year = year * 10 + (text_[pos_] - '0');
    return pos_ - start >= 4;
  }
  // HH:MM, then :SS and a fraction of one to six digits when there.
  bool readTime(int& hour, int& minute, int& second, std::int32_t& microsecond) {
    if (!digits(2, hour) || !literal(':') || !digits(2, minute)) return false;
    if (!literal(':')) return true;
    if (!digits(2, second)) return false;
    if (!literal('.')) return true;
    int count = 0;
    for (; isDigit() && count < 6; ++count, ++pos_) microsecond = microsecond * 10 + (text_[pos_] - '0');
    if (count == 0 || isDigit()) return false;  // none, or finer than a microsecond
    for (int scale = count; scale < 6; ++scale) microsecond *= 10;
    return true;
  }
  // Z, or a sign and HH, HHMM, HH:MM or HH:MM:SS (a space may come first);
  // none at all reads as UTC.
  bool readOffset(std::int32_t& offset) {
    if (literal('Z')) return true;
    const std::size_t start = pos_;
    literal(' ');
    const bool negative = literal('-');
    if (!negative && !literal('+')) {
      pos_ = start;
      return true;
    }
    int hours = 0, minutes = 0, seconds = 0;
    if (!digits(2, hours)) return false;
    if (literal(':')) {
      if (!digits(2, minutes)) return false;
      if (literal(':') && !digits(2, seconds)) return false;
    } else if (isDigit() && !digits(2, minutes)) {
      return false;
    }
    if (hours > 23 || minutes > 59 || seconds > 59) return false;
    offset = (hours * 3600 + minutes * 60 + seconds) * (negative ? -1 : 1);
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

std::string describe(const Field& field) {
  if (field.kind == Kind::Date && !field.value && !field.data.empty()) return std::string(field.data);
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
    case Kind::Date: return value.value ? value.value->description() : describe(value);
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
  constexpr std::string_view kType = "a time point";
  std::int64_t micros = 0;
  switch (value.kind) {
    case Kind::Date: {
      const std::int64_t sinceReference =
          value.value ? value.value->asDate()->microsecondsSinceReferenceDate() : value.integer;
      if (sinceReference == std::numeric_limits<std::int64_t>::min() ||
          sinceReference == std::numeric_limits<std::int64_t>::max())
        fail(value, column, kType, "infinity has no time point");
      if (__builtin_add_overflow(sinceReference, kReferenceDateFromUnixMicroseconds, &micros))
        fail(value, column, kType, "out of range");
      return micros;
    }
    case Kind::Int32:
    case Kind::Int64:
      // Seconds since 2001, as earlier versions stored dates on SQLite.
      if (__builtin_mul_overflow(value.integer, std::int64_t{1000000}, &micros) ||
          __builtin_add_overflow(micros, kReferenceDateFromUnixMicroseconds, &micros))
        fail(value, column, kType, "out of range");
      return micros;
    case Kind::Float:
    case Kind::Double: {
      // Rounded to microseconds before the 1970 offset is added, so that
      // adding it costs no precision.
      const double rounded = std::round(value.real * 1e6);
      if (!std::isfinite(rounded) || std::fabs(rounded) >= 9.2e18) fail(value, column, kType, "out of range");
      if (__builtin_add_overflow(static_cast<std::int64_t>(rounded), kReferenceDateFromUnixMicroseconds, &micros))
        fail(value, column, kType, "out of range");
      return micros;
    }
    case Kind::Text:
    case Kind::Literal:
      switch (TimeText(value.data).read(micros)) {
        case TimeText::Result::Ok: return micros;
        case TimeText::Result::OutOfRange: fail(value, column, kType, "out of range");
        case TimeText::Result::NotADate: break;
      }
      fail(value, column, kType, "not a date and time");
    default: fail(value, column, kType, "not a date");
  }
}

std::int64_t toTimePointTicks(const Field& value, const ColumnName& column, std::int64_t micros, std::intmax_t num,
                              std::intmax_t den, std::int64_t min, std::int64_t max) {
  std::int64_t ticks = micros;
  if (num > 1) {
    if (micros % num != 0) fail(value, column, "a time point", "finer than the time point's unit");
    ticks = micros / num;
  } else if (den > 1 && __builtin_mul_overflow(micros, static_cast<std::int64_t>(den), &ticks)) {
    fail(value, column, "a time point", "out of the time point's range");
  }
  if (ticks < min || ticks > max) fail(value, column, "a time point", "out of the time point's range");
  return ticks;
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
    case Kind::Date: return Value(Date::fromMicroseconds(integer));
    default: return Value();
  }
}

}  // namespace korvel
