// Where `$N` placeholders are found in each engine's SQL, what the checks
// refuse, and what C++ arguments bind as.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "korvel/convert.h"
#include "korvel/parameters.h"

namespace korvel {
namespace {

// Three flag sets that differ in which quote and comment forms the scanner must skip, so one SQL
// string can yield different placeholders per dialect; only kSQLite reads bracketed names and only
// kMySQL reads hash comments.
constexpr SQLDialect kPostgres{.backslashEscapes = false, .escapeStrings = true, .dollarQuotes = true,
                               .hashComments = false, .nestedComments = true, .bracketNames = false};
constexpr SQLDialect kMySQL{.backslashEscapes = true, .escapeStrings = false, .dollarQuotes = false,
                            .hashComments = true, .nestedComments = false, .bracketNames = false};
constexpr SQLDialect kSQLite{.backslashEscapes = false, .escapeStrings = false, .dollarQuotes = false,
                             .hashComments = false, .nestedComments = false, .bracketNames = true};

// Keeps only each found placeholder's number, in the order found, so a repeated $1 appears each
// time it is written, as in {1, 2, 1}.
std::vector<std::size_t> numbers(std::string_view sql, const SQLDialect& dialect) {
  std::vector<std::size_t> found;
  for (const Placeholder& p : findPlaceholders(sql, dialect)) found.push_back(p.number);
  return found;
}

TEST(Placeholders, FoundOnlyWhereTheEngineReadsCode) {
  struct Case {
    const char* sql;
    SQLDialect dialect;
    std::vector<std::size_t> expected;
  } cases[] = {
      {"SELECT $1, $2, $1", kPostgres, {1, 2, 1}},
      {"SELECT '$1', \"c$2\", $3", kPostgres, {3}},
      {"SELECT price$1, x", kPostgres, {}},
      {"SELECT 'it''s $1', $2", kSQLite, {2}},
      {"SELECT $$ $1 $$, $tag$ $2 $tag$, $3", kPostgres, {3}},
      {"SELECT $x$ a $$ $1 $x$, $2", kPostgres, {2}},
      {"SELECT E'\\' $1', $2", kPostgres, {2}},
      {"SELECT '\\' $1', $2", kPostgres, {1}},        // standard strings: the backslash is plain
      {"SELECT '\\' $1', $2", kMySQL, {2}},           // backslash escapes the apostrophe
      {"SELECT /* a /* $1 */ $2 */ $3", kPostgres, {3}},
      {"SELECT /* $1 */ $2 -- $3\n, $4", kSQLite, {2, 4}},
      {"SELECT 1 # $1\n, $2", kMySQL, {2}},
      {"SELECT [a$1], `b$2`, $3", kSQLite, {3}},
      {"SELECT -$1", kPostgres, {1}},
      {"SELECT 'unterminated $1", kPostgres, {}},
  };
  // A dollar right after a name character, as in price$1, is part of the name. Worked case: with
  // SELECT '\' $1', $2, kPostgres ends the string at the second apostrophe, so $1 is code and the
  // last apostrophe opens an unterminated string that hides $2. kMySQL reads \' as an escaped
  // apostrophe, so only $2 is outside. An unterminated string hides everything after it.
  for (const Case& c : cases) EXPECT_EQ(numbers(c.sql, c.dialect), c.expected) << c.sql;
  // Numbering starts at 1, and a number too large to hold is refused with the same exception.
  EXPECT_THROW(findPlaceholders("SELECT $0", kPostgres), InvalidArgumentException);
  EXPECT_THROW(findPlaceholders("SELECT $99999999999999999999", kPostgres), InvalidArgumentException);
}

TEST(Placeholders, MustUseEveryParameterAndNoMore) {
  // With a count n, checkPlaceholders passes only when every number from 1 to n is used and none
  // is above n. Repeats and any order are fine. $1 $3 against 2 fails, an unused $2 fails, and a
  // $1 between apostrophes does not count as a use.
  EXPECT_NO_THROW(checkPlaceholders(findPlaceholders("$2 $1 $2", kPostgres), 2));
  EXPECT_THROW(checkPlaceholders(findPlaceholders("$1 $3", kPostgres), 2), InvalidArgumentException);
  EXPECT_THROW(checkPlaceholders(findPlaceholders("$1", kPostgres), 2), InvalidArgumentException);
  EXPECT_THROW(checkPlaceholders(findPlaceholders("'$1'", kPostgres), 1), InvalidArgumentException);
}

TEST(Placeholders, CommentsBlankedKeepPositionsAndLines) {
  EXPECT_EQ(withBlankComments("SELECT 1 /* $1 */ -- $2\n, '--' ", kPostgres),
            "SELECT 1 " + std::string(8, ' ') + " " + std::string(5, ' ') + "\n, '--' ");
}

// What libecpg, which looks for `$N` everywhere but between apostrophes, is
// given: each text or name that would mislead it in a form that reads alike.
TEST(Placeholders, PlainQuotingLeavesNoDollarDigitOutsideApostrophes) {
  // In these cases an escape string gets a doubled apostrophe in place of the backslash. A quoted
  // name holding a dollar or apostrophe becomes a U& name with that character as a code escape. An
  // unquoted Price$1 is lowercased into such a name, while price$x stays because no digit follows
  // its dollar. Only the dollar-quoted body holding $1 is rewritten into an E'' string.
  const struct {
    std::string sql, want;
  } cases[] = {
      {"SELECT '$1', 'it''s'", "SELECT '$1', 'it''s'"},
      {R"(SELECT E'\'$1', E'a\\')", R"(SELECT E'''$1', E'a\\')"},
      {R"(SELECT 1 AS "c$1", 2 AS "it's", 3 AS "a""$2")", R"(SELECT 1 AS U&"c\00241", 2 AS U&"it\0027s", 3 AS U&"a""\00242")"},
      {"SELECT Price$1, price$x FROM t", R"(SELECT U&"price\00241", price$x FROM t)"},
      {"SELECT $$it's $1$$, $t$a\\b$t$, $$plain$$", R"(SELECT E'it''s \0441', $t$a\b$t$, $$plain$$)"},
      {"SELECT 1 /* $1 */", "SELECT 1 " + std::string(8, ' ')},
  };
  for (const auto& c : cases) EXPECT_EQ(withPlainQuoting(c.sql, kPostgres), c.want) << c.sql;
}

TEST(Parameters, TakeTheirKindFromTheCppType) {
  EXPECT_EQ(toParameter(true, 1).kind(), Kind::Boolean);
  EXPECT_EQ(toParameter(std::int16_t{-3}, 1).kind(), Kind::Int32);
  // A uint32 past the int32 range widens to Int64, while a uint64 past the int64 range cannot fit
  // and throws.
  EXPECT_EQ(toParameter(std::uint32_t{4000000000u}, 1), Value::int64(4000000000));
  EXPECT_EQ(toParameter(std::int64_t{1} << 40, 1).kind(), Kind::Int64);
  EXPECT_THROW(toParameter(std::uint64_t{1} << 63, 1), InvalidArgumentException);
  EXPECT_EQ(toParameter(1.5f, 1).kind(), Kind::Float);
  EXPECT_EQ(toParameter("text", 1), Value::text("text"));
  EXPECT_THROW(toParameter(std::string("caf\xe9"), 2), InvalidArgumentException);
  const std::vector<std::byte> bytes{std::byte{0}, std::byte{255}};
  EXPECT_EQ(toParameter(bytes, 1), Value::bytes("\x00\xff", 2));
  EXPECT_TRUE(toParameter(std::optional<int>(), 1).isNull());
  EXPECT_EQ(toParameter(std::optional<int>(7), 1), Value::int32(7));
  EXPECT_TRUE(toParameter(nullptr, 1).isNull());
  EXPECT_TRUE(toParameter(Value(), 1).isNull());
  using namespace std::chrono;
  // One microsecond before 1970-01-01 UTC, so the round trip is checked on the negative side of
  // that epoch.
  const sys_time<microseconds> when = sys_days(year(1969) / 12 / 31) + 23h + 59min + 59s + 999999us;
  EXPECT_EQ(toParameter(when, 1).get<sys_time<microseconds>>(), when);
}

}  // namespace
}  // namespace korvel
