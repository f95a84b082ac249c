// Checked conversions of values to C++ types (korvel/convert.h).
#include "korvel/convert.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>

#include "korvel/date.h"
#include "korvel/exception.h"
#include "korvel/format.h"

namespace korvel {

namespace detail {

namespace {

// Doubles hold every integer up to 2^53 exactly.
constexpr double kExactDoubleLimit = 9007199254740992.0;
constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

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

bool isDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The forms in which engines write numbers as text: "-42" (an integer),
// "12.50" (a decimal), "1.5e+300", "NaN", "Infinity" (a float's text).
enum class NumberForm { None, Integer, Decimal, Floating };

struct NumberText {
  NumberForm form = NumberForm::None;
  bool negative = false;
  std::string_view whole;     // digits before the point (Integer, Decimal)
  std::string_view fraction;  // digits after it (Decimal)
};

NumberText readNumberText(std::string_view text) {
  NumberText number;
  if (text == "NaN" || text == "Infinity" || text == "-Infinity") {
    number.form = NumberForm::Floating;
    return number;
  }
  std::string_view rest = text;
  if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) {
    number.negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  const std::size_t exponent = rest.find_first_of("eE");
  std::string_view mantissa = rest.substr(0, exponent);
  const std::size_t point = mantissa.find('.');
  number.whole = mantissa.substr(0, point);
  number.fraction = point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
  const bool digitsOk = (number.whole.empty() || isDigits(number.whole)) &&
                        (number.fraction.empty() || isDigits(number.fraction)) &&
                        (!number.whole.empty() || !number.fraction.empty());
  if (!digitsOk) return {};
  if (exponent != std::string_view::npos) {
    std::string_view power = rest.substr(exponent + 1);
    if (!power.empty() && (power.front() == '-' || power.front() == '+')) power.remove_prefix(1);
    if (!isDigits(power)) return {};
    number.form = NumberForm::Floating;
  } else {
    number.form = point == std::string_view::npos ? NumberForm::Integer : NumberForm::Decimal;
  }
  return number;
}

// The double a number text stands for: the nearest one; ±0 for a text too
// small for any, nothing for one too large.
std::optional<double> nearestDouble(std::string_view text) {
  if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (text == "Infinity") return std::numeric_limits<double>::infinity();
  if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
  const bool plus = !text.empty() && text.front() == '+';
  const char* begin = text.data() + (plus ? 1 : 0);
  const char* end = text.data() + text.size();
  double d = 0;
  const auto [last, error] = std::from_chars(begin, end, d);
  if (error == std::errc() && last == end) return d;
  if (error != std::errc::result_out_of_range) return std::nullopt;
  // Out of range: too small for any double when the exponent is negative,
  // or, without one, when the digits before the point are all zeros.
  const std::size_t exponent = text.find_first_of("eE");
  const bool tiny = exponent != std::string_view::npos
                        ? text.substr(exponent + 1).starts_with('-')
                        : text.substr(0, text.find('.')).find_first_not_of("+-0") == std::string_view::npos;
  if (!tiny) return std::nullopt;
  return text.front() == '-' ? -0.0 : 0.0;
}

// Whether the integer whose decimal digits (without sign) are `digits`
// is exactly `d`'s magnitude. Exact for any length: %.0f writes a double's
// exact value.
bool integerIsExactly(std::string_view digits, double d) {
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  char buffer[400];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(d), std::chars_format::fixed, 0);
  return error == std::errc() && std::string_view(buffer, static_cast<std::size_t>(end - buffer)) == digits;
}

bool hasFraction(double d) { return std::isfinite(d) && std::floor(d) != d; }

// A float's text as PostgreSQL writes it (float4out, float8out), which psql
// shows: the shortest digits that read back as the same value, in fixed
// notation for decimal exponents from -4 up to below `fixedLimit` (6 for a
// float4, 15 for a float8), else d.ddde+XX with two exponent digits at least.
template <class F>
std::string engineFloatText(F v, int fixedLimit) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Infinity" : "Infinity";
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::scientific);
  std::string_view shortest(buffer, static_cast<std::size_t>(written.ptr - buffer));  // "-1.2345e+05"
  std::string out;
  if (shortest.front() == '-') {
    out.push_back('-');
    shortest.remove_prefix(1);
  }
  const std::size_t e = shortest.find('e');
  std::string digits;
  for (char c : shortest.substr(0, e))
    if (c != '.') digits.push_back(c);
  std::string_view power = shortest.substr(e + 1);
  if (power.front() == '+') power.remove_prefix(1);
  int exponent = 0;
  std::from_chars(power.data(), power.data() + power.size(), exponent);
  const auto places = static_cast<std::size_t>(exponent < 0 ? -exponent : exponent);
  if (exponent < -4 || exponent >= fixedLimit) {
    out.push_back(digits.front());
    if (digits.size() > 1) out.append(".").append(digits, 1);
    out.append(exponent < 0 ? "e-" : "e+");
    if (places < 10) out.push_back('0');
    out.append(std::to_string(places));
  } else if (exponent < 0) {
    out.append("0.").append(places - 1, '0').append(digits);
  } else if (digits.size() <= places + 1) {
    out.append(digits).append(places + 1 - digits.size(), '0');
  } else {
    out.append(digits, 0, places + 1).append(".").append(digits, places + 1);
  }
  return out;
}

