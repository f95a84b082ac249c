// Dates at the limits of each engine's range, read and written through every
// path (query and get<T>, stream<T...>, parameters, the CLI), compared with
// what the engine's own client (psql, mariadb, sqlite3) prints for the same
// value: the text a date shows, and the instant the engine computes for it.
//
// The process runs in UTC, so that a timestamp without zone (read in the
// local zone) names the instant the server computes for it in a UTC session.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/date.h"
#include "korvel/korvel.h"
#include "support/test_support.h"

namespace korvel {
namespace {

using Micros = std::chrono::sys_time<std::chrono::microseconds>;
using test::shellQuote;

// Cuts text at every occurrence of separator and keeps empty fields, so "a||b" with "|" gives
// {"a", "", "b"} and an empty text gives one empty string; there is always one part more than
// separators found.
std::vector<std::string> split(std::string_view text, std::string_view separator) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  while (true) {
    const std::size_t at = text.find(separator, from);
    // When no further separator is found, npos as the length takes the rest of the text.
    parts.emplace_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return parts;
    // The search resumes after the whole separator, which matters for the two-character "\r\n".
    from = at + separator.size();
  }
}

// The output's lines without the last line end.
std::vector<std::string> lines(std::string text, std::string_view end = "\n") {
  while (text.ends_with(end)) text.erase(text.size() - end.size());
  // Every trailing end is trimmed, not just one, so "a\nb\n\n" gives {"a", "b"}; an empty output
  // still yields one empty line, which keeps front() in the callers defined.
  return split(text, end);
}

// The fields of the CLI's CSV output (a header line, then one row); the
// values here need no quotes.
std::vector<std::string> cliRow(const test::CommandResult& result) {
  // A failed run, or an output of other than exactly two lines, is reported here, and an empty
  // field list comes back so that the callers' at() throws instead of reading a field that is not
  // there.
  EXPECT_EQ(result.status, 0) << result.err;
  // The CLI's CSV rows end in "\r\n", unlike the clients' plain "\n" lines.
  const std::vector<std::string> all = lines(result.out, "\r\n");
  EXPECT_EQ(all.size(), 2u) << result.out;
  return all.size() == 2 ? split(all[1], ",") : std::vector<std::string>{};
}

// Builds "SELECT e0 AS v0, e1 AS v1" for two expressions, so every column gets the name v<i>; with
// no expressions only "SELECT " comes back.
std::string selectList(const std::vector<std::string>& expressions) {
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < expressions.size(); ++i)
    sql += (i ? ", " : "") + expressions[i] + " AS v" + std::to_string(i);
  return sql;
}

