#include <chrono>
#include <cstring>
#include <limits>
#include <optional>

#include "pg_values.h"

namespace korvel::pg {
namespace {

// Reads the server's ISO timestamp layout at fixed positions. Every read is
// guarded by the length, so truncated texts fail instead of reading on.
class Reader {
 public:
  Reader(const char* text, std::size_t length)
      : s_(reinterpret_cast<const unsigned char*>(text)), n_(length) {}

  std::size_t size() const noexcept { return n_; }
  bool has(std::size_t at) const noexcept { return at < n_; }
  bool is(std::size_t at, char c) const noexcept { return at < n_ && s_[at] == static_cast<unsigned char>(c); }
  bool isDigit(std::size_t at) const noexcept { return at < n_ && static_cast<unsigned>(s_[at] - '0') < 10u; }
  unsigned digit(std::size_t at) const noexcept { return s_[at] - '0'; }

  // Two digits at `at` no greater than `max`.
  bool twoDigits(std::size_t at, unsigned max, unsigned& value) const noexcept {
    if (!isDigit(at) || !isDigit(at + 1)) return false;
    value = 10 * digit(at) + digit(at + 1);
    return value <= max;
  }

 private:
  const unsigned char* s_;
  std::size_t n_;
};

struct Fields {
  std::int64_t year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::uint32_t microseconds = 0;
  bool hasOffset = false;
  std::int32_t offsetSeconds = 0;
  bool dateAlone = false;  // no time: the server's text of a date
};

// Years beyond this cannot be held by a date; capping keeps the digit loop
// free of overflow whatever the text.
constexpr std::int64_t kYearCap = Date::kMaxYear + 1;

// The year: four digits as the server pads it, or more for years past 9999.
// Gives the position after the digits, or 0 when there are fewer than four.
std::size_t readYear(const Reader& r, std::int64_t& year) {
  std::size_t at = 0;
  year = 0;
  while (r.isDigit(at)) {
    if (year < kYearCap) year = 10 * year + r.digit(at);
    ++at;
  }
  return at >= 4 ? at : 0;
}

// A zone at `at` (just after the seconds or their fraction): a sign, hours,
// then :MM and :SS, or MM. A text without a sign there has no zone, and what
// follows is ignored.
bool readOffset(const Reader& r, std::size_t at, Fields& f) {
  if (!r.is(at, '+') && !r.is(at, '-')) return true;
  const bool negative = r.is(at, '-');
  unsigned hours, minutes = 0, seconds = 0;
  if (!r.twoDigits(at + 1, 23, hours)) return false;
  at += 3;
  if (r.is(at, ':')) {
    if (!r.twoDigits(at + 1, 59, minutes)) return false;
    at += 3;
    // Offsets of local mean time, which the server writes for old dates,
    // carry seconds: +05:53:28.
    if (r.is(at, ':') && !r.twoDigits(at + 1, 59, seconds)) return false;
  } else if (r.isDigit(at) && r.isDigit(at + 1)) {
    if (!r.twoDigits(at, 59, minutes)) return false;
  }
  const std::int32_t total = static_cast<std::int32_t>(hours * 3600 + minutes * 60 + seconds);
  f.hasOffset = true;
  f.offsetSeconds = negative ? -total : total;
  return true;
}

// Hours, minutes, seconds, fraction and zone, from position `at` (the
// separator after the date).
bool readTime(const Reader& r, std::size_t at, Fields& f) {
  if (!r.has(at + 8) || !r.is(at, ' ')) return false;
  if (!r.twoDigits(at + 1, 23, f.hour) || !r.is(at + 3, ':') || !r.twoDigits(at + 4, 59, f.minute) ||
      !r.is(at + 6, ':') || !r.twoDigits(at + 7, 60, f.second))
    return false;
  at += 9;
  if (r.is(at, '.')) {
    ++at;
    if (!r.isDigit(at)) return false;
    // Microseconds, the server's precision; any further digits are skipped.
    std::uint32_t scale = 100000;
    for (; r.isDigit(at); ++at) {
      f.microseconds += r.digit(at) * scale;
      scale /= 10;
    }
  }
  return readOffset(r, at, f);
}

bool readTimestamp(const Reader& r, Fields& f) {
  const std::size_t afterYear = readYear(r, f.year);
  if (afterYear == 0) return false;
  if (!r.is(afterYear, '-') || !r.twoDigits(afterYear + 1, 12, f.month) || f.month == 0 ||
      !r.is(afterYear + 3, '-') || !r.twoDigits(afterYear + 4, 31, f.day) || f.day == 0)
    return false;
  const std::size_t afterDate = afterYear + 6;
  f.dateAlone = r.size() == afterDate;
  if (f.dateAlone) return true;
  return readTime(r, afterDate, f);
}

// The calendar format of a date, by the kind of value the server wrote, so
// that it shows itself as psql shows the value.
const Value& formatFor(bool hasOffset, bool dateAlone) {
  static const Value* const date = new Value(Value::textUnchecked(kDateFormat));
  static const Value* const timestamp = new Value(Value::textUnchecked(kTimestampFormat));
  static const Value* const timestampTz = new Value(Value::textUnchecked(kTimestampTzFormat));
  return hasOffset ? *timestampTz : dateAlone ? *date : *timestamp;
}

// Days from 1970-01-01 to 2001-01-01, where a date's count starts.
constexpr std::int64_t kDays1970To2001 = 11323;
static_assert(kDays1970To2001 * 86400 == static_cast<std::int64_t>(kReferenceDateFromUnix));

Ref<TimeZone> zoneOf(const Fields& f) {
  if (!f.hasOffset) return TimeZone::local();
  if (f.offsetSeconds % 3600 == 0) return zones()[static_cast<std::size_t>(f.offsetSeconds / 3600 + 23)];
  return TimeZone::fixed(f.offsetSeconds);
}

bool endsWith(const char* text, std::size_t length, const char* suffix) {
  const std::size_t n = std::strlen(suffix);
  return length >= n && std::memcmp(text + length - n, suffix, n) == 0;
}

bool equals(const char* text, std::size_t length, const char* word) {
  return length == std::strlen(word) && std::memcmp(text, word, length) == 0;
}

constexpr std::int64_t kDistantPast = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kDistantFuture = std::numeric_limits<std::int64_t>::max();

struct Instant {
  std::int64_t micros;  // since 2001-01-01 UTC, as a Date counts them
  Ref<TimeZone> zone;
  const Value& format;
};

std::optional<Instant> readInstant(const char* text, std::size_t length) {
  if (text == nullptr || length == 0) return std::nullopt;
  if (const void* nul = std::memchr(text, '\0', length)) length = static_cast<const char*>(nul) - text;
  // The words for the ends of time, which every date and timestamp type has;
  // such a date shows itself as the word whatever its format.
  if (equals(text, length, "infinity")) return Instant{kDistantFuture, TimeZone::utc(), formatFor(false, false)};
  if (equals(text, length, "-infinity")) return Instant{kDistantPast, TimeZone::utc(), formatFor(false, false)};
  // The server marks years before the common era with a suffix.
  const bool beforeCommonEra = endsWith(text, length, " BC");
  if (beforeCommonEra) length -= 3;

  Fields f;
  const Reader reader(text, length);
  if (!readTimestamp(reader, f)) return std::nullopt;
  // 1 BC is year 0, 44 BC year -43; the server writes no year 0.
  if (f.year == 0) return std::nullopt;
  const std::int64_t year = beforeCommonEra ? 1 - f.year : f.year;
  if (year < Date::kMinYear || year > Date::kMaxYear) return std::nullopt;
  Ref<TimeZone> zone = zoneOf(f);

  // Wall-clock seconds since 2001 read as if the clock were UTC; the zone's
  // offset at that wall time turns them into the instant. Day 31 of a
  // shorter month counts on into the next month.
  const std::int64_t wall = (daysFromCivil(year, f.month, f.day) - kDays1970To2001) * 86400 + f.hour * 3600 +
                            f.minute * 60 + f.second;
  const std::int32_t offset = f.hasOffset ? f.offsetSeconds : zone->secondsFromGMTForLocal(static_cast<double>(wall));
  const std::int64_t micros = (wall - offset) * 1000000 + f.microseconds;
  if (micros < Date::kFirstMicroseconds || micros > Date::kLastMicroseconds) return std::nullopt;
  return Instant{micros, std::move(zone), formatFor(f.hasOffset, f.dateAlone)};
}

}  // namespace

bool isDateTimeType(std::uint32_t typeOid) noexcept {
  static constexpr std::uint32_t kDateTimeTypes[] = {1082, 1083, 1114, 1184, 1186, 1266,   // date ... timetz
                                                     1182, 1183, 1115, 1185, 1187, 1270};  // their arrays
  for (std::uint32_t type : kDateTimeTypes)
    if (type == typeOid) return true;
  return false;
}

Value newDateFromBuffer(const char* text, std::size_t length) {
  std::optional<Instant> instant = readInstant(text, length);
  if (!instant) return {};
  return Value(makeRef<Date>(std::chrono::microseconds(instant->micros), std::move(instant->zone),
                             instant->format));
}

std::optional<std::int64_t> microsecondsFromBuffer(const char* text, std::size_t length) {
  const std::optional<Instant> instant = readInstant(text, length);
  if (!instant) return std::nullopt;
  return instant->micros;
}

const FieldCodec& timestampCodec() {
  static constexpr FieldCodec codec{[](const Field& field) { return newDateFromBuffer(field.data.data(), field.data.size()); },
                                    nullptr, nullptr};
  return codec;
}

std::string timestampText(const Date& date) {
  // The date's own offset, with its seconds when it has them: the server
  // reads every form it writes.
  return date.format(kTimestampTzFormat);
}

std::string quoteDate(const Date& date) {
  std::string text = "'";
  text += timestampText(date);
  text += '\'';
  return text;
}

}  // namespace korvel::pg
