/// @file
/// Checked conversions of values to C++ types: Value::get<T>(),
/// Record::get<T>(column) and Record::as<T...>().
///
///   for (const korvel::Value& row : db->query("SELECT id, name, paid FROM orders")) {
///     const korvel::Record& r = *row.asRecord();
///     auto id = r.get<std::int64_t>("id");
///     auto [name, paid] = r.as<std::string, std::optional<double>>(1);  // columns 1 and 2
///   }
///
/// Every backend gives the same C++ value for the same SQL value, on both
/// paths: get<T> on a query's records and stream<T...> read one table, below,
/// from the same kind of source. A value that cannot be represented exactly in
/// T raises InvalidArgumentException naming the column, the value, its kind
/// and T ("Cannot convert column 'c' value '300' (literal) to int8_t: out of
/// range"); nothing is ever made up (no 0, no empty text, no NULL).
///
/// @section sources Source kinds
///
/// What a record holds, or a stream field shows, for each SQL type:
///
/// | source kind | where it comes from |
/// |---|---|
/// | integer | SQLite INTEGER; ECPG int2, int4, int8 and numeric of scale 0 |
/// | float4, float8 | ECPG real and double precision; SQLite REAL (float8) |
/// | number text (a literal) | PostgreSQL integers, floats and numeric, ECPG numeric, MySQL numbers: the server's digits |
/// | boolean | ECPG boolean |
/// | "YES"/"NO" | PostgreSQL boolean: the text "YES" or "NO" |
/// | text | every text type, dates and times that are not instants, and what no row above takes |
/// | bytes | bytea, BLOB, MySQL binary strings |
/// | instant | timestamps (MySQL: TIMESTAMP) |
/// | list | PostgreSQL arrays (Postgres and ECPG alike); an array with explicit bounds ([0:1]={1,2}) is its text |
/// | NULL | SQL NULL (the null marker, or an empty record slot on SQLite) |
///
/// A number text stands for its number: digits alone for that integer,
/// digits with a point for that decimal, and a text with an exponent (or NaN,
/// Infinity, -Infinity) for the double nearest to it, as the engine reads
/// its own float text. A float4 stands for the decimal the engine shows for
/// it (psql shows 0.1, so it is 0.1 and not 0.100000001490116).
///
/// @section targets What each C++ type takes
///
/// | T | takes, exactly | refuses |
/// |---|---|---|
/// | bool | booleans and "YES"/"NO"; the texts true/false, t/f, yes/no, on/off (any case); numbers and number texts equal to 0 or 1 (-0 is false) | every other number ("only 0 and 1 are booleans"), other texts |
/// | integers, every width, signed or not | integers; floats and number texts that are whole (-2^63 as a float8 included) and in T's range | booleans ("a boolean is not a number"), fractions and NaN/Infinity ("not a whole number"), values outside T ("out of range"), other texts ("not a number") |
/// | double | numbers; number texts (decimals and exponent texts to the nearest double); NaN, Infinity, -Infinity; -0 stays -0 | integers a double cannot hold exactly (above 2^53: "not exact in a double"), booleans, texts that are no number |
/// | float | as double, then the nearest float; a float4 exactly | integers a float cannot hold exactly, finite values beyond float's range |
/// | std::string | texts as they are; "YES"/"NO" for booleans; number texts as the engine wrote them; integers in decimal; floats in the engine's own shortest form (PostgreSQL's: 100000, 1e+15, 1e-05, -0, NaN, Infinity); instants in their calendar format | bytes, lists ("not a text") |
/// | std::string_view | texts, valid while the value (stream: the row) lives; "YES"/"NO" for booleans | numbers, number texts included ("a number; ask for std::string"), bytes, lists |
/// | std::span<const std::byte> | bytes, valid while the value (stream: the row) lives | everything else ("not a byte buffer") |
/// | std::vector<std::byte> | bytes, copied | as the span |
/// | std::vector<T> | a list, each element converted to T by this table (NULL elements need std::optional) | everything else ("not a list") |
/// | system_clock time points | instants, exact to the microsecond; a number (seconds since 2001-01-01 UTC, the form earlier versions stored dates in on SQLite); a text "YYYY-MM-DD[ HH:MM[:SS[.ffffff]]]" (or with T for the space; more year digits, " BC" after it as PostgreSQL writes them) read as UTC unless it ends in an offset (Z, +HH, +HH:MM, +HHMM, +HH:MM:SS): MySQL's DATETIME and DATE in the client's UTC session, PostgreSQL's date, SQLite's date texts | the distant past and future (PostgreSQL's -infinity and infinity have no time point); instants the time point's type cannot count (a 64-bit count of microseconds ends in 294247, of nanoseconds in 2262); a fraction finer than the type's unit (12:00:00.5 into seconds); MySQL's zero dates; other texts, other kinds |
/// | std::optional<T> | nothing for NULL, else what T takes | what T refuses |
///
/// NULL into any T but std::optional<T> raises ("it is NULL; ask for
/// std::optional<T>").
#pragma once

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <ratio>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "korvel/value.h"

