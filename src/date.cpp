// Dates and time zones: civil-calendar arithmetic, the zone objects, and the
// calendar-format reader and writer.
//
// A date's instant is an integer count of microseconds, so that every
// instant from the first to the last supported year is exact: a double of
// seconds would drift by a microsecond after about 2250. All arithmetic on
// instants uses floor division, so dates before 2001 (with negative counts)
// and before 1970 (negative day numbers) fall into the right day, hour and
// second instead of being rounded towards zero.

#include "korvel/date.h"

#include <time.h>

#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "korvel/exception.h"
#include "korvel/format.h"

namespace korvel {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kMicrosPerSecond = 1000000;
constexpr std::int64_t kMicrosPerDay = kSecondsPerDay * kMicrosPerSecond;
constexpr std::int32_t kMaxOffset = 24 * 3600;

// Keeps the era arithmetic below far from int64 overflow whatever a caller
// passes; no real calendar question comes near these bounds.
constexpr std::int64_t kArithmeticYearLimit = std::int64_t{1} << 40;
constexpr std::int64_t kArithmeticDayLimit = kArithmeticYearLimit * 366;

constexpr std::int64_t floorDiv(std::int64_t a, std::int64_t b) noexcept {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

constexpr std::int64_t floorMod(std::int64_t a, std::int64_t b) noexcept {
  return a - floorDiv(a, b) * b;
}

// Days since 1970-01-01 of a proleptic Gregorian date. The year is split into
// 400-year eras (146097 days each); inside an era, years are counted from
// March so that the leap day falls at the end of the counted year and each
// month's start is a linear function of its number.
constexpr std::int64_t civilDays(std::int64_t year, std::int64_t month, std::int64_t day) noexcept {
  year -= month <= 2;
  const std::int64_t era = floorDiv(year, 400);
  const std::int64_t yearOfEra = year - era * 400;                            // [0, 399]
  const std::int64_t monthFromMarch = month > 2 ? month - 3 : month + 9;      // [0, 11]
  const std::int64_t dayOfYear = (153 * monthFromMarch + 2) / 5 + day - 1;   // [0, 365] for valid days
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;  // 719468: days from 0000-03-01 to 1970-01-01
}

constexpr std::int64_t kDays1970To2001 = civilDays(2001, 1, 1);
static_assert(kDays1970To2001 * kMicrosPerDay == kReferenceDateFromUnixMicroseconds);

// The instants of the supported years, and the two counts kept for the
// distant past and future.
constexpr std::int64_t kFirstMicros = Date::kFirstMicroseconds;
constexpr std::int64_t kLastMicros = Date::kLastMicroseconds;
static_assert(kFirstMicros == (civilDays(Date::kMinYear, 1, 1) - kDays1970To2001) * kMicrosPerDay);
static_assert(kLastMicros == (civilDays(Date::kMaxYear + 1, 1, 1) - kDays1970To2001) * kMicrosPerDay - 1);
constexpr std::int64_t kDistantPastMicros = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kDistantFutureMicros = std::numeric_limits<std::int64_t>::max();
// A day of room at both ends: an instant plus any zone's offset, and a wall
// time read in any zone, stay clear of overflow and of the distant ends.
static_assert(kFirstMicros - 2 * kMicrosPerDay > kDistantPastMicros);
static_assert(kLastMicros + 2 * kMicrosPerDay < kDistantFutureMicros);

bool isSupported(std::int64_t micros) noexcept { return micros >= kFirstMicros && micros <= kLastMicros; }

// Instants for showing: the distant ends become the ends of the supported
// years, so that civil arithmetic never meets them.
std::int64_t clampForShowing(std::int64_t micros) noexcept {
  return micros < kFirstMicros ? kFirstMicros : micros > kLastMicros ? kLastMicros : micros;
}

double secondsOf(std::int64_t micros) noexcept {
  if (micros == kDistantPastMicros) return -std::numeric_limits<double>::infinity();
  if (micros == kDistantFutureMicros) return std::numeric_limits<double>::infinity();
  // Whole seconds and the fraction apart: the sum is the nearest double.
  return static_cast<double>(micros / kMicrosPerSecond) +
         static_cast<double>(micros % kMicrosPerSecond) / static_cast<double>(kMicrosPerSecond);
}

bool isLeapYear(std::int64_t year) noexcept {
  return floorMod(year, 4) == 0 && (floorMod(year, 100) != 0 || floorMod(year, 400) == 0);
}

int daysInMonth(std::int64_t year, int month) noexcept {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

// --- time zones -----------------------------------------------------------

std::int32_t localOffsetAtUnixSecond(std::int64_t unixSeconds) noexcept {
  const time_t t = static_cast<time_t>(unixSeconds);
  struct tm fields {};
  if (localtime_r(&t, &fields) == nullptr) return 0;
  return static_cast<std::int32_t>(fields.tm_gmtoff);
}

// The offset of `zone` at an instant given in microseconds since 2001.
std::int32_t offsetAt(const TimeZone& zone, std::int64_t micros) {
  if (zone.isFixed()) return zone.secondsFromGMT(0);
  return localOffsetAtUnixSecond(floorDiv(clampForShowing(micros), kMicrosPerSecond) +
                                 static_cast<std::int64_t>(kReferenceDateFromUnix));
}

// Zones live for the whole process: they are made once, never released, and
// handed out by adding a reference. The table covers UTC and every offset in
// whole quarter hours, which is every offset in use today; the rare others go
// through a small locked cache.
constexpr std::int32_t kQuarterHour = 900;
constexpr std::int32_t kQuarterHourSlots = 2 * (kMaxOffset / kQuarterHour) + 1;
constexpr std::size_t kOddOffsetCacheLimit = 1024;

TimeZone* immortalUTC() {
  static TimeZone* const zone = new TimeZone(TimeZone::Kind::UTC, 0);
  return zone;
}

TimeZone* immortalLocal() {
  static TimeZone* const zone = new TimeZone(TimeZone::Kind::Local, 0);
  return zone;
}

const std::array<TimeZone*, kQuarterHourSlots>& quarterHourZones() {
  static const auto* const table = [] {
    auto* zones = new std::array<TimeZone*, kQuarterHourSlots>();
    for (std::int32_t slot = 0; slot < kQuarterHourSlots; ++slot) {
      const std::int32_t offset = (slot - kMaxOffset / kQuarterHour) * kQuarterHour;
      (*zones)[static_cast<std::size_t>(slot)] =
          offset == 0 ? immortalUTC() : new TimeZone(TimeZone::Kind::Fixed, offset);
    }
    return zones;
  }();
  return *table;
}

Ref<TimeZone> oddOffsetZone(std::int32_t offset) {
  static std::mutex mutex;
  static auto* const cache = new std::unordered_map<std::int32_t, TimeZone*>();
  std::lock_guard<std::mutex> lock(mutex);
  if (auto found = cache->find(offset); found != cache->end()) return Ref<TimeZone>::share(found->second);
  if (cache->size() >= kOddOffsetCacheLimit) return makeRef<TimeZone>(TimeZone::Kind::Fixed, offset);
  auto* zone = new TimeZone(TimeZone::Kind::Fixed, offset);
  cache->emplace(offset, zone);
  return Ref<TimeZone>::share(zone);
}

void appendDigits(std::string& out, std::uint64_t value, int minimumDigits) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int pad = count; pad < minimumDigits; ++pad) out.push_back('0');
  while (count > 0) out.push_back(digits[--count]);
}

// How an offset is written: +HHMM (%z), +HH:MM (%:z), or PostgreSQL's
// shortest form +HH[:MM[:SS]] (%#z).
enum class OffsetStyle { Compact, Colon, Shortest };

void appendOffset(std::string& out, std::int32_t offset, OffsetStyle style) {
  out.push_back(offset < 0 ? '-' : '+');
  const std::int32_t magnitude = offset < 0 ? -offset : offset;
  const std::int32_t minutes = magnitude % 3600 / 60;
  const std::int32_t seconds = magnitude % 60;
  appendDigits(out, static_cast<std::uint64_t>(magnitude / 3600), 2);
  if (style == OffsetStyle::Shortest && minutes == 0 && seconds == 0) return;
  if (style != OffsetStyle::Compact) out.push_back(':');
  appendDigits(out, static_cast<std::uint64_t>(minutes), 2);
  if (style != OffsetStyle::Shortest || seconds == 0) return;
  out.push_back(':');
  appendDigits(out, static_cast<std::uint64_t>(seconds), 2);
}

// --- calendar formats -----------------------------------------------------

// One directive of a format: the letter after the %, with the modifier that
// may stand between them (# or : before z, a width 1-6 before f).
struct Directive {
  char letter = 0;
  char modifier = 0;
  std::size_t length = 0;  // characters of the format it takes, % included
};

// The directive at format[at] (a %), or one of length 0 when the % does not
// start one: then it stands for itself.
Directive directiveAt(std::string_view format, std::size_t at) {
  if (at + 1 >= format.size()) return {};
  const char next = format[at + 1];
  const bool modified = (next == '#' || next == ':' || (next >= '1' && next <= '6')) && at + 2 < format.size();
  if (modified) {
    const char letter = format[at + 2];
    if ((letter == 'z' && (next == '#' || next == ':')) || (letter == 'f' && next >= '1' && next <= '6'))
      return {letter, next, 3};
  }
  return {next, 0, 2};
}

// The text object of a format text (a short text is held inside its Value
// and gets one of its own). A format that is not UTF-8 still writes its
// bytes; it is kept readable as Latin-1.
Ref<TextObject> textObjectOf(std::string_view format) {
  Value text = Value::text(format);
  if (text.isEmpty()) text = Value::textFromLatin1(format);
  if (const Object* object = text.asObject())
    return Ref<TextObject>::share(const_cast<TextObject*>(static_cast<const TextObject*>(object)));
  return Ref<TextObject>::adopt(TextObject::make(text.text()));
}

// Dates made by the decoders all carry one of a handful of formats; sharing
// one text for each keeps a result set of dates from holding a copy per
// cell, short formats included.
Ref<TextObject> sharedFormat(std::string_view format) {
  static constexpr std::array<std::string_view, 8> kCommon = {
      Date::kDefaultFormat, "%Y-%m-%d", "%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M:%S.%F",
      "%Y-%m-%d %H:%M:%S.%F %z", "%E-%m-%d%B", "%E-%m-%d %H:%M:%S%.%B", "%E-%m-%d %H:%M:%S%.%#z%B",
  };
  static const auto* const shared = [] {
    auto* objects = new std::array<TextObject*, kCommon.size()>();
    for (std::size_t i = 0; i < kCommon.size(); ++i) (*objects)[i] = TextObject::make(kCommon[i]);
    return objects;
  }();
  for (std::size_t i = 0; i < kCommon.size(); ++i) {
    if (kCommon[i] == format) return Ref<TextObject>::share((*shared)[i]);
  }
  return textObjectOf(format);
}

// Civil fields of an instant (in the supported years) moved by an offset.
struct ShownFields {
  std::int64_t year;
  unsigned month;
  unsigned day;
  int hour;
  int minute;
  int second;
  std::int32_t microsecond;
};

ShownFields shownFields(std::int64_t micros, std::int32_t offset) {
  const std::int64_t wall = micros + std::int64_t{offset} * kMicrosPerSecond;
  const std::int64_t days = floorDiv(wall, kMicrosPerDay);
  const std::int64_t ofDay = wall - days * kMicrosPerDay;
  ShownFields fields{};
  civilFromDays(days + kDays1970To2001, fields.year, fields.month, fields.day);
  const std::int64_t secondOfDay = ofDay / kMicrosPerSecond;
  fields.hour = static_cast<int>(secondOfDay / 3600);
  fields.minute = static_cast<int>(secondOfDay / 60 % 60);
  fields.second = static_cast<int>(secondOfDay % 60);
  fields.microsecond = static_cast<std::int32_t>(ofDay % kMicrosPerSecond);
  return fields;
}

// The first `digits` digits of a microsecond count (six digits in all).
void appendFraction(std::string& out, std::int32_t microsecond, int digits) {
  std::int32_t value = microsecond;
  for (int drop = digits; drop < 6; ++drop) value /= 10;
  appendDigits(out, static_cast<std::uint64_t>(value), digits);
}

// PostgreSQL's seconds fraction: ".5", ".123456", nothing for none.
void appendTrimmedFraction(std::string& out, std::int32_t microsecond) {
  if (microsecond == 0) return;
  int digits = 6;
  while (microsecond % 10 == 0) {
    microsecond /= 10;
    --digits;
  }
  out.push_back('.');
  appendDigits(out, static_cast<std::uint64_t>(microsecond), digits);
}

// The year of its era: 1 BC (year 0) is 1, 44 BC (year -43) is 44.
std::uint64_t eraYear(std::int64_t year) noexcept {
  return static_cast<std::uint64_t>(year > 0 ? year : 1 - year);
}

void appendDirective(std::string& out, const Directive& directive, const ShownFields& fields, std::int32_t offset) {
  switch (directive.letter) {
    case 'Y':
      if (fields.year < 0) out.push_back('-');
      appendDigits(out, static_cast<std::uint64_t>(fields.year < 0 ? -fields.year : fields.year), 4);
      break;
    case 'E': appendDigits(out, eraYear(fields.year), 4); break;
    case 'B':
      if (fields.year <= 0) out.append(" BC");
      break;
    case 'y': appendDigits(out, static_cast<std::uint64_t>(floorMod(fields.year, 100)), 2); break;
    case 'm': appendDigits(out, fields.month, 2); break;
    case 'd': appendDigits(out, fields.day, 2); break;
    case 'H': appendDigits(out, static_cast<std::uint64_t>(fields.hour), 2); break;
    case 'M': appendDigits(out, static_cast<std::uint64_t>(fields.minute), 2); break;
    case 'S': appendDigits(out, static_cast<std::uint64_t>(fields.second), 2); break;
    case 'F': appendFraction(out, fields.microsecond, 3); break;
    case 'f': appendFraction(out, fields.microsecond, directive.modifier ? directive.modifier - '0' : 6); break;
    case '.': appendTrimmedFraction(out, fields.microsecond); break;
    case 'z':
      appendOffset(out, offset,
                   directive.modifier == '#'   ? OffsetStyle::Shortest
                   : directive.modifier == ':' ? OffsetStyle::Colon
                                               : OffsetStyle::Compact);
      break;
    case '%': out.push_back('%'); break;
    default:
      out.push_back('%');
      out.push_back(directive.letter);
      break;
  }
}

// What a calendar format read out of a text.
struct ReadFields {
  CivilTime civil;
  bool beforeCommonEra = false;
  bool hasOffset = false;
  std::int32_t offset = 0;
};

class TextReader {
 public:
  explicit TextReader(std::string_view text) : text_(text) {}

