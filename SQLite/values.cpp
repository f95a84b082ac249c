#include "KorvelSQLite.h"

#include <sqlite3.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>

#include "sqlite_support.h"

namespace korvel {

namespace sqlite {

// One column of the current row as the engine holds it, by the stored
// value's own type. One column call per field: the value's own readers then
// give its type and contents. The column's value is "unprotected" (not
// guarded by the engine's mutex); connections run in multi-thread mode under
// the client's lock, so nothing else touches it meanwhile.
Field columnField(sqlite3_stmt* stmt, int column) {
  sqlite3_value* value = sqlite3_column_value(stmt, column);
  switch (sqlite3_value_type(value)) {
    case SQLITE_INTEGER: return Field::int64(sqlite3_value_int64(value));
    case SQLITE_FLOAT: return Field::float64(sqlite3_value_double(value));
    case SQLITE_TEXT: {
      const char* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
      // The engine's length is the text's: a NUL byte inside it is kept.
      const std::string_view whole(text ? text : "", static_cast<std::size_t>(sqlite3_value_bytes(value)));
      // Bytes stored as TEXT that are not UTF-8 (written by another program,
      // or by a cast from a BLOB) are kept as the byte buffer they are rather
      // than lost.
      return isValidUTF8(whole) ? Field::text(whole) : Field::bytes(whole);
    }
    case SQLITE_BLOB: {
      const char* data = static_cast<const char*>(sqlite3_value_blob(value));
      return Field::bytes({data ? data : "", static_cast<std::size_t>(sqlite3_value_bytes(value))});
    }
    default: return Field::null();
  }
}

Field recordField(sqlite3_stmt* stmt, int column) {
  const Field field = columnField(stmt, column);
  switch (field.kind) {
    case Kind::Int64:
      if (field.integer >= INT32_MIN && field.integer <= INT32_MAX)
        return Field::int32(static_cast<std::int32_t>(field.integer));
      return field;
    case Kind::Null: return Field::empty();
    default: return field;
  }
}

Value columnValue(sqlite3_stmt* stmt, int column) { return recordField(stmt, column).toValue(); }

std::string dateText(const Date& date) {
  const std::int64_t year = date.isDistantPast() || date.isDistantFuture() ? -1 : date.civil(*TimeZone::utc()).year;
  if (year < 0 || year > 9999)
    throw InvalidArgumentException(format(
        "Cannot write the date %s for SQLite: its date format holds the years 0000 to 9999", date.description()));
  return date.format("%Y-%m-%d %H:%M:%S.%f", *TimeZone::utc());
}

// Binds one value at the index, as every statement's parameters are bound;
// the engine's result code. The value is bound without a copy (a date's
// text is copied by the engine). `number` names the parameter in errors.
int bindValue(sqlite3_stmt* stmt, int i, const Value& value, std::size_t number) {
  switch (value.kind()) {
    case Kind::Boolean:
    case Kind::Int32:
    case Kind::Int64: return sqlite3_bind_int64(stmt, i, value.asInt64());
    case Kind::Float:
    case Kind::Double:
      // The engine would store NaN as NULL.
      if (std::isnan(value.asDouble()))
        throw InvalidArgumentException(format("Parameter $%u is NaN, which SQLite cannot store (it would become NULL)",
                                              static_cast<unsigned>(number)));
      return sqlite3_bind_double(stmt, i, value.asDouble());
    case Kind::Text:
    case Kind::Literal: {
      const std::string_view text = value.text();
      return sqlite3_bind_text64(stmt, i, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
    }
    case Kind::Bytes: {
      const Bytes* bytes = value.asBytes();
      return sqlite3_bind_blob64(stmt, i, bytes->length() ? bytes->data() : static_cast<const void*>(""),
                                 bytes->length(), SQLITE_STATIC);
    }
    case Kind::Date: {
      const std::string text = dateText(*value.asDate());
      return sqlite3_bind_text64(stmt, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    default: return sqlite3_bind_null(stmt, i);
  }
}

// Binds the parameters each `$N` of the statement names. The host has
// checked the placeholders it found; the engine also reads `?`, `:name` and
// `@name`, which would silently stay NULL, so they are refused here. The
// values are bound without a copy: they outlive the statement's use.
void bindParameters(sqlite3* db, sqlite3_stmt* stmt, std::span<const Value> parameters) {
  const int count = sqlite3_bind_parameter_count(stmt);
  for (int i = 1; i <= count; ++i) {
    const char* name = sqlite3_bind_parameter_name(stmt, i);
    std::size_t number = 0;
    if (name && name[0] == '$') {
      const char* end = name + std::strlen(name);
      const auto [last, error] = std::from_chars(name + 1, end, number);
      if (error != std::errc() || last != end) number = 0;
    }
    if (number == 0 || number > parameters.size())
      throw InvalidArgumentException(format("SQLite parameter '%s' is not one of $1 to $%u; write placeholders as $N",
                                            name ? name : "?", static_cast<unsigned>(parameters.size())));
    const int rc = bindValue(stmt, i, parameters[number - 1], number);
    if (rc != SQLITE_OK)
      raiseError(db, format("Unable to bind parameter $%u: %s", static_cast<unsigned>(number), sqlite3_errmsg(db)));
  }
}

namespace {

// The characters of UTF-8 text: the bytes that begin one.
std::size_t charactersIn(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

}  // namespace

Value errorInfo(sqlite3* db, std::string_view text, std::size_t start) {
  auto info = makeRef<Dictionary>(3);
  info->set(std::string(kMessageKey), Value::text(sqlite3_errmsg(db)));
  info->set(std::string(kErrorNumberKey), Value::int32(sqlite3_extended_errcode(db)));
  const int offset = sqlite3_error_offset(db);
  if (offset >= 0 && !text.empty() && start + static_cast<std::size_t>(offset) <= text.size())
    info->set(std::string(kPositionKey),
              Value::int32(static_cast<std::int32_t>(charactersIn(text.substr(0, start + offset)) + 1)));
  return Value(info);
}

void raiseError(sqlite3* db, std::string reason, std::string_view text, std::size_t start) {
  throw SQLException(std::move(reason), errorInfo(db, text, start));
}

}  // namespace sqlite

std::uint32_t KorvelSQLite::lengthOfEscapedBLOB(const Bytes& blob) {
  // The literal's length must fit the 32-bit count, or the caller would size
  // its buffer from a wrapped-around number and the copy would overrun it.
  if (blob.length() > (UINT32_MAX - 3u) / 2u)
    throw InvalidArgumentException(format("Byte buffer of %u bytes is too long for an SQLite literal",
                                          static_cast<unsigned long long>(blob.length())));
  return 2u * static_cast<std::uint32_t>(blob.length()) + 3u;
}

std::uint32_t KorvelSQLite::copyEscapedBLOB(const Bytes& blob, char* into) {
  static const char hex[] = "0123456789ABCDEF";
  const std::uint32_t length = static_cast<std::uint32_t>(blob.length());
  const std::uint8_t* bytes = blob.data();
  char* out = into;
  *out++ = 'X';
  *out++ = '\'';
  for (std::uint32_t i = 0; i < length; ++i) {
    *out++ = hex[bytes[i] >> 4];
    *out++ = hex[bytes[i] & 15];
  }
  *out++ = '\'';
  return static_cast<std::uint32_t>(out - into);
}

std::string KorvelSQLite::quote(const Value& value) {
  if (const Date* date = value.asDate()) return quoteString(sqlite::dateText(*date));
  if (value.kind() == Kind::Float || value.kind() == Kind::Double) {
    const double d = value.asDouble();
    if (std::isnan(d)) throw InvalidArgumentException("Cannot quote NaN: SQLite has no NaN (it would store NULL)");
    // The engine reads a number too large for a double as infinity.
    if (std::isinf(d)) return d < 0 ? "-9e999" : "9e999";
  }
  return Korvel::quote(value);
}

}  // namespace korvel