namespace korvel {

/// A view of one field as an engine gives it, without a Value of its own:
/// what typed streams decode from (the texts and bytes it shows belong to the
/// engine's buffers, valid until the stream moves on). A Value is seen
/// through the same view, so that get<T> and typed streams convert alike.
struct Field {
  /// Null, Boolean, Int32, Int64, Float, Double, Text, Literal, Bytes or Date.
  Kind kind = Kind::Null;
  /// Boolean (0 or 1), Int32, Int64; Date: microseconds since 2001-01-01
  /// UTC, as Date counts them (its distant past and future included).
  std::int64_t integer = 0;
  /// Float, Double.
  double real = 0;
  /// Text, Literal (UTF-8), Bytes; Date: the engine's text of it, when it has
  /// one (what std::string gives, as a Date's description would).
  std::string_view data;
  /// The Value seen, when the field is one (dates keep their format there).
  const Value* value = nullptr;

  /// The view of a value (valid while the value lives).
  static Field of(const Value& value) noexcept {
    using Tag = Value::Tag;
    const auto& r = value.r_;
    Field field;
    field.value = &value;
    switch (r.big.tag) {
      case Tag::Empty: field.kind = Kind::Empty; break;
      case Tag::Null: break;
      case Tag::Boolean: field.kind = Kind::Boolean; field.integer = r.big.b ? 1 : 0; break;
      case Tag::Int32: field.kind = Kind::Int32; field.integer = r.big.i32; break;
      case Tag::Int64: field.kind = Kind::Int64; field.integer = r.big.i64; break;
      case Tag::Float: field.kind = Kind::Float; field.real = r.big.f; break;
      case Tag::Double: field.kind = Kind::Double; field.real = r.big.d; break;
      case Tag::SmallText:
      case Tag::SmallLiteral:
        field.kind = r.big.tag == Tag::SmallText ? Kind::Text : Kind::Literal;
        field.data = {r.small.chars, r.small.length};
        break;
      case Tag::Text:
      case Tag::Literal:
        field.kind = r.big.tag == Tag::Text ? Kind::Text : Kind::Literal;
        field.data = static_cast<const TextObject*>(r.big.obj)->text();
        break;
      case Tag::Bytes:
        field.kind = Kind::Bytes;
        field.data = static_cast<const Bytes*>(r.big.obj)->view();
        break;
      default: field.kind = value.kind(); break;
    }
    return field;
  }
  /// SQL NULL.
  static Field null() noexcept { return {}; }
  /// A boolean.
  static Field boolean(bool b) noexcept { return {Kind::Boolean, b ? 1 : 0, 0, {}, nullptr}; }
  /// An integer.
  static Field int64(std::int64_t v) noexcept { return {Kind::Int64, v, 0, {}, nullptr}; }
  /// A double.
  static Field float64(double v) noexcept { return {Kind::Double, 0, v, {}, nullptr}; }
  /// UTF-8 text.
  static Field text(std::string_view utf8) noexcept { return {Kind::Text, 0, 0, utf8, nullptr}; }
  /// A number's exact digits as the engine wrote them.
  static Field literal(std::string_view digits) noexcept { return {Kind::Literal, 0, 0, digits, nullptr}; }
  /// Bytes.
  static Field bytes(std::string_view data) noexcept { return {Kind::Bytes, 0, 0, data, nullptr}; }
  /// A point in time: microseconds since 2001-01-01 UTC as Date counts them,
  /// and the engine's text of it (a view, like the other texts).
  static Field date(std::int64_t microsecondsSinceReference, std::string_view text) noexcept {
    return {Kind::Date, microsecondsSinceReference, 0, text, nullptr};
  }
  /// A Value of the same contents (for messages; copies texts and bytes).
  Value toValue() const;
};

/// Names a column in conversion errors: a name, or where to look one up
/// when an error is raised (converting is the common case, so a name is not
/// made for every field).
class ColumnName {
 public:
  /// A name given as it is (may be empty: no column named).
  ColumnName(std::string_view name = {}) noexcept : name_(name) {}  // NOLINT: converts implicitly
  /// The name of column `index` of `owner`, as `lookup` gives it.
  ColumnName(const void* owner, std::size_t index, std::string (*lookup)(const void*, std::size_t)) noexcept
      : owner_(owner), index_(index), lookup_(lookup) {}
  /// The name, looked up now when it is not given.
  std::string text() const { return lookup_ ? lookup_(owner_, index_) : std::string(name_); }

