/// @file
/// Bound parameters: values passed beside a statement instead of spliced into
/// its text.
///
///   db->execute(korvel::SQL("INSERT INTO t (id, name, data) VALUES ($1, $2, $3)"),
///               42, name, korvel::Value::bytes(buffer));
///   auto rows = db->query("SELECT name FROM t WHERE id = $1 AND day > $2", 42, since);
///
/// Placeholders are `$1`, `$2`, ... on every backend: `$N` stands for the Nth
/// parameter and may appear more than once. A `$` followed by digits is a
/// placeholder wherever the engine would read one: not inside a quoted text
/// ('costs $1'), a quoted name ("col$1"), a comment, a PostgreSQL
/// dollar-quoted body ($$ ... $1 ... $$), and not in the middle of a name
/// (price$1). So a literal `$1` is written inside quotes, as the engine
/// would read it anyway. Every parameter must be used, and no placeholder may
/// go beyond the parameters given: anything else raises
/// InvalidArgumentException before the engine sees the statement.
///
/// A parameter is typed from its C++ type:
///   bool                       boolean (SQLite and MySQL: 1 or 0)
///   integers up to 32 bits     32-bit integer (PostgreSQL int4)
///   64-bit integers            64-bit integer (PostgreSQL int8); an unsigned
///                              one above INT64_MAX raises
///   float, double              float4 / float8
///   texts (std::string,        text; bytes that are not valid UTF-8 raise
///   std::string_view, char*)   InvalidArgumentException
///   std::span<const std::byte>,
///   std::vector<std::byte>,    a byte buffer, sent as binary where the engine
///   Value::bytes(...)          takes binary parameters (PostgreSQL, SQLite)
///   system_clock time points   a date, exactly: a time point finer than a
///                              microsecond (system_clock::now() counts
///                              nanoseconds) raises unless it is a whole
///                              microsecond, since no engine keeps more; round
///                              it first (std::chrono::floor<microseconds>)
///   std::optional<T>,          NULL when empty
///   std::nullopt, nullptr,
///   Value::null()
///   korvel::Value              as it is (texts, literals, numbers, dates,
///                              byte buffers, the null marker)
///
/// PostgreSQL binds parameters in the protocol (PQexecParams) and SQLite
/// through sqlite3_bind_*; MySQL and ECPG write each parameter into the
/// statement as the backend's quoted literal (quote()), which the engine reads
/// back exactly. PostgreSQL types texts as "unknown", so the server infers
/// the column's type (a date, a json, an enum) from where the text stands.
#pragma once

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
#include <type_traits>
#include <vector>

#include "korvel/date.h"
#include "korvel/exception.h"
#include "korvel/value.h"