// Base of the fixtures below; the PostgreSQL and MySQL fixtures call its SetUp before their own
// steps.
class UTCProcess : public ::testing::Test {
 protected:
  // Setting TZ with overwrite and then calling tzset makes the C library reload the zone before
  // each test, and processes started from the test inherit TZ.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

// What a path gave for one value, checked against the client's text and
// instant: a time point, or a refusal when `expected` is nothing.
void expectTimePoint(const std::function<Micros()>& read, const std::optional<Micros>& expected,
                     const std::string& path) {
  // read() runs inside exactly one check: either compared with the expected instant, or required
  // to throw InvalidArgumentException.
  if (expected) {
    EXPECT_EQ(read(), *expected) << path;
  } else {
    EXPECT_THROW(read(), InvalidArgumentException) << path;
  }
}

// ---- PostgreSQL, through both modules -------------------------------------------------

struct PgValue {
  const char* zone;        // the session's TimeZone
  const char* type;        // timestamptz, timestamp, date
  // expression() puts the literal between single quotes after the type name, so it must hold no
  // quote of its own.
  const char* literal;
  // When false, every Micros read of the value must throw InvalidArgumentException, no server
  // instant is asked for and the time point is not sent back as a parameter.
  bool timePoint;          // a 64-bit count of microseconds since 1970 holds it
  bool ecpgDate = true;    // ECPG can make a Date of it (a date holds years to 294277)
};

// Each row is read in its own session zone; the first test selects all rows of one zone in one
// statement, so each further zone adds one psql and one CLI run.
const PgValue kPgValues[] = {
    {"Europe/Amsterdam", "timestamptz", "0044-03-15 12:00:00.5+00 BC", true},  // +00:19:32 BC
    {"Asia/Kolkata", "timestamptz", "1899-12-31 23:59:59.999999+00", true},    // +05:53:28
    {"America/St_Johns", "timestamptz", "2250-06-01 12:00:00.000001+00", true},
    {"UTC", "timestamptz", "4000-12-31 23:59:59.999999+00", true},
    {"Asia/Kolkata", "timestamptz", "5000-06-01 12:00:00+00", true},
    {"UTC", "timestamptz", "9999-12-31 23:59:59.999999+00", true},
    {"Pacific/Kiritimati", "timestamptz", "294276-12-31 23:59:59.999999+00", false},
    {"UTC", "timestamptz", "infinity", false},
    {"UTC", "timestamp", "9999-12-31 23:59:59.999999", true},
    {"UTC", "timestamp", "4713-01-01 00:00:00.25 BC", true},
    {"UTC", "timestamp", "-infinity", false},
    {"UTC", "date", "0044-03-15 BC", true},
    {"UTC", "date", "9999-12-31", true},
    {"UTC", "date", "5874897-12-31", false, false},
    // Times of day and intervals are the server's texts; they name no instant.
    {"Asia/Kolkata", "time", "23:59:59.999999", false},
    {"UTC", "interval", "-1 days +00:00:00.000001", false},
};

// Runs every test once for each backend name, "Postgres" and "ECPG", against the same server.
class PostgresDates : public UTCProcess, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    UTCProcess::SetUp();
    KORVEL_REQUIRE_PG_SERVER(server);
    pg_ = server;
  }
  // Only under ECPG is the date beyond a Date's years refused, so both tests branch on this.
  bool ecpg() const { return std::string_view(GetParam()) == "ECPG"; }

  // Each call opens a new connection as the password user, with the backend named by the test
  // parameter; psql and the CLI connect on their own.
  std::unique_ptr<Korvel> client() const {
    return Korvel::create({.backend = GetParam(), .database = pg_.tcpDatabase(pg_.database), .user = pg_.userPw,
                           .password = pg_.password});
  }
  // psql's unaligned output of the query in a session of `zone`.
  std::vector<std::string> psql(const std::string& zone, const std::string& sql) const {
    // -X skips psqlrc, -q, -A and -t leave only the unaligned values, -F makes '|' the field
    // separator, and PGTZ sets the session's TimeZone; every piece is shell-quoted.
    const std::string command = "env PGTZ=" + shellQuote(zone) + " " + shellQuote(pg_.psqlPath()) +
                                " -X -q -A -t -F '|' -h " + shellQuote(pg_.host) + " -p " + shellQuote(pg_.port) +
                                " -U " + shellQuote(pg_.userTrust) + " -d " + shellQuote(pg_.database) + " -c " +
                                shellQuote(sql);
    const test::CommandResult result = test::run(command);
    EXPECT_EQ(result.status, 0) << sql << ": " << result.err;
    // Only the first output line is read, as each query returns one row.
    return split(lines(result.out).front(), "|");
  }
  // The instant the server computes for the value.
  Micros serverInstant(const PgValue& value) const {
    // Casting to timestamptz turns a date or a timestamp into an instant; in the UTC session below
    // a timestamp is read as UTC, as the process zone is.
    const std::string v = "(" + expression(value) + ")::timestamptz";
    // Whole seconds come from the truncated value and the fraction from the microseconds field
    // modulo one million, both as int8, so no step passes through a fractional number. For
    // 12:00:00.5 the fraction is 500000; before 1970 the truncated value still lies below the
    // value itself, so the fraction stays positive.
    const std::vector<std::string> fields = psql(
        "UTC", "SELECT extract(epoch FROM date_trunc('second', " + v + "))::int8, extract(microseconds FROM " + v +
                   ")::int8 % 1000000");
    const std::int64_t seconds = std::stoll(fields.at(0));
    // For seconds -1 and fraction 999999 this gives -1000000 + 999999 = -1 microsecond, the last
    // microsecond of 1969.
    return Micros(std::chrono::microseconds(seconds * 1000000 + std::stoll(fields.at(1))));
  }
  std::vector<std::string> korvelCLI(const std::string& zone, const std::string& sql) const {
    // The password goes in KORVEL_PASSWORD rather than on the command line, and PGTZ is set as for
    // psql so both sessions start in the same zone.
    return cliRow(test::run("env PGTZ=" + shellQuote(zone) + " KORVEL_PASSWORD=" + shellQuote(pg_.password) + " " +
                            shellQuote(KORVEL_CLI_PATH) + " --backend " + GetParam() + " --database " +
                            shellQuote(pg_.tcpDatabase(pg_.database)) + " --user " + shellQuote(pg_.userPw) +
                            " --format csv -c " + shellQuote(sql)));
  }
  static std::string expression(const PgValue& value) {
    // Gives a typed literal such as "date '9999-12-31'".
    return std::string(value.type) + " '" + value.literal + "'";
  }

  test::PgServer pg_;
};

