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
#include <stdexcept>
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
/// engine's buffers, valid until the stream moves on), and what a query's
/// records keep. A Value is seen through the same view, so that get<T> and
/// typed streams convert alike.
struct Field {
  /// Null, Empty, Boolean, Int32, Int64, Float, Double, Text, Literal, Bytes,
  /// Date or List.
  Kind kind = Kind::Null;
  /// Boolean (0 or 1), Int32, Int64; Date: microseconds since 2001-01-01
  /// UTC, as Date counts them (its distant past and future included); List
  /// read by a codec: its depth in the outermost list (1 for a whole field).
  std::int64_t integer = 0;
  /// Float, Double.
  double real = 0;
  /// Text, Literal (UTF-8), Bytes; Date: the engine's text of it, when it has
  /// one (what std::string gives, as a Date's description would); List read
  /// by a codec: the engine's text of it.
  std::string_view data;
  /// The Value seen, when the field is one (dates keep their format there).
  const Value* value = nullptr;
  /// The backend's reader of a Date or List that the field shows as the
  /// engine's text: what its Value is, and a list's elements.
  const FieldCodec* codec = nullptr;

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
  /// No value (an empty record slot).
  static Field empty() noexcept { return make(Kind::Empty); }
  /// A boolean.
  static Field boolean(bool b) noexcept { return make(Kind::Boolean, b ? 1 : 0); }
  /// A 32-bit integer.
  static Field int32(std::int32_t v) noexcept { return make(Kind::Int32, v); }
  /// An integer.
  static Field int64(std::int64_t v) noexcept { return make(Kind::Int64, v); }
  /// A double.
  static Field float64(double v) noexcept {
    Field field = make(Kind::Double);
    field.real = v;
    return field;
  }
  /// UTF-8 text.
  static Field text(std::string_view utf8) noexcept { return make(Kind::Text, 0, utf8); }
  /// A number's exact digits as the engine wrote them.
  static Field literal(std::string_view digits) noexcept { return make(Kind::Literal, 0, digits); }
  /// Bytes.
  static Field bytes(std::string_view data) noexcept { return make(Kind::Bytes, 0, data); }
  /// A point in time: microseconds since 2001-01-01 UTC as Date counts them,
  /// and the engine's text of it (a view, like the other texts), which must
  /// be what the Date that `codec` makes of the field shows (its
  /// description). Without a codec the Value is a date in UTC.
  static Field date(std::int64_t microsecondsSinceReference, std::string_view text,
                    const FieldCodec* codec = nullptr) noexcept {
    Field field = make(Kind::Date, microsecondsSinceReference, text);
    field.codec = codec;
    return field;
  }
  /// A list as the engine's text, which `codec` reads; `depth` is 1 for a
  /// whole field and one more for each list it is an element of.
  static Field list(std::string_view text, const FieldCodec* codec, std::int64_t depth = 1) noexcept {
    Field field = make(Kind::List, depth, text);
    field.codec = codec;
    return field;
  }
  /// A Value of the same contents (for messages, and records that make
  /// their Values; copies texts and bytes): the codec's, when there is one.
  Value toValue() const;

 private:
  static Field make(Kind kind, std::int64_t integer = 0, std::string_view data = {}) noexcept {
    Field field;
    field.kind = kind;
    field.integer = integer;
    field.data = data;
    return field;
  }
};