namespace korvel {

/// A statement text with `$N` placeholders, for Korvel::execute's parameter
/// form (execute of plain texts joins them as fragments instead).
struct SQL {
  /// The statement; must outlive the call it is passed to.
  explicit SQL(std::string_view statement) noexcept : text(statement) {}
  /// The statement.
  std::string_view text;
};

/// How an engine's SQL text is read, as far as finding placeholders needs.
struct SQLDialect {
  /// '...' and "..." take backslash escapes (MySQL outside NO_BACKSLASH_ESCAPES).
  bool backslashEscapes = false;
  /// E'...' takes backslash escapes (PostgreSQL).
  bool escapeStrings = false;
  /// $tag$ ... $tag$ quotes a body (PostgreSQL).
  bool dollarQuotes = false;
  /// # starts a comment to the end of the line (MySQL).
  bool hashComments = false;
  /// /* */ comments nest (PostgreSQL).
  bool nestedComments = false;
  /// [name] is a quoted name (SQLite).
  bool bracketNames = false;
};

/// One `$N` found in a statement.
struct Placeholder {
  std::size_t offset;  ///< of the `$`
  std::size_t length;  ///< of `$N`
  std::size_t number;  ///< N
};

/// The placeholders of a statement read in the dialect, in order. Raises
/// InvalidArgumentException for `$0` or a number too large to be one.
std::vector<Placeholder> findPlaceholders(std::string_view statement, const SQLDialect& dialect);

/// The statement with each comment replaced by spaces (line breaks kept, so
/// that positions in error messages stay right), for an engine library that
/// would read placeholders inside comments.
std::string withBlankComments(std::string_view statement, const SQLDialect& dialect);

/// The statement as a library must be given it that looks for `$N`
/// placeholders everywhere but between apostrophes (libecpg, which reads
/// "too few arguments" into them): comments replaced by spaces as
/// withBlankComments does, and, in the PostgreSQL dialect, each text or name
/// that the library would misread written in an equivalent form it reads
/// right. An E'...' string with \' gets '' instead; a $tag$...$tag$ text that
/// holds an apostrophe or `$` and a digit becomes an E'...' string with `$`
/// as \044; a quoted name with either, and a name such as price$1, become
/// U&"..." names with \0024 and \0027. The server reads the result as it
/// reads the statement. Raises as findPlaceholders does.
std::string withPlainQuoting(std::string_view statement, const SQLDialect& dialect);

/// Raises InvalidArgumentException unless the placeholders use each of the
/// `count` parameters and none beyond them.
void checkPlaceholders(const std::vector<Placeholder>& placeholders, std::size_t count);

namespace detail {

template <class T>
struct IsParameterOptional : std::false_type {};
template <class T>
struct IsParameterOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsParameterTime : std::false_type {};
template <class D>
struct IsParameterTime<std::chrono::time_point<std::chrono::system_clock, D>> : std::true_type {};

/// Raises InvalidArgumentException "Parameter $N is not valid UTF-8".
[[noreturn]] void invalidTextParameter(std::size_t number);
/// Raises InvalidArgumentException "Parameter $N ...: WHY".
[[noreturn]] void invalidParameter(std::size_t number, std::string_view why);
/// A date Value of `count` ticks since 1970-01-01 UTC, each `num`/`den`
/// microseconds long (one of them 1); raises InvalidArgumentException naming
/// parameter `number` when that is not a whole microsecond or lies outside
/// the years a date holds.
Value dateFromTicks(std::int64_t count, std::intmax_t num, std::intmax_t den, std::size_t number);

/// The date a system_clock time point binds as.
template <class D>
Value dateParameter(const std::chrono::time_point<std::chrono::system_clock, D>& point, std::size_t number) {
  if constexpr (std::chrono::treat_as_floating_point_v<typename D::rep>) {
    const double micros = std::chrono::duration<double, std::micro>(point.time_since_epoch()).count();
    if (!(std::fabs(micros) < 9.2e18) || std::floor(micros) != micros)
      invalidParameter(number, "a time point that is not a whole number of microseconds cannot be bound");
    return dateFromTicks(static_cast<std::int64_t>(micros), 1, 1, number);
  } else {
    using Unit = std::ratio_divide<typename D::period, std::micro>;
    static_assert(Unit::num == 1 || Unit::den == 1,
                  "a time point's unit must be a whole multiple or a whole fraction of a microsecond");
    return dateFromTicks(static_cast<std::int64_t>(point.time_since_epoch().count()), Unit::num, Unit::den, number);
  }
}

}  // namespace detail

/// The Value a C++ argument binds as; `number` (from 1) names it in errors.
template <class P>
Value toParameter(const P& parameter, std::size_t number) {
  if constexpr (std::is_same_v<P, Value>) {
    switch (parameter.kind()) {
      case Kind::List:
      case Kind::Dictionary:
      case Kind::Record:
      case Kind::Object: detail::invalidParameter(number, "lists, dictionaries and records cannot be bound");
      case Kind::Empty: return Value::null();
      default: return parameter;
    }
  } else if constexpr (detail::IsParameterOptional<P>::value) {
    return parameter ? toParameter(*parameter, number) : Value::null();
  } else if constexpr (std::is_same_v<P, std::nullopt_t> || std::is_same_v<P, std::nullptr_t>) {
    return Value::null();
  } else if constexpr (std::is_same_v<P, bool>) {
    return Value::boolean(parameter);
  } else if constexpr (std::is_integral_v<P> && (sizeof(P) < 4 || (sizeof(P) == 4 && std::is_signed_v<P>))) {
    return Value::int32(static_cast<std::int32_t>(parameter));
  } else if constexpr (std::is_integral_v<P>) {
    if constexpr (std::is_unsigned_v<P> && sizeof(P) == 8) {
      if (parameter > static_cast<P>(std::numeric_limits<std::int64_t>::max()))
        detail::invalidParameter(number, "an unsigned integer above 9223372036854775807 has no SQL integer type");
    }
    return Value::int64(static_cast<std::int64_t>(parameter));
  } else if constexpr (std::is_same_v<P, float>) {
    return Value::float32(parameter);
  } else if constexpr (std::is_same_v<P, double>) {
    return Value::float64(parameter);
  } else if constexpr (std::is_convertible_v<const P&, std::string_view>) {
    const std::string_view text(parameter);
    Value value = Value::text(text);
    if (value.isEmpty()) detail::invalidTextParameter(number);
    return value;
  } else if constexpr (std::is_convertible_v<const P&, std::span<const std::byte>>) {
    const std::span<const std::byte> bytes(parameter);
    return Value::bytes(bytes.data(), bytes.size());
  } else if constexpr (detail::IsParameterTime<P>::value) {
    return detail::dateParameter(parameter, number);
  } else {
    static_assert(sizeof(P) == 0, "no SQL parameter type for this C++ type");
  }
}

/// The Values of a call's parameters, in order.
template <class... P>
std::vector<Value> toParameters(const P&... parameters) {
  std::vector<Value> values;
  values.reserve(sizeof...(P));
  std::size_t number = 0;
  (values.push_back(toParameter(parameters, ++number)), ...);
  return values;
}

}  // namespace korvel
