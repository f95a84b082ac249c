// The korvel command-line client: its parts (argument parser, statement
// splitter, formatters) directly, and the built program end to end against
// real SQLite files and the PostgreSQL server that scripts/test starts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "korvel/korvel.h"
#include "meta_commands.h"
#include "options.h"
#include "output.h"
#include "prompt.h"
#include "statements.h"
#include "support/test_support.h"

namespace korvel::cli {
namespace {

using korvel::test::CommandResult;
using korvel::test::TempDir;
using korvel::test::shellQuote;
using korvel::test::uniqueName;

// ---- Argument parser ----------------------------------------------------

EnvironmentLookup environment(std::map<std::string, std::string> variables) {
  return [variables](const char* name) -> std::optional<std::string> {
    auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
}

Options parse(std::vector<std::string> arguments, std::map<std::string, std::string> variables = {}) {
  return parseArguments(arguments, environment(std::move(variables)));
}

TEST(cliArguments, DefaultsGiveTheSQLiteDemoDatabaseAndTables) {
  Options options = parse({});
  EXPECT_EQ(options.config.backend, "SQLite");
  EXPECT_EQ(options.config.database, "korvel-demo.db");
  EXPECT_EQ(options.format, OutputFormat::Table);
  EXPECT_TRUE(options.actions.empty());
  EXPECT_FALSE(options.config.password.has_value());
  EXPECT_FALSE(options.help);
}

TEST(cliArguments, OtherBackendsGetNoDemoDatabase) {
  EXPECT_FALSE(parse({"--backend", "Postgres"}).config.database.has_value());
  EXPECT_EQ(parse({"--backend", "Postgres", "--database", "app@db:5433"}).config.database, "app@db:5433");
}

// psql's and sqlite3's ways of naming a database, each to the setting the
// backend reads.
TEST(cliArguments, DatabasesAsPsqlAndSqlite3NameThem) {
  struct Case {
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
    std::string backend, database;
    std::optional<std::string> user = std::nullopt, password = std::nullopt;
    std::vector<Action> actions = {};
  };
  const std::string uri = "postgresql://app:s%40cret@db.example:5433/shop?sslmode=require";
  const std::vector<Case> cases = {
      {{"app.db"}, {}, "SQLite", "app.db"},
      {{"app.db", "select 1"}, {}, "SQLite", "app.db", {}, {}, {{ActionKind::Script, "select 1"}}},
      {{"select 1"}, {}, "SQLite", "korvel-demo.db", {}, {}, {{ActionKind::Script, "select 1"}}},
      {{"-d", uri, "-c", "select 1"}, {}, "Postgres", uri, {}, {}, {{ActionKind::Script, "select 1"}}},
      {{uri}, {}, "Postgres", uri},
      {{"--backend", "ECPG", "postgresql://app:pw@db:5433/shop"}, {}, "ECPG", "shop@db:5433", "app", "pw"},
      {{"mysql://ann:p%3Aw@db.example:3307/shop"}, {}, "MySQL", "shop@db.example:3307", "ann", "p:w"},
      {{"--backend", "Postgres", "shop"}, {}, "Postgres", "shop"},
      {{"--backend", "Postgres", "-h", "db", "-p", "5433", "-U", "ann", "shop"}, {}, "Postgres",
       "dbname=shop host=db port=5433", "ann"},
      {{"--backend", "Postgres"}, {{"PGDATABASE", "shop"}, {"PGUSER", "ann"}}, "Postgres", "dbname=shop", "ann"},
      {{"--backend", "Postgres"}, {{"PGSERVICE", "reports"}}, "Postgres", "service=reports"},
      {{"--backend", "ECPG"}, {{"PGDATABASE", "shop"}, {"PGHOST", "db"}, {"PGPORT", "5433"}, {"USER", "ann"}},
       "ECPG", "shop@db:5433", "ann"},
  };
  for (const Case& c : cases) {
    Options options = parse(c.arguments, c.environment);
    EXPECT_EQ(options.config.backend, c.backend) << c.arguments[0];
    EXPECT_EQ(options.config.database, c.database) << c.arguments[0];
    EXPECT_EQ(options.config.user, c.user) << c.arguments[0];
    EXPECT_EQ(options.config.password, c.password) << c.arguments[0];
    EXPECT_EQ(options.actions, c.actions) << c.arguments[0];
  }
}

TEST(cliArguments, ShownDatabasesHideThePassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"postgresql://app:secret@db/shop", "postgresql://app:******@db/shop"},
      {"postgresql://db/shop?user=app&password=secret&sslmode=require",
       "postgresql://db/shop?user=app&password=******&sslmode=require"},
      {"host=db password='se cret' dbname=shop", "host=db password=****** dbname=shop"},
      {"shop@db:5432", "shop@db:5432"},
  };
  for (const auto& [database, shown] : cases) EXPECT_EQ(shownDatabase(database), shown);
}

TEST(cliArguments, ErrorHandlingAndShortOptions) {
  // As the engines' clients: psql and sqlite3 go on, the mariadb client stops.
  EXPECT_FALSE(stopOnError(parse({})));
  EXPECT_FALSE(stopOnError(parse({"--backend", "Postgres"})));
  EXPECT_TRUE(stopOnError(parse({"--backend", "MySQL"})));
  EXPECT_FALSE(stopOnError(parse({"--backend", "MySQL", "--force"})));
  EXPECT_TRUE(stopOnError(parse({"--force", "--on-error-stop"})));
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {"--on-error-stop"}, {"-v", "ON_ERROR_STOP=1"}, {"-vON_ERROR_STOP=on"}, {"-bail"}})
    EXPECT_TRUE(stopOnError(parse(arguments))) << arguments[0];
  // Any other variable is kept for :NAME, as psql keeps it.
  EXPECT_EQ(parse({"-v", "ECHO=all"}).variables, (std::vector<std::pair<std::string, std::string>>{{"ECHO", "all"}}));
  EXPECT_THROW(parse({"-v", "=x"}), UsageError);
  EXPECT_THROW(parse({"-h", "db", "select 1"}), UsageError);  // a host needs a server backend
  EXPECT_TRUE(parse({"-V"}).version);
  EXPECT_EQ(parse({"-f", "a.sql", "-cselect 1"}).actions,
            (std::vector<Action>{{ActionKind::File, "a.sql"}, {ActionKind::Script, "select 1"}}));
}

TEST(cliArguments, SettingsReachTheConfiguration) {
  Options options = parse({"--backend=MySQL", "--database", "shop", "--user", "ann", "--password", "pw",
                           "--client-name", "report", "--debug", "2", "--trim", "--format", "json"});
  EXPECT_EQ(options.config.backend, "MySQL");
  EXPECT_EQ(options.config.database, "shop");
  EXPECT_EQ(options.config.user, "ann");
  EXPECT_EQ(options.config.password, "pw");
  EXPECT_EQ(options.config.clientName, "report");
  EXPECT_EQ(options.config.debugging, 2u);
  EXPECT_TRUE(options.config.trim);
  EXPECT_EQ(options.format, OutputFormat::Json);
}

TEST(cliArguments, PasswordComesFromTheEnvironmentUnlessGiven) {
  EXPECT_EQ(parse({}, {{"KORVEL_PASSWORD", "secret"}}).config.password, "secret");
  EXPECT_EQ(parse({"--password", "given"}, {{"KORVEL_PASSWORD", "secret"}}).config.password, "given");
  EXPECT_FALSE(parse({}, {{"OTHER", "x"}}).config.password.has_value());
}

TEST(cliArguments, ActionsKeepCommandLineOrder) {
  Options options = parse({"--execute", "CREATE TABLE t (a)", "--query", "SELECT 1", "--execute=INSERT INTO t VALUES (1)",
                           "--file", "setup.sql", "SELECT 2; SELECT 3", "--query", "SELECT 4"});
  std::vector<Action> expected = {
      {ActionKind::Execute, "CREATE TABLE t (a)"}, {ActionKind::Query, "SELECT 1"},
      {ActionKind::Execute, "INSERT INTO t VALUES (1)"}, {ActionKind::File, "setup.sql"},
      {ActionKind::Script, "SELECT 2; SELECT 3"}, {ActionKind::Query, "SELECT 4"}};
  EXPECT_EQ(options.actions, expected);
}

TEST(cliArguments, SQLThatLooksLikeAnOptionStaysSQL) {
  EXPECT_EQ(parse({"-- note\nSELECT 1"}).actions, (std::vector<Action>{{ActionKind::Script, "-- note\nSELECT 1"}}));
  EXPECT_EQ(parse({"--", "--format"}).actions, (std::vector<Action>{{ActionKind::Script, "--format"}}));
  // An option's value is taken as it is, even when it starts with dashes.
  EXPECT_EQ(parse({"--query", "--help"}).actions, (std::vector<Action>{{ActionKind::Query, "--help"}}));
}

// -h is the host, as in psql; help is --help or psql's -?.
TEST(cliArguments, HelpIsRecognised) {
  EXPECT_TRUE(parse({"--help"}).help);
  EXPECT_TRUE(parse({"-?"}).help);
  EXPECT_EQ(parse({"--backend", "MySQL", "-h", "db", "shop"}).config.database, "shop@db");
  EXPECT_NE(helpText().find(usageText()), std::string::npos);
}