/// How a backend reads fields it shows as the engine's text of a value that
/// is more than a text: PostgreSQL's timestamps and arrays, MySQL's
/// TIMESTAMP. The functions may be called from any thread at once.
struct FieldCodec {
  /// The Value a query gives for the field (a Date, a List); nothing when it
  /// has none.
  Value (*value)(const Field& field);
  /// Lists: calls `each(context, element)` for each element of the list, in
  /// order, as a Field that is valid during that call (nested lists as
  /// fields of kind List, read by the same codec), leaving out what the
  /// list's Value leaves out, so that the elements are those of `value`.
  /// Passes on what `each` raises. Null for a codec of other kinds.
  void (*forEach)(const Field& list, void (*each)(void* context, const Field& element), void* context);
  /// Lists: how many elements forEach gives at most (a hint for reserving).
  std::size_t (*count)(const Field& list);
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
T convertField(const Field& value, const ColumnName& column);

namespace detail {
/// Fills a vector from a codec's elements (FieldCodec::forEach).
template <class T>
struct ListFiller {
  T& elements;
  const ColumnName& column;
  static void add(void* context, const Field& element) {
    auto* filler = static_cast<ListFiller*>(context);
    filler->elements.push_back(convertField<typename T::value_type>(element, filler->column));
  }
};
}  // namespace detail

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
      T elements;
      if (value.kind == Kind::List && value.codec && value.codec->forEach) {
        // Straight from the engine's text: no Value for the list or its elements.
        elements.reserve(value.codec->count(value));
        detail::ListFiller<T> filler{elements, column};
        value.codec->forEach(value, &detail::ListFiller<T>::add, &filler);
        return elements;
      }
      const List& list = detail::toList(value, column);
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

inline Field Record::field(std::size_t i) const {
  if (i >= count_) noSuchColumn(i);
  // A record of values has them from the start.
  if (!engineRow_) return Field::of(values_.load(std::memory_order_relaxed)[i]);
  const std::uint8_t form = fieldForms()[i];
  const char* bytes = fieldBytes();
  const char* begin = bytes + (i ? fieldEnds()[i - 1] : 0);
  const char* end = bytes + fieldEnds()[i];
  if (form & kIsValue) {
    // A Value's bytes start at the next multiple of 8.
    const std::size_t offset = (static_cast<std::size_t>(begin - bytes) + 7) & ~std::size_t{7};
    return Field::of(*reinterpret_cast<const Value*>(bytes + offset));
  }
  Field field;
  field.kind = static_cast<Kind>(form & kKindBits);
  if (form & kHasNumber) {
    if (field.kind == Kind::Float || field.kind == Kind::Double) std::memcpy(&field.real, begin, 8);
    else std::memcpy(&field.integer, begin, 8);
    begin += 8;
  }
  if (form & kHasCodec) {
    std::memcpy(static_cast<void*>(&field.codec), begin, sizeof field.codec);
    begin += 8;
  }
  field.data = {begin, static_cast<std::size_t>(end - begin)};
  return field;
}

inline void RecordBuilder::addBytes(Kind kind, std::string_view data) {
  if (data.size() > capacity_ - used_) reserveBytes(data.size());
  if (!data.empty()) std::memcpy(bytes_.get() + used_, data.data(), data.size());
  used_ += data.size();
  nextColumn(static_cast<std::uint8_t>(kind));
}

inline void RecordBuilder::nextColumn(std::uint8_t form) {
  if (column_ >= forms_.size()) throw std::length_error("More fields than columns in a record");
  forms_[column_] = form;
  ends_[column_++] = static_cast<std::uint32_t>(used_);
}

inline void RecordBuilder::add(const Field& field) {
  constexpr unsigned kPlain = 1u << static_cast<unsigned>(Kind::Null) | 1u << static_cast<unsigned>(Kind::Empty) |
                              1u << static_cast<unsigned>(Kind::Text) | 1u << static_cast<unsigned>(Kind::Literal) |
                              1u << static_cast<unsigned>(Kind::Bytes);
  if (engineRows_ && !field.value && !field.codec && (kPlain >> static_cast<unsigned>(field.kind) & 1u))
    addBytes(field.kind, field.data);
  else
    addField(field);
}

template <class T>
T Record::get(std::string_view column) const {
  return convertField<T>(field(indexOf(column)), column);
}

template <class T, class I, std::enable_if_t<std::is_integral_v<I>, int>>
T Record::get(I index) const {
  // A negative index becomes one past every column, which field() refuses.
  const auto i = static_cast<std::size_t>(index);
  return convertField<T>(field(i), ColumnName(this, i, [](const void* record, std::size_t column) {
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