TEST_P(PostgresDates, EveryPathShowsWhatPsqlShows) {
  // The values by session zone: one psql and one CLI run for each.
  std::map<std::string, std::vector<const PgValue*>> byZone;
  // Under ECPG the date a Date cannot hold is left out here, as it would fail the whole statement;
  // the second test checks that failure.
  for (const PgValue& value : kPgValues)
    if (value.ecpgDate || !ecpg()) byZone[value.zone].push_back(&value);
  // One connection serves every zone, its session zone being set again before each statement.
  auto db = client();
  for (const auto& [zone, values] : byZone) {
    SCOPED_TRACE(zone);
    std::vector<std::string> expressions;
    for (const PgValue* value : values) expressions.push_back(expression(*value));
    const std::string sql = selectList(expressions);
    const std::vector<std::string> shown = psql(zone, sql);
    // psql must give one field per value, or the index loop below would read past its end.
    ASSERT_EQ(shown.size(), values.size());
    // The zone is sent as a quoted text literal; the CLI takes it from PGTZ instead.
    db->execute("SET TimeZone = " + db->quote(Value::text(zone)));
    Ref<List> rows = db->query(sql);
    ASSERT_EQ(rows->size(), 1u);
    const Record& row = *(*rows)[0].asRecord();
    std::vector<std::string> streamed;
    // The statement returns one row, so streamed holds exactly one text per value, in column
    // order.
    for (const Record& record : db->stream(sql))
      for (std::size_t i = 0; i < values.size(); ++i) streamed.push_back(record.get<std::string>(i));
    const std::vector<std::string> cli = korvelCLI(zone, sql);
    for (std::size_t i = 0; i < values.size(); ++i) {
      SCOPED_TRACE(expressions[i]);
      EXPECT_EQ(row.get<std::string>(i), shown[i]) << "query + get<std::string>";
      // Besides get<std::string>, the Value's own description must match psql's text too.
      EXPECT_EQ(row[i].description(), shown[i]) << "the record's value";
      EXPECT_EQ(streamed.at(i), shown[i]) << "stream";
      EXPECT_EQ(cli.at(i), shown[i]) << "the CLI";
    }
  }
}