TEST(cliArguments, UsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},            // unknown option
      {"-y"},                 // unknown short option
      {"--format", "xml"},    // bad format
      {"--format"},           // missing value
      {"--debug", "loud"},    // not a number
      {"--debug", "-1"},      // not an unsigned level
      {"--debug", "2x"},      // trailing garbage
      {"--trim=yes"},         // a flag with a value
      {"select", "1"},        // unquoted SQL: two bare arguments
      {"SELECT 1", "--", "SELECT 2"},
      {"--listen", "jobs", "--wait", "-1"},     // a negative wait
      {"--listen", "jobs", "--wait", "soon"},   // not a number
      {"--listen", "jobs", "--wait", "nan"},    // not a number of seconds
      {"--listen", "jobs", "--wait", "inf"},    // no deadline can hold it
      {"--listen", "jobs", "--wait", "1s"},     // trailing garbage
      {"--listen", "jobs", "--count", "0"},     // would exit before listening
      {"--listen", "jobs", "--count", "-1"},
      {"--listen", "jobs", "--count", "1.5"},
      {"--wait", "1"},                          // nothing to wait for
      {"--count", "1", "SELECT 1"},
      {"--listen", ""},                         // no channel
      {"--notify", ""},
      {"--payload", "x"},                       // no --notify to belong to
      {"--notify", "a", "--payload", "x", "--payload", "y"},
      {"--notify", "a", "--execute", "SELECT 1", "--payload", "x"},
  };
  for (const auto& arguments : cases) {
    std::string shown;
    for (const auto& a : arguments) shown += "[" + a + "]";
    EXPECT_THROW(parse(arguments), UsageError) << shown;
  }
}

TEST(cliArguments, ListeningSettings) {
  Options options = parse({"--listen", "jobs", "--listen=other", "--listen", "jobs", "--wait", "2.5", "--count=3"});
  EXPECT_EQ(options.listen, (std::vector<std::string>{"jobs", "other"}));
  EXPECT_EQ(options.wait, 2.5);
  EXPECT_EQ(options.count, 3u);
  EXPECT_TRUE(options.actions.empty());

  Options plain = parse({"--listen", "jobs"});
  EXPECT_FALSE(plain.wait.has_value());
  EXPECT_FALSE(plain.count.has_value());
  EXPECT_EQ(parse({"--listen", "jobs", "--wait", "0"}).wait, 0.0);
  // A wait too long for any clock is cut to one that still fits.
  EXPECT_EQ(parse({"--listen", "jobs", "--wait", "1e300"}).wait, kLongestWait);
}

TEST(cliArguments, NotifyKeepsCommandLineOrderAndItsOwnPayload) {
  Options options = parse({"--notify", "a", "--payload", "first", "--execute", "SELECT 1", "--notify=b",
                           "--notify", "c", "--payload=", "--listen", "a"});
  std::vector<Action> expected = {{ActionKind::Notify, "a", "first"},
                                  {ActionKind::Execute, "SELECT 1"},
                                  {ActionKind::Notify, "b"},
                                  {ActionKind::Notify, "c", ""}};
  EXPECT_EQ(options.actions, expected);
  EXPECT_EQ(options.listen, (std::vector<std::string>{"a"}));
}

// ---- Statement splitting ------------------------------------------------

struct SplitCase {
  std::string text;
  std::vector<std::string> statements;
};

const std::vector<SplitCase>& splitCases() {
  static const std::vector<SplitCase> cases = {
      {"", {}},
      {"  \n ;; ; ", {}},
      {"SELECT 1", {"SELECT 1"}},
      {"SELECT 1;SELECT 2;", {"SELECT 1", "SELECT 2"}},
      {"  SELECT 1 ;\n\n  SELECT 2  ", {"SELECT 1", "SELECT 2"}},
      {"INSERT INTO t VALUES ('a;b'); SELECT 2", {"INSERT INTO t VALUES ('a;b')", "SELECT 2"}},
      {"SELECT 'it''s; here'; SELECT 2", {"SELECT 'it''s; here'", "SELECT 2"}},
      {"SELECT \"odd;name\" FROM t; SELECT 2", {"SELECT \"odd;name\" FROM t", "SELECT 2"}},
      {"SELECT `a;b` FROM t; SELECT 2", {"SELECT `a;b` FROM t", "SELECT 2"}},
      {"SELECT 1 -- a comment; still the comment\n; SELECT 2", {"SELECT 1 -- a comment; still the comment", "SELECT 2"}},
      {"SELECT /* ; */ 1; SELECT 2", {"SELECT /* ; */ 1", "SELECT 2"}},
      {"/* only a comment; */ ; -- and another\n", {}},
      {"SELECT 1; -- trailing comment", {"SELECT 1"}},
      {"SELECT 1 - 2; SELECT 6/3", {"SELECT 1 - 2", "SELECT 6/3"}},
      {"SELECT 'not closed; SELECT 2", {"SELECT 'not closed; SELECT 2"}},
      {"SELECT $$a;b$$; SELECT $tag$ $$; $tag$; SELECT 3",
       {"SELECT $$a;b$$", "SELECT $tag$ $$; $tag$", "SELECT 3"}},
      {"SELECT $1; SELECT a$b$c FROM t; SELECT 3", {"SELECT $1", "SELECT a$b$c FROM t", "SELECT 3"}},
      {"SELECT E'a\\';b'; SELECT 'c:\\'; SELECT 3", {"SELECT E'a\\';b'", "SELECT 'c:\\'", "SELECT 3"}},
      {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO u VALUES (1); "
       "UPDATE u SET a = CASE WHEN a > 1 THEN 0 END; END; SELECT 2",
       {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO u VALUES (1); "
        "UPDATE u SET a = CASE WHEN a > 1 THEN 0 END; END",
        "SELECT 2"}},
      {"create temp trigger tr after delete on t begin delete from u; end ; select 2",
       {"create temp trigger tr after delete on t begin delete from u; end", "select 2"}},
      // Without BEGIN (PostgreSQL's form) a trigger ends at its first ';'.
      {"CREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW EXECUTE FUNCTION f(); SELECT 2",
       {"CREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW EXECUTE FUNCTION f()", "SELECT 2"}},
      {"BEGIN; SELECT 1; END;", {"BEGIN", "SELECT 1", "END"}},
      {"SELECT 'Zoë;日本'; SELECT 2", {"SELECT 'Zoë;日本'", "SELECT 2"}},
  };
  return cases;
}

TEST(cliStatements, SplitsAtSemicolonsOutsideQuotesAndComments) {
  for (const SplitCase& c : splitCases()) EXPECT_EQ(splitStatements(c.text), c.statements) << c.text;
}

TEST(cliStatements, PiecemealInputSplitsAsTheWhole) {
  // A prompt or a file read in chunks may break the text anywhere, even
  // between the two characters of "--", "/*", "*/" or a dollar tag.
  for (const SplitCase& c : splitCases()) {
    StatementScanner scanner;
    std::vector<std::string> statements;
    for (char ch : c.text) {
      scanner.feed(std::string_view(&ch, 1));
      while (auto s = scanner.next()) statements.push_back(s->text);
    }
    scanner.finish();
    while (auto s = scanner.next()) statements.push_back(s->text);
    EXPECT_EQ(statements, c.statements) << c.text;
  }
}

TEST(cliStatements, BackslashEscapesWhenTheBackendReadsThem) {
  EXPECT_EQ(splitStatements("SELECT 'a\\';b'; SELECT 2", scriptDialectFor("MySQL")),
            (std::vector<std::string>{"SELECT 'a\\';b'", "SELECT 2"}));
  EXPECT_EQ(splitStatements("SELECT 'a\\';b'; SELECT 2", scriptDialectFor("SQLite")),
            (std::vector<std::string>{"SELECT 'a\\'", "b'; SELECT 2"}));
}

TEST(cliStatements, PendingWhileAStatementIsOpen) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},          {"SELECT 1;\n", false}, {"-- note\n", false}, {"SELECT 1\n", true},
      {"SELECT 'a;\n", true}, {"/* open\n", true},    {"SELECT 1; SELECT\n", true},
  };
  for (const auto& [text, pending] : cases) {
    StatementScanner scanner;
    scanner.feed(text);
    EXPECT_EQ(scanner.pending(), pending) << text;
  }
}

// ---- Formatter pieces ---------------------------------------------------

Value record(std::vector<std::string> names, std::vector<Value> values) {
  Ref<Record> r = Record::make(values.data(), values.size(), makeRef<KeySet>(std::move(names)));
  return Value(r);
}

Value dateAt(std::int64_t year, int month, int day, int hour, int minute, int second, std::int32_t microsecond,
             std::int32_t offset, std::string_view format = Date::kDefaultFormat) {
  CivilTime civil{year, month, day, hour, minute, second, microsecond};
  Ref<Date> date = Date::fromCivil(civil, TimeZone::fixed(offset), format);
  EXPECT_TRUE(date);
  return Value(date);
}

Value listOf(std::vector<Value> items) { return Value(makeRef<List>(std::move(items))); }