// A float4 as the decimal the engine shows for it, read as a double: 0.1f
// is 0.1, not 0.100000001490116.
double widened(float f) {
  if (!std::isfinite(f)) return f;
  char buffer[32];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, f);
  double d = 0;
  std::from_chars(buffer, written.ptr, d);
  return d;
}

// The integer of a double that is whole and within [low, high).
template <class I>
I wholeDouble(double d, double low, double high, const Field& value, const ColumnName& column,
              std::string_view type) {
  if (!std::isfinite(d) || hasFraction(d)) fail(value, column, type, "not a whole number");
  if (d < low || d >= high) fail(value, column, type, "out of range");
  return static_cast<I>(d);
}

// The integer of a number text; I is std::int64_t or std::uint64_t.
template <class I>
I wholeText(const Field& value, const ColumnName& column, std::string_view type) {
  constexpr bool isSigned = std::is_signed_v<I>;
  const NumberText number = readNumberText(value.data);
  switch (number.form) {
    case NumberForm::None: fail(value, column, type, "not a number");
    case NumberForm::Floating: {
      // A float's text stands for the double nearest to it, as the engine
      // reads it: -9.223372036854776e+18 is -2^63.
      const auto d = nearestDouble(value.data);
      if (!d) fail(value, column, type, "out of range");
      return wholeDouble<I>(*d, isSigned ? -kTwoTo63 : 0.0, isSigned ? kTwoTo63 : kTwoTo64, value, column, type);
    }
    case NumberForm::Integer:
    case NumberForm::Decimal: break;
  }
  if (number.fraction.find_first_not_of('0') != std::string_view::npos)
    fail(value, column, type, "not a whole number");
  std::string_view whole = number.whole;
  while (whole.size() > 1 && whole.front() == '0') whole.remove_prefix(1);
  if (whole.empty()) return 0;
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(whole.data(), whole.data() + whole.size(), magnitude);
  if (error != std::errc() || end != whole.data() + whole.size()) fail(value, column, type, "out of range");
  if (number.negative) {
    if (magnitude == 0) return 0;
    if (!isSigned || magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) fail(value, column, type, "out of range");
    return static_cast<I>(-static_cast<std::int64_t>(magnitude - 1) - 1);
  }
  if (isSigned && magnitude > static_cast<std::uint64_t>(INT64_MAX)) fail(value, column, type, "out of range");
  return static_cast<I>(magnitude);
}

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
  // Numbers and number texts are booleans when they are 0 or 1, so that a
  // float8 1.0 is true whether an engine gives it as a number or as "1".
  auto fromNumber = [&](double d) {
    if (d == 0 || d == 1) return d == 1;
    fail(value, column, "bool", "only 0 and 1 are booleans");
  };
  switch (value.kind) {
    case Kind::Boolean: return value.integer != 0;
    case Kind::Int32:
    case Kind::Int64: return fromNumber(static_cast<double>(value.integer));
    case Kind::Float:
    case Kind::Double: return fromNumber(value.real);
    case Kind::Text:
    case Kind::Literal: {
      const std::string_view text = value.data;
      for (std::string_view yes : {"yes", "true", "t", "on"})
        if (equalsIgnoringCase(text, yes)) return true;
      for (std::string_view no : {"no", "false", "f", "off"})
        if (equalsIgnoringCase(text, no)) return false;
      if (readNumberText(text).form == NumberForm::None) fail(value, column, "bool", "not a boolean text");
      const auto d = nearestDouble(text);
      return fromNumber(d ? *d : 2.0);
    }
    default: fail(value, column, "bool", "not a boolean");
  }
}

std::int64_t toInt64(const Field& value, const ColumnName& column, std::string_view type) {
  switch (value.kind) {
    case Kind::Int32:
    case Kind::Int64: return value.integer;
    case Kind::Boolean: fail(value, column, type, "a boolean is not a number; ask for bool");
    case Kind::Float:
    case Kind::Double: return wholeDouble<std::int64_t>(value.real, -kTwoTo63, kTwoTo63, value, column, type);
    case Kind::Text:
    case Kind::Literal: return wholeText<std::int64_t>(value, column, type);
    default: fail(value, column, type, "not a number");
  }
}

