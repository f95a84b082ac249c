/*
 * Checks the civil-day arithmetic, the TimeZone objects and the Date type, which holds an instant
 * as a signed count of microseconds since 2001-01-01 00:00 UTC together with a zone and a format.
 * Texts are read with Date::parse and written with format or description, which use the format the
 * date carries; civil() and fromCivil convert to and from calendar fields in a zone. Instants run
 * from kFirstMicroseconds to kLastMicroseconds, years -290000 to 294277, with the distant past and
 * future as separate values beyond both ends. Tests that read the local zone take it from TZ,
 * which ScopedTZ sets and restores around them.
 */
#include "korvel/date.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "korvel/exception.h"

namespace korvel {
namespace {

// Seconds in an hour, for building zone offsets.
constexpr std::int32_t kHour = 3600;

// --- civil arithmetic ------------------------------------------------------

struct KnownDay {
  std::int64_t year;
  unsigned month;
  unsigned day;
  // Counted from 1970-01-01 as day 0, negative before it.
  std::int64_t daysSince1970;
};

// Day numbers counted independently (a plain year-by-year walk), covering the
// era boundaries, century rules and the years before 1 and after 9999.
const KnownDay kKnownDays[] = {
    {1970, 1, 1, 0},        {1969, 12, 31, -1},      {2001, 1, 1, 11323},
    {2000, 2, 29, 11016},   {1900, 3, 1, -25508},    {1600, 2, 29, -135081},
    {1, 1, 1, -719162},     {0, 3, 1, -719468},      {0, 2, 29, -719469},
    {-1, 12, 31, -719529},  {-44, 3, 15, -735525},   {9999, 12, 31, 2932896},
    {10000, 1, 1, 2932897}, {999999, 12, 31, 364522971}, {-999999, 1, 1, -365961662},
};

// Each known day must map to its day number and back. For 2001-01-01: 31 years of 365 days plus
// the 8 leap days from 1972 to 2000 give 11315 + 8 = 11323. Year 0 is astronomical and a leap
// year, so 0000-02-29 is the day before 0000-03-01.
TEST(CivilArithmetic, KnownDaysBothWays) {
  for (const auto& known : kKnownDays) {
    SCOPED_TRACE(testing::Message() << known.year << "-" << known.month << "-" << known.day);
    EXPECT_EQ(daysFromCivil(known.year, known.month, known.day), known.daysSince1970);
    std::int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    civilFromDays(known.daysSince1970, year, month, day);
    EXPECT_EQ(year, known.year);
    EXPECT_EQ(month, known.month);
    EXPECT_EQ(day, known.day);
  }
}

// Every day over four 400-year eras around 1970 and year 0 maps back to
// itself, and consecutive days step through valid dates one at a time.
TEST(CivilArithmetic, ConsecutiveDaysRoundTripAndStayValid) {
  // 1300001 consecutive day numbers, from about year -768 to 2791; ASSERT stops at the first bad
  // day instead of reporting thousands.
  for (std::int64_t days = -1000000; days <= 300000; ++days) {
    std::int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    civilFromDays(days, year, month, day);
    // isValidCivilDate takes int month and day, hence the casts.
    ASSERT_TRUE(isValidCivilDate(year, static_cast<int>(month), static_cast<int>(day))) << days;
    ASSERT_EQ(daysFromCivil(year, month, day), days);
  }
}

// daysFromCivil carries fields past their range over instead of refusing them: April 31 is May 1,
// month 0 the previous December, and month 25 is 24 months on from January, so January two years
// later.
TEST(CivilArithmetic, OutOfRangeFieldsCountOn) {
  EXPECT_EQ(daysFromCivil(2024, 4, 31), daysFromCivil(2024, 5, 1));
  EXPECT_EQ(daysFromCivil(2023, 2, 29), daysFromCivil(2023, 3, 1));
  EXPECT_EQ(daysFromCivil(2024, 13, 1), daysFromCivil(2025, 1, 1));
  EXPECT_EQ(daysFromCivil(2024, 0, 1), daysFromCivil(2023, 12, 1));
  EXPECT_EQ(daysFromCivil(2024, 25, 1), daysFromCivil(2026, 1, 1));
}

TEST(CivilArithmetic, ExtremeArgumentsDoNotOverflow) {
  // Clamped rather than overflowing; only the absence of undefined behaviour
  // (checked by the sanitizers) and monotony matter here.
  const auto low = daysFromCivil(INT64_MIN, 1, 1);
  // 0xffffffff is the largest unsigned month and day.
  const auto high = daysFromCivil(INT64_MAX, 0xffffffffu, 0xffffffffu);
  EXPECT_LT(low, 0);
  EXPECT_GT(high, 0);
  std::int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  // Only the sign of the year is checked at the two ends of the day count.
  civilFromDays(INT64_MIN, year, month, day);
  EXPECT_LT(year, 0);
  civilFromDays(INT64_MAX, year, month, day);
  EXPECT_GT(year, 0);
}

// Leap years follow the century rule: 1900 is not one, 2000 and year 0 are; the years are bounded
// too, from -290000 to 294277, the years a Date holds.
TEST(CivilArithmetic, ValidDates) {
  struct Case {
    std::int64_t year;
    int month;
    int day;
    bool valid;
  };
  const Case cases[] = {
      {2024, 2, 29, true},  {2023, 2, 29, false}, {1900, 2, 29, false}, {2000, 2, 29, true},
      {0, 2, 29, true},     {2024, 4, 30, true},  {2024, 4, 31, false}, {2024, 12, 31, true},
      {2024, 0, 1, false},  {2024, 13, 1, false}, {2024, 1, 0, false},  {2024, 1, 32, false},
      {294277, 12, 31, true}, {294278, 1, 1, false}, {-290000, 1, 1, true}, {-290001, 12, 31, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidCivilDate(c.year, c.month, c.day), c.valid)
        << c.year << "-" << c.month << "-" << c.day;
  }
}

// --- time zones --------------------------------------------------------------

TEST(TimeZone, Names) {
  // A fixed zone is named by its offset as a sign and HHMM, with the seconds appended when it has
  // any: -(53*60+28) = -3208 s gives "-005328". An offset beyond a day is clamped to 24 hours, in
  // the name and in secondsFromGMT alike, and offset 0 takes the name UTC.
  EXPECT_EQ(TimeZone::utc()->name(), "UTC");
  EXPECT_EQ(TimeZone::local()->name(), "local");
  EXPECT_EQ(TimeZone::fixed(0)->name(), "UTC");
  EXPECT_EQ(TimeZone::fixed(5 * kHour + 1800)->name(), "+0530");
  EXPECT_EQ(TimeZone::fixed(-(3 * kHour + 1800))->name(), "-0330");
  EXPECT_EQ(TimeZone::fixed(-8 * kHour)->name(), "-0800");
  EXPECT_EQ(TimeZone::fixed(5 * kHour + 45 * 60)->name(), "+0545");
  EXPECT_EQ(TimeZone::fixed(-(53 * 60 + 28))->name(), "-005328");
  EXPECT_EQ(TimeZone::fixed(1000000)->name(), "+2400");
  EXPECT_EQ(TimeZone::fixed(-1000000)->name(), "-2400");
  EXPECT_EQ(TimeZone::fixed(-1000000)->secondsFromGMT(0), -24 * kHour);
}

// Equal offsets give the very same object, offset 0 gives the UTC zone itself, and local() returns
// one object too.
TEST(TimeZone, FixedZonesAreShared) {
  for (std::int32_t offset : {0, kHour, -23 * kHour, 19800, -12600, 20700, 3601, -1234}) {
    SCOPED_TRACE(offset);
    const Ref<TimeZone> first = TimeZone::fixed(offset);
    const Ref<TimeZone> second = TimeZone::fixed(offset);
    EXPECT_EQ(first.get(), second.get());
    EXPECT_TRUE(first->isFixed());
    // A fixed zone gives its offset for any instant, whether the argument is taken as a UTC or a
    // local time.
    EXPECT_EQ(first->secondsFromGMT(123456.0), offset);
    EXPECT_EQ(first->secondsFromGMTForLocal(123456.0), offset);
  }
  EXPECT_EQ(TimeZone::fixed(0).get(), TimeZone::utc().get());
  EXPECT_EQ(TimeZone::local().get(), TimeZone::local().get());
  EXPECT_FALSE(TimeZone::local()->isFixed());
}

// Four threads ask for the same 572 offsets, -2000 to 2000 in steps of 7, at once; each must see
// the same objects in the same order, so no offset gets two zones when several threads ask for it
// first.
TEST(TimeZone, SharedAcrossThreads) {
  constexpr int kThreads = 4;
  std::vector<std::vector<const TimeZone*>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&seen, t] {
      for (std::int32_t offset = -2000; offset <= 2000; offset += 7) {
        seen[static_cast<std::size_t>(t)].push_back(TimeZone::fixed(offset).get());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Pointers are compared, not offsets.
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[static_cast<std::size_t>(t)], seen[0]);
}

// Fixed zones are equal by offset, local equals local, UTC and local are unequal, and a Date is
// not equal to a zone.
TEST(TimeZone, Equality) {
  EXPECT_TRUE(TimeZone::fixed(3600)->equals(*TimeZone::fixed(3600)));
  EXPECT_FALSE(TimeZone::fixed(3600)->equals(*TimeZone::fixed(-3600)));
  EXPECT_FALSE(TimeZone::utc()->equals(*TimeZone::local()));
  EXPECT_TRUE(TimeZone::local()->equals(*TimeZone::local()));
  EXPECT_FALSE(TimeZone::utc()->equals(*Date::make(0)));
}

// --- parsing and writing -----------------------------------------------------

double unixToReference(double unixSeconds) { return unixSeconds - kReferenceDateFromUnix; }

// Microseconds in a second.
constexpr std::int64_t kMicros = 1000000;

// One text with its format, and the instant and zone it must parse to.
struct RoundTrip {
  const char* text;
  const char* format;
  std::int64_t unixSeconds;  // the instant the text stands for: whole seconds
  std::int32_t microsecond;  // and the microseconds after them
  std::int32_t zoneOffset;   // of the zone the date carries
};

// Instants computed independently of the code under test.
const RoundTrip kRoundTrips[] = {
    {"2024-02-29 13:45:07 +0000", "%Y-%m-%d %H:%M:%S %z", 1709214307, 0, 0},
    {"2024-02-29 13:45:07 +0200", "%Y-%m-%d %H:%M:%S %z", 1709214307 - 7200, 0, 7200},
    {"2024-02-29 13:45:07.123 +0530", "%Y-%m-%d %H:%M:%S.%F %z", 1709214307 - 19800, 123000, 19800},
    {"2024-02-29 13:45:07.001 -0330", "%Y-%m-%d %H:%M:%S.%F %z", 1709214307 + 12600, 1000, -12600},
    {"2024-02-29 13:45:07.999 -0800", "%Y-%m-%d %H:%M:%S.%F %z", 1709214307 + 28800, 999000, -28800},
    {"2024-02-29 13:45:07.123456 +0000", "%Y-%m-%d %H:%M:%S.%f %z", 1709214307, 123456, 0},
    {"2024-02-29 13:45:07.12 -03:30", "%Y-%m-%d %H:%M:%S.%2f %:z", 1709214307 + 12600, 120000, -12600},
    {"1999-12-31 23:59:59 -0330", "%Y-%m-%d %H:%M:%S %z", 946684799 + 12600, 0, -12600},
    {"2000-02-29 00:00:00 +2359", "%Y-%m-%d %H:%M:%S %z", 951782400 - 86340, 0, 86340},
    {"1900-03-01 00:00:00 +0000", "%Y-%m-%d %H:%M:%S %z", -2203891200, 0, 0},
    {"0001-01-01 00:00:00 +0000", "%Y-%m-%d %H:%M:%S %z", -62135596800, 0, 0},
    {"4001-01-01 00:00:00 +0000", "%Y-%m-%d %H:%M:%S %z", 64092211200, 0, 0},
    {"9999-12-31 23:59:59.999999 +0000", "%Y-%m-%d %H:%M:%S.%f %z", 253402300799, 999999, 0},
    {"10000-01-01 00:00:00 +0000", "%Y-%m-%d %H:%M:%S %z", 253402300800, 0, 0},
    {"0000-02-29 00:00:00 +0000", "%Y-%m-%d %H:%M:%S %z", -62162121600, 0, 0},
    {"-0044-03-15 00:00:00 +0000", "%Y-%m-%d %H:%M:%S %z", -63549360000, 0, 0},
    {"69-07-20 20:17:40 +0000", "%y-%m-%d %H:%M:%S %z", -14182940, 0, 0},
    {"68-01-01 00:00:00 +0000", "%y-%m-%d %H:%M:%S %z", 3092601600, 0, 0},
    {"20240229T134507Z+0000", "%Y%m%dT%H%M%SZ%z", 1709214307, 0, 0},
    {"29.02.2024 13h45 100% +0100", "%d.%m.%Y %Hh%M 100%% %z", 1709214300 - 3600, 0, 3600},
    // PostgreSQL's layouts: the year of its era with " BC", a fraction
    // without trailing zeros, offsets as short as they can be.
    {"0044-03-15 12:00:00.5+00 BC", "%E-%m-%d %H:%M:%S%.%#z%B", -63517780800, 500000, 0},
    {"0001-12-31 23:59:59.999999+00 BC", "%E-%m-%d %H:%M:%S%.%#z%B", -62135596801, 999999, 0},
    {"1850-06-01 12:00:00+05:53:28", "%E-%m-%d %H:%M:%S%.%#z%B", -3773757208, 0, 21208},
    {"1880-01-01 00:00:00-00:25:21", "%E-%m-%d %H:%M:%S%.%#z%B", -2840140800 + 1521, 0, -1521},
    {"2024-01-02 03:04:05.5+05:30", "%E-%m-%d %H:%M:%S%.%#z%B", 1704164645 - 19800, 500000, 19800},
    {"294276-12-31 23:59:59.999999+00", "%E-%m-%d %H:%M:%S%.%#z%B", 9223339708799 + 978307200, 999999, 0},
    {"4714-11-24 00:00:00+00 BC", "%E-%m-%d %H:%M:%S%.%#z%B", -211845110400 + 978307200, 0, 0},
};

// A text parsed with its format must give the stated instant and a fixed zone of the stated
// offset, and the date must keep the format, so description and format both give the text back
// unchanged. For "+0200" the text's 13:45:07 is 11:45:07 UTC, 7200 s before the +0000 row.
TEST(DateParse, RoundTrips) {
  for (const auto& row : kRoundTrips) {
    SCOPED_TRACE(row.text);
    // %F reads exactly three digits as milliseconds ("123" is 123000 µs), %2f two as a fraction
    // ("12" is 120000 µs), and %y takes 69 as 1969 but 68 as 2068.
    const Ref<Date> date = Date::parse(row.text, row.format);
    ASSERT_TRUE(date);
    // ASSERT, as the checks below dereference the date.
    EXPECT_EQ(date->microsecondsSinceReferenceDate(),
              (row.unixSeconds - static_cast<std::int64_t>(kReferenceDateFromUnix)) * kMicros + row.microsecond);
    EXPECT_TRUE(date->timeZone()->isFixed());
    EXPECT_EQ(date->timeZone()->secondsFromGMT(0), row.zoneOffset);
    EXPECT_EQ(date->calendarFormat(), row.format);
    EXPECT_EQ(date->description(), row.text);
    EXPECT_EQ(date->format(row.format), row.text);
  }
}

// Every instant from the first microsecond of 0001 to the last of 9999 (and
// beyond, before and after the common era) keeps its microsecond through a
// Date, through its civil fields and through a text and back; a double of
// seconds drifts from about 2250 on and turns 9999-12-31 23:59:59.999999
// into the year 10000.
TEST(DateExact, EveryMicrosecondRoundTrips) {
  struct Case {
    std::int64_t sinceReference;  // microseconds, computed independently
    const char* utcText;          // "%Y-%m-%d %H:%M:%S.%f" in UTC
  };
  const Case cases[] = {
      {-63113904000000000, "0001-01-01 00:00:00.000000"},
      {-63113903999999999, "0001-01-01 00:00:00.000001"},
      {-978307200000001, "1969-12-31 23:59:59.999999"},
      {730907107123456, "2024-02-29 13:45:07.123456"},
      {7870737600000001, "2250-06-01 12:00:00.000001"},
      {8245064836854776, "2262-04-11 23:47:16.854776"},
      {63113903999999999, "4000-12-31 23:59:59.999999"},
      {94652366400000000, "5000-06-01 12:00:00.000000"},
      {252423993599999999, "9999-12-31 23:59:59.999999"},
      {-64496087999500000, "-0043-03-15 12:00:00.500000"},
      {Date::kFirstMicroseconds, "-290000-01-01 00:00:00.000000"},
      {Date::kLastMicroseconds, "294277-12-31 23:59:59.999999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utcText);
    // With no zone given the date is written in UTC, as the UTC texts below expect.
    const Ref<Date> date = Date::fromMicroseconds(c.sinceReference);
    EXPECT_EQ(date->microsecondsSinceReferenceDate(), c.sinceReference);
    EXPECT_EQ(date->format("%Y-%m-%d %H:%M:%S.%f"), c.utcText);
    // The layout has no %z, so the zone given decides the instant.
    const Ref<Date> parsed = Date::parse(c.utcText, "%Y-%m-%d %H:%M:%S.%f", TimeZone::utc());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->microsecondsSinceReferenceDate(), c.sinceReference);
    // The offsets include +05:53:28, with seconds, and a whole day west of UTC.
    for (std::int32_t offset : {0, 19800, -12600, 21208, -86400}) {
      // At the ends of the range, a zone's civil time lies in a year beyond it.
      const CivilTime civil = date->civil(*TimeZone::fixed(offset));
      if (civil.year < Date::kMinYear || civil.year > Date::kMaxYear) continue;
      // Builds the date again from the civil fields in the same zone.
      const Ref<Date> back = Date::fromCivil(civil, TimeZone::fixed(offset));
      ASSERT_TRUE(back) << offset;
      EXPECT_EQ(back->microsecondsSinceReferenceDate(), c.sinceReference) << offset;
    }
    // PostgreSQL's layout written and read back: the year of the era with BC, a trimmed fraction
    // and the shortest offset.
    const Ref<Date> pg = Date::parse(date->format("%E-%m-%d %H:%M:%S%.%#z%B"), "%E-%m-%d %H:%M:%S%.%#z%B");
    ASSERT_TRUE(pg);
    EXPECT_EQ(pg->microsecondsSinceReferenceDate(), c.sinceReference);
  }
  // And a sweep over the whole range, in steps that hit every field.
  constexpr std::int64_t kStep = 987654321987123;  // about 31 years, and every field moves
  // Starts a day after the first microsecond and stops a day before the last, so the -09:30 civil
  // time never lies in a year beyond the range. The bound takes kStep off the end instead of
  // adding it to micros: the last microsecond lies less than one step below INT64_MAX, so micros +
  // kStep there would overflow.
  for (std::int64_t micros = Date::kFirstMicroseconds + 86400 * kMicros;
       micros <= Date::kLastMicroseconds - 86400 * kMicros - kStep; micros += kStep) {
    // -34200 s is -09:30, an offset with half an hour.
    const Ref<Date> date = Date::fromMicroseconds(micros, TimeZone::fixed(-34200));
    // Each date goes through its text with the offset and back.
    const Ref<Date> back = Date::parse(date->format("%Y-%m-%d %H:%M:%S.%f %z"), "%Y-%m-%d %H:%M:%S.%f %z");
    ASSERT_TRUE(back) << micros;
    ASSERT_EQ(back->microsecondsSinceReferenceDate(), micros);
  }
}

TEST(DateParse, WithoutOffsetUsesDefaultZone) {
  // Without %z in the layout the given zone applies: 13:45:07 at -01:00 is 14:45:07 UTC, 3600 s
  // after the same text read in UTC, and the date keeps that shared zone object.
  const Ref<Date> date = Date::parse("2024-02-29 13:45:07", "%Y-%m-%d %H:%M:%S", TimeZone::fixed(-3600));
  ASSERT_TRUE(date);
  EXPECT_EQ(date->unixMicroseconds(), (1709214307 + 3600) * kMicros);
  EXPECT_EQ(date->timeZone().get(), TimeZone::fixed(-3600).get());

  // With no zone given the local zone applies, and the text's midnight is written back unchanged.
  const Ref<Date> local = Date::parse("2024-02-29", "%Y-%m-%d");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->timeZone().get(), TimeZone::local().get());
  EXPECT_EQ(local->format("%Y-%m-%d %H:%M:%S"), "2024-02-29 00:00:00");
}

TEST(DateParse, MissingFieldsDefaultToReferenceDate) {
  // Only hour and minute are in the text, so the day is the reference day itself: 13 × 3600 + 45 ×
  // 60 = 49500 s after it.
  const Ref<Date> date = Date::parse("13:45", "%H:%M", TimeZone::utc());
  ASSERT_TRUE(date);
  EXPECT_EQ(date->microsecondsSinceReferenceDate(), (13 * 3600 + 45 * 60) * kMicros);
}

// The fraction after %., the form of the offset after %#z and the BC after %B may each be left out
// or vary; "-00:00:01" is one second west, so the instant is one second later, and "0001 BC" is
// year 0, 730851 days (2001 years) before the reference.
TEST(DateParse, OptionalPartsOfPostgreSQLsLayout) {
  struct Case {
    const char* text;
    std::int64_t sinceReference;
  };
  const char* const format = "%E-%m-%d %H:%M:%S%.%#z%B";
  const Case cases[] = {
      {"2001-01-01 00:00:00+00", 0},
      {"2001-01-01 00:00:00.1+00", 100000},
      {"2001-01-01 00:00:00.000001+00", 1},
      {"2001-01-01 00:00:00+0100", -3600 * kMicros},
      {"2001-01-01 00:00:00+01:00", -3600 * kMicros},
      {"2001-01-01 00:00:00-00:00:01", kMicros},
      {"0001-01-01 00:00:00+00 BC", -63145526400 * kMicros},
  };
  for (const auto& c : cases) {
    const Ref<Date> date = Date::parse(c.text, format);
    ASSERT_TRUE(date) << c.text;
    EXPECT_EQ(date->microsecondsSinceReferenceDate(), c.sinceReference) << c.text;
  }
}

TEST(DateParse, RejectsTextsThatDoNotMatch) {
  const char* const kFormat = "%Y-%m-%d %H:%M:%S %z";
  const char* const kFractionFormat = "%Y-%m-%d %H:%M:%S.%F %z";
  const char* const kPostgresFormat = "%E-%m-%d %H:%M:%S%.%#z%B";
  struct Case {
    const char* text;
    const char* format;
  };
  // parse returns an empty Ref for each of these, rather than throwing or carrying a field over as
  // daysFromCivil does.
  const Case cases[] = {
      {"2024-13-01 00:00:00 +0000", kFormat},     // month 13
      {"2024-00-01 00:00:00 +0000", kFormat},     // month 0
      {"2024-02-30 00:00:00 +0000", kFormat},     // February 30
      {"2023-02-29 00:00:00 +0000", kFormat},     // not a leap year
      {"2024-04-31 00:00:00 +0000", kFormat},     // April 31
      {"2024-01-00 00:00:00 +0000", kFormat},     // day 0
      {"2024-01-02 24:00:00 +0000", kFormat},     // hour 24
      {"2024-01-02 03:60:00 +0000", kFormat},     // minute 60
      {"2024-01-02 03:04:60 +0000", kFormat},     // second 60
      {"2024-01-02 03:04:05 +0000x", kFormat},    // trailing character
      {"2024-01-02 03:04:05 +0000 ", kFormat},    // trailing space
      {"2024-01-02 03:04:05", kFormat},           // offset missing
      {"2024-1-02 03:04:05 +0000", kFormat},      // missing digit in month
      {"2024-01-02 03:04:5 +0000", kFormat},      // missing digit in second
      {"--01-02 03:04:05 +0000", kFormat},        // sign without year digits
      {"2024-01-02 03:04:05 +05:30", kFormat},    // colon in offset
      {"2024-01-02 03:04:05 +05", kFormat},       // short offset
      {"2024-01-02 03:04:05 0530", kFormat},      // offset without sign
      {"2024-01-02 03:04:05 +2400", kFormat},     // offset hours
      {"2024-01-02 03:04:05 +0560", kFormat},     // offset minutes
      {"2024-01-02 03:04:05.12 +0000", kFractionFormat},    // two fraction digits
      {"2024-01-02 03:04:05.1234 +0000", kFractionFormat},  // four fraction digits
      {"2024-01-02 03:04:05 +0000", kFractionFormat},       // fraction missing
      {"2024-01-02T03:04:05 +0000", kFormat},     // other separator
      {"", kFormat},
      {"2024", "%Y-%m-%d"},
      {"294278-01-01", "%Y-%m-%d"},               // beyond the supported years
      {"-290001-12-31", "%Y-%m-%d"},
      {"99999999999999999999-01-01", "%Y-%m-%d"},
      {"2024-01-02", "%Y-%m-%d%%"},               // literal percent missing
      {"2024-01-02 03:04:05.+00", kPostgresFormat},         // full stop without digits
      {"2024-01-02 03:04:05.1234567+00", kPostgresFormat},  // finer than a microsecond
      {"2024-01-02 03:04:05+00:60", kPostgresFormat},       // offset minutes
      {"2024-01-02 03:04:05+05:30:60", kPostgresFormat},    // offset seconds
      {"2024-01-02 03:04:05+05:3", kPostgresFormat},
      {"2024-01-02 03:04:05+1", kPostgresFormat},
      {"0000-01-01 00:00:00+00 BC", kPostgresFormat},       // there is no year 0 BC
      {"2024-01-02 03:04:05+00 AD", kPostgresFormat},
      {"-2024-01-02 03:04:05+00", kPostgresFormat},         // %E takes no sign
      {"2024-01-02 03:04:05 +0530", "%Y-%m-%d %H:%M:%S %:z"},  // no colon
  };
  for (const auto& c : cases) {
    // The UTC default zone does not stand in for a missing %z: a layout that asks for an offset
    // requires one.
    EXPECT_FALSE(Date::parse(c.text, c.format, TimeZone::utc())) << c.text << " / " << c.format;
  }
}

TEST(DateParse, UnknownDirectiveStandsForItself) {
  // An unknown directive such as %Q must appear as the same two characters in the text.
  const Ref<Date> date = Date::parse("2024-01-02%Q", "%Y-%m-%d%Q", TimeZone::utc());
  ASSERT_TRUE(date);
  EXPECT_EQ(date->description(), "2024-01-02%Q");
  EXPECT_FALSE(Date::parse("2024-01-02Q", "%Y-%m-%d%Q", TimeZone::utc()));
  // Date::make(0) is the reference instant itself, 2001-01-01 in UTC; a lone % at the end and
  // unknown variants such as %7f, %#m and %:Y are written as they stand.
  EXPECT_EQ(Date::make(0)->format("%Y%"), "2001%");
  EXPECT_EQ(Date::make(0)->format("%7f %#m %:Y"), "%7f %#m %:Y");
}

// --- writing -----------------------------------------------------------------

TEST(DateFormat, FractionsAreCutNeverRounded) {
  struct Case {
    std::int64_t micros;  // since 2001, shown in UTC
    const char* text;
  };
  // %F %3f %f %1f, then PostgreSQL's trimmed seconds.
  const char* const format = "%S.%F %3f %f %1f|%S%.";
  // Digits are dropped, never rounded: 123600 µs gives %F 123, and -1 µs is 23:59:59.999999 of the
  // previous day, with %F 999 rather than a rounded-up second. %. writes the fraction with its
  // trailing zeros cut, and nothing at all when it is zero.
  const Case cases[] = {
      {0, "00.000 000 000000 0|00"},
      {123400, "00.123 123 123400 1|00.1234"},
      {123600, "00.123 123 123600 1|00.1236"},
      {59999999, "59.999 999 999999 9|59.999999"},
      {500000, "00.500 500 500000 5|00.5"},
      {-1, "59.999 999 999999 9|59.999999"},
      {-500000, "59.500 500 500000 5|59.5"},
      {10, "00.000 000 000010 0|00.00001"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Date::fromMicroseconds(c.micros)->format(format), c.text) << c.micros;
  }
  // As the fraction is cut, -1 µs keeps the previous day's date, 2000-12-31.
  EXPECT_EQ(Date::fromMicroseconds(-1)->format("%Y-%m-%d %H:%M:%S.%F"), "2000-12-31 23:59:59.999");
}

TEST(DateFormat, Directives) {
  // 13:45:07.042 UTC at -03:30 is 10:15:07.042; %E gives the year of the era, %B is empty in the
  // common era, and %#z the shortest form of the offset.
  const Ref<Date> date = Date::fromUnixMicroseconds(1709214307042000, TimeZone::fixed(-12600));
  EXPECT_EQ(date->format("%Y|%E|%B|%y|%m|%d|%H|%M|%S|%F|%f|%.|%z|%:z|%#z|%%"),
            "2024|2024||24|02|29|10|15|07|042|042000|.042|-0330|-03:30|-03:30|%");
  // A zone passed to format overrides the date's own zone for this text only.
  EXPECT_EQ(date->format("%Y-%m-%d %H:%M:%S %z", *TimeZone::utc()), "2024-02-29 13:45:07 +0000");
  // %#z leaves out zero minutes: "+01".
  EXPECT_EQ(date->format("%z %:z %#z", *TimeZone::fixed(3600)), "+0100 +01:00 +01");
  // An offset with seconds: %#z states it; %z and %:z cannot.
  EXPECT_EQ(date->format("%z %:z %#z", *TimeZone::fixed(-1521)), "-0025 -00:25 -00:25:21");
  // description uses the default format in the date's own zone.
  EXPECT_EQ(date->description(), "2024-02-29 10:15:07 -0330");
  // Years before the common era: astronomical with %Y, of the era with %E %B.
  const Ref<Date> caesar = Date::parse("-0043-03-15", "%Y-%m-%d", TimeZone::utc());
  ASSERT_TRUE(caesar);
  // -43 is 44 BC, and %y takes the year modulo 100 rounding down: -43 = -1 × 100 + 57.
  EXPECT_EQ(caesar->format("%Y %E%B %y"), "-0043 0044 BC 57");
  // 366 days before 0000-02-29 lies in year -1, which is 2 BC and ends in 99 with %y.
  EXPECT_EQ(Date::make(unixToReference(-62162121600 - 86400 * 366))->format("%Y %E%B %y"), "-0001 0002 BC 99");
  // Year 10000 is written with all five digits.
  EXPECT_EQ(Date::make(unixToReference(253402300800))->format("%Y"), "10000");
}

// The distant past and future stand for PostgreSQL's -infinity and
// infinity: outside every other instant, and shown as the words.
TEST(DateFormat, DistantDatesShowAsInfinity) {
  // The words replace the whole text, whatever the format or zone.
  EXPECT_EQ(Date::distantFuture()->description(), "infinity");
  EXPECT_EQ(Date::distantPast()->description(), "-infinity");
  EXPECT_EQ(Date::distantFuture()->format("%Y-%m-%d"), "infinity");
  EXPECT_EQ(Date::distantFuture()->withTimeZone(TimeZone::fixed(3600))->description(), "infinity");
}

// --- building dates ----------------------------------------------------------

TEST(DateMake, FromSecondsRoundsToTheMicrosecond) {
  // Seconds are rounded to the nearest microsecond: 0.4 µs gives 0, 0.6 µs gives 1, and -0.6 µs
  // gives -1.
  EXPECT_EQ(Date::make(0.0000004)->microsecondsSinceReferenceDate(), 0);
  EXPECT_EQ(Date::make(0.0000006)->microsecondsSinceReferenceDate(), 1);
  EXPECT_EQ(Date::make(-0.0000006)->microsecondsSinceReferenceDate(), -1);
  EXPECT_EQ(Date::make(90.25)->microsecondsSinceReferenceDate(), 90250000);
  const double infinity = std::numeric_limits<double>::infinity();
  // Infinite seconds give the distant dates instead of a refusal.
  EXPECT_TRUE(Date::make(infinity)->isDistantFuture());
  EXPECT_TRUE(Date::make(-infinity)->isDistantPast());
  // What no date can be is refused, never moved to the nearest end.
  for (double seconds : {std::nan(""), 1e300, -1e300, 1e13, -1e13})
    EXPECT_THROW(Date::make(seconds), InvalidArgumentException) << seconds;
  EXPECT_THROW(Date::fromMicroseconds(Date::kLastMicroseconds + 1), InvalidArgumentException);
  EXPECT_THROW(Date::fromMicroseconds(Date::kFirstMicroseconds - 1), InvalidArgumentException);
  // INT64_MIN microseconds since 1970 lies before the first instant a Date holds, so it is
  // refused.
  EXPECT_THROW(Date::fromUnixMicroseconds(INT64_MIN), InvalidArgumentException);
  // The two extreme counts stand for the distant dates rather than being refused.
  EXPECT_TRUE(Date::fromMicroseconds(INT64_MAX)->isDistantFuture());
  EXPECT_TRUE(Date::fromMicroseconds(INT64_MIN)->isDistantPast());
}

TEST(DateMake, FromCivilChecksEveryField) {
  CivilTime good;
  good.year = 2024;
  good.month = 2;
  good.day = 29;
  good.hour = 23;
  good.minute = 59;
  good.second = 59;
  good.microsecond = 500000;
  // 23:59:59.5 at +01:00 on 2024-02-29 is 22:59:59.5 UTC, so the unix count is 1709251199 - 3600
  // seconds plus half a second.
  const Ref<Date> date = Date::fromCivil(good, TimeZone::fixed(3600));
  ASSERT_TRUE(date);
  EXPECT_EQ(date->unixMicroseconds(), (1709251199 - 3600) * kMicros + 500000);
  EXPECT_EQ(date->calendarFormat(), Date::kDefaultFormat);

  struct Bad {
    const char* what;
    // Captureless lambdas convert to this plain function pointer.
    void (*spoil)(CivilTime&);
  };
  const Bad bads[] = {
      {"month 13", [](CivilTime& c) { c.month = 13; }},
      {"month 0", [](CivilTime& c) { c.month = 0; }},
      {"day 30 of February", [](CivilTime& c) { c.day = 30; }},
      {"day 0", [](CivilTime& c) { c.day = 0; }},
      {"hour 24", [](CivilTime& c) { c.hour = 24; }},
      {"hour -1", [](CivilTime& c) { c.hour = -1; }},
      {"minute 60", [](CivilTime& c) { c.minute = 60; }},
      {"second 60", [](CivilTime& c) { c.second = 60; }},
      {"second -1", [](CivilTime& c) { c.second = -1; }},
      {"microsecond 1000000", [](CivilTime& c) { c.microsecond = 1000000; }},
      {"negative microsecond", [](CivilTime& c) { c.microsecond = -1; }},
      {"year 294278", [](CivilTime& c) { c.year = 294278; }},
      {"year -290001", [](CivilTime& c) { c.year = -290001; }},
  };
  // Each case spoils one field of a copy of the good time, and fromCivil must return an empty Ref
  // rather than carry the field over.
  for (const auto& bad : bads) {
    CivilTime civil = good;
    bad.spoil(civil);
    EXPECT_FALSE(Date::fromCivil(civil, TimeZone::utc())) << bad.what;
  }
  // The last day of the last year, read in a zone west of UTC, is after the
  // last instant a date holds.
  const CivilTime last{Date::kMaxYear, 12, 31, 23, 0, 0, 0};
  EXPECT_TRUE(Date::fromCivil(last, TimeZone::utc()));
  // 23:00 at -02:00 is 01:00 UTC on the next day, in year 294278.
  EXPECT_FALSE(Date::fromCivil(last, TimeZone::fixed(-7200)));
}

TEST(DateMake, CivilFieldsRoundTrip) {
  // Instants on both sides of 1970, some with negative fractions, each in three zones.
  for (std::int64_t unixMicros : {1709214307250000LL, -14182940500000LL, -62135596800000000LL, 0LL, -750000LL, -1LL}) {
    SCOPED_TRACE(unixMicros);
    for (std::int32_t offset : {0, 19800, -12600}) {
      const Ref<Date> date = Date::fromUnixMicroseconds(unixMicros, TimeZone::fixed(offset));
      const CivilTime civil = date->civil();
      // The civil microsecond must stay within 0 to 999999, even before 1970.
      EXPECT_GE(civil.microsecond, 0);
      EXPECT_LT(civil.microsecond, 1000000);
      const Ref<Date> back = Date::fromCivil(civil, date->timeZone());
      ASSERT_TRUE(back);
      EXPECT_EQ(back->unixMicroseconds(), unixMicros);
    }
  }
  // -750000 µs is 0.75 s before 1970, so the civil time is 23:59:59 and 250000 µs, counted forward
  // from the whole second below.
  const CivilTime civil = Date::fromUnixMicroseconds(-750000)->civil();
  EXPECT_EQ(civil.year, 1969);
  EXPECT_EQ(civil.month, 12);
  EXPECT_EQ(civil.day, 31);
  EXPECT_EQ(civil.hour, 23);
  EXPECT_EQ(civil.minute, 59);
  EXPECT_EQ(civil.second, 59);
  EXPECT_EQ(civil.microsecond, 250000);
}

TEST(DateMake, DistantDates) {
  const Ref<Date> past = Date::distantPast();
  const Ref<Date> future = Date::distantFuture();
  EXPECT_TRUE(past->isDistantPast());
  EXPECT_TRUE(future->isDistantFuture());
  EXPECT_FALSE(past->isDistantFuture());
  // The distant dates give infinite seconds and no unix count at all.
  EXPECT_EQ(past->timeIntervalSinceReferenceDate(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(future->timeIntervalSince1970(), std::numeric_limits<double>::infinity());
  EXPECT_FALSE(past->unixMicroseconds());
  EXPECT_FALSE(future->unixMicroseconds());
  // Apart from every instant a date can hold, the ends of the range included.
  EXPECT_LT(past->microsecondsSinceReferenceDate(), Date::kFirstMicroseconds);
  EXPECT_GT(future->microsecondsSinceReferenceDate(), Date::kLastMicroseconds);
  EXPECT_FALSE(future->equals(*Date::fromMicroseconds(Date::kLastMicroseconds)));
  EXPECT_FALSE(future->equals(*Date::parse("4001-01-01", "%Y-%m-%d", TimeZone::utc())));
  // distantPast returns one shared object.
  EXPECT_EQ(Date::distantPast().get(), past.get());
  // The distant future's civil fields carry the last year's number.
  EXPECT_EQ(future->civil().year, Date::kMaxYear);
  // The last instant whose count since 1970 fits 64 bits.
  EXPECT_EQ(Date::fromMicroseconds(INT64_MAX - kReferenceDateFromUnixMicroseconds)->unixMicroseconds(), INT64_MAX);
  // One microsecond later the count since 1970 would pass INT64_MAX, so unixMicroseconds is empty
  // though the date itself exists.
  EXPECT_FALSE(Date::fromMicroseconds(INT64_MAX - kReferenceDateFromUnixMicroseconds + 1)->unixMicroseconds());
}

TEST(DateMake, DefaultsAndVariants) {
  // make() gives the UTC zone and the default format.
  const Ref<Date> date = Date::make(100);
  EXPECT_EQ(date->timeZone().get(), TimeZone::utc().get());
  EXPECT_EQ(date->calendarFormat(), Date::kDefaultFormat);
  EXPECT_DOUBLE_EQ(Date::fromUnix(kReferenceDateFromUnix + 5)->timeIntervalSinceReferenceDate(), 5);

  // withTimeZone keeps the instant: 100 s after the reference is 00:01:40 UTC, which is 2000-12-31
  // 16:01:40 at -08:00.
  const Ref<Date> shifted = date->withTimeZone(TimeZone::fixed(-8 * kHour));
  EXPECT_DOUBLE_EQ(shifted->timeIntervalSinceReferenceDate(), 100);
  EXPECT_EQ(shifted->description(), "2000-12-31 16:01:40 -0800");
  // An empty zone falls back to UTC.
  EXPECT_EQ(date->withTimeZone({})->timeZone().get(), TimeZone::utc().get());

  // withCalendarFormat returns a new date with the same zone; the date it came from keeps its
  // format.
  const Ref<Date> reformatted = shifted->withCalendarFormat("%H:%M");
  EXPECT_EQ(reformatted->description(), "16:01");
  EXPECT_EQ(reformatted->timeZone().get(), shifted->timeZone().get());
  EXPECT_EQ(shifted->description(), "2000-12-31 16:01:40 -0800");  // unchanged

  // Same instant in another zone or format is the same date; one
  // microsecond apart is not.
  EXPECT_TRUE(date->equals(*reformatted));
  // 100000001 µs is 100.000001 s, one microsecond after the date.
  EXPECT_FALSE(date->equals(*Date::fromMicroseconds(100000001)));
  // A date is not equal to a zone either.
  EXPECT_FALSE(date->equals(*TimeZone::utc()));
  EXPECT_EQ(Value(date), Value(reformatted));

  // now() must lie within two seconds of the wall clock, and carries the local zone.
  const std::int64_t before = *Date::now()->unixMicroseconds();
  const std::int64_t wall = static_cast<std::int64_t>(::time(nullptr)) * kMicros;
  EXPECT_NEAR(static_cast<double>(before), static_cast<double>(wall), 2e6);
  EXPECT_EQ(Date::now()->timeZone().get(), TimeZone::local().get());
}

TEST(DateMake, DatesShareTheirFormatText) {
  // A date parsed with the default format and one made with it point to the same text.
  const Ref<Date> a = Date::parse("2024-01-02 03:04:05 +0000", Date::kDefaultFormat);
  const Ref<Date> b = Date::make(7);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->calendarFormat().data(), b->calendarFormat().data());
}

// --- the local zone ----------------------------------------------------------

// Sets TZ for one test and puts the previous setting back afterwards.
class ScopedTZ {
 public:
  // TZ's previous value, if there is one, is kept so the destructor can put it back; tzset makes
  // the C library read the new zone at once.
  explicit ScopedTZ(const char* zone) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    // A TZ that was unset before is unset again rather than set to an empty text.
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // Copying is deleted, so only one object restores TZ.
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  std::optional<std::string> previous_;
};

bool haveZoneInfo(const char* name) {
  // Looks only in the system zoneinfo directory; a test whose zone is missing there skips.
  return std::filesystem::exists(std::filesystem::path("/usr/share/zoneinfo") / name);
}

TEST(LocalZone, FollowsDaylightSavingTime) {
  if (!haveZoneInfo("America/New_York")) GTEST_SKIP() << "no time-zone database";
  ScopedTZ tz("America/New_York");
  const Ref<TimeZone> local = TimeZone::local();
  // New York is UTC-4 in July and UTC-5 in January.
  const double summer = unixToReference(1719835200);  // 2024-07-01 12:00 UTC
  const double winter = unixToReference(1705320000);  // 2024-01-15 12:00 UTC
  EXPECT_EQ(local->secondsFromGMT(summer), -4 * kHour);
  EXPECT_EQ(local->secondsFromGMT(winter), -5 * kHour);

  // Parsed without a zone, the text is read in local time: 08:00 at -04:00 is 12:00 UTC.
  const Ref<Date> july = Date::parse("2024-07-01 08:00:00", "%Y-%m-%d %H:%M:%S");
  ASSERT_TRUE(july);
  EXPECT_DOUBLE_EQ(july->timeIntervalSinceReferenceDate(), summer);
  EXPECT_EQ(july->format("%H:%M %z"), "08:00 -0400");
  const Ref<Date> january = Date::parse("2024-01-15 07:00:00", "%Y-%m-%d %H:%M:%S");
  ASSERT_TRUE(january);
  EXPECT_DOUBLE_EQ(january->timeIntervalSinceReferenceDate(), winter);
  EXPECT_EQ(january->format("%H:%M %z"), "07:00 -0500");

  // Right after the spring change (07:00 UTC on 2024-03-10) and in the hour
  // it skips: the first is exact, the second takes one of the two offsets.
  const Ref<Date> after = Date::parse("2024-03-10 03:30:00", "%Y-%m-%d %H:%M:%S");
  ASSERT_TRUE(after);
  // 03:30 at -04:00 is 07:30 UTC.
  EXPECT_DOUBLE_EQ(after->timeIntervalSince1970(), 1710055800);  // 07:30 UTC
  const Ref<Date> skipped = Date::parse("2024-03-10 02:30:00", "%Y-%m-%d %H:%M:%S");
  ASSERT_TRUE(skipped);
  const double skippedUnix = skipped->timeIntervalSince1970();
  // 02:30 read at -05:00 is 07:30 UTC (1710055800), read at -04:00 06:30 UTC (1710052200).
  EXPECT_TRUE(skippedUnix == 1710052200 || skippedUnix == 1710055800) << skippedUnix;
  // In the repeated hour of the autumn change either reading is right.
  const Ref<Date> repeated = Date::parse("2024-11-03 01:30:00", "%Y-%m-%d %H:%M:%S");
  ASSERT_TRUE(repeated);
  const double repeatedUnix = repeated->timeIntervalSince1970();
  // 01:30 at -04:00 is 05:30 UTC (1730611800), at -05:00 06:30 UTC (1730615400); either way it is
  // written back as 01:30.
  EXPECT_TRUE(repeatedUnix == 1730611800 || repeatedUnix == 1730615400) << repeatedUnix;
  EXPECT_EQ(repeated->format("%H:%M"), "01:30");
}

TEST(LocalZone, FixedZonesIgnoreTZ) {
  const char* const text = "2024-07-01 08:00:00 +0530";
  const char* const format = "%Y-%m-%d %H:%M:%S %z";
  // Parsed under the test's own TZ, as the reference for every zone below.
  const Ref<Date> reference = Date::parse(text, format);
  ASSERT_TRUE(reference);
  for (const char* zone : {"America/New_York", "Australia/Lord_Howe", "UTC"}) {
    // A zone missing from zoneinfo is skipped without a message.
    if (!haveZoneInfo(zone)) continue;
    ScopedTZ tz(zone);
    const Ref<Date> date = Date::parse(text, format);
    ASSERT_TRUE(date);
    EXPECT_DOUBLE_EQ(date->timeIntervalSinceReferenceDate(), reference->timeIntervalSinceReferenceDate());
    EXPECT_EQ(date->description(), text);
    // fromCivil with a fixed zone ignores TZ too: 08:00 at -03:00 is 11:00 UTC, and 1719835200 is
    // 12:00 UTC, hence minus 4 h plus 3 h.
    const CivilTime civil{2024, 7, 1, 8, 0, 0, 0};
    EXPECT_EQ(Date::fromCivil(civil, TimeZone::fixed(-3 * kHour))->unixMicroseconds(),
              (1719835200 - 4 * kHour + 3 * kHour) * kMicros);
  }
}

TEST(LocalZone, ShowsLocalCivilTime) {
  if (!haveZoneInfo("Asia/Kolkata")) GTEST_SKIP() << "no time-zone database";
  ScopedTZ tz("Asia/Kolkata");
  // 13:45:07 UTC at +05:30 is 19:15:07, written with the local offset.
  const Ref<Date> date = Date::fromUnix(1709214307, TimeZone::local());
  EXPECT_EQ(date->description(), "2024-02-29 19:15:07 +0530");
  const CivilTime civil = date->civil();
  EXPECT_EQ(civil.hour, 19);
  EXPECT_EQ(civil.minute, 15);
}

}  // namespace
}  // namespace korvel