TEST_P(PostgresDates, TimePointsAndParametersAreTheServersInstants) {
  auto db = client();
  for (const PgValue& value : kPgValues) {
    const std::string v = expression(value);
    SCOPED_TRACE(v);
    db->execute("SET TimeZone = " + db->quote(Value::text(value.zone)));
    // For the one date beyond a Date's years only the failure is checked, and the loop moves on
    // without the other checks.
    if (ecpg() && !value.ecpgDate) {
      // A date that a Date cannot hold fails the query, naming it.
      try {
        db->query("SELECT " + v + " AS v");
        ADD_FAILURE() << "no exception";
      } catch (const SQLException& e) {
        // The reason must name the literal's text and the column's alias.
        EXPECT_NE(e.reason().find("'5874897-12-31' of column 'v'"), std::string::npos) << e.reason();
      }
      continue;
    }
    // The server's instant is asked for only where a time point can hold the value; the other rows
    // expect a refusal.
    const std::optional<Micros> expected = value.timePoint ? std::optional(serverInstant(value)) : std::nullopt;
    Ref<List> rows = db->query("SELECT " + v + " AS v");
    const Record& row = *(*rows)[0].asRecord();
    expectTimePoint([&] { return row.get<Micros>("v"); }, expected, "get<T>");
    expectTimePoint(
        [&] {
          Micros got{};
          // A single row comes back, so got ends as its value.
          for (auto [t] : db->stream<Micros>("SELECT " + v + " AS v")) got = t;
          return got;
        },
        expected, "stream<T>");
    // The value as read goes back as the same value, and so does its time point.
    const std::string same = "SELECT ($1::" + std::string(value.type) + " = " + v + ") AS same";
    // row["v"] is the Value exactly as the query returned it, the server's texts for the time of
    // day and the interval included.
    EXPECT_EQ((*db->query(same, row["v"]))[0].asRecord()->get<bool>("same"), true) << "the value as a parameter";
    if (expected) {
      EXPECT_EQ((*db->query(same, *expected))[0].asRecord()->get<bool>("same"), true) << "the time point";
    }
    // The library's own literal for the value, cast to the type, must name the same value as the
    // source literal.
    const std::string quoted = "SELECT (" + db->quote(row["v"]) + "::" + value.type + " = " + v + ") AS same";
    EXPECT_EQ((*db->query(quoted))[0].asRecord()->get<bool>("same"), true) << quoted;
  }
}