std::uint64_t toUInt64(const Field& value, const ColumnName& column, std::string_view type) {
  switch (value.kind) {
    case Kind::Int32:
    case Kind::Int64:
      if (value.integer < 0) fail(value, column, type, "out of range");
      return static_cast<std::uint64_t>(value.integer);
    case Kind::Boolean: fail(value, column, type, "a boolean is not a number; ask for bool");
    case Kind::Float:
    case Kind::Double: return wholeDouble<std::uint64_t>(value.real, 0.0, kTwoTo64, value, column, type);
    case Kind::Text:
    case Kind::Literal: return wholeText<std::uint64_t>(value, column, type);
    default: fail(value, column, type, "not a number");
  }
}

double toDouble(const Field& value, const ColumnName& column) {
  switch (value.kind) {
    case Kind::Int32:
    case Kind::Int64: {
      const std::int64_t v = value.integer;
      const double d = static_cast<double>(v);
      // Past 2^53 only some integers have a double; the others would come
      // back as a neighbour.
      if (std::fabs(d) >= kExactDoubleLimit && (d >= kTwoTo63 || static_cast<std::int64_t>(d) != v))
        fail(value, column, "double", "not exact in a double");
      return d;
    }
    case Kind::Float: return widened(static_cast<float>(value.real));
    case Kind::Double: return value.real;
    case Kind::Boolean: fail(value, column, "double", "a boolean is not a number; ask for bool");
    case Kind::Text:
    case Kind::Literal: {
      const NumberText number = readNumberText(value.data);
      if (number.form == NumberForm::None) fail(value, column, "double", "not a number");
      const auto d = nearestDouble(value.data);
      if (!d) fail(value, column, "double", "out of range");
      // Integers are exact or refused, as integers held as numbers are;
      // decimals and float texts stand for the nearest double.
      if (number.form == NumberForm::Integer && std::fabs(*d) >= kExactDoubleLimit &&
          !integerIsExactly(number.whole, *d))
        fail(value, column, "double", "not exact in a double");
      return *d;
    }
    default: fail(value, column, "double", "not a number");
  }
}

float toFloat(const Field& value, const ColumnName& column) {
  if (value.kind == Kind::Float) return static_cast<float>(value.real);
  const double d = toDouble(value, column);
  // Doubles up to half a float step beyond the largest float round to it: a
  // float4's own text (3.4028235e+38) reads as a double just above it.
  constexpr double largest = std::numeric_limits<float>::max();
  constexpr double roundsToLargest = largest + 10141204801825835211973625643008.0;  // + 2^103
  if (std::isfinite(d) && std::fabs(d) >= roundsToLargest) fail(value, column, "float", "out of range");
  const float f = std::isfinite(d) && std::fabs(d) > largest ? static_cast<float>(std::copysign(largest, d))
                                                             : static_cast<float>(d);
  const bool integer = value.kind == Kind::Int32 || value.kind == Kind::Int64 ||
                       ((value.kind == Kind::Text || value.kind == Kind::Literal) &&
                        readNumberText(value.data).form == NumberForm::Integer);
  if (integer && static_cast<double>(f) != d) fail(value, column, "float", "not exact in a float");
  return f;
}

std::string toString(const Field& value, const ColumnName& column) {
  switch (value.kind) {
    case Kind::Text:
    case Kind::Literal: return std::string(value.data);
    case Kind::Boolean: return value.integer ? "YES" : "NO";
    case Kind::Int32:
    case Kind::Int64: return std::to_string(value.integer);
    case Kind::Float: return engineFloatText(static_cast<float>(value.real), 6);
    case Kind::Double: return engineFloatText(value.real, 15);
    case Kind::Date: return value.value ? value.value->description() : describe(value);
    default: fail(value, column, "std::string", "not a text");
  }
}

std::string_view toStringView(const Field& value, const ColumnName& column) {
  switch (value.kind) {
    case Kind::Text: return value.data;
    // The texts a PostgreSQL record holds for booleans, which live for ever.
    case Kind::Boolean: return value.integer ? "YES" : "NO";
    case Kind::Int32:
    case Kind::Int64:
    case Kind::Float:
    case Kind::Double:
    case Kind::Literal: fail(value, column, "std::string_view", "a number; ask for std::string");
    default: fail(value, column, "std::string_view", "not a text");
  }
}

const List& toList(const Field& value, const ColumnName& column) {
  const List* list = value.value ? value.value->asList() : nullptr;
  if (!list) fail(value, column, "std::vector", "not a list");
  return *list;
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
  if (codec) return codec->value(*this);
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
