/*
 * Tests common::dbToDateFromBuffer, which turns the text a PostgreSQL server writes for a date, a
 * timestamp or a timestamp with offset into a Value holding a Date, or an empty Value when the
 * text is not one. A table of server texts is checked against instants parsed on their own with
 * Date::parse and against pg::newDateFromBuffer of the Postgres module. Further cases cover
 * rejected layouts and ranges, empty and negative lengths, a NUL inside the text, reads kept
 * within the given length, the caller's buffer left as it was and the offset's zone kept for
 * display.
 */
#include "timestamp_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "korvel/date.h"
#include "pg_values.h"

namespace korvel {
namespace {

// Passes the view's own length rather than relying on a terminating NUL, so texts with embedded
// NULs reach the decoder whole.
Value decode(std::string_view text) {
  return common::dbToDateFromBuffer(text.data(), static_cast<std::int32_t>(text.size()));
}

// The server's text, the instant it names (written as "%Y-%m-%d
// %H:%M:%S.%f" and an offset, or read in the local zone without one), and
// the calendar format the date keeps: the layout the server wrote.
struct Decoded {
  const char* given;
  const char* instant;
  // Compared with calendarFormat(); one of pg::kTimestampFormat, pg::kTimestampTzFormat or
  // pg::kDateFormat, depending on whether the text had an offset or only a date.
  std::string_view format;
};

// Worked cases: ".0000019" gives .000001, so digits past the sixth are dropped, not rounded; a
// lone trailing "." means no fraction; "0044 BC" is year -43, as there is no year zero;
// "+05:53:28" at 12:00:00 is 06:06:32 UTC.
const Decoded kDecoded[] = {
    {"2024-01-02 03:04:05", "2024-01-02 03:04:05.000000", pg::kTimestampFormat},
    {"2024-01-02 03:04:05.5", "2024-01-02 03:04:05.500000", pg::kTimestampFormat},
    {"2024-01-02 03:04:05.123456", "2024-01-02 03:04:05.123456", pg::kTimestampFormat},
    {"2024-01-02 03:04:05.999999", "2024-01-02 03:04:05.999999", pg::kTimestampFormat},
    {"2024-01-02 03:04:05.0000019", "2024-01-02 03:04:05.000001", pg::kTimestampFormat},
    {"2024-01-02 03:04:05.", "2024-01-02 03:04:05.000000", pg::kTimestampFormat},
    {"2024-01-02 03:04:05+01", "2024-01-02 03:04:05.000000 +0100", pg::kTimestampTzFormat},
    {"2024-01-02 03:04:05-08", "2024-01-02 03:04:05.000000 -0800", pg::kTimestampTzFormat},
    {"2024-01-02 03:04:05+05:30", "2024-01-02 03:04:05.000000 +0530", pg::kTimestampTzFormat},
    {"2024-01-02 03:04:05-03:30", "2024-01-02 03:04:05.000000 -0330", pg::kTimestampTzFormat},
    {"2024-01-02 03:04:05.5+01", "2024-01-02 03:04:05.500000 +0100", pg::kTimestampTzFormat},
    {"2024-01-02 03:04:05.12-08", "2024-01-02 03:04:05.120000 -0800", pg::kTimestampTzFormat},
    {"2024-01-02 03:04:05.123456+05:30", "2024-01-02 03:04:05.123456 +0530", pg::kTimestampTzFormat},
    {"2024-01-02 03:04:05 +0100", "2024-01-02 03:04:05.000000 +0100", pg::kTimestampTzFormat},
    {"2024-01-02 03:04:05 +01", "2024-01-02 03:04:05.000000 +0100", pg::kTimestampTzFormat},
    {"2024-01-02 03:04:05+0100   ", "2024-01-02 03:04:05.000000 +0100", pg::kTimestampTzFormat},
    {"2024-01-02 03:04:05.25+00\t\r\n\v\f ", "2024-01-02 03:04:05.250000 +0000", pg::kTimestampTzFormat},
    {"0001-01-01 00:00:00+00", "0001-01-01 00:00:00.000000 +0000", pg::kTimestampTzFormat},
    {"9999-12-31 23:59:59.999999+14", "9999-12-31 23:59:59.999999 +1400", pg::kTimestampTzFormat},
    {"2024-02-29 13:45:07-23", "2024-02-29 13:45:07.000000 -2300", pg::kTimestampTzFormat},
    // What the server writes for old dates, years before the common era and
    // after 9999.
    {"1850-06-01 12:00:00+05:53:28", "1850-06-01 06:06:32.000000 +0000", pg::kTimestampTzFormat},
    {"0044-03-15 12:00:00.5+00 BC", "-0043-03-15 12:00:00.500000 +0000", pg::kTimestampTzFormat},
    {"0044-03-15 12:00:00 BC", "-0043-03-15 12:00:00.000000", pg::kTimestampFormat},
    {"2024-01-02 03:04:05 BC", "-2023-01-02 03:04:05.000000", pg::kTimestampFormat},
    {"294276-12-31 23:59:59.999999+00", "294276-12-31 23:59:59.999999 +0000", pg::kTimestampTzFormat},
    {"0044-03-15 BC", "-0043-03-15 00:00:00.000000", pg::kDateFormat},
    {"2024-02-29", "2024-02-29 00:00:00.000000", pg::kDateFormat},
};

// An instant with an offset ends in " +hhmm", so it is longer than the 26 characters of "%Y-%m-%d
// %H:%M:%S.%f" and its fifth character from the end is a sign. "-0043-03-15 12:00:00.000000" is 27
// characters long, but that position holds '0', so it is parsed without an offset.
Ref<Date> instantOf(const Decoded& row) {
  const std::string_view text(row.instant);
  const bool hasOffset = text.size() > 26 && (text[text.size() - 5] == '+' || text[text.size() - 5] == '-');
  return Date::parse(text, hasOffset ? "%Y-%m-%d %H:%M:%S.%f %z" : "%Y-%m-%d %H:%M:%S.%f");
}

// Instants are compared as microsecond counts, so a row passes only when the decoder and
// Date::parse agree to the microsecond.
TEST(TimestampText, ReadsEveryServerTextExactly) {
  for (const auto& row : kDecoded) {
    SCOPED_TRACE(row.given);
    const Ref<Date> expected = instantOf(row);
    ASSERT_TRUE(expected) << "expected text does not parse";
    const Value value = decode(row.given);
    const Date* date = value.asDate();
    ASSERT_NE(date, nullptr);
    EXPECT_EQ(date->microsecondsSinceReferenceDate(), expected->microsecondsSinceReferenceDate());
    EXPECT_EQ(date->calendarFormat(), row.format);
  }
  // description() gives back the server's layout, including a fraction without trailing zeros,
  // offset seconds and the BC suffix.
  EXPECT_EQ(decode("2024-01-02 03:04:05.5+01").asDate()->description(), "2024-01-02 03:04:05.5+01");
  EXPECT_EQ(decode("1850-06-01 12:00:00+05:53:28").asDate()->description(), "1850-06-01 12:00:00+05:53:28");
  EXPECT_EQ(decode("0044-03-15 BC").asDate()->description(), "0044-03-15 BC");
  // Lower-case "infinity" and "-infinity" map to the distant future and past; "Infinity" is
  // rejected in TextsThatAreNotDates.
  EXPECT_TRUE(decode("infinity").asDate()->isDistantFuture());
  EXPECT_TRUE(decode("-infinity").asDate()->isDistantPast());
}

// Both PostgreSQL modules decode the same server text to the same date: the
// ECPG module through this decoder, the Postgres module through its
// fixed-layout one.
TEST(TimestampText, EqualsThePostgresModulesDecoding) {
  // Each text is written in the server's own layout, so besides matching the other decoder it must
  // also come back unchanged from description().
  const char* const texts[] = {
      "2024-01-02 03:04:05.123456+00", "2024-01-02 03:04:05.000001+05:30", "2024-02-29 23:59:59.999999-08",
      "1999-12-31 23:59:59.5", "2024-06-30 12:00:00.654321", "2024-01-02 03:04:05+01", "1970-01-01 00:00:00.000001+00",
      "2024-02-29", "1850-06-01 12:00:00.5+05:53:28", "0044-03-15 12:00:00+00:19:32 BC", "0044-03-15 BC",
      "0044-03-15 12:00:00.25 BC", "9999-12-31 23:59:59.999999", "294276-12-31 23:59:59.999999+00", "infinity",
      "-infinity",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const Value ours = decode(text);
    const Value theirs = pg::newDateFromBuffer(text, std::strlen(text));
    ASSERT_NE(ours.asDate(), nullptr);
    ASSERT_NE(theirs.asDate(), nullptr);
    EXPECT_EQ(ours.asDate()->microsecondsSinceReferenceDate(), theirs.asDate()->microsecondsSinceReferenceDate());
    // Zones are compared by value with equals(), since only the instants, zones and descriptions
    // of the two decoders have to agree.
    EXPECT_TRUE(ours.asDate()->timeZone()->equals(*theirs.asDate()->timeZone()));
    EXPECT_EQ(ours.asDate()->description(), theirs.asDate()->description());
    EXPECT_EQ(ours.asDate()->description(), text);
  }
}

TEST(TimestampText, DateAloneIsLocalMidnight) {
  const Value value = decode("2024-02-29");
  const Date* date = value.asDate();
  ASSERT_NE(date, nullptr);
  const Ref<Date> expected = Date::parse("2024-02-29", "%Y-%m-%d");
  ASSERT_TRUE(expected);
  EXPECT_EQ(date->microsecondsSinceReferenceDate(), expected->microsecondsSinceReferenceDate());
  EXPECT_EQ(date->calendarFormat(), pg::kDateFormat);
  // A text without an offset gets the very zone object TimeZone::local() returns, compared here by
  // pointer.
  EXPECT_EQ(date->timeZone().get(), TimeZone::local().get());
  EXPECT_EQ(date->description(), "2024-02-29");

  // Ten characters left after trimming count as a date alone as well.
  const Value trimmed = decode("2024-02-29 \n");
  ASSERT_NE(trimmed.asDate(), nullptr);
  EXPECT_EQ(trimmed.asDate()->calendarFormat(), pg::kDateFormat);
}

TEST(TimestampText, TextsThatAreNotDates) {
  // Each text breaks exactly one rule: month 13, February 30, hour 24, missing seconds, a 'T'
  // separator, a one-digit offset, a one-digit offset minute, an offset of 24 hours, offset second
  // 60, a year 0000 BC, trailing junk, a leading sign, a non-ASCII byte, a year beyond the range a
  // date holds, and a capitalised infinity.
  const char* const texts[] = {
      "2024-13-02 03:04:05",
      "2024-02-30",
      "2024-01-02 24:00:00",
      "2024-01-02 03:04",
      "2024-01-02T03:04:05",
      "2024-01-02 03:04:05+1",
      "2024-01-02 03:04:05+01:3",
      "2024-01-02 03:04:05+24",
      "2024-01-02 03:04:05+05:53:60",
      "0000-01-02 03:04:05 BC",
      "12345-01-02 03:04:05+00x",
      "+2024-01-02 03:04:05",
      "2024-01-02 03:04:05\xff",
      "5874897-12-31",  // a date column's last day: after the last a date holds
      "Infinity",
  };
  // An empty Value is the decoder's only answer to text it refuses; nothing is thrown.
  for (const char* text : texts) EXPECT_TRUE(decode(text).isEmpty()) << text;
}

TEST(TimestampText, EmptyTexts) {
  EXPECT_TRUE(decode("").isEmpty());
  EXPECT_TRUE(decode(" \t\r\n\v\f").isEmpty());
  const char text[] = "2024-01-02 03:04:05";
  // Zero, negative and minimum lengths, and a null pointer with length zero, all give an empty
  // Value even though the buffer holds a valid timestamp.
  EXPECT_TRUE(common::dbToDateFromBuffer(text, 0).isEmpty());
  EXPECT_TRUE(common::dbToDateFromBuffer(text, -1).isEmpty());
  EXPECT_TRUE(common::dbToDateFromBuffer(text, INT32_MIN).isEmpty());
  EXPECT_TRUE(common::dbToDateFromBuffer(nullptr, 0).isEmpty());
  // A NUL in first place ends the text before anything is read, so the date after it is ignored.
  const std::string nulFirst("\0 2024-01-02", 12);
  EXPECT_TRUE(decode(nulFirst).isEmpty());
}

TEST(TimestampText, NulEndsTheText) {
  // The offset after the NUL is not seen; the text is read in the local zone.
  const std::string withNul("2024-01-02 03:04:05\0+01", 23);
  const Value value = decode(withNul);
  ASSERT_NE(value.asDate(), nullptr);
  const Ref<Date> expected = Date::parse("2024-01-02 03:04:05", "%Y-%m-%d %H:%M:%S");
  ASSERT_TRUE(expected);
  EXPECT_EQ(value.asDate()->microsecondsSinceReferenceDate(), expected->microsecondsSinceReferenceDate());
  EXPECT_EQ(value.asDate()->timeZone().get(), TimeZone::local().get());

  // Ten characters before the NUL leave a date alone, which gets the date format.
  const std::string dateThenNul("2024-02-29\0 03:04:05", 20);
  ASSERT_NE(decode(dateThenNul).asDate(), nullptr);
  EXPECT_EQ(decode(dateThenNul).asDate()->calendarFormat(), pg::kDateFormat);
}

TEST(TimestampText, ReadsOnlyLengthCharacters) {
  // Exactly sized heap copies without a NUL: any read past the end is caught
  // by the address sanitizer.
  for (std::string_view text : {"2024-01-02 03:04:05+05:30", "2024-01-02 03:04:05.5+01", "2024-02-29",
                                "2024-01-02 03:04:05.123456", "2024-01-02 03:04:05+01"}) {
    SCOPED_TRACE(text);
    // An array without a terminator, so any read one byte past the length shows up.
    auto exact = std::make_unique<char[]>(text.size());
    std::memcpy(exact.get(), text.data(), text.size());
    const Value value = common::dbToDateFromBuffer(exact.get(), static_cast<std::int32_t>(text.size()));
    EXPECT_NE(value.asDate(), nullptr);
  }
  // Characters beyond the length are not part of the text.
  const char longer[] = "2024-01-02 03:04:05+01:30 and more";
  // Twenty-two characters end right after "+01", so the offset is one hour (3600 s) and not the
  // 5400 s of "+01:30".
  const Value value = common::dbToDateFromBuffer(longer, 22);
  ASSERT_NE(value.asDate(), nullptr);
  EXPECT_EQ(value.asDate()->timeZone()->secondsFromGMT(0), 3600);
}

TEST(TimestampText, LeavesTheCallersBufferAlone) {
  for (const auto& row : kDecoded) {
    // A writable copy, so the test would catch a decoder that changed the text in place.
    std::string buffer = row.given;
    const std::string before = buffer;
    common::dbToDateFromBuffer(buffer.data(), static_cast<std::int32_t>(buffer.size()));
    EXPECT_EQ(buffer, before);
  }
}

TEST(TimestampText, KeepsTheOffsetsZone) {
  const Value value = decode("2024-02-29 13:45:07.5-03:30");
  ASSERT_NE(value.asDate(), nullptr);
  // -03:30 is -(3*3600 + 30*60) = -12600 seconds.
  EXPECT_EQ(value.asDate()->timeZone()->secondsFromGMT(0), -12600);
  EXPECT_EQ(value.asDate()->description(), "2024-02-29 13:45:07.5-03:30");
  // 1709214307 is 2024-02-29 13:45:07 counted as UTC; adding 12600 s moves from a clock 3.5 hours
  // behind UTC, and the .5 second adds 500000 µs.
  EXPECT_EQ(value.asDate()->unixMicroseconds(), (1709214307 + 12600) * 1000000LL + 500000);
}

}  // namespace
}  // namespace korvel
