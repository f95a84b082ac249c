// Value conversions: byte buffers to and from SQL and bytea text, dates and
// texts into caller-owned buffers, and column texts into values.
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "timestamp_text.h"
#include "KorvelECPG.h"
#include "ecpg_support.h"
#include "korvel/date.h"
#include "pg_values.h"

namespace korvel {

// Goes through the shared pg::quoteText, so texts are quoted the same way here as there.
std::string KorvelECPG::quoteString(std::string_view text) const { return pg::quoteText(text); }

// Dates are quoted with pg::quoteDate; every other value falls back to the host's Korvel::quote.
std::string KorvelECPG::quote(const Value& value) {
  if (const Date* date = value.asDate()) return pg::quoteDate(*date);
  return Korvel::quote(value);
}

namespace {

// Printable ASCII, space (32) through tilde (126); every other byte is written in octal by the
// escaping below.
bool isPlain(std::uint8_t b) noexcept { return b >= 32 && b <= 126; }

// The characters one byte takes inside the statement literal.
std::uint32_t literalWidth(std::uint8_t b) noexcept {
  // The width has to match exactly what copyEscapedBLOB writes for each branch. Non-printable
  // bytes and ':' take two backslashes plus three octal digits, so byte 10 becomes \\012, which is
  // 5 characters.
  if (!isPlain(b) || b == ':') return 5;
  if (b == '\\') return 4;
  if (b == '\'') return 2;
  return 1;
}

// Writes three octal digits, most significant first; b >> 6 is at most 3 for a byte. For example,
// ':' (58) gives 0, 7, 2.
char* writeOctal(char* out, std::uint8_t b) noexcept {
  *out++ = static_cast<char>('0' + (b >> 6));
  *out++ = static_cast<char>('0' + ((b >> 3) & 7));
  *out++ = static_cast<char>('0' + (b & 7));
  return out;
}

// E, the two apostrophes.
constexpr std::uint64_t kLiteralFrame = 3;

}  // namespace

// The E prefix makes backslashes escapes whatever the server's
// standard_conforming_strings says; without it, a server with the setting on
// (the default) would store \\072 as two backslash bytes and 072.
std::uint32_t KorvelECPG::lengthOfEscapedBLOB(const Bytes& blob) {
  // The sum is kept in 64 bits so that it cannot wrap before it is checked against the 32-bit
  // limit. For the bytes 'a', 0, '\'' it is 3 + 1 + 5 + 2 = 11.
  std::uint64_t length = kLiteralFrame;
  for (std::uint8_t b : blob.view()) length += literalWidth(b);
  if (length > std::numeric_limits<std::uint32_t>::max())
    throw InvalidArgumentException(format("Byte buffer of %u bytes is too long for a statement literal",
                                          static_cast<unsigned long long>(blob.length())));
  return static_cast<std::uint32_t>(length);
}

// Writes exactly lengthOfEscapedBLOB(blob) characters with no terminating NUL, so `into` must be
// at least that long. The branches follow the same order and widths as literalWidth.
std::uint32_t KorvelECPG::copyEscapedBLOB(const Bytes& blob, char* into) {
  char* out = into;
  *out++ = 'E';
  *out++ = '\'';
  for (std::uint8_t b : blob.view()) {
    if (!isPlain(b) || b == ':') {
      *out++ = '\\';
      *out++ = '\\';
      out = writeOctal(out, b);
    } else if (b == '\'') {
      *out++ = '\\';
      *out++ = '\'';
    } else if (b == '\\') {
      // The E'' literal halves the four backslashes to two, and bytea input then reads those two
      // as one backslash byte.
      out = std::fill_n(out, 4, '\\');
    } else {
      *out++ = static_cast<char>(b);
    }
  }
  *out++ = '\'';
  return static_cast<std::uint32_t>(out - into);
}

std::string KorvelECPG::blobFromData(const Bytes& data) {
  std::size_t size = 0;
  // A first pass computes the exact size for reserve. This is the bytea escape form without the
  // string-literal layer: ':' and '\'' stay one character here, a non-printable byte is a
  // backslash plus three octal digits, and a backslash is doubled.
  for (std::uint8_t b : data.view()) size += !isPlain(b) ? 4 : b == '\\' ? 2 : 1;
  std::string text;
  text.reserve(size);
  for (std::uint8_t b : data.view()) {
    if (!isPlain(b)) {
      // Only the first element is set; writeOctal fills the other three, and append copies exactly
      // 4 characters, so no terminator is needed.
      char octal[4] = {'\\'};
      writeOctal(octal + 1, b);
      text.append(octal, 4);
    } else if (b == '\\') {
      text.append("\\\\");
    } else {
      text.push_back(static_cast<char>(b));
    }
  }
  return text;
}

Value KorvelECPG::dataFromBlob(const char* text) { return pg::dataFromBLOB(text); }

// Fills length + 1 bytes: at most `length` text bytes, then zeros through toBuffer[length].
// Returns true only when the whole text fitted. An empty optional zero-fills the buffer and
// returns true.
bool KorvelECPG::dbFromString(const std::optional<std::string>& string, char* toBuffer, std::int32_t length) {
  if (length <= 0) throw InvalidArgumentException(format("-%@: length too small (%d)", "dbFromString", length));
  if (toBuffer == nullptr) throw InvalidArgumentException(format("-%@: buffer is null", "dbFromString"));
  const std::string_view text = string ? std::string_view(*string) : std::string_view();
  const auto room = static_cast<std::size_t>(length);
  std::size_t n = std::min(text.size(), room);
  // Whole characters only: back up over continuation bytes of a character
  // that the cut would split.
  if (n < text.size())
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  // The guard skips the copy when n is 0, where an empty view's data pointer need not be valid.
  if (n > 0) std::memcpy(toBuffer, text.data(), n);
  std::memset(toBuffer + n, 0, room + 1 - n);
  return n == text.size();
}

// A Date is written as its timestamp text and an empty value as an all-zero buffer; any other kind
// of value raises.
bool KorvelECPG::dbFromDate(const Value& date, char* toBuffer, std::int32_t length) {
  std::optional<std::string> text;
  if (const Date* given = date.asDate()) {
    text = pg::timestampText(*given);
  } else if (!date.isEmpty()) {
    throw InvalidArgumentException(format("-%@: not a date: %@", "dbFromDate", date));
  }
  return dbFromString(text, toBuffer, length);
}

// A null buffer or a count of 0 or less gives an empty text. Trailing bytes up to 32 (spaces,
// control characters, NUL) are dropped, so "ab  \0" with n = 5 gives "ab".
Value KorvelECPG::dbToStringFromBuffer(const char* buffer, std::int32_t n) {
  std::size_t length = n > 0 && buffer ? static_cast<std::size_t>(n) : 0;
  while (length > 0 && static_cast<unsigned char>(buffer[length - 1]) <= 32) --length;
  return Value::text(std::string_view(buffer ? buffer : "", length));
}

Value KorvelECPG::dbToDateFromBuffer(const char* buffer, std::int32_t length) {
  return common::dbToDateFromBuffer(buffer, length);
}

namespace ecpg {

namespace {

// Type OIDs of the server's built-in types.
enum Oid : std::uint32_t {
  kBool = 16,
  kBytea = 17,
  kChar = 18,
  kName = 19,
  kInt8 = 20,
  kInt2 = 21,
  kInt4 = 23,
  kText = 25,
  kFloat4 = 700,
  kFloat8 = 701,
  kBpchar = 1042,
  kVarchar = 1043,
  kDate = 1082,
  kTime = 1083,
  kTimestamp = 1114,
  kTimestamptz = 1184,
  kInterval = 1186,
  kTimetz = 1266,
  kNumeric = 1700,
};

// A numeric's type modifier holds (precision << 16 | scale) + 4; -1 when
// the column has none.
bool hasScaleZero(int typeModifier) { return typeModifier >= 4 && ((typeModifier - 4) & 0xFFFF) == 0; }

// Space and the characters tab through carriage return (9 to 13).
bool isSpace(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Always raises, so a case that calls it never falls through to the next.
[[noreturn]] void unrepresentable(const Column& column, std::string_view text) {
  throw SQLException(format("Cannot represent the value '%s' of column '%s' (type %u)", text, column.name,
                            column.typeOid));
}

template <class T>
Value integer(const Column& column, std::string_view text, Value (*make)(T)) {
  T v{};
  // The whole text must parse. A leading '+', any whitespace, or a value outside T's range raises
  // instead.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (error != std::errc() || end != text.data() + text.size()) unrepresentable(column, text);
  return make(v);
}

// The server writes NaN, Infinity and -Infinity in words; every finite value
// in the shortest form that reads back exactly.
template <class T>
Value floating(const Column& column, std::string_view text, Value (*make)(T)) {
  // from_chars also accepts "inf" and "nan"; the isfinite check below rejects them, so only these
  // exact words give the special values.
  if (text == "NaN") return make(std::numeric_limits<T>::quiet_NaN());
  if (text == "Infinity") return make(std::numeric_limits<T>::infinity());
  if (text == "-Infinity") return make(-std::numeric_limits<T>::infinity());
  T v{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) unrepresentable(column, text);
  return make(v);
}

// Integers that fit 64 bits become int64. Longer digit strings such as 9223372036854775808, and
// any non-integer text, stay exact literals.
Value wholeNumeric(std::string_view text) {
  std::int64_t v = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (error == std::errc() && end == text.data() + text.size()) return Value::int64(v);
  return KorvelNewLiteral(text.data(), text.size());
}

Value text(const Column& column, std::string_view text) {
  Value value = Value::text(text);
  if (value.isEmpty()) unrepresentable(column, text);
  return value;
}

Value date(Korvel& client, const Column& column, std::string_view text) {
  // Goes through the client's virtual dbToDateFromBuffer, so a backend's own override decides how
  // the text is read.
  Value value = client.dbToDateFromBuffer(text.data(), static_cast<std::int32_t>(text.size()));
  // Only a year beyond a date's range (a date column holds years to
  // 5874897) makes a server's text fail here.
  if (!value.asDate())
    throw SQLException(format("Cannot represent the value '%s' of column '%s' (type %u) as a date: dates hold the "
                              "years %d BC to %d",
                              text, column.name, column.typeOid, static_cast<long long>(1 - Date::kMinYear),
                              static_cast<long long>(Date::kMaxYear)));
  return value;
}

Value bytes(const Column& column, std::string_view text) {
  Value value = pg::dataFromBLOB(text.data(), text.size());
  if (!value.asBytes()) unrepresentable(column, text);
  return value;
}

}  // namespace

// Removes isSpace characters from both ends without copying; the view still points into the
// caller's data.
std::string_view trim(std::string_view text) noexcept {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

ColumnKind columnKindFor(std::uint32_t typeOid, int typeModifier) {
  switch (typeOid) {
    case kBool: return ColumnKind::Boolean;
    case kInt2:
    // int2 and int4 both read as 32-bit integers.
    case kInt4: return ColumnKind::Int32;
    case kInt8: return ColumnKind::Int64;
    // The modifier of numeric(10,0) is (10 << 16 | 0) + 4 = 655364, whose scale is 0, so it is
    // WholeNumeric. numeric(10,2) gives 655366 and a bare numeric gives -1; both are ExactNumber.
    case kNumeric: return hasScaleZero(typeModifier) ? ColumnKind::WholeNumeric : ColumnKind::ExactNumber;
    case kFloat4: return ColumnKind::Float;
    case kFloat8: return ColumnKind::Double;
    case kChar:
    case kName:
    case kText:
    case kBpchar:
    case kVarchar: return ColumnKind::Text;
    case kTime:
    case kTimetz:
    // Time and interval texts are always trimmed, whereas plain texts are trimmed only when the
    // client asks for it.
    case kInterval: return ColumnKind::TrimmedText;
    case kDate:
    case kTimestamp:
    case kTimestamptz: return ColumnKind::Date;
    case kBytea: return ColumnKind::Bytes;
    // Array types are recognised through pg::arrayElementKind; any other unknown OID is read as
    // text.
    default: return pg::arrayElementKind(typeOid) ? ColumnKind::Array : ColumnKind::Other;
  }
}

// Reads exactly `length` bytes of `data`, so no terminating NUL is needed. column.kind is expected
// to come from columnKindFor.
Value columnValue(Korvel& client, const Column& column, const char* data, std::size_t length) {
  const std::string_view raw(data, length);
  switch (column.kind) {
    case ColumnKind::Boolean:
      // Only the exact texts "t" and "f" are accepted; anything else raises.
      if (raw == "t") return Value::boolean(true);
      if (raw == "f") return Value::boolean(false);
      unrepresentable(column, raw);
    case ColumnKind::Int32: return integer<std::int32_t>(column, raw, &Value::int32);
    case ColumnKind::Int64: return integer<std::int64_t>(column, raw, &Value::int64);
    case ColumnKind::WholeNumeric: return wholeNumeric(raw);
    case ColumnKind::ExactNumber: return KorvelNewLiteral(raw.data(), raw.size());
    case ColumnKind::Float: return floating<float>(column, raw, &Value::float32);
    case ColumnKind::Double: return floating<double>(column, raw, &Value::float64);
    case ColumnKind::Text: return text(column, client.shouldTrim() ? trim(raw) : raw);
    case ColumnKind::TrimmedText: return text(column, trim(raw));
    // Date texts are always trimmed before parsing, whatever the client's trim setting.
    case ColumnKind::Date: return date(client, column, trim(raw));
    case ColumnKind::Bytes: return bytes(column, raw);
    // As the Postgres module decodes them, so that both give the same lists
    // (an array with explicit bounds is its text there too).
    case ColumnKind::Array: {
      Value value = pg::newParseField(raw.data(), column.typeOid, raw.size(),
                                      pg::DecodeContext{client.shouldTrim(), client.debugging()});
      // An empty parse result means the array text could not be decoded.
      if (value.isEmpty()) unrepresentable(column, raw);
      return value;
    }
    case ColumnKind::Other: {
      Value value = text(column, client.shouldTrim() ? trim(raw) : raw);
      // The negated type OID, as the library numbers types it has no code of
      // its own for.
      if (client.debugging())
        client.debug("Unknown data type (%d) for '%s' ... '%@'", -static_cast<std::int64_t>(column.typeOid),
                     column.name, value);
      return value;
    }
  }
  // Reached only for a kind outside the enumerators; it raises rather than returning a value.
  unrepresentable(column, raw);
}

}  // namespace ecpg

}  // namespace korvel
