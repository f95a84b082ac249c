// Checked conversions of values to C++ types, and the accessors that read
// numbers written as texts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "korvel/convert.h"
#include "korvel/date.h"
#include "korvel/exception.h"
#include "korvel/value.h"

namespace korvel {
namespace {

using namespace std::chrono;

Value lit(const char* text) { return Value::literal(text); }

// Integer targets accept a value only when it names exactly one integer in range, whatever its
// kind. Fractions, NaN, out-of-range values, booleans, bytes and non-numeric texts raise instead
// of rounding or clamping.
TEST(Convert, IntegersAreExactOrRaise) {
  struct Case {
    Value value;
    // An empty optional means the conversion must throw InvalidArgumentException rather than
    // return anything.
    std::optional<std::int64_t> want;  // nothing: raises
  } cases[] = {
      {Value::int32(42), 42},
      {Value::int64(-4294967297), -4294967297},
      {lit("9223372036854775807"), INT64_MAX},
      {lit("-12.000"), -12},
      {Value::text("17"), 17},
      {Value::float64(3.0), 3},
      {lit("1e+06"), 1000000},
      {lit("-9.223372036854776e+18"), INT64_MIN},  // a float8 text stands for its double, -2^63
      {Value::float64(-9223372036854775808.0), INT64_MIN},
      {lit("-0"), 0},
      {Value::boolean(true), std::nullopt},        // a boolean is not a number
      {Value::float64(9223372036854775808.0), std::nullopt},
      {Value::float64(std::numeric_limits<double>::quiet_NaN()), std::nullopt},
      {lit("12.0000000000000000001"), std::nullopt},  // a fraction no double shows
      {lit("9223372036854775808"), std::nullopt},  // out of range
      {lit("12.5"), std::nullopt},                 // a fraction
      {Value::float64(2.5), std::nullopt},
      {Value::text("12abc"), std::nullopt},        // not a number
      {Value::text(""), std::nullopt},
      {Value::bytes("1", 1), std::nullopt},
      {Value::float64(1e300), std::nullopt},
  };
  for (const auto& c : cases) {
    // The description is streamed into each failure, so a failing case names the value that broke
    // rather than only the loop.
    if (c.want) EXPECT_EQ(c.value.get<std::int64_t>(), *c.want) << c.value.description();
    else EXPECT_THROW(c.value.get<std::int64_t>(), InvalidArgumentException) << c.value.description();
  }
  // A literal can reach the full unsigned range (2^64 - 1), which no signed intermediate could
  // hold.
  EXPECT_EQ(lit("18446744073709551615").get<std::uint64_t>(), UINT64_MAX);
  EXPECT_THROW(lit("-1").get<std::uint32_t>(), InvalidArgumentException);
  // 4294967297 is 2^32 + 1, which fits int64 but not int32, so the narrower target raises.
  EXPECT_THROW(Value::int64(4294967297).get<std::int32_t>(), InvalidArgumentException);
  // The int8_t boundary is checked on both sides: -128 fits, but 128 is one past the largest value
  // and raises.
  EXPECT_EQ(lit("-128").get<std::int8_t>(), -128);
  EXPECT_THROW(lit("128").get<std::int8_t>(), InvalidArgumentException);
}

// Texts are matched without regard to case ("YES", "False"). Numbers count only when they are
// exactly 1 or 0, including -0.0 and "-0".
TEST(Convert, BooleansFromEveryBackendsForm) {
  for (const Value& yes : {Value::boolean(true), Value::text("YES"), Value::text("true"), Value::text("t"),
                           Value::text("on"), Value::int32(1), lit("1"), Value::float64(1.0), lit("1.0")})
    EXPECT_TRUE(yes.get<bool>()) << yes.description();
  for (const Value& no : {Value::boolean(false), Value::text("NO"), Value::text("False"), Value::text("f"),
                          Value::int64(0), Value::float64(-0.0), lit("-0")})
    EXPECT_FALSE(no.get<bool>()) << no.description();
  // 2 and 0.5 are numbers but neither 0 nor 1, and NaN equals nothing, so all of them raise.
  for (const Value& neither : {Value::int32(2), Value::text("maybe"), Value::float64(0.5), lit("NaN")})
    EXPECT_THROW(neither.get<bool>(), InvalidArgumentException) << neither.description();
}

// Doubles and floats are accepted only when the source is exact in the target or is a decimal to
// round. Integers that would lose digits and anything beyond the target's range raise.
TEST(Convert, DoublesTextsBytesAndNull) {
  EXPECT_EQ(lit("0.30000000000000004").get<double>(), 0.1 + 0.2);
  EXPECT_EQ(lit("-Infinity").get<double>(), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(lit("NaN").get<double>()));
  EXPECT_EQ(Value::int32(7).get<double>(), 7.0);
  // 9007199254740993 is 2^53 + 1. The neighbouring doubles are 2^53 and 2^53 + 2, so no double
  // equals it.
  EXPECT_THROW(Value::int64(9007199254740993).get<double>(), InvalidArgumentException);  // not exact
  EXPECT_THROW(Value::text("1,5").get<double>(), InvalidArgumentException);
  // 1e300 lies far beyond the float maximum of about 3.4e38, so it raises instead of becoming
  // infinity.
  EXPECT_THROW(lit("1e300").get<float>(), InvalidArgumentException);
  EXPECT_EQ(lit("-3.4028235e+38").get<float>(), -std::numeric_limits<float>::max());  // float4's own text
  // Just above the float maximum, the text rounds past FLT_MAX and raises. The one digit below it
  // gives exactly -FLT_MAX.
  EXPECT_THROW(lit("3.4028236e+38").get<float>(), InvalidArgumentException);
  EXPECT_THROW(lit("9007199254740993").get<double>(), InvalidArgumentException);  // not exact, as an int64
  // 10^20 = 2^20 * 5^20, and 5^20 is below 2^53, so this integer text is exact as a double even
  // though it exceeds int64.
  EXPECT_EQ(lit("100000000000000000000").get<double>(), 1e20);  // beyond int64, and exact
  EXPECT_THROW(lit("123456789012345678901234567890").get<double>(), InvalidArgumentException);
  // Unlike the integer texts above, a text with a fraction is read as a decimal and rounded to the
  // nearest double instead of refused.
  EXPECT_EQ(lit("1234567890123456789.5").get<double>(), 1234567890123456789.5);  // a decimal: the nearest
  // 16777217 is 2^24 + 1, one more than a float's 24-bit significand can hold exactly.
  EXPECT_THROW(Value::int32(16777217).get<float>(), InvalidArgumentException);
  // Underflow is accepted and gives zero, while overflow on the next line raises.
  EXPECT_EQ(lit("1e-400").get<double>(), 0.0);
  EXPECT_THROW(lit("1e400").get<double>(), InvalidArgumentException);
  EXPECT_THROW(Value::boolean(true).get<double>(), InvalidArgumentException);
  // A float4 stands for the decimal the engine shows for it.
  EXPECT_EQ(Value::float32(0.1f).get<double>(), 0.1);
  // The same float4 also round-trips unchanged when read back as a float.
  EXPECT_EQ(Value::float32(0.1f).get<float>(), 0.1f);
  // "-0" keeps its sign bit as a double, although it equals 0.
  EXPECT_TRUE(std::signbit(lit("-0").get<double>()));

  EXPECT_EQ(Value::int32(42).get<std::string>(), "42");
  // A literal keeps its own digits as text, trailing zero included, rather than being reformatted.
  EXPECT_EQ(lit("12.50").get<std::string>(), "12.50");
  EXPECT_EQ(Value::text("caf\xc3\xa9").get<std::string_view>(), "caf\xc3\xa9");
  // A string_view needs stored text to point into. Numbers of any form raise, while booleans give
  // the constant texts "YES" and "NO".
  EXPECT_THROW(Value::int32(1).get<std::string_view>(), InvalidArgumentException);
  EXPECT_THROW(lit("42").get<std::string_view>(), InvalidArgumentException);  // a number, whatever its form
  EXPECT_EQ(Value::boolean(true).get<std::string_view>(), "YES");
  EXPECT_EQ(Value::boolean(false).get<std::string>(), "NO");
  EXPECT_THROW(Value::bytes("x", 1).get<std::string>(), InvalidArgumentException);
  // The length is passed explicitly, so the embedded zero byte is kept and the blob holds 2 bytes.
  const Value blob = Value::bytes("\x00\xff", 2);
  EXPECT_EQ(blob.get<std::span<const std::byte>>().size(), 2u);
  EXPECT_EQ(blob.get<std::vector<std::byte>>()[1], std::byte{0xff});

  // NULL, including a default-constructed Value, becomes nullopt only for optional targets. A
  // plain int raises instead.
  EXPECT_EQ(Value::null().get<std::optional<int>>(), std::nullopt);
  EXPECT_EQ(Value().get<std::optional<std::string>>(), std::nullopt);
  EXPECT_EQ(lit("5").get<std::optional<int>>(), 5);
  EXPECT_THROW(Value::null().get<int>(), InvalidArgumentException);
}

// Floats become texts as PostgreSQL writes them (psql's display): the
// shortest exact digits, fixed or with an exponent as float4out and
// float8out choose.
TEST(Convert, FloatsRenderAsTheEngineWritesThem) {
  const double inf = std::numeric_limits<double>::infinity();
  // The float64 cases put the switch to exponent form between 15 digits (123456789012345) and
  // 1e15, and between 0.0001 and 0.00001. The float32 cases switch already at 1e6.
  struct Case {
    Value value;
    const char* text;
  } cases[] = {
      {Value::float64(100000), "100000"},     {Value::float64(1e15), "1e+15"},
      {Value::float64(123456789012345), "123456789012345"},
      {Value::float64(0.0001), "0.0001"},     {Value::float64(0.00001), "1e-05"},
      {Value::float64(-0.0), "-0"},           {Value::float64(0.1 + 0.2), "0.30000000000000004"},
      {Value::float64(-1.5e-300), "-1.5e-300"}, {Value::float64(inf), "Infinity"},
      {Value::float64(-inf), "-Infinity"},    {Value::float64(std::nan("")), "NaN"},
      {Value::float32(0.1f), "0.1"},          {Value::float32(123456), "123456"},
      {Value::float32(1e6f), "1e+06"},        {Value::float32(-2.5e-5f), "-2.5e-05"},
      {Value::int64(INT64_MIN), "-9223372036854775808"},
  };
  // Each expected text doubles as the failure label.
  for (const auto& c : cases) EXPECT_EQ(c.value.get<std::string>(), c.text) << c.text;
}

// A list converts element by element.
TEST(Convert, ListsIntoVectors) {
  // The inner list holds a literal "1" and a NULL. The outer list holds that list and an empty
  // one.
  auto inner = makeRef<List>(std::vector<Value>{lit("1"), Value::null()});
  const Value nested(makeRef<List>(std::vector<Value>{Value(inner), Value(makeRef<List>())}));
  const auto got = nested.get<std::vector<std::vector<std::optional<int>>>>();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (std::vector<std::optional<int>>{1, std::nullopt}));
  EXPECT_TRUE(got[1].empty());
  // A NULL element raises when the element type is not optional.
  EXPECT_THROW(nested.get<std::vector<std::vector<int>>>(), InvalidArgumentException);  // a NULL element
  // A literal that looks like an array text is not parsed into a vector.
  EXPECT_THROW(lit("{1,2}").get<std::vector<int>>(), InvalidArgumentException);
  EXPECT_THROW(nested.get<std::string>(), InvalidArgumentException);
}

TEST(Convert, TimePointsToTheMicrosecond) {
  const sys_time<microseconds> want = sys_days(year(2024) / 2 / 29) + 13h + 45min + 123456us;
  const sys_time<microseconds> last = sys_days(year(9999) / 12 / 31) + 23h + 59min + 59s + 999999us;
  // std::chrono counts a year 0, so 44 BC is year -43.
  const sys_time<microseconds> caesar = sys_days(year(-43) / 3 / 15);
  // A date (PostgreSQL, MySQL TIMESTAMP), SQLite's seconds since 2001, and
  // the texts of DATETIME, PostgreSQL's date and SQLite's date functions
  // (read as UTC unless they name an offset) all give the same instant.
  const struct {
    Value value;
    sys_time<microseconds> expected;
  } cases[] = {
      {Value(Date::fromMicroseconds(730907100123456, TimeZone::fixed(3600))), want},
      {Value(Date::fromUnixMicroseconds(last.time_since_epoch().count())), last},
      {Value::float64(730907100.123456), want},
      {Value::int64(730907100), want - 123456us},
      {Value::text("2024-02-29 13:45:00.123456"), want},
      {Value::text("2024-02-29 13:45:00.12"), want - 3456us},
      {Value::text("2024-02-29T13:45:00.123456Z"), want},
      {Value::text("2024-02-29 15:45:00.123456+02:00"), want},
      {Value::text("2024-02-29 09:15:00.123456-0430"), want},
      {Value::text("2024-02-29 13:45"), want - 123456us},
      {Value::text("2024-02-29"), sys_days(year(2024) / 2 / 29)},
      {Value::text("9999-12-31 23:59:59.999999"), last},
      {Value::text("0044-03-15 BC"), caesar},
      {Value::text("0044-03-15 00:19:32+00:19:32 BC"), caesar},
      {Value::literal("2024-02-29 13:45:00.123456"), want},
  };
  for (const auto& c : cases) {
    // The trace names the failing value in each assertion.
    SCOPED_TRACE(c.value.description());
    EXPECT_EQ(c.value.get<sys_time<microseconds>>(), c.expected);
  }
  // Other units: exact, or refused when the instant is not a whole unit or
  // lies beyond what the type counts.
  const Value date(Date::fromMicroseconds(730907100123456));
  EXPECT_EQ(date.get<sys_time<nanoseconds>>(), time_point_cast<nanoseconds>(want));
  EXPECT_EQ(time_point_cast<microseconds>(date.get<system_clock::time_point>()), want);
  EXPECT_EQ(Value::text("2024-02-29 13:45:00").get<sys_seconds>(), time_point_cast<seconds>(want));
  EXPECT_EQ(Value::text("2024-02-29").get<sys_days>(), sys_days(year(2024) / 2 / 29));
  // 730907100 + 978307200 (the seconds from 1970 to 2001) gives 1709214300 Unix seconds, and the
  // .123456 fraction is kept.
  EXPECT_EQ(date.get<sys_time<duration<double>>>().time_since_epoch().count(), 1709214300.123456);
  // The instant has 123456 us beyond a whole second, so a seconds time point refuses it rather
  // than truncating.
  EXPECT_THROW(date.get<sys_seconds>(), InvalidArgumentException);
  EXPECT_THROW(Value::text("2024-02-29 13:45:00").get<sys_days>(), InvalidArgumentException);
  // Signed 64-bit nanoseconds reach only to the year 2262, so 2300 does not fit.
  EXPECT_THROW(Value::text("2300-01-01").get<sys_time<nanoseconds>>(), InvalidArgumentException);
}

// Infinite dates, texts that are no real date and time, and instants beyond the time point's range
// raise. Each reason is matched by substring.
TEST(Convert, TimePointsThatCannotBeAreRefused) {
  const struct {
    Value value;
    const char* why;
  } cases[] = {
      {Value(Date::distantFuture()), "value infinity (date) to a time point: infinity has no time point"},
      {Value(Date::distantPast()), "value -infinity (date) to a time point: infinity has no time point"},
      {Value(Date::fromMicroseconds(Date::kLastMicroseconds)), "to a time point: out of range"},
      {Value::text("5874897-12-31"), "value '5874897-12-31' (text) to a time point: out of range"},
      {Value::text("0000-00-00 00:00:00"), "to a time point: not a date and time"},
      {Value::text("2024-02-30 00:00:00"), "to a time point: not a date and time"},
      {Value::text("2024-02-29 13:45:00.1234567"), "to a time point: not a date and time"},
      {Value::text("0000-01-01 BC"), "to a time point: not a date and time"},
      {Value::text("838:59:59"), "to a time point: not a date and time"},
      {Value::text("tomorrow"), "to a time point: not a date and time"},
      {Value::float64(1e300), "to a time point: out of range"},
      {Value::boolean(true), "to a time point: not a date"},
  };
  for (const auto& c : cases) {
    try {
      c.value.get<system_clock::time_point>();
      ADD_FAILURE() << c.value.description() << ": no exception";
    } catch (const InvalidArgumentException& e) {
      // Only part of the reason is compared, because the start of each message depends on how the
      // value describes itself.
      EXPECT_NE(e.reason().find(c.why), std::string::npos) << e.reason();
    }
  }
  // A stream's date shows the engine's text in messages and as a text.
  const Field field = Field::date(Date::kLastMicroseconds, "294277-12-31 23:59:59.999999");
  EXPECT_EQ(convertField<std::string>(field, ColumnName("ts")), "294277-12-31 23:59:59.999999");
  try {
    convertField<system_clock::time_point>(field, ColumnName("ts"));
    ADD_FAILURE() << "no exception";
  } catch (const InvalidArgumentException& e) {
    // The date is shown unquoted in the message, in its engine text, unlike the quoted text values
    // above.
    EXPECT_EQ(e.reason(), "Cannot convert column 'ts' value 294277-12-31 23:59:59.999999 (date) to a time point: "
                          "out of range");
  }
}

TEST(Convert, ErrorsNameTheColumnTheValueAndTheType) {
  Value values[] = {lit("4294967297"), Value::null()};
  auto keys = makeRef<KeySet>(std::vector<std::string>{"big", "gone"});
  // The two values pair with the keys by position, so "big" is the literal and "gone" is the NULL.
  Ref<Record> record = Record::make(values, 2, keys);
  try {
    record->get<std::int32_t>("big");
    FAIL() << "no exception";
  } catch (const InvalidArgumentException& e) {
    // A record's errors add the column name before the value, its kind and the target type.
    EXPECT_EQ(e.reason(), "Cannot convert column 'big' value '4294967297' (literal) to int32_t: out of range");
  }
  try {
    // Indexing by position still names the column in the message.
    record->get<double>(1);
    FAIL() << "no exception";
  } catch (const InvalidArgumentException& e) {
    EXPECT_EQ(e.reason(), "Cannot convert column 'gone' value <null> (null) to a non-optional type: it is NULL; "
                          "ask for std::optional<T>");
  }
  // The types are matched to the columns in order, and the results come back as a tuple that can
  // be unpacked.
  auto [big, gone] = record->as<std::int64_t, std::optional<double>>();
  EXPECT_EQ(big, 4294967297);
  EXPECT_EQ(gone, std::nullopt);
  // Asking for a plain double for the NULL column makes the whole call raise.
  EXPECT_THROW((record->as<std::int64_t, double, int>()), InvalidArgumentException);
}

// The accessors that never raise read numbers and booleans written as
// texts, as the PostgreSQL backend gives them.
TEST(Convert, AccessorsReadNumbersWrittenAsTexts) {
  // These accessors never raise. They read texts as numbers, truncate toward zero (-7.9 gives -7)
  // and return 0 for a text that is not a number.
  EXPECT_EQ(lit("42").asInt64(), 42);
  EXPECT_EQ(lit("-7.9").asInt64(), -7);
  EXPECT_EQ(lit("2.5").asDouble(), 2.5);
  EXPECT_TRUE(Value::text("YES").asBool());
  EXPECT_FALSE(Value::text("NO").asBool());
  EXPECT_EQ(Value::text("abc").asInt64(), 0);
  EXPECT_EQ(Value::text("abc").asDouble(), 0);
}

}  // namespace
}  // namespace korvel
