// PostgreSQL value codecs: the pure functions with which the Postgres module
// turns the server's text output into Korvel values, and byte buffers and
// lists into SQL literals.
//
// Every decoder here reads server data and is safe on any bytes: it reads
// only the `length` bytes it is given (a NUL among them ends the text, as it
// would end a libpq value), never writes into them, and never raises. A
// decoder that cannot make sense of its text gives an empty Value
// ("nothing"), which the caller passes on.
//
// Thread-safety: all functions may be called from any thread at once. The
// shared values (null marker, zones, "YES"/"NO") are made on first use under
// the C++ guarantee for function-local statics and are read-only afterwards.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/date.h"
#include "korvel/korvel.h"
#include "korvel/value.h"

namespace korvel::pg {

// ---- Type OIDs -------------------------------------------------------------

// The OIDs of the server's catalogue that the module reads or sends by type.
enum TypeOid : std::uint32_t {
  kUnknown = 0, kBool = 16, kBytea = 17, kChar = 18, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26,
  kFloat4 = 700, kFloat8 = 701, kDate = 1082, kTime = 1083,
  kTimestamp = 1114, kTimestampTz = 1184, kNumeric = 1700,
  kBoolArray = 1000, kByteaArray = 1001, kCharArray = 1002, kInt2Array = 1005, kInt4Array = 1007,
  kTextArray = 1009, kBpcharArray = 1014, kVarcharArray = 1015, kInt8Array = 1016,
  kFloat4Array = 1021, kFloat8Array = 1022, kTimestampArray = 1115, kDateArray = 1182,
  kTimeArray = 1183, kTimestampTzArray = 1185, kCstringArray = 1263,
};

// ---- Shared values -------------------------------------------------------

// The null marker put where a field or array element is SQL NULL.
const Value& nullMarker() noexcept;
// Entry i is the fixed zone (i - 23) hours east of UTC; entry 23 is UTC.
// Whole-hour offsets of timestamps take their zone from here.
const std::array<Ref<TimeZone>, 47>& zones();
// The texts that booleans decode to.
const Value& yesText();
const Value& noText();

// Whether a type OID holds dates or times (or arrays of them), whose text
// depends on the session's DateStyle.
bool isDateTimeType(std::uint32_t typeOid) noexcept;

// ---- bytea ---------------------------------------------------------------

// The number of characters copyEscapedBLOB writes for `blob`: E'...' with the
// bytea escape form inside. Raises InvalidArgumentException when that count
// does not fit 32 bits, since callers size their buffer from it.
std::uint32_t lengthOfEscapedBLOB(const Bytes& blob);

// Writes the escaped form of `blob` at `into`, which must have room for
// lengthOfEscapedBLOB(blob) characters; writes no NUL. Returns the count
// written (equal to lengthOfEscapedBLOB).
std::uint32_t copyEscapedBLOB(const Bytes& blob, char* into) noexcept;

// A new byte buffer from bytea text in the hex form (\x and two hex digits
// per byte) or the escape form (\\ for a backslash, \ooo for any byte, other
// characters as they are). Reads at most `length` bytes, ending at a NUL
// among them; a null `text` counts as empty. Never fails: characters that
// are not digits produce bytes by the same arithmetic, an unpaired final hex
// digit is ignored, and a backslash with fewer than three characters after
// it (an incomplete escape) stands for itself.
Value dataFromBLOB(const char* text, std::size_t length);
// The same for a NUL-terminated text (null counts as empty).
Value dataFromBLOB(const char* text);
// The bytes dataFromBLOB gives for the same text, into a buffer the caller
// keeps (resized to fit), without making a Value.
void dataFromBLOBInto(const char* text, std::size_t length, std::string& into);

// ---- Timestamps ------------------------------------------------------------

// The calendar formats of the dates the PostgreSQL modules make, in which
// they show themselves as psql shows the server's text in ISO DateStyle: a
// date (2024-01-02, 0044-03-15 BC), a timestamp without time zone
// (2024-01-02 03:04:05.5) and one with (2024-01-02 03:04:05.5+01,
// 1850-06-01 12:00:00+00:53:28).
inline constexpr std::string_view kDateFormat = "%E-%m-%d%B";
inline constexpr std::string_view kTimestampFormat = "%E-%m-%d %H:%M:%S%.%B";
inline constexpr std::string_view kTimestampTzFormat = "%E-%m-%d %H:%M:%S%.%#z%B";

// The date of a timestamp in the server's ISO layout, or nothing:
//   YYYY-MM-DD                           midnight, local zone
//   YYYY-MM-DD HH:MM:SS[.f][zone]        f: 1 or more digits (microseconds
//                                        kept, further digits skipped)
//   zone: +HH, +HH:MM, +HH:MM:SS, +HHMM (or -); without one the local zone.
//   Years of four digits or more, and a trailing " BC" for the years before
//   the common era, are read exactly; "infinity" and "-infinity" give the
//   distant future and past. Anything after what is read is ignored.
// Nothing for a text that is not in this layout or names a year a date
// cannot hold (the server's timestamps all fit). Whole-hour zones come from
// zones(); the result's calendar format is kDateFormat, kTimestampFormat or
// kTimestampTzFormat by what the text holds. Reads at most `length` bytes.
Value newDateFromBuffer(const char* text, std::size_t length);
// The instant newDateFromBuffer reads from the same text, in microseconds
// since 2001-01-01 UTC as a Date counts them, without making a Date; nothing
// where it gives nothing.
std::optional<std::int64_t> microsecondsFromBuffer(const char* text, std::size_t length);

// The text the server reads back as exactly the date's instant (and offset):
// "2024-01-02 03:04:05.123456+01", "0044-03-15 12:00:00+00:53:28 BC",
// "infinity", "-infinity". For literals and parameters.
std::string timestampText(const Date& date);
// The date as a quoted literal: timestampText between apostrophes.
std::string quoteDate(const Date& date);

// ---- Arrays ----------------------------------------------------------------

// How the elements of an array are converted; the letters are the kinds'
// historical character codes.
enum class ElementKind : char {
  Text = 0,         // every element a text
  Boolean = 'B',    // unquoted: "YES" when it starts with t, else "NO"
  Bytes = 'D',      // byte buffers through dataFromBLOB
  Float = 'F',      // unquoted: literal texts
  Integer = 'I',    // unquoted: literal texts
  Timestamp = 'T',  // dates through newDateFromBuffer
};

// Parses the array text at `from` (which must point at its opening brace and
// lie before `end`) into `list`, one nested List per inner brace level. An
// unquoted NULL becomes nullMarker(); elements that convert to nothing are
// left out. Returns the position just after this array's closing brace, or
// where the text ends (at `end` or a NUL). The text is only read. Returns
// `from` unchanged when it does not point at a brace.
const char* parseIntoArray(List& list, ElementKind kind, const char* from, const char* end);
// The same elements in a new list (empty when `from` is not at a brace),
// each list sized to its elements: what queries use.
Ref<List> newArrayFromText(ElementKind kind, const char* from, const char* end);

// ---- Fields ------------------------------------------------------------------

// What field decoding reads from the client.
struct DecodeContext {
  bool shouldTrim = false;  // drop trailing white space of text fields
  unsigned debugging = 0;   // 3 and up: each parsed array goes to the process log
};

// The element kind of the array types that newParseField decodes into lists
// (when their text starts with a brace; an array with explicit bounds stays a
// text); nothing for every other type.
std::optional<ElementKind> arrayElementKind(std::uint32_t typeOid) noexcept;

// What a column of the type holds, for display: psql aligns the integer,
// floating-point, numeric, money and object-identifier types right, and
// shows booleans (also inside arrays) as t and f.
ColumnFamily columnFamilyOf(std::uint32_t typeOid) noexcept;

// The value of one non-null field of `length` bytes whose column has type
// `typeOid`: texts, literal texts for integers, floats and numeric, "YES"/"NO" for
// booleans, byte buffers for bytea, dates for timestamps, lists for the
// known array types. Nothing when a timestamp does not parse or a text is
// not valid UTF-8 (ASCII for date and time). Reads at most `length` bytes.
Value newParseField(const char* text, std::uint32_t typeOid, std::size_t length,
                    const DecodeContext& context);

// ---- Text literals ----------------------------------------------------------

// A string literal that the server reads back as `text` whatever the
// session's standard_conforming_strings: '...' with apostrophes doubled for
// a text without a backslash, E'...' with backslashes doubled too for one
// with. A session setting changed by RESET ALL, SET or a pooler's DISCARD
// ALL therefore cannot turn a quoted text into SQL. A text holding a NUL byte
// raises InvalidArgumentException: no PostgreSQL text can hold one.
std::string quoteText(std::string_view text);

// ---- Parameters ------------------------------------------------------------

// The text form of a boolean, number or date parameter as the server reads
// it (t/f, digits, the shortest float that reads back exactly, NaN and
// Infinity, timestampText), into `text`, and its type OID; false for any
// other kind (texts, literal texts, byte buffers, NULL), whose form depends
// on how it is sent. Bound parameters and COPY rows both take this form.
bool typedParameterText(const Value& value, std::string& text, std::uint32_t& typeOid);

// ---- Array literals --------------------------------------------------------

// Appends `list` as ARRAY[...] to `into` and returns `into`. Elements: nested
// lists as nested ARRAY[...]; texts through client.quoteString when
// quotingStrings, else as they are; dates as client.quote(date) followed by
// "::timestamp with time zone"; byte buffers as the escaped bytea constant
// followed by "::bytea"; anything else (numbers, literal texts, the null
// marker) through client.quote. Raises InternalInconsistencyException when
// `list` is not a list, and passes on what client.quote raises; in both
// cases `into` is left as it was.
std::string& quoteArray(const Value& list, std::string& into, bool quotingStrings, Korvel& client);
// The same into a new text (room for 1000 characters).
std::string quoteArray(const Value& list, bool quotingStrings, Korvel& client);

}  // namespace korvel::pg