  bool atEnd() const noexcept { return pos_ == text_.size(); }

  bool literal(char c) noexcept {
    if (atEnd() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  bool literal(std::string_view word) noexcept {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Exactly `count` decimal digits.
  bool fixedDigits(int count, int& value) noexcept {
    int result = 0;
    for (int i = 0; i < count; ++i) {
      if (atEnd() || !isDigit(text_[pos_])) return false;
      result = result * 10 + (text_[pos_++] - '0');
    }
    value = result;
    return true;
  }

  // An optional minus sign (when `signed`) and one or more digits (at most
  // maxDigits), up to the supported years.
  bool year(std::int64_t& value, std::size_t maxDigits, bool withSign) noexcept {
    const bool negative = withSign && literal('-');
    std::int64_t result = 0;
    std::size_t digits = 0;
    while (!atEnd() && isDigit(text_[pos_]) && digits < maxDigits) {
      result = result * 10 + (text_[pos_++] - '0');
      if (result > Date::kMaxYear) return false;
      ++digits;
    }
    if (digits == 0) return false;
    value = negative ? -result : result;
    return true;
  }

  // `count` digits of a fraction of a second, as microseconds.
  bool fraction(int count, std::int32_t& microsecond) noexcept {
    int digits = 0;
    if (!fixedDigits(count, digits)) return false;
    for (int scale = count; scale < 6; ++scale) digits *= 10;
    microsecond = digits;
    return true;
  }

  // An optional full stop with one to six digits.
  bool optionalFraction(std::int32_t& microsecond) noexcept {
    if (!literal('.')) return true;
    std::size_t end = pos_;
    while (end < text_.size() && isDigit(text_[end])) ++end;
    const auto count = static_cast<int>(end - pos_);
    return count >= 1 && count <= 6 && fraction(count, microsecond);
  }

  bool offset(char modifier, std::int32_t& value) noexcept {
    if (atEnd() || (text_[pos_] != '+' && text_[pos_] != '-')) return false;
    const bool negative = text_[pos_++] == '-';
    int hours = 0;
    int minutes = 0;
    int seconds = 0;
    if (!fixedDigits(2, hours)) return false;
    if (modifier == '#') {
      // +HH, +HHMM, +HH:MM or +HH:MM:SS.
      if (literal(':')) {
        if (!fixedDigits(2, minutes)) return false;
        if (literal(':') && !fixedDigits(2, seconds)) return false;
      } else if (!atEnd() && isDigit(text_[pos_]) && !fixedDigits(2, minutes)) {
        return false;
      }
    } else if ((modifier == ':' && !literal(':')) || !fixedDigits(2, minutes)) {
      return false;
    }
    if (hours > 23 || minutes > 59 || seconds > 59) return false;
    const std::int32_t magnitude = hours * 3600 + minutes * 60 + seconds;
    value = negative ? -magnitude : magnitude;
    return true;
  }

 private:
  static bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }
  std::string_view text_;
  std::size_t pos_ = 0;
};

// True when the format goes on at `next` with a directive that reads digits,
// so that a year before it cannot tell where it ends (%Y%m%d).
bool digitDirectiveAt(std::string_view format, std::size_t next) noexcept {
  if (next >= format.size() || format[next] != '%') return false;
  const Directive directive = directiveAt(format, next);
  return directive.length > 0 && std::string_view("YEymdHMSFf").find(directive.letter) != std::string_view::npos;
}

bool readDirective(TextReader& reader, const Directive& directive, bool digitsFollow, ReadFields& fields) {
  CivilTime& civil = fields.civil;
  const std::size_t yearDigits = digitsFollow ? 4 : std::numeric_limits<std::size_t>::max();
  int number = 0;
  switch (directive.letter) {
    case 'Y': return reader.year(civil.year, yearDigits, true);
    case 'E': return reader.year(civil.year, yearDigits, false);
    case 'B':
      fields.beforeCommonEra = reader.literal(std::string_view(" BC"));
      return true;
    case 'y':
      if (!reader.fixedDigits(2, number)) return false;
      civil.year = number >= 69 ? 1900 + number : 2000 + number;
      return true;
    case 'm': return reader.fixedDigits(2, civil.month);
    case 'd': return reader.fixedDigits(2, civil.day);
    case 'H': return reader.fixedDigits(2, civil.hour);
    case 'M': return reader.fixedDigits(2, civil.minute);
    case 'S': return reader.fixedDigits(2, civil.second);
    case 'F': return reader.fraction(3, civil.microsecond);
    case 'f': return reader.fraction(directive.modifier ? directive.modifier - '0' : 6, civil.microsecond);
    case '.': return reader.optionalFraction(civil.microsecond);
    case 'z':
      fields.hasOffset = true;
      return reader.offset(directive.modifier, fields.offset);
    case '%': return reader.literal('%');
    default:
      return reader.literal('%') && reader.literal(directive.letter);
  }
}

bool readFields(std::string_view text, std::string_view format, ReadFields& fields) {
  TextReader reader(text);
  for (std::size_t i = 0; i < format.size(); ++i) {
    const Directive directive = format[i] == '%' ? directiveAt(format, i) : Directive{};
    if (directive.length == 0) {
      if (!reader.literal(format[i])) return false;
      continue;
    }
    i += directive.length - 1;
    if (!readDirective(reader, directive, digitDirectiveAt(format, i + 1), fields)) return false;
  }
  if (fields.beforeCommonEra) {
    // There is no year 0 BC: 1 BC is the year before 1 AD.
    if (fields.civil.year < 1) return false;
    fields.civil.year = 1 - fields.civil.year;
  }
  return reader.atEnd();
}

bool isValidCivilTime(const CivilTime& civil) noexcept {
  return isValidCivilDate(civil.year, civil.month, civil.day) && civil.hour >= 0 &&
         civil.hour <= 23 && civil.minute >= 0 && civil.minute <= 59 && civil.second >= 0 &&
         civil.second <= 59 && civil.microsecond >= 0 && civil.microsecond < kMicrosPerSecond;
}

// The instant at which the (valid) civil time falls in the zone, or nothing
// when it lies outside the supported years.
std::optional<std::int64_t> instantOf(const CivilTime& civil, const TimeZone& zone) {
  const std::int64_t wallSeconds = (civilDays(civil.year, civil.month, civil.day) - kDays1970To2001) * kSecondsPerDay +
                                   civil.hour * 3600 + civil.minute * 60 + civil.second;
  const std::int32_t offset = zone.secondsFromGMTForLocal(static_cast<double>(wallSeconds));
  const std::int64_t micros = (wallSeconds - offset) * kMicrosPerSecond + civil.microsecond;
  if (!isSupported(micros)) return std::nullopt;
  return micros;
}

[[noreturn]] void outOfRange(std::string_view what) {
  throw InvalidArgumentException(korvel::format("A date cannot be made for %s: dates hold the years %d to %d",
                                                std::string(what), static_cast<long long>(Date::kMinYear),
                                                static_cast<long long>(Date::kMaxYear)));
}

}  // namespace

// --- civil arithmetic -------------------------------------------------------

std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) noexcept {
  if (year > kArithmeticYearLimit) year = kArithmeticYearLimit;
  if (year < -kArithmeticYearLimit) year = -kArithmeticYearLimit;
  // Months beyond 1-12 count on into the neighbouring years, as days beyond
  // the month's end count on into the next months.
  std::int64_t wholeMonth = static_cast<std::int64_t>(month) - 1;
  year += floorDiv(wholeMonth, 12);
  wholeMonth = floorMod(wholeMonth, 12);
  return civilDays(year, wholeMonth + 1, day);
}

void civilFromDays(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) noexcept {
  if (days > kArithmeticDayLimit) days = kArithmeticDayLimit;
  if (days < -kArithmeticDayLimit) days = -kArithmeticDayLimit;
  // The inverse of civilDays: find the era, then the March-based year inside
  // it (correcting for the leap days of the 4-, 100- and 400-year cycles),
  // then the month from the day of that year.
  const std::int64_t shifted = days + 719468;
  const std::int64_t era = floorDiv(shifted, 146097);
  const std::int64_t dayOfEra = shifted - era * 146097;  // [0, 146096]
  const std::int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;  // [0, 399]
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;  // [0, 11]
  day = static_cast<unsigned>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
  month = static_cast<unsigned>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
  year = yearOfEra + era * 400 + (month <= 2);
}

bool isValidCivilDate(std::int64_t year, int month, int day) noexcept {
  return year >= Date::kMinYear && year <= Date::kMaxYear && month >= 1 && month <= 12 && day >= 1 &&
         day <= daysInMonth(year, month);
}

// --- TimeZone ---------------------------------------------------------------

Ref<TimeZone> TimeZone::utc() { return Ref<TimeZone>::share(immortalUTC()); }

Ref<TimeZone> TimeZone::local() { return Ref<TimeZone>::share(immortalLocal()); }

Ref<TimeZone> TimeZone::fixed(std::int32_t secondsFromGMT) {
  if (secondsFromGMT > kMaxOffset) secondsFromGMT = kMaxOffset;
  if (secondsFromGMT < -kMaxOffset) secondsFromGMT = -kMaxOffset;
  if (secondsFromGMT % kQuarterHour == 0) {
    const auto slot = secondsFromGMT / kQuarterHour + kMaxOffset / kQuarterHour;
    return Ref<TimeZone>::share(quarterHourZones()[static_cast<std::size_t>(slot)]);
  }
  return oddOffsetZone(secondsFromGMT);
}

std::int32_t TimeZone::secondsFromGMT(double at) const {
  if (kind_ != Kind::Local) return offset_;
  // NaN and instants beyond the supported years ask at the nearest end.
  const double first = static_cast<double>(kFirstMicros / kMicrosPerSecond);
  const double last = static_cast<double>(kLastMicros / kMicrosPerSecond);
  const double seconds = !(at >= first) ? first : at > last ? last : std::floor(at);
  return localOffsetAtUnixSecond(static_cast<std::int64_t>(seconds) +
                                 static_cast<std::int64_t>(kReferenceDateFromUnix));
}

std::int32_t TimeZone::secondsFromGMTForLocal(double wall) const {
  if (kind_ != Kind::Local) return offset_;
  // The offset in force at the wall time read as UTC is at most one change
  // away from the right one; the second pass settles it. When the passes
  // disagree the wall time lies in a gap or overlap, and either is taken.
  const std::int32_t first = secondsFromGMT(wall - secondsFromGMT(wall));
  const std::int32_t second = secondsFromGMT(wall - first);
  return second == first ? first : second;
}

std::string TimeZone::name() const {
  switch (kind_) {
    case Kind::UTC: return "UTC";
    case Kind::Local: return "local";
    case Kind::Fixed: break;
  }
  std::string text;
  appendOffset(text, offset_, OffsetStyle::Compact);
  // Offsets with seconds exist only for historical local mean times; showing
  // the seconds keeps two such zones apart by name.
  const std::int32_t seconds = (offset_ < 0 ? -offset_ : offset_) % 60;
  if (seconds != 0) appendDigits(text, static_cast<std::uint64_t>(seconds), 2);
  return text;
}

bool TimeZone::equals(const Object& other) const {
  const auto* zone = dynamic_cast<const TimeZone*>(&other);
  return zone != nullptr && zone->kind_ == kind_ && zone->offset_ == offset_;
}

// --- Date -------------------------------------------------------------------

namespace {

// The text object behind a format text.
Ref<TextObject> formatObject(const Value& format) {
  if (!format.isText()) return sharedFormat(Date::kDefaultFormat);
  if (const Object* object = format.asObject())
    return Ref<TextObject>::share(const_cast<TextObject*>(static_cast<const TextObject*>(object)));
  return sharedFormat(format.text());
}

}  // namespace

Date::Date(std::chrono::microseconds sinceReference, Ref<TimeZone> zone, Value calendarFormat)
    : micros_(sinceReference.count()),
      zone_(zone ? std::move(zone) : TimeZone::utc()),
      format_(formatObject(calendarFormat)) {}

Date::Date(std::int64_t sinceReference, Ref<TimeZone> zone, Ref<TextObject> calendarFormat)
    : micros_(sinceReference), zone_(zone ? std::move(zone) : TimeZone::utc()),
      format_(std::move(calendarFormat)) {}

Ref<Date> Date::make(double secondsSinceReference, Ref<TimeZone> zone, std::string_view calendarFormat) {
  if (std::isnan(secondsSinceReference)) throw InvalidArgumentException("A date cannot be made for NaN seconds");
  std::int64_t micros = 0;
  if (std::isinf(secondsSinceReference)) {
    micros = secondsSinceReference < 0 ? kDistantPastMicros : kDistantFutureMicros;
  } else {
    const double rounded = std::round(secondsSinceReference * static_cast<double>(kMicrosPerSecond));
    if (!(rounded >= static_cast<double>(kFirstMicros) && rounded <= static_cast<double>(kLastMicros)))
      outOfRange(korvel::format("%g seconds after 2001-01-01", secondsSinceReference));
    micros = static_cast<std::int64_t>(rounded);
  }
  return Ref<Date>::adopt(new Date(micros, std::move(zone), sharedFormat(calendarFormat)));
}

Ref<Date> Date::fromMicroseconds(std::int64_t sinceReference, Ref<TimeZone> zone, std::string_view calendarFormat) {
  if (!isSupported(sinceReference) && sinceReference != kDistantPastMicros && sinceReference != kDistantFutureMicros)
    outOfRange(korvel::format("%d microseconds after 2001-01-01", static_cast<long long>(sinceReference)));
  return Ref<Date>::adopt(new Date(sinceReference, std::move(zone), sharedFormat(calendarFormat)));
}

Ref<Date> Date::fromUnixMicroseconds(std::int64_t sinceUnixEpoch, Ref<TimeZone> zone) {
  // Every supported instant has a count since 1970 that lies above this one,
  // so the subtraction below cannot overflow.
  if (sinceUnixEpoch < kFirstMicros + kReferenceDateFromUnixMicroseconds)
    outOfRange(korvel::format("%d microseconds after 1970-01-01", static_cast<long long>(sinceUnixEpoch)));
  return fromMicroseconds(sinceUnixEpoch - kReferenceDateFromUnixMicroseconds, std::move(zone));
}

Ref<Date> Date::fromUnix(double secondsSince1970, Ref<TimeZone> zone) {
  return make(secondsSince1970 - kReferenceDateFromUnix, std::move(zone));
}

Ref<Date> Date::now() {
  const auto sinceEpoch = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  return fromUnixMicroseconds(sinceEpoch.time_since_epoch().count(), TimeZone::local());
}

Ref<Date> Date::fromCivil(const CivilTime& civil, Ref<TimeZone> zone, std::string_view calendarFormat) {
  if (!isValidCivilTime(civil)) return {};
  if (!zone) zone = TimeZone::utc();
  const std::optional<std::int64_t> instant = instantOf(civil, *zone);
  if (!instant) return {};
  return Ref<Date>::adopt(new Date(*instant, std::move(zone), sharedFormat(calendarFormat)));
}

Ref<Date> Date::parse(std::string_view text, std::string_view format, Ref<TimeZone> defaultZone) {
  ReadFields fields;
  if (!readFields(text, format, fields) || !isValidCivilTime(fields.civil)) return {};
  Ref<TimeZone> zone = fields.hasOffset ? TimeZone::fixed(fields.offset)
                                        : (defaultZone ? std::move(defaultZone) : TimeZone::local());
  const std::optional<std::int64_t> instant = instantOf(fields.civil, *zone);
  if (!instant) return {};
  return Ref<Date>::adopt(new Date(*instant, std::move(zone), sharedFormat(format)));
}

Ref<Date> Date::distantPast() {
  static Date* const date = fromMicroseconds(kDistantPastMicros).detach();
  return Ref<Date>::share(date);
}

Ref<Date> Date::distantFuture() {
  static Date* const date = fromMicroseconds(kDistantFutureMicros).detach();
  return Ref<Date>::share(date);
}

std::optional<std::int64_t> Date::unixMicroseconds() const noexcept {
  std::int64_t sinceUnixEpoch = 0;
  if (isDistantPast() || isDistantFuture() ||
      __builtin_add_overflow(micros_, kReferenceDateFromUnixMicroseconds, &sinceUnixEpoch))
    return std::nullopt;
  return sinceUnixEpoch;
}

bool Date::isDistantPast() const noexcept { return micros_ == kDistantPastMicros; }

bool Date::isDistantFuture() const noexcept { return micros_ == kDistantFutureMicros; }

double Date::timeIntervalSinceReferenceDate() const noexcept { return secondsOf(micros_); }

double Date::timeIntervalSince1970() const noexcept { return secondsOf(micros_) + kReferenceDateFromUnix; }

Ref<Date> Date::withCalendarFormat(std::string_view format) const {
  return Ref<Date>::adopt(new Date(micros_, zone_, sharedFormat(format)));
}

Ref<Date> Date::withTimeZone(Ref<TimeZone> zone) const {
  return Ref<Date>::adopt(new Date(micros_, std::move(zone), format_));
}

CivilTime Date::civil() const { return civil(*zone_); }

CivilTime Date::civil(const TimeZone& zone) const {
  const std::int64_t instant = clampForShowing(micros_);
  const ShownFields fields = shownFields(instant, offsetAt(zone, instant));
  CivilTime civil;
  civil.year = fields.year;
  civil.month = static_cast<int>(fields.month);
  civil.day = static_cast<int>(fields.day);
  civil.hour = fields.hour;
  civil.minute = fields.minute;
  civil.second = fields.second;
  civil.microsecond = fields.microsecond;
  return civil;
}

std::string Date::format(std::string_view calendarFormat) const { return format(calendarFormat, *zone_); }

const TimeZone& Date::zoneForOffsetText() const {
  if (offsetAt(*zone_, micros_) % 60 == 0) return *zone_;
  static const Ref<TimeZone> utc = TimeZone::utc();
  return *utc;
}

std::string Date::format(std::string_view calendarFormat, const TimeZone& zone) const {
  if (isDistantPast()) return "-infinity";
  if (isDistantFuture()) return "infinity";
  const std::int32_t offset = offsetAt(zone, micros_);
  const ShownFields fields = shownFields(micros_, offset);
  std::string out;
  out.reserve(calendarFormat.size() + 16);
  for (std::size_t i = 0; i < calendarFormat.size(); ++i) {
    const Directive directive = calendarFormat[i] == '%' ? directiveAt(calendarFormat, i) : Directive{};
    if (directive.length == 0) {
      out.push_back(calendarFormat[i]);
      continue;
    }
    appendDirective(out, directive, fields, offset);
    i += directive.length - 1;
  }
  return out;
}

std::string Date::description() const { return format(format_->text()); }

bool Date::equals(const Object& other) const {
  const auto* date = dynamic_cast<const Date*>(&other);
  return date != nullptr && date->micros_ == micros_;
}

}  // namespace korvel