// The name generator makes each test name end in the backend, as in
// Backends/PostgresDates.EveryPathShowsWhatPsqlShows/ECPG.
INSTANTIATE_TEST_SUITE_P(Backends, PostgresDates, ::testing::Values("Postgres", "ECPG"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// ---- MySQL ------------------------------------------------------------------------------

struct MySQLValue {
  const char* type;
  const char* literal;
  bool timePoint;  // a time point holds it (no zero date, no time of day)
};

// Stored as one row of table date_limits, value i in column v<i> of the listed type.
const MySQLValue kMySQLValues[] = {
    {"DATETIME(6)", "0001-01-01 00:00:00.000001", true},
    {"DATETIME(6)", "2250-06-01 12:00:00.000001", true},
    {"DATETIME(6)", "9999-12-31 23:59:59.999999", true},
    {"DATETIME", "9999-12-31 23:59:59", true},
    {"DATETIME(3)", "1000-01-01 00:00:00.001", true},
    {"DATE", "1000-01-01", true},
    {"TIMESTAMP(6)", "2038-01-19 03:14:07.999999", true},
    {"TIMESTAMP(3)", "1970-01-01 00:00:01.001", true},
    {"TIMESTAMP", "2024-02-29 13:45:00", true},
    {"DATETIME", "0000-00-00 00:00:00", false},
    {"TIME(6)", "838:59:59.000000", false},
};

class MySQLDates : public UTCProcess {
 protected:
  // Builds a table with one column per value and fills its one row; TearDown checks db_, which
  // stays empty if SetUp stops before it is set.
  void SetUp() override {
    UTCProcess::SetUp();
    KORVEL_REQUIRE_MYSQL_SERVER(server);
    my_ = server;
    database_ = my_.privateDatabase();
    db_ = Korvel::create(my_.config(database_));
    std::string columns;
    for (std::size_t i = 0; i < std::size(kMySQLValues); ++i)
      columns += (i ? ", v" : "v") + std::to_string(i) + " " + kMySQLValues[i].type + " NULL";
    db_->execute("SET SESSION sql_mode = ''");  // the zero date is what such a server lets in
    // A table left behind by an earlier run would make the CREATE fail.
    db_->execute("DROP TABLE IF EXISTS date_limits");
    db_->execute("CREATE TABLE date_limits (" + columns + ")");
    std::string values;
    for (std::size_t i = 0; i < std::size(kMySQLValues); ++i)
      values += std::string(i ? ", '" : "'") + kMySQLValues[i].literal + "'";
    db_->execute("INSERT INTO date_limits VALUES (" + values + ")");
  }
  void TearDown() override {
    if (db_) db_->execute("DROP TABLE IF EXISTS date_limits");
  }
  // The mariadb client's batch output of the query, in a UTC session.
  std::vector<std::string> mariadb(const std::string& sql) const {
    // -N drops the column names and -B prints tab-separated rows; the SET in the same call makes
    // that session UTC.
    const test::CommandResult result =
        test::run("mariadb -h " + shellQuote(my_.host) + " -P " + shellQuote(my_.port) + " -u " +
                  shellQuote(my_.adminUser) + " -N -B " + shellQuote(database_) + " -e " +
                  shellQuote("SET time_zone = '+00:00'; " + sql));
    EXPECT_EQ(result.status, 0) << sql << ": " << result.err;
    return split(lines(result.out).front(), "\t");
  }
  std::vector<std::string> korvelCLI(const std::string& sql) const {
    // The CLI connects as my_.user with the password variable, while the mariadb client uses the
    // admin account.
    return cliRow(test::run("env KORVEL_PASSWORD=" + shellQuote(my_.password) + " " + shellQuote(KORVEL_CLI_PATH) +
                            " --backend MySQL --database " + shellQuote(my_.tcpDatabase(database_)) + " --user " +
                            shellQuote(my_.user) + " --format csv -c " + shellQuote(sql)));
  }

  test::MySQLServer my_;
  std::string database_;
  std::unique_ptr<Korvel> db_;
};

TEST_F(MySQLDates, EveryPathShowsWhatMariaDBShowsAndKeepsTheInstant) {
  std::vector<std::string> columns;
  std::vector<std::string> microseconds;
  for (std::size_t i = 0; i < std::size(kMySQLValues); ++i) {
    columns.push_back("v" + std::to_string(i));
    // The count from the epoch in the UTC session is the instant the server computes; it is read
    // only for values marked as time points.
    microseconds.push_back("TIMESTAMPDIFF(MICROSECOND, '1970-01-01 00:00:00', v" + std::to_string(i) + ")");
  }
  std::string select = "SELECT ";
  for (std::size_t i = 0; i < columns.size(); ++i) select += (i ? ", " : "") + columns[i];
  select += " FROM date_limits";
  // One tab-separated field per column, in the order of kMySQLValues.
  const std::vector<std::string> shown = mariadb(select);
  ASSERT_EQ(shown.size(), columns.size());
  const std::vector<std::string> instants = mariadb(selectList(microseconds) + " FROM date_limits");
  Ref<List> rows = db_->query(select);
  const Record& row = *(*rows)[0].asRecord();
  std::vector<std::string> streamed;
  // One row, so streamed lines up with the columns.
  for (const Record& record : db_->stream(select))
    for (std::size_t i = 0; i < columns.size(); ++i) streamed.push_back(record.get<std::string>(i));
  const std::vector<std::string> cli = korvelCLI(select);
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const MySQLValue& value = kMySQLValues[i];
    SCOPED_TRACE(std::string(value.type) + " '" + value.literal + "'");
    EXPECT_EQ(row.get<std::string>(i), shown[i]) << "query + get<std::string>";
    EXPECT_EQ(streamed.at(i), shown[i]) << "stream";
    EXPECT_EQ(cli.at(i), shown[i]) << "the CLI";
    // The server's count is taken as it is: for TIMESTAMP(3) '1970-01-01 00:00:01.001' it is
    // 1001000.
    const std::optional<Micros> expected =
        value.timePoint ? std::optional(Micros(std::chrono::microseconds(std::stoll(instants.at(i)))))
                        : std::nullopt;
    expectTimePoint([&] { return row.get<Micros>(i); }, expected, "get<T>");
    expectTimePoint(
        [&] {
          Micros got{};
          // A one-column statement per value, so only this column's value decides whether the read
          // throws.
          for (auto [t] : db_->stream<Micros>("SELECT " + columns[i] + " FROM date_limits")) got = t;
          return got;
        },
        expected, "stream<T>");
    // The zero date and the TIME are not sent back as parameters.
    if (!expected) continue;
    // The value as read, and its time point, go back as the same value.
    const std::string same = "SELECT (" + columns[i] + " = $1) AS same FROM date_limits";
    EXPECT_EQ((*db_->query(same, row[i]))[0].asRecord()->get<bool>("same"), true) << "the value as a parameter";
    EXPECT_EQ((*db_->query(same, *expected))[0].asRecord()->get<bool>("same"), true) << "the time point";
  }
}

// ---- SQLite -----------------------------------------------------------------------------

class SQLiteDates : public UTCProcess {
 protected:
  // Members are initialised in declaration order: the directory, then the file path inside it,
  // then the connection that opens it, so this order must be kept.
  test::TempDir dir_;
  std::string path_ = dir_.file("dates.db");
  std::unique_ptr<Korvel> db_ = Korvel::create({.backend = "SQLite", .database = path_});
};

TEST_F(SQLiteDates, EveryPathShowsWhatSqlite3ShowsAndKeepsTheInstant) {
  using namespace std::chrono;
  // The first microsecond of year 1 plus one, the last microsecond of 1969, one microsecond past
  // noon in 2250 and the last microsecond of 9999.
  const Micros instants[] = {
      sys_days(year(1) / 1 / 1) + 1us,
      sys_days(year(1969) / 12 / 31) + 23h + 59min + 59s + 999999us,
      sys_days(year(2250) / 6 / 1) + 12h + 1us,
      sys_days(year(9999) / 12 / 31) + 23h + 59min + 59s + 999999us,
  };
  // SQLite columns need no declared type, so bound and quoted have no affinity that would convert
  // what the library writes.
  db_->execute("CREATE TABLE t (id INTEGER, bound, quoted)");
  int id = 0;
  for (const Micros& when : instants) {
    // A Date in a fixed +05:30 zone (19800 s), so the quoted literal comes from a date whose zone
    // is not UTC and must still read back as the same instant.
    const Value date(Date::fromUnixMicroseconds(when.time_since_epoch().count(), TimeZone::fixed(19800)));
    // bound gets the Micros as a parameter and quoted the library's literal for the Date, so both
    // ways of writing a date are stored side by side.
    const std::string insert = "INSERT INTO t VALUES ($1, $2, " + db_->quote(date) + ")";
    // ++id numbers the rows 1 to 4, so ORDER BY id reads them back in the order of instants.
    db_->execute(SQL(insert), ++id, when);
  }
  const std::string select = "SELECT bound, quoted FROM t ORDER BY id";
  const test::CommandResult client =
      test::run("sqlite3 -separator '|' " + shellQuote(path_) + " " + shellQuote(select));
  ASSERT_EQ(client.status, 0) << client.err;
  const std::vector<std::string> shown = lines(client.out);
  ASSERT_EQ(shown.size(), std::size(instants));
  const test::CommandResult cli =
      test::run(shellQuote(KORVEL_CLI_PATH) + " --backend SQLite --database " + shellQuote(path_) +
                " --format csv -c " + shellQuote(select));
  ASSERT_EQ(cli.status, 0) << cli.err;
  const std::vector<std::string> cliLines = lines(cli.out, "\r\n");
  // The CLI's CSV has a header line before the rows.
  ASSERT_EQ(cliLines.size(), std::size(instants) + 1);
  Ref<List> rows = db_->query(select);
  std::size_t i = 0;
  // The stream reads bound as a time point and quoted as text, while the rows from query are
  // indexed alongside by i.
  for (auto [bound, quoted] : db_->stream<Micros, std::string>(select)) {
    SCOPED_TRACE(i);
    const Record& row = *(*rows)[i].asRecord();
    // sqlite3 shows the texts as stored: the instant in UTC, to the microsecond.
    EXPECT_EQ(row.get<std::string>("bound") + "|" + row.get<std::string>("quoted"), shown[i]);
    EXPECT_EQ(quoted, split(shown[i], "|")[1]);
    // CLI line i+1 skips the header and joins the same two texts with a comma.
    EXPECT_EQ(cliLines[i + 1], split(shown[i], "|")[0] + "," + split(shown[i], "|")[1]);
    EXPECT_EQ(row.get<Micros>("bound"), instants[i]);
    // Both texts, the bound one and the quoted one, must read back as the same instant.
    EXPECT_EQ(row.get<Micros>("quoted"), instants[i]);
    EXPECT_EQ(bound, instants[i]);
    ++i;
  }
  // The stream must have given every inserted row.
  EXPECT_EQ(i, std::size(instants));
}

}  // namespace
}  // namespace korvel