 private:
  std::string_view name_;
  const void* owner_ = nullptr;
  std::size_t index_ = 0;
  std::string (*lookup_)(const void*, std::size_t) = nullptr;
};

// Not for applications: the steps behind convertValue.
namespace detail {

/// Raises InvalidArgumentException: "Cannot convert column 'COLUMN' value
/// VALUE (KIND) to TYPE: WHY" (without the column part when it is empty).
[[noreturn]] void fail(const Field& field, const ColumnName& column, std::string_view type, std::string_view why);

bool toBool(const Field& field, const ColumnName& column);
/// The exact integer of a field, or a raise; `type` names the caller's T.
std::int64_t toInt64(const Field& field, const ColumnName& column, std::string_view type);
std::uint64_t toUInt64(const Field& field, const ColumnName& column, std::string_view type);
double toDouble(const Field& field, const ColumnName& column);
float toFloat(const Field& field, const ColumnName& column);
std::string toString(const Field& field, const ColumnName& column);
std::string_view toStringView(const Field& field, const ColumnName& column);
/// The list of a field, or a raise.
const List& toList(const Field& field, const ColumnName& column);
std::span<const std::byte> toBytes(const Field& field, const ColumnName& column);
/// Microseconds since 1970-01-01 UTC, exact, or a raise.
std::int64_t toUnixMicroseconds(const Field& field, const ColumnName& column);
/// A count of microseconds in ticks of a unit `num`/`den` microseconds long
/// (one of them 1), within [min, max]; raises when the count is not a whole
/// number of ticks or does not fit.
std::int64_t toTimePointTicks(const Field& field, const ColumnName& column, std::int64_t micros, std::intmax_t num,
                              std::intmax_t den, std::int64_t min, std::int64_t max);

/// A system_clock time point of duration D from a field: exact, or a raise.
template <class D>
std::chrono::time_point<std::chrono::system_clock, D> toTimePoint(const Field& field, const ColumnName& column) {
  using TimePoint = std::chrono::time_point<std::chrono::system_clock, D>;
  using Rep = typename D::rep;
  const std::int64_t micros = toUnixMicroseconds(field, column);
  if constexpr (std::chrono::treat_as_floating_point_v<Rep>) {
    return TimePoint(std::chrono::duration_cast<D>(std::chrono::microseconds(micros)));
  } else {
    // D's unit in microseconds: a whole number of them, or a whole fraction.
    using Unit = std::ratio_divide<typename D::period, std::micro>;
    static_assert(Unit::num == 1 || Unit::den == 1,
                  "a time point's unit must be a whole multiple or a whole fraction of a microsecond");
    static_assert(std::is_signed_v<Rep> && sizeof(Rep) <= sizeof(std::int64_t), "a time point needs a signed count");
    return TimePoint(D(static_cast<Rep>(toTimePointTicks(field, column, micros, Unit::num, Unit::den,
                                                         std::numeric_limits<Rep>::min(),
                                                         std::numeric_limits<Rep>::max()))));
  }
}

/// The whole text of a text or literal field as an integer, when it is
/// plain digits (the common case of PostgreSQL's numbers), read inline;
/// false leaves everything else to toInt64.
inline bool plainInteger(const Field& field, std::int64_t& v) noexcept {
  if (field.kind != Kind::Literal && field.kind != Kind::Text) return false;
  const char* begin = field.data.data();
  const char* end = begin + field.data.size();
  const auto [last, error] = std::from_chars(begin, end, v);
  return error == std::errc() && last == end && begin != end;
}

/// The same for a finite decimal number below 2^53, where every integer
/// text is exact; toDouble reads the rest.
inline bool plainDouble(const Field& field, double& d) noexcept {
  if (field.kind != Kind::Literal && field.kind != Kind::Text) return false;
  const char* begin = field.data.data();
  const char* end = begin + field.data.size();
  const auto [last, error] = std::from_chars(begin, end, d);
  return error == std::errc() && last == end && begin != end && std::fabs(d) < 9007199254740992.0;
}

template <class T>
constexpr std::string_view integerName() {
  if constexpr (std::is_same_v<T, signed char>) return "int8_t";
  else if constexpr (std::is_same_v<T, unsigned char>) return "uint8_t";
  else if constexpr (std::is_same_v<T, char>) return "char";
  else if constexpr (std::is_signed_v<T> && sizeof(T) == 2) return "int16_t";
  else if constexpr (std::is_signed_v<T> && sizeof(T) == 4) return "int32_t";
  else if constexpr (std::is_signed_v<T> && sizeof(T) == 8) return "int64_t";
  else if constexpr (sizeof(T) == 2) return "uint16_t";
  else if constexpr (sizeof(T) == 4) return "uint32_t";
  else return "uint64_t";
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsList : std::false_type {};
template <class T, class A>
struct IsList<std::vector<T, A>> : std::bool_constant<!std::is_same_v<T, std::byte>> {};

template <class T>
struct IsSystemTime : std::false_type {};
template <class D>
struct IsSystemTime<std::chrono::time_point<std::chrono::system_clock, D>> : std::true_type {};

}  // namespace detail

/// The conversion to T of one field; `column` names it in errors (may be
/// empty).
template <class T>
T convertField(const Field& value, const ColumnName& column) {
  if constexpr (detail::IsOptional<T>::value) {
    if (value.kind == Kind::Null || value.kind == Kind::Empty) return std::nullopt;
    return convertField<typename T::value_type>(value, column);
  } else {
    if (value.kind == Kind::Null || value.kind == Kind::Empty) {
      detail::fail(value, column, "a non-optional type", "it is NULL; ask for std::optional<T>");
    }
    if constexpr (std::is_same_v<T, bool>) {
      return detail::toBool(value, column);
    } else if constexpr (std::is_integral_v<T>) {
      constexpr std::string_view name = detail::integerName<T>();
      if constexpr (std::is_signed_v<T>) {
        // Integers as integers or plain digits are the common case,
        // converted here inline.
        std::int64_t v = value.integer;
        if (value.kind != Kind::Int64 && value.kind != Kind::Int32 && !detail::plainInteger(value, v))
          v = detail::toInt64(value, column, name);
        if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
          detail::fail(value, column, name, "out of range");
        return static_cast<T>(v);
      } else {
        const std::uint64_t v = detail::toUInt64(value, column, name);
        if (v > std::numeric_limits<T>::max()) detail::fail(value, column, name, "out of range");
        return static_cast<T>(v);
      }
    } else if constexpr (std::is_same_v<T, double>) {
      if (value.kind == Kind::Double) return value.real;
      if (double d = 0; detail::plainDouble(value, d)) return d;
      return detail::toDouble(value, column);
    } else if constexpr (std::is_same_v<T, float>) {
      if (value.kind == Kind::Float) return static_cast<float>(value.real);
      return detail::toFloat(value, column);
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (value.kind == Kind::Text || value.kind == Kind::Literal) return std::string(value.data);
      return detail::toString(value, column);
    } else if constexpr (std::is_same_v<T, std::string_view>) {
      if (value.kind == Kind::Text) return value.data;
      return detail::toStringView(value, column);
    } else if constexpr (std::is_same_v<T, std::span<const std::byte>>) {
      if (value.kind == Kind::Bytes) return std::as_bytes(std::span<const char>(value.data));
      return detail::toBytes(value, column);
    } else if constexpr (std::is_same_v<T, std::vector<std::byte>>) {
      const std::span<const std::byte> bytes = convertField<std::span<const std::byte>>(value, column);
      return std::vector<std::byte>(bytes.begin(), bytes.end());
    } else if constexpr (detail::IsList<T>::value) {
      const List& list = detail::toList(value, column);
      T elements;
      elements.reserve(list.size());
      for (const Value& element : list) elements.push_back(convertField<typename T::value_type>(Field::of(element), column));
      return elements;
    } else if constexpr (detail::IsSystemTime<T>::value) {
      return detail::toTimePoint<typename T::duration>(value, column);
    } else {
      static_assert(sizeof(T) == 0, "no conversion from a korvel::Value to this type");
    }
  }
}

/// The conversion to T of one value; `column` names it in errors (may be
/// empty).
template <class T>
T convertValue(const Value& value, const ColumnName& column) {
  return convertField<T>(Field::of(value), column);
}

template <class T>
T Value::get() const {
  return convertValue<T>(*this, {});
}

template <class T>
T Record::get(std::string_view column) const {
  return convertValue<T>(at(column), column);
}

template <class T, class I, std::enable_if_t<std::is_integral_v<I>, int>>
T Record::get(I index) const {
  // A negative index becomes one past every column, which at() refuses.
  const auto i = static_cast<std::size_t>(index);
  return convertValue<T>(at(i), ColumnName(this, i, [](const void* record, std::size_t column) {
                           return static_cast<const Record*>(record)->columnName(column);
                         }));
}

template <class... T>
std::tuple<T...> Record::as(std::size_t first) const {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::tuple<T...>(get<T>(first + I)...);
  }(std::index_sequence_for<T...>{});
}

}  // namespace korvel
