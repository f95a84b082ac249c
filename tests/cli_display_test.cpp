// The CLI's display against the engines' own clients: the same statements,
// korvel's CSV (the same rendering as its table and unaligned output) and
// the client's output (psql --csv, mariadb --batch, sqlite3 -csv) agree
// value for value. The values are the differential test's table of every
// type family at its limits (differential/values.cpp), so that a value the
// engine's client shows one way and korvel another is caught by comparison,
// not by an expectation written by hand.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "differential/oracle.h"
#include "differential/values.h"
#include "support/test_support.h"

namespace korvel::cli {
namespace {

using differential::Case;
using differential::Family;
using test::shellQuote;

// A field of CSV: nothing for an empty field without quotes (NULL in
// korvel's, psql's and sqlite3's CSV).
using Field = std::optional<std::string>;

// The records of RFC 4180 text (CRLF or LF line ends).
std::vector<std::vector<Field>> csvRecords(std::string_view text) {
  std::vector<std::vector<Field>> records;
  std::vector<Field> record;
  std::string field;
  bool quoted = false;
  auto endField = [&] {
    record.push_back(field.empty() && !quoted ? Field() : Field(field));
    field.clear();
    quoted = false;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"' && field.empty() && !quoted) {
      quoted = true;
      for (++i; i < text.size(); ++i) {
        if (text[i] == '"' && i + 1 < text.size() && text[i + 1] == '"') {
          field.push_back('"');
          ++i;
        } else if (text[i] == '"') {
          break;
        } else {
          field.push_back(text[i]);
        }
      }
    } else if (c == ',') {
      endField();
    } else if (c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
      if (c == '\r') ++i;
      endField();
      records.push_back(std::move(record));
      record.clear();
    } else {
      field.push_back(c);
    }
  }
  if (!field.empty() || !record.empty()) {
    endField();
    records.push_back(std::move(record));
  }
  return records;
}

// The value of each case by its number, from records of (number, value).
std::map<std::size_t, Field> byCase(const std::vector<std::vector<Field>>& records) {
  std::map<std::size_t, Field> values;
  for (const auto& record : records)
    if (record.size() == 2 && record[0]) values[std::stoul(*record[0])] = record[1];
  return values;
}

// mariadb --batch: tab-separated lines, with \0, \t, \n and \\ escaped and
// NULL written as NULL (as is the text 'NULL': the test takes both as one).
std::map<std::size_t, Field> mariadbBatch(std::string_view text) {
  std::map<std::size_t, Field> values;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string value;
    for (std::size_t i = tab + 1; i < line.size(); ++i) {
      if (line[i] != '\\' || i + 1 == line.size()) {
        value.push_back(line[i]);
        continue;
      }
      const char escaped = line[++i];
      value.push_back(escaped == '0' ? '\0' : escaped == 't' ? '\t' : escaped == 'n' ? '\n' : escaped);
    }
    values[std::stoul(std::string(line.substr(0, tab)))] = value == "NULL" ? Field() : Field(value);
  }
  return values;
}

// One statement per case, each row numbered so that a statement the engine
// refuses shifts nothing; a case of a fixture column reads the row the
// engine's client stored.
std::string script(const differential::Client& client, const std::vector<Case>& cases, std::string_view prefix) {
  std::string text(prefix);
  for (std::size_t i = 0; i < cases.size(); ++i)
    text += "SELECT " + std::to_string(i) + " AS i, probe FROM (" + client.select(cases[i], i) + ") AS s;\n";
  return text;
}

// The fixture of a table, stored by the engine's own client, for as long as
// the object lives.
class Fixture {
 public:
  Fixture(differential::Client& client, const differential::Table& table, const std::string& session)
      : client_(client) {
    std::string errors;
    client_.samples(table.cases, table.columns, session, errors);
  }
  ~Fixture() { client_.dropFixture(); }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

 private:
  differential::Client& client_;
};

// The korvel command for a backend and database setting, its script from
// standard input, CSV rows only.
std::string korvelCommand(const std::string& backend, const std::string& database, const std::string& user) {
  std::string command = "env -u KORVEL_PASSWORD " + shellQuote(KORVEL_CLI_PATH) + " --backend " + backend +
                        " --database " + shellQuote(database);
  if (!user.empty()) command += " --user " + shellQuote(user);
  return command + " --format csv -t -f -";
}

std::string shown(const Field& field) { return field ? "'" + *field + "'" : "NULL"; }

// True when korvel refused the value with its reason (a date beyond the
// years a Date holds, MySQL's zero date), as nothing is ever shown in place
// of a value.
bool refused(const std::string& errors, const Field& value) {
  return value && (errors.find("Cannot represent the value '" + *value + "'") != std::string::npos ||
                   errors.find("Cannot read the value '" + *value + "'") != std::string::npos);
}

// The same bytes, korvel showing them as \x and hex digits where the client
// writes them as they are (a MySQL binary string, an SQLite text that is
// not UTF-8).
bool sameBytes(const Field& korvel, const Field& client) {
  if (!korvel || !client || korvel->rfind("\\x", 0) != 0) return false;
  return differential::unhex(korvel->substr(2)) == *client;
}

