/// @file
/// Dates and time zones.
///
/// A date is a point in time, kept exactly as whole microseconds since the
/// reference date 2001-01-01 00:00:00 UTC (the finest unit any of the engines
/// keeps), together with the time zone it is shown in and a calendar format,
/// the text form it shows itself in. Two dates stand apart from all others:
/// the distant past and the distant future, before and after every instant
/// (PostgreSQL's -infinity and infinity).
///
/// Calendar formats use these directives, with no locale:
///   %Y   year, astronomical (year 0 is 1 BC, -0043 is 44 BC): four digits at
///        least when writing, with a minus sign before year 1 (-0044, 0001,
///        10000); parsing takes an optional minus sign and one or more digits
///        (four when a number directive follows at once, as in %Y%m%d)
///   %E   year of its era, as PostgreSQL writes it: 1 BC is 0001 and 44 BC is
///        0044; four digits at least when writing, one or more (no sign) when
///        parsing, as for %Y; pair it with %B
///   %B   the era: " BC" (a space and BC) for a year before 1, nothing for
///        the common era; parsing takes an optional " BC", which turns the year
///        read by %E into a year before the common era
///   %y   year in two digits; parsing maps 69-99 to 1969-1999, 00-68 to 2000-2068
///   %m   month 01-12     %d  day 01-31
///   %H   hour 00-23      %M  minute 00-59     %S  second 00-59
///   %f   six digits of microseconds
///   %1f ... %6f  the first 1 to 6 digits of the fraction of a second (the
///        digits MySQL writes for DATETIME(1) to DATETIME(6)); %6f is %f
///   %F   three digits of milliseconds, the same as %3f
///   %.   a full stop and the fraction's digits without trailing zeros, or
///        nothing when the fraction is zero, as PostgreSQL writes seconds
///        (05, 05.5, 05.123456); parsing takes an optional full stop with one
///        to six digits
///   %z   offset from UTC as a sign and four digits, +HHMM (-0330)
///   %:z  offset as +HH:MM (-03:30)
///   %#z  offset as PostgreSQL writes it: +HH, +HH:MM when it has minutes,
///        +HH:MM:SS when it has seconds (+01, +05:30, +00:53:28); parsing also
///        takes +HHMM
///   %%   a percent sign
/// Any other character stands for itself and must match exactly. A % before
/// any other character stands for both characters.
///
/// Writing never rounds: a fraction shows its leading digits, so an instant is
/// never shown in a later second than its own (23:59:59.999999 with %F shows
/// 23:59:59.999). %z and %:z cannot state an offset that has seconds (the
/// local mean time of old dates, +05:53:28); they write it without them, so
/// writers whose text is read back as an instant use zoneForOffsetText().
/// Parsing takes exactly two digits for %y %m %d %H %M %S; for %z a sign and
/// exactly four digits, for %:z a sign and HH:MM (hours up to 23, minutes and
/// seconds up to 59); the whole text must be consumed. Fields that the format
/// lacks default to 2001-01-01 00:00:00.
///
/// Civil fields use the proleptic Gregorian calendar. Dates can be made for
/// the years -290000 to 294277 (Date::kMinYear, Date::kMaxYear): every
/// timestamp PostgreSQL holds (4714 BC to 294276 AD) lies inside.
///
/// Conversions in a fixed
/// offset zone are pure arithmetic; only the local zone asks the C library
/// (localtime_r) for its offset at an instant, never mktime.
///
/// Thread-safety: dates and zones are immutable values; all functions here may
/// be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/value.h"

namespace korvel {

/// Seconds between 1970-01-01 (the Unix epoch) and 2001-01-01, both UTC.
inline constexpr double kReferenceDateFromUnix = 978307200.0;
/// The same in microseconds.
inline constexpr std::int64_t kReferenceDateFromUnixMicroseconds = 978307200LL * 1000000;

/// A time zone: UTC, a fixed offset, or the process's local zone.
class TimeZone final : public Object {
 public:
  /// The UTC zone.
  static Ref<TimeZone> utc();
  /// The process's local zone, as the TZ environment variable or the system
  /// says; its offset may change with daylight-saving time.
  static Ref<TimeZone> local();
  /// A zone at a fixed offset east of UTC, with no daylight-saving rules.
  /// Offsets beyond +-24 hours are clamped (they cannot come from a server).
  static Ref<TimeZone> fixed(std::int32_t secondsFromGMT);