TEST(cliJson, NumberGrammar) {
  for (std::string_view good : {"0", "-0", "7", "12.50", "-3.25e-10", "1E+9", "4294967297", "0.5"})
    EXPECT_TRUE(isJSONNumber(good)) << good;
  for (std::string_view bad :
       {"", "-", "01", "+1", ".5", "5.", "1e", "1e+", "NaN", "Infinity", "0x1F", "1 ", " 1", "1.2.3", "--1"})
    EXPECT_FALSE(isJSONNumber(bad)) << bad;
}

TEST(cliJson, StringsAreEscaped) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "\"plain\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"tab\tnl\ncr\r\x01\x1f", "\"tab\\u0009nl\\u000acr\\u000d\\u0001\\u001f\""},
      {"Zoë 日本 🎉", "\"Zoë 日本 🎉\""},
      {"bad\xff\xc3", "\"bad\\ufffd\\ufffd\""},
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},  // overlong '/'
      {"/", "\"/\""},
  };
  for (const auto& [text, json] : cases) {
    std::string out;
    appendJSONString(out, text);
    EXPECT_EQ(out, json) << text;
  }
}

TEST(cliJson, ValuesMapToJSON) {
  auto dictionary = makeRef<Dictionary>();
  dictionary->set("k", Value::int32(1));
  dictionary->set("n", Value::null());
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value(), "null"},
      {Value::null(), "null"},
      {Value::boolean(true), "true"},
      {Value::boolean(false), "false"},
      {Value::int32(-7), "-7"},
      {Value::int64(4294967297), "4294967297"},
      {Value::float64(2.5), "2.5"},
      {Value::float64(1e100), "1e+100"},
      {Value::float32(0.1f), "0.1"},
      // Numbers JSON has no form for are strings, the same on every engine.
      {Value::float64(std::nan("")), "\"NaN\""},
      {Value::float64(std::numeric_limits<double>::infinity()), "\"Infinity\""},
      {Value::float64(-std::numeric_limits<double>::infinity()), "\"-Infinity\""},
      {Value::text("a \"b\""), "\"a \\\"b\\\"\""},
      {Value::text("12"), "\"12\""},  // a text stays a text even when it reads as a number
      {Value::literal("12.50"), "12.50"},
      {Value::literal("-1e5"), "-1e5"},
      {Value::literal("NaN"), "\"NaN\""},
      {Value::literal("007"), "\"007\""},
      // Beyond what a double holds exactly: a string of the engine's digits.
      {Value::literal("1234567890123456789012345678901234567890"), "\"1234567890123456789012345678901234567890\""},
      {Value::literal("9007199254740993"), "\"9007199254740993\""},
      {Value::literal("0.1"), "0.1"},
      {Value::int64(9007199254740993), "\"9007199254740993\""},
      // Bytes as in the other formats: \x and hex digits.
      {Value::bytes("\x00\xab\xff", 3), "\"\\\\x00abff\""},
      {Value::bytes("", 0), "\"\\\\x\""},
      {Value(Date::distantFuture()), "\"infinity\""},
      {listOf({Value::int32(1), listOf({Value::text("x"), Value::null()}), listOf({})}), "[1,[\"x\",null],[]]"},
      {Value(dictionary), "{\"k\":1,\"n\":null}"},
      {record({"a", "b"}, {Value::int32(1), Value()}), "{\"a\":1,\"b\":null}"},
  };
  for (const auto& [value, json] : cases) {
    std::string out;
    appendJSONValue(out, value);
    EXPECT_EQ(out, json) << value.description();
  }
}

TEST(cliCells, TextFormsForTableAndCsv) {
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value(), ""},
      {Value::null(), ""},
      {Value::text("Zoë"), "Zoë"},
      {Value::literal("12.50"), "12.50"},
      {Value::int64(-42), "-42"},
      {Value::boolean(true), "t"},
      {Value::float64(std::nan("")), "NaN"},
      {Value::bytes("\x00\xab\xff", 3), "\\x00abff"},
      // Dates as the engine's own client shows them: their format is their
      // column's (psql's timestamptz, timestamp and date; mariadb's
      // TIMESTAMP(6)), to the microsecond, never rounded.
      {dateAt(2024, 1, 2, 3, 4, 5, 123000, 5 * 3600 + 30 * 60, "%E-%m-%d %H:%M:%S%.%#z%B"),
       "2024-01-02 03:04:05.123+05:30"},
      {dateAt(1850, 6, 1, 12, 0, 0, 500000, 21208, "%E-%m-%d %H:%M:%S%.%#z%B"), "1850-06-01 12:00:00.5+05:53:28"},
      {dateAt(9999, 12, 31, 23, 59, 59, 999999, 0, "%E-%m-%d %H:%M:%S%.%B"), "9999-12-31 23:59:59.999999"},
      {dateAt(-43, 3, 15, 0, 0, 0, 0, 0, "%E-%m-%d%B"), "0044-03-15 BC"},
      {dateAt(2024, 6, 1, 0, 0, 0, 0, 0, "%Y-%m-%d %H:%M:%S.%6f"), "2024-06-01 00:00:00.000000"},
      {Value(Date::distantPast()), "-infinity"},
  };
  for (const auto& [value, text] : cases)
    EXPECT_EQ(valueText(value, ColumnFamily::Unknown, DisplayStyle::Postgres), text) << value.description();
}

TEST(cliCells, DisplayWidthCountsTerminalCells) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 0}, {"abc", 3}, {"Zoë", 3}, {"日本語", 6}, {"🎉!", 3}, {"e\u0301", 1}, {"a\xff\xfe", 3},
  };
  for (const auto& [text, width] : cases) EXPECT_EQ(displayWidth(text), width) << text;
}

TEST(cliCsv, FieldsAreQuotedWhenNeeded) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},        {"", ""},
      {"a,b", "\"a,b\""},        {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"l1\nl2", "\"l1\nl2\""},  {"cr\r", "\"cr\r\""},
      {" spaced ", " spaced "},  {"Zoë", "Zoë"},
  };
  for (const auto& [text, field] : cases) EXPECT_EQ(csvField(text), field) << text;
}

std::string render(OutputFormat format, const std::vector<Value>& rows) {
  auto formatter = makeFormatter(format);
  std::ostringstream out;
  auto list = makeRef<List>(rows);
  formatter->writeRecords(*list, out);
  return out.str();
}

TEST(cliTable, MultiLineValuesAndEmptyResults) {
  EXPECT_EQ(render(OutputFormat::Table, {record({"note", "n"}, {Value::text("one\ntwo"), Value::int32(5)}),
                                         record({"note", "n"}, {Value(), Value::int32(10)})}),
            " note | n\n"
            "------+----\n"
            " one +|  5\n"
            " two  |\n"
            "      | 10\n"
            "(2 rows)\n");
  EXPECT_EQ(render(OutputFormat::Table, {}), "(0 rows)\n");
  EXPECT_EQ(render(OutputFormat::Csv, {}), "");
  EXPECT_EQ(render(OutputFormat::Json, {}), "");
}

TEST(cliTable, RecordsWithUnnamedSlots) {
  Value values[3] = {Value::int32(1), Value::int32(2), Value::int32(3)};
  Value wide(Record::make(values, 3, makeRef<KeySet>(std::vector<std::string>{"a"})));
  EXPECT_EQ(render(OutputFormat::Json, {wide}), "{\"a\":1,\"?column?\":2,\"?column?\":3}\n");
  EXPECT_EQ(render(OutputFormat::Csv, {wide}), "a,?column?,?column?\r\n1,2,3\r\n");
}

TEST(cliCounts, EachFormatReportsStatements) {
  struct Case {
    OutputFormat format;
    std::int64_t count;
    std::string text;
  };
  const std::vector<Case> cases = {
      {OutputFormat::Table, -1, "OK\n"},
      {OutputFormat::Table, 0, "OK, 0 rows affected\n"},
      {OutputFormat::Table, 1, "OK, 1 row affected\n"},
      {OutputFormat::Table, 3, "OK, 3 rows affected\n"},
      {OutputFormat::Json, -1, "{\"count\":null}\n"},
      {OutputFormat::Json, 3, "{\"count\":3}\n"},
      {OutputFormat::Csv, 3, ""},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    makeFormatter(c.format)->writeCount(c.count, out);
    EXPECT_EQ(out.str(), c.text) << c.count;
  }
}

TEST(cliTable, ResultsAreSeparatedByABlankLine) {
  auto formatter = makeFormatter(OutputFormat::Table);
  std::ostringstream out;
  auto rows = makeRef<List>(std::vector<Value>{record({"a"}, {Value::int32(1)})});
  formatter->writeCount(-1, out);
  formatter->writeRecords(*rows, out);
  formatter->writeRecords(*rows, out);
  formatter->writeCount(-1, out);
  formatter->writeCount(-1, out);
  EXPECT_EQ(out.str(), "OK\n\n a\n---\n 1\n(1 row)\n\n a\n---\n 1\n(1 row)\n\nOK\nOK\n");
}