// Compares korvel's value of each case with the client's; `same` decides
// where the two clients' forms differ only in what their output cannot tell
// apart.
void expectSameValues(const std::vector<Case>& cases, const test::CommandResult& korvel,
                      const std::map<std::size_t, Field>& client,
                      const std::function<bool(const Case&, const Field&, const Field&)>& same) {
  const std::map<std::size_t, Field> shownByKorvel = byCase(csvRecords(korvel.out));
  std::size_t compared = 0;
  for (const auto& [index, expected] : client) {
    const Case& c = cases.at(index);
    const auto found = shownByKorvel.find(index);
    if (found == shownByKorvel.end()) {
      EXPECT_TRUE(refused(korvel.err, expected))
          << c.sql << ": the client shows " << shown(expected) << ", korvel gave no row\n" << korvel.err;
      continue;
    }
    ++compared;
    EXPECT_TRUE(same(c, found->second, expected) || sameBytes(found->second, expected))
        << c.sql << ": korvel shows " << shown(found->second) << ", the client " << shown(expected);
  }
  for (const auto& [index, value] : shownByKorvel)
    if (!client.count(index)) ADD_FAILURE() << cases.at(index).sql << ": only korvel gave a row";
  EXPECT_GT(compared, cases.size() * 3 / 4) << "most cases should run on both";
}

// Drops the noncharacters (U+FDD0 to U+FDEF, and the last two of each
// plane), which psql leaves out of what it prints.
std::string withoutNoncharacters(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k)
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (!((c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE)) out.append(text, i, length);
    i += length;
  }
  return out;
}

// psql's CSV writes NULL and the empty text alike.
bool samePsql(const Case&, const Field& korvel, const Field& psql) {
  return withoutNoncharacters(korvel.value_or("")) == psql.value_or("");
}

TEST(cliDisplay, PostgresValuesAsPsqlShowsThem) {
  KORVEL_REQUIRE_PG_SERVER(server);
  const std::string schema = test::uniqueName("display");
  const differential::Table table = differential::postgresTable(schema + ".fixture");
  differential::Psql client(server.psqlPath(), server.host, server.port, server.userTrust, server.database, schema);
  // The session's time zone fixes how both show a timestamptz.
  const std::string session = "SET TimeZone = 'Asia/Kolkata';\n";
  const Fixture fixture(client, table, session);
  const std::string text = script(client, table.cases, session);
  const std::string psql = "PGCLIENTENCODING=UTF8 " + shellQuote(server.psqlPath()) + " -X -q --csv -t -h " +
                           shellQuote(server.host) + " -p " + shellQuote(server.port) + " -U " +
                           shellQuote(server.userTrust) + " -d " + shellQuote(server.database) + " -f -";
  const auto expected = byCase(csvRecords(test::run(psql, text).out));
  for (const char* backend : {"Postgres", "ECPG"}) {
    SCOPED_TRACE(backend);
    const test::CommandResult korvel =
        test::run(korvelCommand(backend, server.tcpDatabase(server.database), server.userTrust), text);
    expectSameValues(table.cases, korvel, expected, samePsql);
  }
}

TEST(cliDisplay, MySQLValuesAsMariadbShowsThem) {
  KORVEL_REQUIRE_MYSQL_SERVER(server);
  const differential::Table table = differential::mysqlTable();
  differential::Mariadb client(server.host, server.port, server.adminUser, server.database,
                               test::uniqueName("display"));
  const std::string session = "SET time_zone = '+05:30';\n";
  const Fixture fixture(client, table, session);
  const std::string text = script(client, table.cases, session);
  const std::string mariadb = "mariadb --no-defaults --batch --skip-column-names --force "
                              "--default-character-set=utf8mb4 -h " +
                              shellQuote(server.host) + " -P " + shellQuote(server.port) + " -u " +
                              shellQuote(server.adminUser) + " " + shellQuote(server.database);
  const auto expected = mariadbBatch(test::run(mariadb, text).out);
  // --force: korvel goes on past a statement the server refuses, as mariadb does.
  const test::CommandResult korvel =
      test::run(korvelCommand("MySQL", server.tcpDatabase(server.database), server.adminUser) + " --force", text);
  expectSameValues(table.cases, korvel, expected, [](const Case&, const Field& korvel, const Field& mariadb) {
    // The text 'NULL' and NULL look alike in batch output.
    if (!mariadb) return !korvel || korvel == "NULL";
    return korvel == mariadb;
  });
}

TEST(cliDisplay, SQLiteValuesAsSqlite3ShowsThem) {
  test::TempDir dir;
  const differential::Table table = differential::sqliteTable();
  const std::string file = dir.file("display.db");
  differential::Sqlite3 client(file, "fixture");
  const Fixture fixture(client, table, "");
  const std::string text = script(client, table.cases, "");
  const auto expected = byCase(csvRecords(test::run("sqlite3 -batch -csv " + shellQuote(file), text).out));
  const test::CommandResult korvel = test::run(korvelCommand("SQLite", file, ""), text);
  expectSameValues(table.cases, korvel, expected, [](const Case&, const Field& korvel, const Field& sqlite3) {
    // sqlite3 writes a text or blob up to its first NUL.
    if (korvel && sqlite3 && korvel->find('\0') != std::string::npos)
      return korvel->substr(0, korvel->find('\0')) == *sqlite3;
    if (korvel && sqlite3 && korvel->rfind("\\x", 0) == 0) {
      const std::string bytes = differential::unhex(korvel->substr(2)).value_or("?");
      return bytes.substr(0, bytes.find('\0')) == *sqlite3;
    }
    return korvel == sqlite3;
  });
}

}  // namespace
}  // namespace korvel::cli