  /// True for UTC and fixed offsets: the offset never changes.
  bool isFixed() const noexcept { return kind_ != Kind::Local; }
  /// Seconds east of UTC in force at an instant (seconds since 2001).
  std::int32_t secondsFromGMT(double at) const;
  /// Seconds east of UTC in force at a wall-clock time in this zone, given as
  /// seconds since 2001-01-01 00:00:00 read as if that clock were UTC. For a
  /// wall time that a daylight-saving change skips or repeats, one of the two
  /// neighbouring offsets is taken.
  std::int32_t secondsFromGMTForLocal(double wall) const;
  /// "UTC", "+0530", "-0800", "-005328" (an offset with seconds), or "local".
  std::string name() const;
  std::string description() const override { return name(); }
  bool equals(const Object& other) const override;

  /// What kind of zone this is.
  enum class Kind {
    UTC,    ///< offset 0
    Fixed,  ///< a fixed offset east of UTC
    Local,  ///< the process's local zone
  };
  /// Used by utc(), fixed() and local(); prefer those.
  TimeZone(Kind kind, std::int32_t offset) : kind_(kind), offset_(offset) {}

 private:
  Kind kind_;
  std::int32_t offset_;
};

/// Civil fields of a time in some zone.
struct CivilTime {
  std::int64_t year = 2001;  ///< astronomical year number (0 is 1 BC)
  int month = 1;  ///< 1-12
  int day = 1;    ///< 1-31
  int hour = 0;    ///< 0-23
  int minute = 0;  ///< 0-59
  int second = 0;  ///< 0-59
  std::int32_t microsecond = 0;  ///< of the second, 0-999999
};

/// A point in time with the zone and calendar format it is shown in.
///
/// Invariant: the instant is a whole number of microseconds since 2001-01-01
/// 00:00:00 UTC inside the supported years, or one of the two ends that stand
/// for the distant past and future (the smallest and largest 64-bit counts).
class Date final : public Object {
 public:
  /// The display format dates get when none is given.
  static constexpr std::string_view kDefaultFormat = "%Y-%m-%d %H:%M:%S %z";
  /// The first year a date can be made for (290001 BC).
  static constexpr std::int64_t kMinYear = -290000;
  /// The last year a date can be made for: PostgreSQL's last timestamp,
  /// 294276-12-31 24:00 UTC, is in 294277 in the zones east of UTC.
  static constexpr std::int64_t kMaxYear = 294277;
  /// The first instant a date holds, kMinYear-01-01 00:00:00 UTC, in
  /// microseconds since 2001-01-01 UTC.
  static constexpr std::int64_t kFirstMicroseconds = -9214661606400000000;
  /// The last instant a date holds, kMaxYear-12-31 23:59:59.999999 UTC.
  static constexpr std::int64_t kLastMicroseconds = 9223371244799999999;

  /// A date at `sinceReference` after 2001-01-01 UTC, shown in `zone` (UTC
  /// when empty) through `calendarFormat` (a text; the default format when it
  /// is none). The instant must lie in the supported years or be one of the
  /// distant ends (not checked here); prefer fromMicroseconds(), which checks.
  Date(std::chrono::microseconds sinceReference, Ref<TimeZone> zone, Value calendarFormat);

  /// A date at seconds since 2001-01-01 UTC, rounded to the nearest
  /// microsecond (a double holds every microsecond only within about 270
  /// years of 2001; use fromMicroseconds() for exact instants), shown in zone
  /// (UTC when empty). Infinities give the distant past and future. Raises
  /// InvalidArgumentException for NaN and for an instant outside the
  /// supported years.
  static Ref<Date> make(double secondsSinceReference, Ref<TimeZone> zone = {},
                        std::string_view calendarFormat = kDefaultFormat);
  /// A date at exactly `sinceReference` microseconds after 2001-01-01 UTC,
  /// shown in zone (UTC when empty). The smallest and largest 64-bit counts
  /// give the distant past and future. Raises InvalidArgumentException for an
  /// instant outside the supported years.
  static Ref<Date> fromMicroseconds(std::int64_t sinceReference, Ref<TimeZone> zone = {},
                                    std::string_view calendarFormat = kDefaultFormat);
  /// A date at exactly `sinceUnixEpoch` microseconds after 1970-01-01 UTC
  /// (a system_clock time point's count), shown in zone (UTC when empty).
  /// Raises InvalidArgumentException outside the supported years.
  static Ref<Date> fromUnixMicroseconds(std::int64_t sinceUnixEpoch, Ref<TimeZone> zone = {});
  /// A date at seconds since 1970-01-01 UTC, rounded to the microsecond,
  /// shown in zone (UTC when empty); raises as make() does.
  static Ref<Date> fromUnix(double secondsSince1970, Ref<TimeZone> zone = {});
  /// The current time to the microsecond, shown in the local zone.
  static Ref<Date> now();
  /// A date from civil fields read in zone (UTC when empty); empty when a
  /// field is out of range (month 13, day 31 of April, hour 24, second 60, a
  /// microsecond outside 0-999999, a year outside kMinYear..kMaxYear).
  static Ref<Date> fromCivil(const CivilTime& civil, Ref<TimeZone> zone,
                             std::string_view calendarFormat = kDefaultFormat);
  /// Parses text through a calendar format. A text with an offset (%z, %:z,
  /// %#z) gets a fixed zone of that offset; without one it is read in
  /// defaultZone (the local zone when empty). Gives an empty Ref when the text
  /// does not match the format completely or names a date out of range. The
  /// result keeps `format` as its calendar format.
  static Ref<Date> parse(std::string_view text, std::string_view format,
                         Ref<TimeZone> defaultZone = {});
  /// The distant past: before every other date; shown as "-infinity" in any
  /// format, UTC. One shared object.
  static Ref<Date> distantPast();
  /// The distant future: after every other date; shown as "infinity".
  static Ref<Date> distantFuture();