TEST(cliPrompt, MetaCommands) {
  const std::vector<std::pair<std::string, std::string>> names = {
      {"\\q", "q"}, {"  \\quit  ", "q"}, {"\\?", "?"}, {"\\format  csv ", "format"}, {"\\d  fruit ", "d"}};
  for (const auto& [line, name] : names) {
    const MetaCommandSpec* command = findMetaCommand(line);
    ASSERT_NE(command, nullptr) << line;
    EXPECT_EQ(command->name, name) << line;
  }
  EXPECT_EQ(splitMetaCommand("\\d  fruit ").argument, "fruit");
  EXPECT_EQ(findMetaCommand("\\dx"), nullptr);
  // \? lists every command of the table under its group.
  const std::string help = metaCommandHelp();
  for (const MetaCommandSpec& command : metaCommands())
    EXPECT_NE(help.find(fmt::format("\\{}", command.name)), std::string::npos) << command.name;
  EXPECT_EQ(help.rfind("General\n  \\q                         quit (end of input does too)\n", 0), 0u) << help;
}

// ---- Notifications in each format ---------------------------------------

Ref<Notification> notification(const std::string& name, std::optional<std::string> payload, bool local,
                               bool async) {
  auto info = makeRef<Dictionary>();
  if (payload) info->set("Payload", Value::text(*payload));
  info->set("Local", Value::boolean(local));
  info->set("Async", Value::boolean(async));
  return Notification::make(name, nullptr, info);
}

TEST(cliNotifications, TheBackendsUserInformationIsRead) {
  EXPECT_EQ(receivedNotification(*notification("jobs", "done", true, false)),
            (ReceivedNotification{"jobs", "done", true, false}));
  EXPECT_EQ(receivedNotification(*notification("jobs", "", false, true)),
            (ReceivedNotification{"jobs", "", false, true}));
  // No user information at all, or keys left out: no payload, both false.
  EXPECT_EQ(receivedNotification(*Notification::make("bare", nullptr)), (ReceivedNotification{"bare", std::nullopt}));
  EXPECT_EQ(receivedNotification(*notification("jobs", std::nullopt, false, true)),
            (ReceivedNotification{"jobs", std::nullopt, false, true}));
}

TEST(cliNotifications, EachFormatWritesALinePerNotification) {
  const std::vector<ReceivedNotification> received = {
      {"jobs", "done", false, true},
      {"jobs", "", true, false},
      {"odd,name", "say \"hi\", then\nbye", false, false},
      {"jobs", std::nullopt, true, true},
  };
  struct Case {
    OutputFormat format;
    std::string text;
  };
  const std::vector<Case> cases = {
      {OutputFormat::Table,
       "jobs: done (async)\n"
       "jobs (local)\n"
       "odd,name: say \"hi\", then\nbye\n"
       "jobs (local, async)\n"},
      {OutputFormat::Csv,
       "name,payload,local,async\r\n"
       "jobs,done,false,true\r\n"
       "jobs,\"\",true,false\r\n"
       "\"odd,name\",\"say \"\"hi\"\", then\nbye\",false,false\r\n"
       "jobs,,true,true\r\n"},
      {OutputFormat::Json,
       "{\"name\":\"jobs\",\"payload\":\"done\",\"local\":false,\"async\":true}\n"
       "{\"name\":\"jobs\",\"payload\":\"\",\"local\":true,\"async\":false}\n"
       "{\"name\":\"odd,name\",\"payload\":\"say \\\"hi\\\", then\\u000abye\",\"local\":false,\"async\":false}\n"
       "{\"name\":\"jobs\",\"payload\":null,\"local\":true,\"async\":true}\n"},
  };
  for (const Case& c : cases) {
    auto formatter = makeFormatter(c.format);
    std::ostringstream out;
    for (const ReceivedNotification& n : received) formatter->writeNotification(n, out);
    EXPECT_EQ(out.str(), c.text);
  }
}

TEST(cliNotifications, TableSetsThemApartFromAResultBefore) {
  auto formatter = makeFormatter(OutputFormat::Table);
  std::ostringstream out;
  auto rows = makeRef<List>(std::vector<Value>{record({"a"}, {Value::int32(1)})});
  formatter->writeRecords(*rows, out);
  formatter->writeNotification({"jobs", "x", false, true}, out);
  formatter->writeNotification({"jobs", "y", false, true}, out);
  formatter->writeRecords(*rows, out);
  EXPECT_EQ(out.str(), " a\n---\n 1\n(1 row)\n\njobs: x (async)\njobs: y (async)\n\n a\n---\n 1\n(1 row)\n");
}

// ---- The program, end to end --------------------------------------------

// Runs korvel in `dir` with the arguments; `environment` is put before it.
CommandResult korvel(const TempDir& dir, const std::vector<std::string>& arguments, const std::string& input = "",
                     const std::string& environment = "") {
  std::string command = "cd " + shellQuote(dir.path().string()) + " && env -u KORVEL_PASSWORD " + environment + " " +
                        shellQuote(KORVEL_CLI_PATH);
  for (const std::string& argument : arguments) command += " " + shellQuote(argument);
  return korvel::test::run(command, input);
}

using korvel::test::writeFile;

TEST(cliProgram, DoneWhenLine) {
  TempDir dir;
  CommandResult r = korvel(dir, {"--format", "json", "select 4294967297 as big, x'00abff' as b"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"big\":4294967297,\"b\":\"\\\\x00abff\"}\n");
  EXPECT_EQ(r.err, "");
}

TEST(cliProgram, JsonOfSQLiteValues) {
  TempDir dir;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"select 1 as a", "{\"a\":1}\n"},
      // Beyond 2^53 a double would change it: the digits as a string.
      {"select -9223372036854775808 as m", "{\"m\":\"-9223372036854775808\"}\n"},
      {"select 9007199254740992 as m", "{\"m\":9007199254740992}\n"},
      {"select 2.5 as d, 1e300 * 1e300 as inf", "{\"d\":2.5,\"inf\":\"Infinity\"}\n"},
      {"select null as n, '' as e, x'' as z", "{\"n\":null,\"e\":\"\",\"z\":\"\\\\x\"}\n"},
      {"select 'Zoë \"q\" \\ ' || char(10) || char(1) as t", "{\"t\":\"Zoë \\\"q\\\" \\\\ \\u000a\\u0001\"}\n"},
      {"select '12' as digits", "{\"digits\":\"12\"}\n"},
      {"values (1, 'a'), (2, 'b')", "{\"column1\":1,\"column2\":\"a\"}\n{\"column1\":2,\"column2\":\"b\"}\n"},
      {"select 1 as x where 0", ""},
      {"create table t (a); insert into t values (1), (2); select sum(a) as s from t",
       "{\"count\":null}\n{\"count\":null}\n{\"s\":3}\n"},
  };
  for (const auto& [sql, expected] : cases) {
    CommandResult r = korvel(dir, {"--database", dir.file("json.db"), "--format", "json", sql});
    EXPECT_EQ(r.status, 0) << sql << "\n" << r.err;
    EXPECT_EQ(r.out, expected) << sql;
  }
}

// Big results are streamed and printed in parts: every row once and in
// order, one header, and the count of all rows at the end.
TEST(cliProgram, BigResultsPrintInPartsWithOneHeader) {
  TempDir dir;
  const std::string database = dir.file("big.db");
  CommandResult made = korvel(dir, {"--database", database,
                                    "create table t (id integer); "
                                    "with recursive n(i) as (select 1 union all select i + 1 from n where i < 2500) "
                                    "insert into t select i from n"});
  ASSERT_EQ(made.status, 0) << made.err;
  CommandResult table = korvel(dir, {"--database", database, "select id from t order by id"});
  EXPECT_EQ(table.status, 0) << table.err;
  std::istringstream lines(table.out);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "  id");
  std::getline(lines, line);
  EXPECT_EQ(line, "------");
  for (int id = 1; id <= 2500; ++id) {
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(std::stoi(line), id);
  }
  std::getline(lines, line);
  EXPECT_EQ(line, "(2500 rows)");
  CommandResult csv = korvel(dir, {"--database", database, "--format", "csv", "select id from t where id > 990"});
  EXPECT_EQ(csv.out.rfind("id\r\n991\r\n", 0), 0u);
  EXPECT_EQ(csv.out.find("id\r\n", 1), std::string::npos);
  EXPECT_EQ(std::count(csv.out.begin(), csv.out.end(), '\n'), 1511);
}