  /// Whole microseconds since 2001-01-01 00:00:00 UTC, exact; the smallest
  /// and largest 64-bit counts for the distant past and future.
  std::int64_t microsecondsSinceReferenceDate() const noexcept { return micros_; }
  /// Microseconds since 1970-01-01 00:00:00 UTC (a system_clock count), or
  /// nothing for the distant past and future and for instants after
  /// 294247-01-10, which 64 bits of microseconds since 1970 cannot count.
  std::optional<std::int64_t> unixMicroseconds() const noexcept;
  /// True for the distant past.
  bool isDistantPast() const noexcept;
  /// True for the distant future.
  bool isDistantFuture() const noexcept;
  /// Seconds since 2001-01-01 00:00:00 UTC, as near as a double holds them;
  /// -infinity and infinity for the distant past and future.
  double timeIntervalSinceReferenceDate() const noexcept;
  /// Seconds since 1970-01-01 00:00:00 UTC, as near as a double holds them.
  double timeIntervalSince1970() const noexcept;
  /// The zone the date is shown in.
  const Ref<TimeZone>& timeZone() const noexcept { return zone_; }
  /// The calendar format the date is shown through.
  std::string_view calendarFormat() const noexcept { return format_->text(); }
  /// The same instant and zone with another calendar format.
  Ref<Date> withCalendarFormat(std::string_view format) const;
  /// The same instant shown in another zone.
  Ref<Date> withTimeZone(Ref<TimeZone> zone) const;
  /// Civil fields of this instant in its own zone, exact to the microsecond.
  /// The distant past and future give the first and last instants of the
  /// supported years.
  CivilTime civil() const;
  /// Civil fields of this instant in `zone`.
  CivilTime civil(const TimeZone& zone) const;
  /// Writes the date through a calendar format in its own zone. The distant
  /// past and future are written "-infinity" and "infinity" whatever the
  /// format.
  std::string format(std::string_view calendarFormat) const;
  /// Writes the date through a calendar format in `zone`.
  std::string format(std::string_view calendarFormat, const TimeZone& zone) const;
  /// The zone in which %z can state this instant exactly: its own, or UTC
  /// when its offset has seconds (the local mean time of old dates, such as
  /// +05:53:28), which +HHMM cannot hold. Writers whose text is read back as
  /// an instant (SQL literals, JSON) use it.
  const TimeZone& zoneForOffsetText() const;

  /// The date through its own calendar format.
  std::string description() const override;
  /// Same instant (the zone and format are presentation only).
  bool equals(const Object& other) const override;

 private:
  Date(std::int64_t sinceReference, Ref<TimeZone> zone, Ref<TextObject> calendarFormat);

  std::int64_t micros_;
  Ref<TimeZone> zone_;
  /// The format's text object rather than a Value: a query may hold millions
  /// of dates, and 8 bytes less puts each one in a smaller allocation.
  Ref<TextObject> format_;
};

/// Civil-calendar arithmetic, exposed for the decoders that need it.
/// Days since 1970-01-01 of a proleptic Gregorian date, and back. Days past
/// the month's end and months past 12 count on into the following months and
/// years (April 31 is May 1); years beyond +-2^40 are clamped to that bound.
/// isValidCivilDate also checks the year against Date::kMinYear..kMaxYear.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) noexcept;
/// The proleptic Gregorian date of a number of days since 1970-01-01.
void civilFromDays(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) noexcept;
/// True when the year, month and day name a real date (no February 30).
bool isValidCivilDate(std::int64_t year, int month, int day) noexcept;

}  // namespace korvel