TEST(cliProgram, CsvQuoting) {
  TempDir dir;
  CommandResult r = korvel(dir, {"--format", "csv",
                                 "select 'plain' as \"a\", 'x,y' as \"b,c\", 'say \"hi\"' as q, "
                                 "'l1' || char(10) || 'l2' as lf, 'cr' || char(13) as cr, null as n, '' as e, "
                                 "x'00ff' as bin, 3 as num"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "a,\"b,c\",q,lf,cr,n,e,bin,num\r\n"
            "plain,\"x,y\",\"say \"\"hi\"\"\",\"l1\nl2\",\"cr\r\",,\"\",\\x00ff,3\r\n");
}

TEST(cliProgram, TableAlignsMultiByteText) {
  TempDir dir;
  CommandResult r = korvel(dir, {"select 1 as id, 'Zoë' as name, 'x' as note "
                                 "union all select 22, 'Ann', '日本語テキスト' "
                                 "union all select 333, null, x'00abff' order by id"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            " id  | name |      note\n"
            "-----+------+----------------\n"
            "   1 | Zoë  | x\n"
            "  22 | Ann  | 日本語テキスト\n"
            " 333 |      | \\x00abff\n"
            "(3 rows)\n");
}

TEST(cliProgram, ExecuteAndQueryRunInCommandLineOrder) {
  TempDir dir;
  std::string db = dir.file("order.db");
  CommandResult r = korvel(dir, {"--database", db, "--execute", "create table t (a integer)", "--query",
                                 "select count(*) as n from t", "--execute", "insert into t values (7)",
                                 "--query", "select count(*) as n from t"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "OK\n\n n\n---\n 0\n(1 row)\n\nOK\n\n n\n---\n 1\n(1 row)\n");

  r = korvel(dir, {"--database", db, "--format", "json", "--execute", "update t set a = a + 1", "--query",
                   "select a from t"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"count\":null}\n{\"a\":8}\n");
}

TEST(cliProgram, QueryAndExecuteAreNotReclassified) {
  TempDir dir;
  // --query runs through query whatever the first word: an INSERT ... RETURNING gives rows.
  CommandResult r = korvel(dir, {"--format", "json", "--execute", "create table t (a)", "--query",
                                 "insert into t values (5) returning a"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"count\":null}\n{\"a\":5}\n");
}

TEST(cliProgram, FileWithSemicolonsInStringsAndComments) {
  TempDir dir;
  std::string file = writeFile(dir, "script.sql",
                               "-- set up; nothing to run here\n"
                               "CREATE TABLE notes (id INTEGER, body TEXT);\n"
                               "/* a; block; comment */\n"
                               "INSERT INTO notes VALUES (1, 'first; with a semicolon');\n"
                               "INSERT INTO notes VALUES (2, 'it''s -- not a comment');\n"
                               "CREATE TRIGGER stamp AFTER INSERT ON notes BEGIN\n"
                               "  UPDATE notes SET body = body || '!' WHERE id = new.id;\n"
                               "END;\n"
                               "INSERT INTO notes VALUES (3, 'third');\n"
                               "SELECT id, body FROM notes ORDER BY id -- no final semicolon");
  CommandResult r = korvel(dir, {"--format", "json", "--database", dir.file("file.db"), "--file", file});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"count\":null}\n{\"count\":null}\n{\"count\":null}\n{\"count\":null}\n{\"count\":null}\n"
            "{\"id\":1,\"body\":\"first; with a semicolon\"}\n"
            "{\"id\":2,\"body\":\"it's -- not a comment\"}\n"
            "{\"id\":3,\"body\":\"third!\"}\n");
}

TEST(cliProgram, StatementsFromStandardInput) {
  TempDir dir;
  const std::string input = "create table t (a text);\ninsert into t values ('x;y');\nselect a from t;\n";
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--format", "csv"}, std::vector<std::string>{"--format", "csv", "--file", "-"}}) {
    std::filesystem::remove(dir.file("korvel-demo.db"));
    CommandResult r = korvel(dir, arguments, input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "a\r\nx;y\r\n");
  }
}

TEST(cliProgram, DemoDatabaseInTheCurrentDirectory) {
  TempDir dir;
  CommandResult r = korvel(dir, {"select 1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, " 1\n---\n 1\n(1 row)\n");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "korvel-demo.db"));

  // The same file the next time: what one run made, the next one sees.
  EXPECT_EQ(korvel(dir, {"create table kept (a)"}).status, 0);
  r = korvel(dir, {"--format", "csv", "select name from sqlite_master"});
  EXPECT_EQ(r.out, "name\r\nkept\r\n");
}

TEST(cliProgram, PasswordFromTheEnvironmentIsAccepted) {
  TempDir dir;
  CommandResult r = korvel(dir, {"--debug", "1", "--format", "json", "select 1 as a"}, "",
                           "KORVEL_PASSWORD=" + shellQuote("not in the process list"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"a\":1}\n");
}

TEST(cliProgram, Errors) {
  TempDir dir;
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string errStart;  // what standard error begins with
    std::string errHas;    // and what it holds
  };
  const std::vector<Case> cases = {
      // sqlite3's words for a command's error.
      {{"selec 1"}, 1, "Error: in prepare, ", "syntax error"},
      {{"--query", "select * from missing"}, 1, "Error: in prepare, ", "no such table: missing"},
      {{"--bogus"}, 1, "korvel: unknown option '--bogus'", "usage: korvel"},
      {{"--format", "xml", "select 1"}, 1, "korvel: ", "usage: korvel"},
      {{"select", "1"}, 1, "korvel: 'select' is neither a file nor a URI", "-c 'select'"},
      {{"app.db", "select", "1"}, 1, "korvel: unexpected argument", "usage: korvel"},
      {{"--backend", "NoSuchBackend", "select 1"}, 1, "NSInvalidArgumentException: ", "NoSuchBackend.so"},
      {{"--file", dir.file("absent.sql")}, 1, "korvel: cannot open", "absent.sql"},
      // SQLite has no notifications.
      {{"--listen", "jobs"}, 1, "NSInternalInconsistencyException: ", "backendListen"},
      {{"--listen", "jobs", "--wait", "5", "--count", "1"}, 1, "NSInternalInconsistencyException: ", "backendListen"},
      {{"--notify", "jobs", "--payload", "x"}, 1, "NSInternalInconsistencyException: ", "backendNotify"},
  };
  for (const Case& c : cases) {
    CommandResult r = korvel(dir, c.arguments);
    EXPECT_EQ(r.status, c.status) << c.arguments[0] << "\n" << r.err;
    EXPECT_EQ(r.err.substr(0, c.errStart.size()), c.errStart) << r.err;
    EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
  }
}

// As in psql and sqlite3, a failing statement is reported and the run goes
// on; the exit status still says that something failed. Stopping is asked
// for in either tool's words.
TEST(cliProgram, ErrorsContinueUnlessStopIsAsked) {
  struct Case {
    std::vector<std::string> options;
    std::string rowsAfter;
  };
  const std::vector<Case> cases = {
      {{}, "1"}, {{"--on-error-stop"}, "0"}, {{"-v", "ON_ERROR_STOP=1"}, "0"}, {{"-bail"}, "0"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::vector<std::string> arguments = c.options;
    arguments.insert(arguments.end(), {"--format", "json", "create table t (a); insert into nowhere values (1); "
                                                           "insert into t values (1)"});
    CommandResult r = korvel(dir, arguments);
    EXPECT_EQ(r.status, c.options.empty() ? 1 : 3);  // 3: a script stopped by its error
    EXPECT_NE(r.err.find("no such table: nowhere"), std::string::npos) << r.err;
    EXPECT_EQ(korvel(dir, {"--format", "csv", "select count(*) as n from t"}).out, "n\r\n" + c.rowsAfter + "\r\n")
        << (c.options.empty() ? "default" : c.options[0]);
  }
}

// A NUL byte would cut the statement short in the engine: the statement is
// refused with nothing of it run.
TEST(cliProgram, AStatementWithANulByteIsRefused) {
  TempDir dir;
  ASSERT_EQ(korvel(dir, {"create table t (a)"}).status, 0);
  const std::string input("insert into t values (1)\0, (2);\n", 32);
  CommandResult r = korvel(dir, {}, input);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("NSInvalidArgumentException: Statement holds a NUL byte at offset 24: ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find('\0'), std::string::npos);
  EXPECT_EQ(korvel(dir, {"--format", "csv", "select count(*) as n from t"}).out, "n\r\n0\r\n");
}

TEST(cliProgram, HelpExitsZero) {
  TempDir dir;
  CommandResult r = korvel(dir, {"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("usage: korvel [--backend NAME]", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("KORVEL_PASSWORD"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "korvel-demo.db"));
}

// The prompt needs a terminal on standard input; script(1) gives it one.
TEST(cliProgram, InteractivePromptOnATerminal) {
  if (korvel::test::run("command -v script").status != 0) GTEST_SKIP() << "script(1) is not installed";
  TempDir dir;
  std::string command = "cd " + shellQuote(dir.path().string()) + " && HOME=" + shellQuote(dir.path().string()) +
                        " TERM=dumb INPUTRC=/dev/null script -qec " + shellQuote(shellQuote(KORVEL_CLI_PATH)) +
                        " /dev/null";
  CommandResult r = korvel::test::run(command,
                                      "create table t (a);\n"
                                      "insert into t values ('x;\n"
                                      "y');\n"
                                      "selec;\n"
                                      "\\format json\n"
                                      "select a from t;\n"
                                      "\\q\n"
                                      "select 'after quit';\n");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("OK"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Parse error: near \"selec\": syntax error"), std::string::npos) << r.out;  // the prompt went on
  EXPECT_NE(r.out.find("{\"a\":\"x;\\u000ay\"}"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("after quit\""), std::string::npos) << r.out;

  std::stringstream history;
  history << std::ifstream(dir.file(".korvel_history")).rdbuf();
  EXPECT_NE(history.str().find("insert into t values ('x;\ny');"), std::string::npos) << history.str();
}

// ---- At a terminal (SQLite) -----------------------------------------------

using korvel::test::Terminal;

// A query that never ends by itself.
constexpr const char* kEndlessSQLiteQuery =
    "with recursive c(x) as (select 1 union all select x + 1 from c) select count(*) from c;\n";

// Ctrl-C stops the running statement and the prompt goes on; Ctrl-C while
// a statement is being typed drops it, so that the next line starts afresh.
TEST(cliTerminal, CtrlCCancelsTheQueryOrClearsTheLine) {
  TempDir dir;
  Terminal t({KORVEL_CLI_PATH, "app.db"}, dir.path().string(), {"HOME=" + dir.path().string()});
  ASSERT_TRUE(t.waitFor("app.db=> ")) << t.output();
  t.send(kEndlessSQLiteQuery);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  t.send("\x03");
  ASSERT_TRUE(t.waitFor("Runtime error: interrupted (9)")) << t.output();
  ASSERT_TRUE(t.waitFor("app.db=> ")) << t.output();
  t.send("select 'half\n");
  ASSERT_TRUE(t.waitFor("app.db-> ")) << t.output();
  t.send("\x03");
  t.send("select 6 * 7 as answer;\n");
  ASSERT_TRUE(t.waitFor("(1 row)")) << t.output();
  EXPECT_NE(t.output().find(" answer\r\n--------\r\n     42"), std::string::npos) << t.output();
  t.send("\\q\n");
  EXPECT_EQ(t.wait(), 0) << t.output();
}

// Outside the prompt, Ctrl-C cancels the running statement and ends the run
// with 130, as an interrupted command does; what follows does not run.
TEST(cliTerminal, CtrlCOutsideThePromptEndsTheRun) {
  TempDir dir;
  Terminal t({KORVEL_CLI_PATH, "app.db", std::string(kEndlessSQLiteQuery) + "create table after (a);"},
             dir.path().string(), {"HOME=" + dir.path().string()});
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  t.send("\x03");
  EXPECT_EQ(t.wait(), 130) << t.output();
  EXPECT_NE(t.output().find("Error: stepping, interrupted (9)"), std::string::npos) << t.output();
  EXPECT_EQ(korvel(dir, {"app.db", "select name from sqlite_schema"}).out, " name\n------\n(0 rows)\n");
}

// A statement of several lines comes back from history as one entry, also
// when the session that typed it was killed rather than ended.
TEST(cliTerminal, HistoryOutlivesAKilledSession) {
  TempDir dir;
  const std::vector<std::string> env = {"HOME=" + dir.path().string()};
  {
    Terminal first({KORVEL_CLI_PATH, "app.db"}, dir.path().string(), env);
    ASSERT_TRUE(first.waitFor("app.db=> ")) << first.output();
    first.send("select 1\nas recalled;\n");
    ASSERT_TRUE(first.waitFor("(1 row)")) << first.output();
    first.kill(SIGKILL);
  }
  Terminal second({KORVEL_CLI_PATH, "app.db"}, dir.path().string(), env);
  ASSERT_TRUE(second.waitFor("app.db=> ")) << second.output();
  second.send("\x10\n");  // Ctrl-P: the previous entry, then run it
  ASSERT_TRUE(second.waitFor("(1 row)")) << second.output();
  EXPECT_NE(second.output().find(" recalled\r\n----------\r\n        1"), std::string::npos) << second.output();
  second.send("\\q\n");
  EXPECT_EQ(second.wait(), 0);
}

// Tab completes SQL keywords in the case typed, and the database's tables,
// never file names.
TEST(cliTerminal, TabCompletesKeywordsAndTables) {
  TempDir dir;
  ASSERT_EQ(korvel(dir, {"app.db", "create table fruitbowl (a)"}).status, 0);
  Terminal t({KORVEL_CLI_PATH, "app.db"}, dir.path().string(), {"HOME=" + dir.path().string()});
  ASSERT_TRUE(t.waitFor("app.db=> ")) << t.output();
  t.send("sel\t 1 as n from fru\t;\n");
  ASSERT_TRUE(t.waitFor("(0 rows)")) << t.output();
  // A completed word gets its space, as readline does.
  EXPECT_NE(t.output().find("select  1 as n from fruitbowl ;"), std::string::npos) << t.output();
  t.send("\\q\n");
  EXPECT_EQ(t.wait(), 0);
}

// Rows of statements that return them are printed, not dropped.
TEST(cliProgram, ReturningRowsArePrinted) {
  TempDir dir;
  CommandResult r = korvel(dir, {"create table t (id integer primary key, name text);"
                                 "insert into t (name) values ('pear'), ('梨') returning id, name"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "OK\n\n id | name\n----+------\n  1 | pear\n  2 | 梨\n(2 rows)\n");
}

// \dt and \d from SQLite's catalogue; an empty result still has a header.
TEST(cliProgram, SQLiteCatalogueAndEmptyResults) {
  TempDir dir;
  CommandResult r = korvel(dir, {"app.db", "create table fruit (id integer not null, name text default 'x');"
                                           "\n\\dt\n\\d fruit\nselect * from fruit"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "OK\n\nList of relations\n Name  | Type\n-------+-------\n fruit | table\n(1 row)\n\n"
            "          Table \"main.fruit\"\n"
            " Column |  Type   | Nullable | Default\n--------+---------+----------+---------\n"
            " id     | INTEGER | not null |\n name   | TEXT    |          | 'x'\n\n"
            " id | name\n----+------\n(0 rows)\n");
  CommandResult missing = korvel(dir, {"app.db", "\\d nothing"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "korvel: Did not find any relation named \"nothing\".\n");
}

// ---- Notifications and passwords against PostgreSQL -----------------------

class cliPostgres : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVEL_REQUIRE_PG_SERVER(server);
    pg_ = server;
  }

  // The client settings for the server, over TCP as name@host:port.
  std::vector<std::string> connection(const std::string& user) const {
    return {"--backend", "Postgres", "--database", pg_.tcpDatabase(pg_.database), "--user", user};
  }

  // Runs korvel with the connection settings (the trust user unless `user`
  // is given), then `arguments`. A hung client is killed after a minute
  // rather than hanging the test run.
  CommandResult korvelPg(std::vector<std::string> arguments, const std::string& environment = "",
                         std::optional<std::string> user = std::nullopt) const {
    return test::run(korvelPgCommand(arguments, environment, user));
  }
  std::string korvelPgCommand(const std::vector<std::string>& arguments, const std::string& environment = "",
                              std::optional<std::string> user = std::nullopt) const {
    std::vector<std::string> all = connection(user.value_or(pg_.userTrust));
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::string command = "cd " + shellQuote(dir_.path().string()) + " && env -u KORVEL_PASSWORD " + environment +
                          " timeout 60 " + shellQuote(KORVEL_CLI_PATH);
    for (const std::string& argument : all) command += " " + shellQuote(argument);
    return command;
  }

  // Starts korvel in the background; get() gives its result once it ended.
  std::future<CommandResult> startKorvelPg(std::vector<std::string> arguments) const {
    return std::async(std::launch::async, [this, arguments] { return korvelPg(arguments); });
  }

  // Runs SQL in psql as the trust user; gives its unaligned output.
  CommandResult psql(const std::string& sql) const { return test::run(psqlCommand({sql}, true)); }
  // Runs each text as a -c command of its own (each its own transaction).
  CommandResult psqlCommands(const std::vector<std::string>& commands, bool stopOnError) const {
    return test::run(psqlCommand(commands, stopOnError));
  }
  std::string psqlCommand(const std::vector<std::string>& commands, bool stopOnError) const {
    std::string line = shellQuote(pg_.psqlPath()) + " -X -q -A -t -h " + shellQuote(pg_.host) + " -p " +
                       shellQuote(pg_.port) + " -U " + shellQuote(pg_.userTrust) + " -d " + shellQuote(pg_.database);
    if (stopOnError) line += " -v ON_ERROR_STOP=1";
    for (const std::string& command : commands) line += " -c " + shellQuote(command);
    return line;
  }

  // Polls until `sql` gives a row; gives its first line, or nothing when no
  // row came within 30 seconds.
  std::optional<std::string> firstRowWithin30s(const std::string& sql, const std::future<CommandResult>* client) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < giveUp) {
      if (client && client->wait_for(std::chrono::seconds(0)) == std::future_status::ready) return std::nullopt;
      CommandResult r = psql(sql);
      if (r.status != 0) {
        ADD_FAILURE() << "psql failed: " << r.err;
        return std::nullopt;
      }
      if (!r.out.empty()) return r.out.substr(0, r.out.find('\n'));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }

  // The process ID of the session named `clientName` once it idles after
  // `LISTEN lastChannel` (its last statement before waiting), other than
  // `notPid`; nothing when that did not happen within 30 seconds or the
  // client ended first.
  std::optional<std::string> waitUntilListening(const std::string& clientName, const std::string& lastChannel,
                                                std::future<CommandResult>& client, const std::string& notPid = "") {
    const std::string sql = fmt::format(
        "SELECT pid FROM pg_stat_activity WHERE application_name = '{}' AND state = 'idle' "
        "AND query = 'LISTEN {}' AND pid::text <> '{}'",
        clientName, lastChannel, notPid);
    return firstRowWithin30s(sql, &client);
  }

  void expectListening(const std::string& clientName, const std::string& lastChannel,
                       std::future<CommandResult>& client) {
    if (!waitUntilListening(clientName, lastChannel, client)) {
      CommandResult r = client.get();
      FAIL() << "korvel never listened (status " << r.status << "): " << r.err;
    }
  }

  void notifyFromPsql(const std::string& sql) {
    CommandResult r = psql(sql);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  test::PgServer pg_;
  TempDir dir_;
};

std::string jsonLine(const std::string& name, const std::string& payload, bool local, bool async) {
  return fmt::format("{{\"name\":\"{}\",\"payload\":\"{}\",\"local\":{},\"async\":{}}}\n", name, payload, local,
                     async);
}

// The issue's own check: no --wait, so only --count ends the run.
TEST_F(cliPostgres, ListenPrintsANotificationSentFromPsql) {
  const std::string channel = uniqueName("jobs"), clientName = uniqueName("listener");
  auto listener = startKorvelPg({"--client-name", clientName, "--format", "json", "--listen", channel, "--count", "1"});
  ASSERT_NO_FATAL_FAILURE(expectListening(clientName, channel, listener));
  notifyFromPsql(fmt::format("NOTIFY {}, 'done: \"42\"'", channel));
  CommandResult r = listener.get();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, jsonLine(channel, "done: \\\"42\\\"", false, true));
  EXPECT_EQ(r.err, "");
}

// Two channels, one transaction: both notifications come in one drain, in
// the order sent, and each format prints them as documented.
TEST_F(cliPostgres, TwoChannelsInEachFormat) {
  struct Case {
    std::string format;
    std::string expected;  // with A and B for the channel names
  };
  const std::vector<Case> cases = {
      {"table", "A: one (async)\nB (async)\n"},
      {"csv", "name,payload,local,async\r\nA,one,false,true\r\nB,\"\",false,true\r\n"},
      {"json", "{\"name\":\"A\",\"payload\":\"one\",\"local\":false,\"async\":true}\n"
               "{\"name\":\"B\",\"payload\":\"\",\"local\":false,\"async\":true}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    const std::string a = uniqueName("a"), b = uniqueName("b"), clientName = uniqueName("listener");
    auto listener = startKorvelPg({"--client-name", clientName, "--format", c.format, "--listen", a, "--listen", b,
                                   "--count", "2", "--wait", "30"});
    ASSERT_NO_FATAL_FAILURE(expectListening(clientName, b, listener));
    notifyFromPsql(fmt::format("BEGIN; NOTIFY {}, 'one'; NOTIFY {}; COMMIT", a, b));
    CommandResult r = listener.get();
    EXPECT_EQ(r.status, 0) << r.err;
    std::string expected = c.expected;
    for (auto [from, to] : {std::pair{'A', a}, std::pair{'B', b}})
      for (std::size_t at; (at = expected.find(from)) != std::string::npos;) expected.replace(at, 1, to);
    EXPECT_EQ(r.out, expected);
  }
}

// Each notification reaches a pipe as it arrives: the reader sends the
// second notification only once it has read the first line, so output held
// back in a buffer would leave both waiting until the time-out kills korvel.
TEST_F(cliPostgres, EachNotificationIsFlushedIntoAPipe) {
  const std::string channel = uniqueName("jobs"), clientName = uniqueName("listener");
  const std::string command =
      korvelPgCommand({"--client-name", clientName, "--listen", channel, "--count", "2", "--wait", "20"}) +
      " | { IFS= read -r first; printf '%s\\n' \"$first\"; " +
      psqlCommand({fmt::format("NOTIFY {}, 'second'", channel)}, true) + "; cat; }";
  auto listener = std::async(std::launch::async, [&] { return test::run(command); });
  ASSERT_NO_FATAL_FAILURE(expectListening(clientName, channel, listener));
  notifyFromPsql(fmt::format("NOTIFY {}, 'first'", channel));
  CommandResult r = listener.get();
  EXPECT_EQ(r.out, fmt::format("{0}: first (async)\n{0}: second (async)\n", channel)) << r.err;
}

// Only --count notifications print, though more arrive in the same drain.
TEST_F(cliPostgres, CountStopsAtItsNumber) {
  const std::string channel = uniqueName("jobs"), clientName = uniqueName("listener");
  auto listener = startKorvelPg({"--client-name", clientName, "--listen", channel, "--count", "2", "--wait", "30"});
  ASSERT_NO_FATAL_FAILURE(expectListening(clientName, channel, listener));
  notifyFromPsql(fmt::format("BEGIN; NOTIFY {0}, '1'; NOTIFY {0}, '2'; NOTIFY {0}, '3'; COMMIT", channel));
  CommandResult r = listener.get();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("{0}: 1 (async)\n{0}: 2 (async)\n", channel));
}

TEST_F(cliPostgres, WaitRunsOut) {
  struct Case {
    std::vector<std::string> limits;
    int status;
  };
  // Without --count the wait is the whole point: its end is success. With
  // one, fewer notifications than asked for is a status of its own.
  const std::vector<Case> cases = {{{"--wait", "0.5"}, 0}, {{"--wait", "0.5", "--count", "1"}, 4}};
  for (const Case& c : cases) {
    std::vector<std::string> arguments = {"--listen", uniqueName("quiet")};
    arguments.insert(arguments.end(), c.limits.begin(), c.limits.end());
    const auto start = std::chrono::steady_clock::now();
    CommandResult r = korvelPg(arguments);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_GE(seconds, 0.5);
    EXPECT_LT(seconds, 10.0);
  }
}

// --notify from one korvel, heard by another: with a payload and without
// one, in command-line order. (An empty payload is the same as none on the
// wire, and the backend drops repeats within one drain, so every one differs.)
TEST_F(cliPostgres, NotifyReachesAnotherListener) {
  const std::string channel = uniqueName("jobs"), clientName = uniqueName("listener");
  auto listener = startKorvelPg(
      {"--client-name", clientName, "--format", "json", "--listen", channel, "--count", "3", "--wait", "30"});
  ASSERT_NO_FATAL_FAILURE(expectListening(clientName, channel, listener));
  CommandResult sender = korvelPg({"--notify", channel, "--payload", "it's Zoë; \"done\"", "--notify", channel,
                                   "--notify", channel, "--payload", "last"});
  EXPECT_EQ(sender.status, 0) << sender.err;
  EXPECT_EQ(sender.out, "");
  CommandResult r = listener.get();
  EXPECT_EQ(r.status, 0) << r.err;
  // The server gives "no payload" as an empty one.
  EXPECT_EQ(r.out, jsonLine(channel, "it's Zoë; \\\"done\\\"", false, true) + jsonLine(channel, "", false, true) +
                       jsonLine(channel, "last", false, true));
}

TEST_F(cliPostgres, NotifyIsReceivedByPsql) {
  // psql shows a notification after the statement during which it came: it
  // listens, then sleeps until korvel has notified and the sleep is cancelled.
  const std::string channel = uniqueName("jobs"), sleep = "SELECT pg_sleep(30) AS " + uniqueName("sleeper");
  auto receiver = std::async(std::launch::async, [&] {
    return psqlCommands({"LISTEN " + channel, sleep, "SELECT 1"}, false);
  });
  std::optional<std::string> sleeper = firstRowWithin30s(
      "SELECT pid FROM pg_stat_activity WHERE state = 'active' AND query = '" + sleep + "'", &receiver);
  ASSERT_TRUE(sleeper) << receiver.get().err;
  CommandResult sent = korvelPg({"--notify", channel, "--payload", "from korvel"});
  EXPECT_EQ(sent.status, 0) << sent.err;
  notifyFromPsql("SELECT pg_cancel_backend(" + *sleeper + ")");
  CommandResult r = receiver.get();
  EXPECT_NE(r.out.find(fmt::format("Asynchronous notification \"{}\" with payload \"from korvel\"", channel)),
            std::string::npos)
      << r.out << r.err;
}

// Listening comes before the actions, so korvel hears its own --notify; it
// comes with the NOTIFY's reply (not async) from its own connection (local).
TEST_F(cliPostgres, ListenHearsItsOwnNotify) {
  const std::string channel = uniqueName("self");
  CommandResult r = korvelPg({"--format", "json", "--listen", channel, "--notify", channel, "--payload", "me",
                              "--count", "1", "--wait", "30"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, jsonLine(channel, "me", true, false));
}

// The server ends the listener's session: korvel connects again, listens
// again, says so, and prints what comes after.
TEST_F(cliPostgres, ListeningGoesOnAfterTheConnectionIsLost) {
  const std::string channel = uniqueName("jobs"), clientName = uniqueName("listener");
  auto listener =
      startKorvelPg({"--client-name", clientName, "--listen", channel, "--count", "1", "--wait", "30"});
  std::optional<std::string> pid = waitUntilListening(clientName, channel, listener);
  ASSERT_TRUE(pid) << listener.get().err;
  notifyFromPsql("SELECT pg_terminate_backend(" + *pid + ")");
  ASSERT_TRUE(waitUntilListening(clientName, channel, listener, *pid)) << listener.get().err;
  notifyFromPsql(fmt::format("NOTIFY {}, 'after'", channel));
  CommandResult r = listener.get();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, channel + ": after (async)\n");
  EXPECT_NE(r.err.find("korvel: reconnected; listening again for " + channel + "\n"), std::string::npos) << r.err;
}

// KORVEL_PASSWORD really is the password: the right one connects, a wrong
// one is refused, and --password wins over it.
TEST_F(cliPostgres, PasswordFromTheEnvironment) {
  struct Case {
    std::string environment;
    std::vector<std::string> extra;
    int status;
  };
  const std::string right = "KORVEL_PASSWORD=" + shellQuote(pg_.password);
  const std::string wrong = "KORVEL_PASSWORD=" + shellQuote(pg_.password + "x");
  // A refused connection exits 2 (as psql), apart from statements that fail (1).
  const std::vector<Case> cases = {
      {right, {}, 0},
      {wrong, {}, 2},
      {"", {}, 2},
      {wrong, {"--password", pg_.password}, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = c.extra;
    arguments.insert(arguments.end(), {"--format", "json", "--query", "SELECT current_user AS u"});
    CommandResult r = korvelPg(arguments, c.environment, pg_.userPw);
    EXPECT_EQ(r.status, c.status) << c.environment << "\n" << r.err;
    if (c.status == 0)
      EXPECT_EQ(r.out, "{\"u\":\"" + pg_.userPw + "\"}\n");
    else
      EXPECT_NE(r.err.find("password"), std::string::npos) << r.err;
  }
}

// ---- MySQL ----------------------------------------------------------------------

TEST(cliMySQL, TextsWholeNumbersAsNumbersBytesAsHexAndBackslashesInLiterals) {
  KORVEL_REQUIRE_MYSQL_SERVER(server);
  TempDir dir;
  const std::vector<std::string> connection = {"--backend", "MySQL", "--database", server.tcpDatabase(server.database),
                                               "--user", server.user, "--format", "json"};
  const std::string password = "KORVEL_PASSWORD=" + shellQuote(server.password);
  std::vector<std::string> arguments = connection;
  arguments.push_back("select 'x\xF0\x9F\x98\x80y' as s, cast(42 as signed) as n, x'00ff' as b");
  CommandResult r = korvel(dir, arguments, "", password);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"s\":\"x\xF0\x9F\x98\x80y\",\"n\":42,\"b\":\"\\\\x00ff\"}\n");
  // A backslash-escaped apostrophe does not end the literal, so the ";"
  // after it splits nothing.
  r = korvel(dir, connection, "select 'a\\';b' as s; select 2 as n;\n", password);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"s\":\"a';b\"}\n{\"n\":2}\n");
}

// \dt and \d from information_schema, and RETURNING rows, on MySQL.
TEST(cliMySQL, CatalogueAndReturning) {
  KORVEL_REQUIRE_MYSQL_SERVER(server);
  TempDir dir;
  const std::string table = uniqueName("fruit");
  const std::vector<std::string> arguments = {
      "--backend", "MySQL", "--database", server.tcpDatabase(server.database), "--user", server.user,
      "-c", "create table " + table + " (id int not null, name varchar(10) default 'x')",
      "-c", "\\dt", "-c", "\\d " + table,
      "-c", "insert into " + table + " (id) values (7) returning id, name",
      "-c", "drop table " + table};
  CommandResult r = korvel(dir, arguments, "", "KORVEL_PASSWORD=" + shellQuote(server.password));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(" " + table + " | table"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" id     | int(11)     | not null |"), std::string::npos) << r.out;
  // MySQL's numbers are the server's digits, aligned as numbers.
  EXPECT_NE(r.out.find(" id | name\n----+------\n  7 | x\n(1 row)\n"), std::string::npos) << r.out;
}

// ---- At a terminal (PostgreSQL) ---------------------------------------------

class cliPostgresTerminal : public cliPostgres {
 protected:
  std::unique_ptr<Terminal> open(const std::string& clientName, const std::string& user,
                                 const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {KORVEL_CLI_PATH, "--client-name", clientName};
    for (const std::string& a : connection(user)) argv.push_back(a);
    std::vector<std::string> environment = {"HOME=" + dir_.path().string(), "KORVEL_PASSWORD=", "PGPASSWORD="};
    environment.insert(environment.end(), env.begin(), env.end());
    auto t = std::make_unique<Terminal>(argv, dir_.path().string(), environment);
    prompt_ = pg_.database + "=> ";
    return t;
  }
  std::string prompt_;
};

// Ctrl-C sends a cancel request: the server's query is gone, the prompt and
// its connection go on.
TEST_F(cliPostgresTerminal, CtrlCCancelsTheServersQuery) {
  const std::string clientName = uniqueName("cancel");
  auto t = open(clientName, pg_.userTrust);
  ASSERT_TRUE(t->waitFor(prompt_)) << t->output();
  t->send("select pg_sleep(120);\n");
  const std::string running = fmt::format(
      "SELECT pid FROM pg_stat_activity WHERE application_name = '{}' AND state = 'active'", clientName);
  ASSERT_TRUE(firstRowWithin30s(running, nullptr)) << t->output();
  t->send("\x03");
  ASSERT_TRUE(t->waitFor("canceling statement due to user request")) << t->output();
  ASSERT_TRUE(t->waitFor(prompt_)) << t->output();
  EXPECT_EQ(psql(running).out, "");
  t->send("select 'still here' as state;\n");
  ASSERT_TRUE(t->waitFor("(1 row)")) << t->output();
  EXPECT_NE(t->output().find(" still here"), std::string::npos);
  t->send("\\q\n");
  EXPECT_EQ(t->wait(), 0);
}

// psql's =* and =! : the engine's own transaction state.
TEST_F(cliPostgresTerminal, PromptShowsTheTransactionState) {
  auto t = open(uniqueName("prompt"), pg_.userTrust);
  ASSERT_TRUE(t->waitFor(prompt_)) << t->output();
  const std::pair<std::string, std::string> steps[] = {
      {"begin;\n", "=*> "}, {"select 1 / 0;\n", "=!> "}, {"rollback;\n", "=> "}};
  for (const auto& [line, prompt] : steps) {
    t->send(line);
    ASSERT_TRUE(t->waitFor(pg_.database + prompt)) << line << t->output();
  }
  t->send("\\q\n");
  EXPECT_EQ(t->wait(), 0);
}

// A LISTEN typed at the prompt: notifications print while it waits.
TEST_F(cliPostgresTerminal, NotificationsPrintWhileThePromptWaits) {
  const std::string channel = uniqueName("jobs"), clientName = uniqueName("listener");
  auto t = open(clientName, pg_.userTrust);
  ASSERT_TRUE(t->waitFor(prompt_)) << t->output();
  t->send("listen " + channel + ";\n");
  ASSERT_TRUE(t->waitFor("LISTEN")) << t->output();
  ASSERT_TRUE(t->waitFor(prompt_)) << t->output();
  notifyFromPsql(fmt::format("NOTIFY {}, 'done'", channel));
  EXPECT_TRUE(t->waitFor(channel + ": done (async)")) << t->output();
  t->send("\\q\n");
  EXPECT_EQ(t->wait(), 0);
}

// The server asks for a password that was not given: korvel asks for it on
// the terminal without echoing it.
TEST_F(cliPostgresTerminal, AsksForThePassword) {
  auto t = open(uniqueName("password"), pg_.userPw);
  ASSERT_TRUE(t->waitFor("Password for user " + pg_.userPw + ": ")) << t->output();
  t->send(pg_.password + "\n");
  ASSERT_TRUE(t->waitFor(prompt_)) << t->output();
  t->send("select current_user as who;\n");
  ASSERT_TRUE(t->waitFor("(1 row)")) << t->output();
  EXPECT_NE(t->output().find(" " + pg_.userPw), std::string::npos) << t->output();
  EXPECT_EQ(t->output().find(pg_.password), std::string::npos) << "the password was echoed";
  t->send("\\q\n");
  EXPECT_EQ(t->wait(), 0);
}

// \dt and \d from the server's catalogue and rows of RETURNING, on both
// PostgreSQL backends; the server's command tags through Postgres.
TEST_F(cliPostgres, CatalogueAndReturningOnEachBackend) {
  const std::string table = uniqueName("fruit");
  ASSERT_EQ(psql(fmt::format("CREATE TABLE {} (id integer NOT NULL, name text DEFAULT 'x')", table)).status, 0);
  struct Backend {
    std::string name;
    std::vector<std::string> settings;
  };
  const std::vector<Backend> backends = {
      {"Postgres", {}}, {"ECPG", {"--backend", "ECPG", "--password", ""}}};
  for (const Backend& backend : backends) {
    std::vector<std::string> arguments = backend.settings;
    arguments.insert(arguments.end(), {"-c", "\\dt", "-c", "\\d " + table, "-c",
                                       fmt::format("insert into {} (id) values (7) returning id, name", table)});
    CommandResult r = korvelPg(arguments);
    EXPECT_EQ(r.status, 0) << backend.name << r.err;
    EXPECT_NE(r.out.find(fmt::format(" public | {} | table", table)), std::string::npos) << backend.name << r.out;
    EXPECT_NE(r.out.find(" id     | integer | not null |\n name   | text    |          | 'x'::text\n\n"),
              std::string::npos)
        << backend.name << r.out;
    EXPECT_NE(r.out.find(" id | name\n----+------\n  7 | x\n(1 row)\n"), std::string::npos) << backend.name << r.out;
  }
  CommandResult r = korvelPg({"-c", fmt::format("update {} set name = 'y'; drop table {}", table, table)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "UPDATE 2\nDROP TABLE\n");
}

}  // namespace
}  // namespace korvel::cli
