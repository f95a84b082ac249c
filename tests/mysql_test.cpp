// The MySQL backend against a real MariaDB server (scripts/mysql-server):
// the database setting and connecting, statements and their counts, texts of
// several statements, value kinds by field type, trimming, quoting under both
// string modes, BLOB markers, lost connections and the debug lines.
//
// The server runs with a +02:00 time zone and latin1 as its defaults, so
// every case here also shows that the client depends on neither.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <thread>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "../MySQL/database_setting.h"
#include "korvel/date.h"
#include "korvel/korvel.h"
#include "support/fault_proxy.h"
#include "support/test_support.h"

namespace korvel {
namespace {

using test::CapturedLog;
using test::MySQLServer;
using test::uniqueName;

// The library's local defaults (no host: the socket; no port: the TCP port)
// become the test server's, so that settings without a host or a port reach
// it. The library reads these once, at its first use in the process.
const bool kDefaultsPointAtTheTestServer = [] {
  if (auto server = test::mysqlServer()) {
    ::setenv("MYSQL_UNIX_PORT", server->socket.c_str(), 1);
    ::setenv("MYSQL_TCP_PORT", server->port.c_str(), 1);
  }
  return true;
}();

// ---- The database setting (no server) ---------------------------------------------

TEST(MySQLDatabaseSetting, SplitsAtTheFirstAtThenTheHostListAndEachHostsFirstColon) {
  struct Case {
    const char* setting;
    const char* name;
    std::vector<std::pair<const char*, long>> addresses;  // host nullptr: absent
  } cases[] = {
      {"shop", "shop", {{nullptr, 0}}},
      {"shop@db.example", "shop", {{"db.example", 0}}},
      {"shop@db.example:3307", "shop", {{"db.example", 3307}}},
      {"shop@db:x1", "shop", {{"db", 0}}},
      {"shop@db:3307:9", "shop", {{"db", 3307}}},
      {"shop:3307", "shop:3307", {{nullptr, 0}}},
      {"shop@", "shop", {{"", 0}}},
      {"@db", "", {{"db", 0}}},
      {"a@b@c:1:2", "a", {{"b@c", 1}}},
      {"shop@db:", "shop", {{"db", 0}}},
      {"shop@db: +12x", "shop", {{"db", 12}}},
      {"shop@db:-1", "shop", {{"db", -1}}},
      // Host lists, as libpq takes them: each host with its own port.
      {"shop@h1:3307,h2:3308,h3", "shop", {{"h1", 3307}, {"h2", 3308}, {"h3", 0}}},
      {"shop@h1,h2", "shop", {{"h1", 0}, {"h2", 0}}},
      {"shop@h1:3307,", "shop", {{"h1", 3307}, {"", 0}}},
      {"shop@[::1]:3307,[fe80::1]", "shop", {{"::1", 3307}, {"fe80::1", 0}}},
      {"shop@[::1", "shop", {{"[", 0}}},
  };
  for (const Case& c : cases) {
    const mysql::DatabaseSetting split = mysql::splitDatabaseSetting(c.setting);
    EXPECT_EQ(split.name, c.name) << c.setting;
    ASSERT_EQ(split.addresses.size(), c.addresses.size()) << c.setting;
    for (std::size_t i = 0; i < c.addresses.size(); ++i) {
      const auto& [host, port] = c.addresses[i];
      EXPECT_EQ(split.addresses[i].host.has_value(), host != nullptr) << c.setting << " #" << i;
      if (host && split.addresses[i].host) {
        EXPECT_EQ(*split.addresses[i].host, host) << c.setting << " #" << i;
      }
      EXPECT_EQ(split.addresses[i].port, port) << c.setting << " #" << i;
    }
  }
}

// ---- Against the server -----------------------------------------------------------

class MySQL : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVEL_REQUIRE_MYSQL_SERVER(server);
    server_ = server;
    db = Korvel::create(server_.config(server_.database, "mysql_test"));
  }
  void TearDown() override {
    if (!db) return;
    for (const std::string& table : tables_) {
      try {
        db->execute("DROP TABLE IF EXISTS ", table);
      } catch (const Exception&) {
      }
    }
  }

  // A table of this test alone, dropped at the end.
  std::string table(const std::string& columns) {
    std::string name = uniqueName("t");
    db->execute("CREATE TABLE ", name, " (", columns, ")");
    tables_.push_back(name);
    return name;
  }

  std::unique_ptr<Korvel> client(KorvelConfig config) { return Korvel::create(config); }

  // The column of the one row of a result (a copy, which keeps the value
  // alive after the list is gone).
  Value only(const Ref<List>& rows, const char* column) {
    EXPECT_EQ(rows->size(), 1u);
    return rows->empty() ? Value() : (*(*rows)[0].asRecord())[column];
  }

  void setNoBackslashEscapes(Korvel& client, bool on) {
    client.execute(on ? "SET sql_mode = CONCAT(@@sql_mode, ',NO_BACKSLASH_ESCAPES')"
                      : "SET sql_mode = REPLACE(@@sql_mode, 'NO_BACKSLASH_ESCAPES', '')");
  }

  MySQLServer server_;
  std::unique_ptr<Korvel> db;
  std::vector<std::string> tables_;
};

TEST_F(MySQL, DatabaseSettingsReachTheServer) {
  struct Case {
    std::string database;
    std::string failure;  // empty: connects to korvel_test
  };
  const std::string& db = server_.database;
  const std::string& host = server_.host;
  const Case cases[] = {
      {db + "@" + host + ":" + server_.port, ""},
      {db + "@" + host + ":" + server_.port + ":9", ""},  // the port is read up to the second ":"
      {db + "@" + host, ""},                              // the default port
      {db + "@" + host + ":x1", ""},                      // x1 reads as 0: the default port
      {db, ""},                                           // the local default: the socket
      {db + ":" + server_.port, "Unknown database '" + db + ":" + server_.port + "'"},  // all of it the name
      {db + "@" + host + ":70000", "port 70000 is out of range"},
  };
  for (const Case& c : cases) {
    KorvelConfig config = server_.config(server_.database);
    config.database = c.database;
    CapturedLog log;  // outlives the client, which logs as it goes
    auto client = Korvel::create(config);
    log.attach(*client);
    const bool connected = client->connect();
    EXPECT_EQ(connected, c.failure.empty()) << c.database << ": " << client->lastConnectError();
    if (connected) {
      EXPECT_EQ(only(client->query("SELECT DATABASE() AS d"), "d").text(), server_.database) << c.database;
    } else {
      EXPECT_NE(client->lastConnectError().find(c.failure), std::string::npos) << client->lastConnectError();
      EXPECT_TRUE(log.contains("Error connecting to '")) << c.database;
    }
  }
}

TEST_F(MySQL, ConnectFailuresAreLoggedAndRaisedWithTheCauseButNeverThePassword) {
  struct Case {
    const char* what;
    std::optional<std::string> database, user, password;
    std::string cause;
  };
  const std::string tcp = server_.tcpDatabase(server_.database);
  const Case cases[] = {
      {"no database", std::nullopt, server_.user, server_.password, "no user/password/database configured"},
      {"no user", tcp, std::nullopt, server_.password, "no user/password/database configured"},
      {"no password", tcp, server_.user, std::nullopt, "no user/password/database configured"},
      {"wrong password", tcp, server_.user, server_.password + "x", "Access denied for user 'korvel_pw'"},
      {"unknown database", server_.tcpDatabase("korvel_nowhere"), server_.user, server_.password,
       "Unknown database 'korvel_nowhere'"},
  };
  for (const Case& c : cases) {
    CapturedLog log;
    auto client = Korvel::create(
        {.backend = "MySQL", .database = c.database, .user = c.user, .password = c.password, .name = "shop"});
    log.attach(*client);
    EXPECT_FALSE(client->connect()) << c.what;
    EXPECT_FALSE(client->connected()) << c.what;
    try {
      client->execute("SELECT 1");
      ADD_FAILURE() << c.what << ": no exception";
    } catch (const SQLConnectionException& e) {
      EXPECT_EQ(e.reason().rfind("Unable to connect to 'shop' to execute statement SELECT 1: ", 0), 0u) << e.reason();
      EXPECT_NE(e.reason().find(c.cause), std::string::npos) << c.what << ": " << e.reason();
    }
    const bool configured = c.database && c.user && c.password;
    EXPECT_TRUE(log.contains(configured ? "Error connecting to 'shop' (" : "Connect to 'shop' with no user/password"))
        << c.what;
    for (const std::string& line : log.lines())
      EXPECT_EQ(line.find(server_.password), std::string::npos) << line;
  }
}

TEST_F(MySQL, EmptyPasswordIsAPasswordAndConnectingTwiceMakesOneConnection) {
  CapturedLog log;
  auto admin = client(server_.adminConfig());
  log.attach(*admin);
  admin->setDebugging(1);
  ASSERT_TRUE(admin->connect()) << admin->lastConnectError();
  const std::string id(only(admin->query("SELECT CONNECTION_ID() AS id"), "id").text());
  log.clear();
  EXPECT_TRUE(admin->connect());
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(only(admin->query("SELECT CONNECTION_ID() AS id"), "id").text(), id);
}

TEST_F(MySQL, SessionIsUTF8mb4AndUTCWhateverTheServerDefaults) {
  auto rows = db->query("SELECT @@character_set_client AS client, @@character_set_results AS results,"
                        " @@time_zone AS zone, @@global.time_zone AS server");
  const Record& session = *(*rows)[0].asRecord();
  EXPECT_EQ(session["client"].text(), "utf8mb4");
  EXPECT_EQ(session["results"].text(), "utf8mb4");
  EXPECT_EQ(session["zone"].text(), "+00:00");
  EXPECT_EQ(session["server"].text(), "+02:00");
  // A 4-byte character through a literal, a quoted text and a table column.
  const std::string emoji = "x\xF0\x9F\x98\x80y";
  EXPECT_EQ(only(db->query("SELECT 'x\xF0\x9F\x98\x80y' AS s"), "s").text(), emoji);
  const std::string t = table("s VARCHAR(10) CHARACTER SET utf8mb4");
  db->execute("INSERT INTO ", t, " VALUES (", db->quote(emoji), ")");
  EXPECT_EQ(only(db->query("SELECT s FROM " + t), "s").text(), emoji);
}

// cancel() from another thread stops the running query with a KILL QUERY
// over a second connection; the client's own connection goes on.
TEST_F(MySQL, CancelStopsTheRunningQueryAndKeepsTheConnection) {
  ASSERT_TRUE(db->connect());
  EXPECT_FALSE(client(server_.config(server_.database))->cancel()) << "a client not connected has nothing to stop";
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(db->cancel());
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(db->query("SELECT SLEEP(30) AS s, 1 / 0 AS never"), SQLException);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_TRUE(db->connected());
  EXPECT_EQ(db->query("SELECT 1 AS one")->size(), 1u);
}

// run() asks the server whether a statement gave rows: MariaDB's RETURNING
// rows are printed, not dropped.
TEST_F(MySQL, RunGivesTheRowsOfReturningAndTheCountOfOthers) {
  const std::string t = table("id INT, name VARCHAR(10)");
  StatementResult inserted = db->run("INSERT INTO " + t + " VALUES (1, 'a'), (2, 'b') RETURNING id, name");
  ASSERT_TRUE(inserted.returnsRows);
  EXPECT_EQ(inserted.columns, (std::vector<std::string>{"id", "name"}));
  ASSERT_EQ(inserted.rows->size(), 2u);
  EXPECT_EQ((*inserted.rows)[1].asRecord()->get<std::string>("name"), "b");
  StatementResult updated = db->run("UPDATE " + t + " SET name = 'c'");
  EXPECT_FALSE(updated.returnsRows);
  EXPECT_EQ(updated.count, 2);
}

TEST_F(MySQL, StatementsCountTheRowsOfTheFirstStatement) {
  const std::string t = table("id INT, v INT");
  db->execute("INSERT INTO ", t, " VALUES (1, 0), (2, 0), (3, 0)");
  struct Case {
    std::string statement;
    std::int64_t count;
  } cases[] = {
      {"UPDATE " + t + " SET v = v + 1", 3},
      {"UPDATE " + t + " SET v = v + 1; UPDATE " + t + " SET v = v + 1 WHERE id = 1", 3},
      {"SELECT * FROM " + t, -1},  // rows are read and dropped
      {"UPDATE " + t + " SET v = v + 1 WHERE id = 1; SELECT * FROM " + t, 1},
      {"UPDATE " + t + " SET v = v WHERE id = 2", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(db->execute(c.statement), c.count) << c.statement;
    EXPECT_EQ(only(db->query("SELECT COUNT(*) AS n FROM " + t), "n").text(), "3") << "in step after " << c.statement;
  }
  EXPECT_EQ(only(db->query("SELECT v FROM " + t + " WHERE id = 1"), "v").text(), "4");
}

TEST_F(MySQL, ErrorsOfLaterStatementsAreRaisedAndTheConnectionStaysInStep) {
  const std::string t = table("id INT, v INT");
  db->execute("INSERT INTO ", t, " VALUES (1, 0)");
  struct Case {
    std::string text;
    bool query;
    std::string reason;  // a fragment of the engine's message
  } cases[] = {
      {"UPDATE " + t + " SET v = v + 1; selec 1", false, "You have an error in your SQL syntax"},
      {"UPDATE " + t + " SET v = v + 1; SELECT 1; INSERT INTO no_such_table VALUES (1)", false, "no_such_table"},
      {"SELECT 1 AS a; selec 2", true, "You have an error in your SQL syntax"},
      {"SELECT 1 AS a; SELECT * FROM no_such_table", true, "no_such_table"},
      {"UPDATE " + t + " SET v = v + 1", true, "query produced no result"},
      {"UPDATE " + t + " SET v = v + 1; SELECT 1", true, "query produced no result"},
  };
  for (const Case& c : cases) {
    try {
      if (c.query) db->query(c.text);
      else db->execute(c.text);
      ADD_FAILURE() << c.text << ": no exception";
    } catch (const SQLConnectionException& e) {
      ADD_FAILURE() << c.text << ": " << e.description();
    } catch (const SQLException& e) {
      EXPECT_NE(e.reason().find(c.reason), std::string::npos) << c.text << ": " << e.reason();
    }
    EXPECT_TRUE(db->connected()) << c.text;
    EXPECT_EQ(only(db->query("SELECT 7 AS seven"), "seven").text(), "7") << "in step after " << c.text;
  }
  // Every UPDATE ran: the first statement of each text took effect.
  EXPECT_EQ(only(db->query("SELECT v FROM " + t), "v").text(), "4");
}

TEST_F(MySQL, QueriesGiveTheFirstResultSetAndDrainTheRest) {
  auto rows = db->query("SELECT 1 AS a UNION ALL SELECT 2; SELECT 3 AS b; SELECT 4 AS c");
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*(*rows)[1].asRecord())["a"].text(), "2");
  EXPECT_EQ(only(db->query("SELECT 5 AS d"), "d").text(), "5");
  EXPECT_TRUE(db->query("SELECT 1 AS a FROM DUAL WHERE 1 = 0")->empty());
}

TEST_F(MySQL, ValuesByFieldType) {
  const std::string t = table(
      "i INT, ti TINYINT, tneg TINYINT, bu BIGINT UNSIGNED, dec_ DECIMAL(10,3), f FLOAT, d DOUBLE, da DATE,"
      " dt DATETIME, tm TIME, y YEAR, c CHAR(4), vc VARCHAR(10), tx TEXT CHARACTER SET utf8mb4, bl BLOB,"
      " bn BINARY(4), vb VARBINARY(8), en ENUM('red','green'), st SET('a','b'), bt BIT(12), js JSON,"
      " ts0 TIMESTAMP NULL, ts3 TIMESTAMP(3) NULL, ts6 TIMESTAMP(6) NULL, n INT");
  db->execute("INSERT INTO ", t,
              " VALUES (42, 42, -5, 18446744073709551615, 12.5, 1.5, 2.25, '2024-02-29', '2024-02-29 13:45:00',"
              " '13:45:00', 2024, 'ab', 'caf\xC3\xA9', 'x\xF0\x9F\x98\x80', x'00ff00', x'00ff0001', x'00ff00',"
              " 'green', 'a,b', b'101', '{\"k\": [1]}', '2024-02-29 13:45:00', '2024-02-29 13:45:00.123',"
              " '2024-02-29 13:45:00.123456', NULL)");
  auto rows = db->query("SELECT * FROM " + t);
  ASSERT_EQ(rows->size(), 1u);
  const Record& r = *(*rows)[0].asRecord();
  struct Text {
    const char* column;
    std::string text;
  } numbers[] = {
      {"i", "42"}, {"ti", "42"}, {"tneg", "-5"}, {"bu", "18446744073709551615"}, {"dec_", "12.500"},
      {"f", "1.5"}, {"d", "2.25"},
  };
  // Numbers are the server's digits as literals, as PostgreSQL's are.
  for (const Text& c : numbers) {
    EXPECT_EQ(r[c.column].kind(), Kind::Literal) << c.column;
    EXPECT_EQ(r[c.column].text(), c.text) << c.column;
  }
  const Text texts[] = {
      {"da", "2024-02-29"}, {"dt", "2024-02-29 13:45:00"}, {"tm", "13:45:00"},
      {"y", "2024"}, {"c", "ab"}, {"vc", "caf\xC3\xA9"}, {"tx", "x\xF0\x9F\x98\x80"}, {"en", "green"},
      {"st", "a,b"}, {"js", "{\"k\": [1]}"},
  };
  for (const Text& c : texts) {
    EXPECT_EQ(r[c.column].kind(), Kind::Text) << c.column;
    EXPECT_EQ(r[c.column].text(), c.text) << c.column;
  }
  struct Buffer {
    const char* column;
    std::string bytes;
  } buffers[] = {
      {"bl", std::string("\x00\xff\x00", 3)},
      {"bn", std::string("\x00\xff\x00\x01", 4)},
      {"vb", std::string("\x00\xff\x00", 3)},
      {"bt", std::string("\x00\x05", 2)},
  };
  for (const Buffer& c : buffers) {
    const Bytes* bytes = r[c.column].asBytes();
    ASSERT_TRUE(bytes) << c.column << " is " << kindName(r[c.column].kind());
    EXPECT_EQ(bytes->view(), c.bytes) << c.column;
  }
  // 2024-02-29 13:45:00 UTC, the fraction kept to the microsecond, shown as
  // the mariadb client shows the column: as many digits as it has.
  const std::int64_t at = 1709214300LL * 1000000;
  struct Instant {
    const char* column;
    std::int64_t micros;
    const char* shown;
  } instants[] = {{"ts0", at, "2024-02-29 13:45:00"},
                  {"ts3", at + 123000, "2024-02-29 13:45:00.123"},
                  {"ts6", at + 123456, "2024-02-29 13:45:00.123456"}};
  for (const Instant& c : instants) {
    const Date* date = r[c.column].asDate();
    ASSERT_TRUE(date) << c.column;
    EXPECT_EQ(date->unixMicroseconds(), c.micros) << c.column;
    EXPECT_EQ(date->description(), c.shown) << c.column;
  }
  EXPECT_TRUE(r["n"].isNull());
}

TEST_F(MySQL, AValueThatCannotBeHadFailsTheQuery) {
  // The zero date that MariaDB's default sql_mode lets a TIMESTAMP hold is
  // no instant: an error naming it, never an empty slot.
  const std::string t = table("ts TIMESTAMP NULL");
  db->execute("INSERT INTO ", t, " VALUES ('0000-00-00 00:00:00')");
  try {
    db->query("SELECT ts FROM " + t);
    ADD_FAILURE() << "no exception";
  } catch (const SQLException& e) {
    EXPECT_EQ(e.reason(), "Cannot read the value '0000-00-00 00:00:00' of column ts (type 7) as a date");
  }
  EXPECT_EQ(only(db->query("SELECT 1 AS one"), "one").text(), "1");
}

TEST_F(MySQL, TimestampsAreTheSameInstantWrittenInAnotherZone) {
  const std::string t = table("ts TIMESTAMP(3) NULL, id INT");
  // Another session writes 15:45 in +02:00: 13:45 UTC.
  auto other = client(server_.config(server_.database));
  other->execute("SET time_zone = '+02:00'");
  other->execute("INSERT INTO ", t, " VALUES ('2024-02-29 15:45:00', 1)");
  const Value value = only(db->query("SELECT ts FROM " + t), "ts");
  const Date* date = value.asDate();
  ASSERT_TRUE(date);
  EXPECT_EQ(date->description(), "2024-02-29 13:45:00.000");
  // A date written through quote reads back as the same instant.
  Ref<Date> written = Date::fromUnixMicroseconds(1709214300250000, TimeZone::fixed(3 * 3600));
  db->execute("INSERT INTO ", t, " VALUES (", db->quote(Value(written)), ", 2)");
  const Value readBack = only(db->query("SELECT ts FROM " + t + " WHERE id = 2"), "ts");
  const Date* read = readBack.asDate();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->unixMicroseconds(), 1709214300250000);
}

TEST_F(MySQL, DatesAreQuotedInUTC) {
  struct Case {
    Ref<Date> date;
    std::string quoted;
  } cases[] = {
      {Date::fromUnix(1709214300), "'2024-02-29 13:45:00'"},
      {Date::fromUnixMicroseconds(1709214300123456), "'2024-02-29 13:45:00.123456'"},
      {Date::fromUnix(1709214300.5), "'2024-02-29 13:45:00.5'"},
      {Date::fromUnixMicroseconds(253402300799999999), "'9999-12-31 23:59:59.999999'"},
      {Date::fromUnixMicroseconds(-62135596800000000 + 1), "'0001-01-01 00:00:00.000001'"},
      {Date::fromMicroseconds(Date::fromUnix(1709214300)->microsecondsSinceReferenceDate(), TimeZone::fixed(7200),
                              "%Y-%m-%d"),
       "'2024-02-29'"},
      {Date::fromCivil({.year = 2024, .month = 3, .day = 1, .hour = 1}, TimeZone::fixed(7200),
                       "%Y-%m-%d %H:%M:%S %z"),
       "'2024-02-29 23:00:00'"},
      {Date::fromCivil({.year = 2024, .month = 3, .day = 1, .hour = 1}, TimeZone::fixed(7200), "%Y-%m-%d %H:%M"),
       "'2024-02-29 23:00'"},
  };
  for (const Case& c : cases) EXPECT_EQ(db->quote(Value(c.date)), c.quoted) << c.date->description();
  // Dates the server cannot hold are refused, never moved to another.
  for (const Ref<Date>& date : {Date::distantFuture(), Date::distantPast(),
                                Date::fromUnixMicroseconds(253402300800000000),
                                Date::fromUnixMicroseconds(-62135596800000000 - 1)})
    EXPECT_THROW(db->quote(Value(date)), InvalidArgumentException) << date->description();
  // Everything else is quoted by the host.
  EXPECT_EQ(db->quote(Value::null()), "NULL");
  EXPECT_EQ(db->quote(Value::int32(-3)), "-3");
}

TEST_F(MySQL, TrimmingTakesWhiteSpaceOffTextsButNotTEXTColumns) {
  const std::string t = table("vc VARCHAR(20), tx TEXT, ti TINYINT");
  db->execute("INSERT INTO ", t, " VALUES ('  abc\t', '  abc\t', 7)");
  for (bool trim : {false, true}) {
    KorvelConfig config = server_.config(server_.database);
    config.trim = trim;
    auto client = Korvel::create(config);
    auto rows = client->query("SELECT vc, tx, ti, ' x ' AS lit FROM " + t);
    const Record& r = *(*rows)[0].asRecord();
    EXPECT_EQ(r["vc"].text(), trim ? "abc" : "  abc\t") << trim;
    EXPECT_EQ(r["tx"].text(), "  abc\t") << trim;
    EXPECT_EQ(r["ti"].text(), "7") << trim;
    EXPECT_EQ(r["lit"].text(), trim ? "x" : " x ") << trim;
  }
}

// Hostile texts go in through quote and come back exactly, in a WHERE as
// in the stored value, whichever way the session reads backslashes.
TEST_F(MySQL, QuotedTextsRoundTripUnderBothStringModes) {
  const std::string t = table("id INT, s VARCHAR(64) CHARACTER SET utf8mb4");
  db->execute("INSERT INTO ", t, " VALUES (0, 'bystander')");
  const std::string texts[] = {
      "\\' or 1=1 -- ",
      "\\' union select s from " + t + " -- ",
      "trailing\\",
      "\\\\'",
      "''",
      std::string("nul\0inside", 10),
      "\"dq\" \n\r \x1a",
      "caf\xC3\xA9 \xF0\x9F\x98\x80 \\\xC3\xA9'",
      "%_",
  };
  for (bool noBackslashEscapes : {false, true}) {
    setNoBackslashEscapes(*db, noBackslashEscapes);
    int id = 1;
    for (const std::string& text : texts) {
      const std::string literal = db->quote(text);
      EXPECT_EQ(db->quote(Value::text(text)), literal);
      EXPECT_EQ(db->quoteString(text), literal);
      db->execute("INSERT INTO ", t, " VALUES (", id, ", ", literal, ")");
      auto rows = db->query("SELECT id, s FROM " + t + " WHERE s = " + literal);
      ASSERT_EQ(rows->size(), 1u) << noBackslashEscapes << " " << literal;
      EXPECT_EQ((*(*rows)[0].asRecord())["s"].text(), text) << noBackslashEscapes << " " << literal;
      EXPECT_EQ((*(*rows)[0].asRecord())["id"].text(), std::to_string(id));
      ++id;
    }
    db->execute("DELETE FROM ", t, " WHERE id > 0");
  }
}

TEST_F(MySQL, QuotingFollowsTheSessionsStringModeAtOnce) {
  struct Case {
    std::string text;
    std::string backslashes;  // the default sql_mode
    std::string doubled;      // NO_BACKSLASH_ESCAPES
  } cases[] = {
      {"a'b", "'a\\'b'", "'a''b'"},
      {"a\\b", "'a\\\\b'", "'a\\b'"},
      {std::string("\n\r\x1a\"", 4), "'\\n\\r\\Z\\\"'", "'\n\r\x1a\"'"},
      // That mode has no escape for a NUL: a hex literal of the text instead.
      {std::string("'\0", 2), "'\\'\\0'", "_utf8mb4 X'2700'"},
  };
  for (bool noBackslashEscapes : {false, true, false}) {
    setNoBackslashEscapes(*db, noBackslashEscapes);
    for (const Case& c : cases)
      EXPECT_EQ(db->quoteString(c.text), noBackslashEscapes ? c.doubled : c.backslashes) << noBackslashEscapes;
  }
  // Byte buffers: backslash escapes of four bytes only, or hex.
  const Value blob = Value::bytes(std::string("A\0'\n\x1a", 5));
  setNoBackslashEscapes(*db, false);
  EXPECT_EQ(db->quote(blob), std::string("'A\\0\\'\n\x1a'", 9));
  EXPECT_EQ(db->lengthOfEscapedBLOB(*blob.asBytes()), 9u);
  setNoBackslashEscapes(*db, true);
  EXPECT_EQ(db->quote(blob), "X'4100270A1A'");
  EXPECT_EQ(db->quote(Value::bytes("", 0)), "X''");
}

TEST_F(MySQL, BLOBMarkersCarryEveryByteUnderBothStringModes) {
  const std::string t = table("id INT, b LONGBLOB");
  std::string everyByte;
  for (int i = 0; i < 256; ++i) everyByte.push_back(static_cast<char>(i));
  for (bool noBackslashEscapes : {false, true}) {
    setNoBackslashEscapes(*db, noBackslashEscapes);
    EXPECT_EQ(db->execute("INSERT INTO ", t, " VALUES (1, ", Value::bytes(everyByte), "), (2, ", Value::bytes("", 0),
                          ")"),
              2);
    auto rows = db->query("SELECT b FROM " + t + " ORDER BY id");
    ASSERT_EQ(rows->size(), 2u);
    const Bytes* all = (*(*rows)[0].asRecord())["b"].asBytes();
    const Bytes* empty = (*(*rows)[1].asRecord())["b"].asBytes();
    ASSERT_TRUE(all && empty) << noBackslashEscapes;
    EXPECT_EQ(all->view(), everyByte) << noBackslashEscapes;
    EXPECT_EQ(empty->length(), 0u) << noBackslashEscapes;
    db->execute("DELETE FROM ", t);
  }
}

TEST_F(MySQL, TransactionStateIsTheServers) {
  const std::string t = table("id INT");
  EXPECT_FALSE(db->isInTransaction());
  db->execute("START TRANSACTION");
  EXPECT_TRUE(db->isInTransaction());
  db->execute("INSERT INTO ", t, " VALUES (1)");
  db->disconnect();  // rolls back
  EXPECT_FALSE(db->isInTransaction());
  EXPECT_EQ(only(db->query("SELECT COUNT(*) AS n FROM " + t), "n").text(), "0");
  db->begin();
  db->execute("INSERT INTO ", t, " VALUES (2)");
  db->commit();
  EXPECT_FALSE(db->isInTransaction());
  EXPECT_EQ(only(db->query("SELECT COUNT(*) AS n FROM " + t), "n").text(), "1");
}

TEST_F(MySQL, ALostConnectionIsRaisedDisconnectsAndTheNextCallReconnects) {
  auto admin = client(server_.adminConfig());
  struct Case {
    bool query;
    bool inTransaction;  // the lost connection's last status said so
  } cases[] = {{true, false}, {false, false}, {false, true}};
  for (const Case& c : cases) {
    const std::string id(only(db->query("SELECT CONNECTION_ID() AS id"), "id").text());
    if (c.inTransaction) db->execute("START TRANSACTION");
    admin->execute("KILL ", id);
    try {
      if (c.query) db->query("SELECT 1 AS one");
      else db->execute("DO 1");
      ADD_FAILURE() << "no exception";
    } catch (const SQLConnectionException& e) {
      EXPECT_FALSE(e.reason().empty());
    }
    EXPECT_FALSE(db->connected());
    EXPECT_NE(only(db->query("SELECT CONNECTION_ID() AS id"), "id").text(), id);
    EXPECT_TRUE(db->connected());
  }
}

// A host list is tried in order, each host with connectTimeout; after a
// lost connection the next attempt begins with the host after the lost one,
// so a node that went silent costs no time-out on every reconnection. Two
// proxies stand for two nodes of one server.
TEST_F(MySQL, HostListsFailOverToTheNextHostAndTryALostOneLast) {
  test::FaultProxy node1(server_.host, server_.port);
  test::FaultProxy node2(server_.host, server_.port);
  const std::string host1 = "127.0.0.1:" + node1.portText();
  const std::string host2 = "127.0.0.1:" + node2.portText();
  std::string dead;
  {
    test::FaultProxy gone(server_.host, server_.port);
    dead = "127.0.0.1:" + gone.portText();
  }
  KorvelConfig config = server_.config(server_.database, "mysql_failover");
  config.connectTimeout = 2;
  config.debugging = 1;

  const auto trying = [](const std::string& host) { return "Trying " + host + " for 'mysql_failover'"; };

  // A host that refuses is passed over.
  config.database = server_.database + "@" + dead + "," + host1;
  {
    CapturedLog log;
    auto client = Korvel::create(config);
    log.attach(*client);
    ASSERT_TRUE(client->connect()) << client->lastConnectError();
    EXPECT_TRUE(log.contains(trying(dead)));
    EXPECT_TRUE(log.contains(trying(host1)));
  }

  config.database = server_.database + "@" + host1 + "," + host2;
  CapturedLog log;
  auto client = Korvel::create(config);
  log.attach(*client);
  ASSERT_TRUE(client->connect());
  EXPECT_TRUE(log.contains(trying(host1)));
  EXPECT_FALSE(log.contains(trying(host2)));
  // Node 1 is lost, and stays silent to anyone who knocks.
  node1.stallAfter(0);
  node1.cutNow();
  EXPECT_THROW(client->query("SELECT 1 AS one"), SQLConnectionException);
  log.clear();
  EXPECT_EQ(client->query("SELECT 1 AS one")->size(), 1u);
  EXPECT_TRUE(log.contains(trying(host2)));
  EXPECT_FALSE(log.contains(trying(host1))) << "the lost host was tried first";
  // Node 1 is back and node 2 is lost: the next attempt wraps around.
  node1.resume();
  node2.cutNow();
  EXPECT_THROW(client->query("SELECT 1 AS one"), SQLConnectionException);
  log.clear();
  EXPECT_EQ(client->query("SELECT 1 AS one")->size(), 1u);
  EXPECT_TRUE(log.contains(trying(host1)));
  EXPECT_FALSE(log.contains(trying(host2)));

  // When no host answers, the reason names each with its own.
  config.database = server_.database + "@" + dead + ",127.0.0.1:1";
  auto nowhere = Korvel::create(config);
  EXPECT_FALSE(nowhere->connect());
  const std::string cause = nowhere->lastConnectError();
  EXPECT_NE(cause.find(dead + ": "), std::string::npos) << cause;
  EXPECT_NE(cause.find("; 127.0.0.1:1: "), std::string::npos) << cause;
}

// ---- Streams ------------------------------------------------------------------------

// A query of `rows` rows (up to a million), each of a number n from 1 to
// `rows` in no given order and a text of `width` characters. The server
// stops a recursion after max_recursive_iterations (1000 by default)
// without a word, so larger counts cross two recursions.
std::string generatedRows(int rows, int width) {
  return "WITH RECURSIVE s (n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM s WHERE n < 999)"
         " SELECT a.n * 1000 + b.n + 1 AS n, REPEAT('x', " + std::to_string(width) + ") AS pad FROM s AS a, s AS b"
         " WHERE a.n * 1000 + b.n < " + std::to_string(rows);
}

// The protocol runs nothing while a stream's rows are on their way: every
// other statement says so plainly (not the library's "Commands out of
// sync"), and the client goes on as soon as the stream ends.
TEST_F(MySQL, StatementsInsideAStreamRaiseUntilItEnds) {
  const std::string t = table("id INT");
  db->execute("INSERT INTO ", t, " VALUES (1), (2), (3)");
  const std::string open = "A stream of 'mysql_test' is still open: MySQL cannot run another statement until it ends";
  int seen = 0;
  for (const Record& row : db->stream("SELECT id FROM " + t + " ORDER BY id")) {
    seen = row.get<int>("id");
    const std::function<void()> others[] = {
        [&] { db->execute("DELETE FROM ", t); },
        [&] { db->execute(SQL("DELETE FROM " + t + " WHERE id = $1"), 1); },
        [&] { db->query("SELECT 1 AS one"); },
        [&] { db->query("SELECT $1 AS one", 1); },
        [&] { db->run("SELECT 1 AS one"); },
        [&] { db->stream("SELECT 1 AS one"); },
        [&] { db->begin(); },
    };
    for (const auto& other : others) {
      try {
        other();
        ADD_FAILURE() << "no exception";
      } catch (const InternalInconsistencyException& e) {
        EXPECT_EQ(e.reason(), open);
      }
    }
    // Quoting asks nothing of the server: it goes on.
    EXPECT_EQ(db->quote("a'b"), "'a\\'b'");
  }
  EXPECT_EQ(seen, 3);
  EXPECT_TRUE(db->connected());
  EXPECT_FALSE(db->isInTransaction());
  EXPECT_EQ(only(db->query("SELECT COUNT(*) AS n FROM " + t), "n").text(), "3");
}

// Leaving a stream early reads and drops the rows left and the later result
// sets, so the next query, and the next stream, find the connection in step.
TEST_F(MySQL, AStreamLeftEarlyLeavesTheConnectionInStep) {
  const std::string texts[] = {
      generatedRows(20000, 100),
      generatedRows(1000, 10) + "; SELECT 2 AS b; SELECT 3 AS c",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    int seen = 0;
    for (const Record& row : db->stream(text)) {
      EXPECT_GE(row.get<int>("n"), 1);
      if (++seen == 5) break;
    }
    EXPECT_EQ(seen, 5);
    EXPECT_EQ(only(db->query("SELECT 7 AS seven"), "seven").text(), "7");
    std::int64_t sum = 0;
    for (auto [n, pad] : db->stream<std::int64_t, std::string_view>(generatedRows(100, 3))) {
      sum += n;
      EXPECT_EQ(pad, "xxx");
    }
    EXPECT_EQ(sum, 5050);
    EXPECT_THROW((db->stream<int>(text)), InvalidArgumentException);  // two columns: closed at once
    EXPECT_EQ(only(db->query("SELECT 8 AS eight"), "eight").text(), "8");
  }
  EXPECT_TRUE(db->connected());
}

// A stream gives the rows of the first result set; the later ones are
// drained at its end, and an error among them fails the stream there, as it
// fails a query.
TEST_F(MySQL, StreamsGiveTheFirstResultSetAndRaiseErrorsOfLaterStatements) {
  std::vector<int> rows;
  for (auto [a] : db->stream<int>("SELECT 1 AS a UNION ALL SELECT 2; SELECT 3 AS b; SELECT 4 AS c"))
    rows.push_back(a);
  EXPECT_EQ(rows, (std::vector<int>{1, 2}));
  rows.clear();
  try {
    for (auto [a] : db->stream<int>("SELECT 1 AS a; SELECT * FROM no_such_table")) rows.push_back(a);
    ADD_FAILURE() << "no exception";
  } catch (const SQLConnectionException& e) {
    ADD_FAILURE() << e.description();
  } catch (const SQLException& e) {
    EXPECT_NE(e.reason().find("no_such_table"), std::string::npos) << e.reason();
    EXPECT_EQ(e.errorNumber(), 1146);
    EXPECT_EQ(e.sqlState(), "42S02");
  }
  EXPECT_EQ(rows, (std::vector<int>{1}));
  EXPECT_THROW(db->stream("DO 1"), SQLException);  // no result set: as query() says
  EXPECT_EQ(only(db->query("SELECT 7 AS seven"), "seven").text(), "7");
  EXPECT_TRUE(db->connected());
}

// An error the server meets while sending the rows reaches the caller with
// its number and SQLSTATE; the connection stays.
TEST_F(MySQL, AnErrorWhileStreamingIsRaisedWithTheEnginesNumber) {
  const std::string t = table("id INT");
  db->execute("INSERT INTO ", t, " VALUES (1), (2)");
  try {
    for (const Record& row : db->stream("SELECT (SELECT id FROM " + t + ") AS v FROM " + t)) (void)row;
    ADD_FAILURE() << "no exception";
  } catch (const SQLConnectionException& e) {
    ADD_FAILURE() << e.description();
  } catch (const SQLException& e) {
    EXPECT_EQ(e.errorNumber(), 1242) << e.reason();
    EXPECT_EQ(e.sqlState(), "21000") << e.reason();
  }
  EXPECT_TRUE(db->connected());
  EXPECT_EQ(only(db->query("SELECT 7 AS seven"), "seven").text(), "7");
}

// Records of a stream hold what a query's records hold, and typed streams
// convert as get<T> converts them, column type by column type, trimmed or
// not.
TEST_F(MySQL, StreamsGiveWhatQueriesGive) {
  const std::string t = table(
      "i INT, bu BIGINT UNSIGNED, dec_ DECIMAL(10,3), f FLOAT, d DOUBLE, da DATE, dt DATETIME(6), vc VARCHAR(10),"
      " tx TEXT, bl BLOB, vb VARBINARY(8), bt BIT(12), ts TIMESTAMP(6) NULL, n INT");
  db->execute("INSERT INTO ", t,
              " VALUES (42, 18446744073709551615, 12.5, 1.5, 0.1, '2024-02-29', '2024-02-29 13:45:00.25', ' ab ',"
              " ' ab ', x'00ff00', x'00ff', b'101', '2024-02-29 13:45:00.123456', NULL)");
  for (bool trim : {false, true}) {
    SCOPED_TRACE(trim);
    KorvelConfig config = server_.config(server_.database);
    config.trim = trim;
    auto client = Korvel::create(config);
    const std::string select = "SELECT * FROM " + t;
    auto rows = test::expectStreamGivesQueryRows(*client, select);
    ASSERT_EQ(rows->size(), 1u);
    const Record& expected = *(*rows)[0].asRecord();
    using Time = std::chrono::sys_time<std::chrono::microseconds>;
    using Tuple = std::tuple<int, std::uint64_t, std::string, float, double, Time, Time, std::string, std::string,
                             std::vector<std::byte>, std::vector<std::byte>, std::vector<std::byte>, Time,
                             std::optional<int>>;
    const Tuple wanted = expected.as<int, std::uint64_t, std::string, float, double, Time, Time, std::string,
                                     std::string, std::vector<std::byte>, std::vector<std::byte>,
                                     std::vector<std::byte>, Time, std::optional<int>>();
    std::size_t count = 0;
    for (const Tuple& got : client->stream<int, std::uint64_t, std::string, float, double, Time, Time, std::string,
                                           std::string, std::vector<std::byte>, std::vector<std::byte>,
                                           std::vector<std::byte>, Time, std::optional<int>>(select)) {
      ++count;
      EXPECT_TRUE(got == wanted);
      EXPECT_EQ(std::get<7>(got), trim ? "ab" : " ab ");
      EXPECT_EQ(std::get<8>(got), " ab ");
    }
    EXPECT_EQ(count, 1u);
    // A date shows as the query's record shows it.
    for (auto [ts] : client->stream<std::string>("SELECT ts FROM " + t))
      EXPECT_EQ(ts, expected.get<std::string>("ts"));
  }
}

// A value that cannot be had fails the stream with the query's error, in
// the records and in the typed form.
TEST_F(MySQL, AStreamedValueThatCannotBeHadRaisesTheQuerysError) {
  const std::string t = table("ts TIMESTAMP NULL");
  db->execute("INSERT INTO ", t, " VALUES ('0000-00-00 00:00:00')");
  const std::string reason = "Cannot read the value '0000-00-00 00:00:00' of column ts (type 7) as a date";
  try {
    for (const Record& row : db->stream("SELECT ts FROM " + t)) (void)row;
    ADD_FAILURE() << "no exception";
  } catch (const SQLException& e) {
    EXPECT_EQ(e.reason(), reason);
  }
  try {
    for (auto [ts] : db->stream<std::optional<std::string>>("SELECT ts FROM " + t)) (void)ts;
    ADD_FAILURE() << "no exception";
  } catch (const SQLException& e) {
    EXPECT_EQ(e.reason(), reason);
  }
  EXPECT_EQ(only(db->query("SELECT 1 AS one"), "one").text(), "1");
}

// A connection killed while a stream reads raises SQLConnectionException
// from the loop and disconnects the client, which connects again at its
// next call; a stream left early on such a connection does the same on its
// way out, raising nothing.
TEST_F(MySQL, AConnectionLostWhileStreamingDisconnectsAndTheNextCallReconnects) {
  auto admin = client(server_.adminConfig());
  for (bool readOn : {true, false}) {
    SCOPED_TRACE(readOn ? "reading on" : "leaving early");
    const std::string id(only(db->query("SELECT CONNECTION_ID() AS id"), "id").text());
    // Far more than the socket buffers hold: the server still sends when
    // the connection is killed.
    int seen = 0;
    try {
      for (auto [n, pad] : db->stream<int, std::string_view>(generatedRows(400000, 1000))) {
        (void)pad;
        if (++seen == 10) admin->execute("KILL ", id);
        if (seen == 10 && !readOn) break;
        ASSERT_LT(seen, 400000) << "every row arrived after the kill";
      }
      if (readOn) ADD_FAILURE() << "no exception";
    } catch (const SQLConnectionException& e) {
      EXPECT_TRUE(readOn) << e.description();
      EXPECT_FALSE(e.reason().empty());
    }
    EXPECT_FALSE(db->connected());
    EXPECT_NE(only(db->query("SELECT CONNECTION_ID() AS id"), "id").text(), id);
    EXPECT_TRUE(db->connected());
  }
}

// Disconnecting inside a stream's loop ends the stream: its result goes
// before the connection does, and the loop learns that it cannot go on.
TEST_F(MySQL, DisconnectingInsideAStreamEndsIt) {
  int seen = 0;
  try {
    for (const Record& row : db->stream(generatedRows(1000, 10) + "; SELECT 2 AS b")) {
      (void)row;
      ++seen;
      db->disconnect();
    }
    ADD_FAILURE() << "no exception";
  } catch (const SQLConnectionException& e) {
    EXPECT_NE(e.reason().find("disconnected while it was open"), std::string::npos) << e.reason();
  }
  EXPECT_EQ(seen, 1);
  EXPECT_FALSE(db->connected());
  EXPECT_EQ(only(db->query("SELECT 7 AS seven"), "seven").text(), "7");
}

// ---- Network faults -----------------------------------------------------------------

// The connection is cut at many offsets inside a result of about 1 MB:
// every way of reading it raises SQLConnectionException with the library's
// reason and leaves the client disconnected, never a plain error on a
// client that still believes it is connected, nor a success; the next call
// connects again.
TEST_F(MySQL, AConnectionCutWhileAResultIsReadIsALostConnection) {
  test::FaultProxy proxy(server_.host, server_.port);
  KorvelConfig config = server_.config(server_.database);
  config.database = server_.database + "@127.0.0.1:" + proxy.portText();
  auto viaProxy = client(config);
  const std::string rows = generatedRows(20000, 40);
  struct Path {
    const char* name;
    void (*read)(Korvel&, const std::string&);
  };
  const Path paths[] = {
      {"query", [](Korvel& c, const std::string& sql) { c.query(sql); }},
      {"execute", [](Korvel& c, const std::string& sql) { c.execute(sql); }},
      {"run", [](Korvel& c, const std::string& sql) { c.run(sql); }},
      {"stream", [](Korvel& c, const std::string& sql) { for (const Record& row : c.stream(sql)) (void)row; }},
  };
  const std::size_t offsets[] = {20000, 20001, 23456, 32767, 32768, 65536, 100003, 250000, 400000, 599999};
  for (const Path& path : paths) {
    for (std::size_t offset : offsets) {
      SCOPED_TRACE(std::string(path.name) + " cut after " + std::to_string(offset) + " bytes");
      ASSERT_TRUE(viaProxy->connect());
      proxy.cutAfter(offset);
      try {
        path.read(*viaProxy, rows);
        ADD_FAILURE() << "no exception";
      } catch (const SQLConnectionException& e) {
        EXPECT_NE(e.errorNumber(), 0) << e.description();
      } catch (const Exception& e) {
        ADD_FAILURE() << e.description();
      }
      EXPECT_FALSE(viaProxy->connected());
    }
  }
  proxy.resume();
  EXPECT_EQ(viaProxy->query(rows)->size(), 20000u);
}

// The server ends the connection (KILL) while the client is held in the
// middle of a result: the rest of the result never comes, and the query
// raises SQLConnectionException.
TEST_F(MySQL, AConnectionKilledWhileAResultIsReadIsALostConnection) {
  test::FaultProxy proxy(server_.host, server_.port);
  KorvelConfig config = server_.config(server_.database);
  config.database = server_.database + "@127.0.0.1:" + proxy.portText();
  auto viaProxy = client(config);
  auto admin = client(server_.adminConfig());
  const std::string id(only(viaProxy->query("SELECT CONNECTION_ID() AS id"), "id").text());
  proxy.stallAfter(30000);
  std::thread killer([&] {
    while (proxy.forwarded(test::FaultProxy::Direction::ToClient) < 30000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    admin->execute("KILL ", id);
    proxy.resume();
  });
  EXPECT_THROW(viaProxy->query(generatedRows(400000, 100)), SQLConnectionException);
  killer.join();
  EXPECT_FALSE(viaProxy->connected());
  EXPECT_EQ(only(viaProxy->query("SELECT 2 AS two"), "two").text(), "2");
}

// The server rolls a deadlock's victim back. Its error reply carries no
// status flags, yet the client knows at once that no transaction is open:
// begin() works, as the retry that the error asks for needs.
TEST_F(MySQL, ADeadlocksVictimIsOutsideATransactionAtOnce) {
  const std::string t = table("id INT PRIMARY KEY, n INT");
  db->execute("INSERT INTO ", t, " VALUES (1, 0), (2, 0)");
  auto other = client(server_.config(server_.database));
  std::barrier bothLocked(2);
  std::atomic<int> victims{0};
  auto lockBoth = [&](Korvel& c, int first, int second) {
    c.begin();
    c.execute("UPDATE ", t, " SET n = n + 1 WHERE id = ", first);
    bothLocked.arrive_and_wait();
    try {
      c.execute("UPDATE ", t, " SET n = n + 1 WHERE id = ", second);
      c.commit();
    } catch (const SQLException& e) {
      ++victims;
      EXPECT_EQ(e.errorNumber(), 1213) << e.description();
      EXPECT_EQ(e.sqlState(), "40001");
      EXPECT_FALSE(c.isInTransaction());
      EXPECT_NO_THROW(c.begin());
      c.rollback();
    }
  };
  std::thread one([&] { lockBoth(*db, 1, 2); });
  lockBoth(*other, 2, 1);
  one.join();
  EXPECT_EQ(victims.load(), 1);
}

TEST_F(MySQL, DebugLinesPerFieldFromLevelTwo) {
  const std::string t = table("ts TIMESTAMP NULL, n INT");
  db->execute("INSERT INTO ", t, " VALUES ('2024-02-29 13:45:00', NULL)");
  for (unsigned level : {1u, 2u}) {
    db->setDebugging(level);
    CapturedLog log;
    log.attach(*db);
    db->query("SELECT ts, n, 'x' AS s FROM " + t);
    db->setDebugSink({});
    db->setDebugging(0);
    const bool perField = level >= 2;
    EXPECT_EQ(log.contains("ts type:7 size: 19 val:2024-02-29 13:45:00"), perField) << level;
    EXPECT_EQ(log.contains("s type:253 size: 1 val:x"), perField) << level;
    EXPECT_EQ(log.contains("Parsed '2024-02-29 13:45:00 +0000' as '2024-02-29 13:45:00'"), perField) << level;
    EXPECT_FALSE(log.contains("n type:")) << "no line for NULL";
  }
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

// LOAD DATA LOCAL: the server names the file it asks for, so the client sends
// none unless the configuration allows it, and then only the files allowed.
TEST(MySQLLocalInfile, IsOffUnlessTheFileIsAllowed) {
  KORVEL_REQUIRE_MYSQL_SERVER(server);
  test::TempDir allowed, elsewhere;
  for (const test::TempDir* dir : {&allowed, &elsewhere}) {
    std::ofstream file(dir->file("rows.tsv"));
    file << "1\tone\n2\ttwo\n";
  }
  const std::string database = server.privateDatabase();
  auto load = [&](Korvel& db, const std::string& path) {
    db.execute("LOAD DATA LOCAL INFILE ", db.quote(path), " INTO TABLE local_rows");
  };
  auto plain = Korvel::create(server.config(database));
  plain->execute("CREATE TABLE IF NOT EXISTS local_rows (id INT, name TEXT)");
  plain->execute("DELETE FROM local_rows");
  EXPECT_THROW(load(*plain, allowed.file("rows.tsv")), SQLException);

  KorvelConfig config = server.config(database);
  config.localInfile = {allowed.path().string()};
  auto trusting = Korvel::create(config);
  load(*trusting, allowed.file("rows.tsv"));
  EXPECT_EQ((*trusting->query("SELECT COUNT(*) FROM local_rows"))[0].asRecord()->get<int>(0), 2);
  for (const std::string& refused : {elsewhere.file("rows.tsv"), allowed.file("../" +
                                         elsewhere.path().filename().string() + "/rows.tsv")}) {
    try {
      load(*trusting, refused);
      ADD_FAILURE() << refused << " was sent";
    } catch (const SQLException& e) {
      EXPECT_NE(e.reason().find("not among the files"), std::string::npos) << e.reason();
    }
  }
  EXPECT_TRUE(trusting->connected());
  EXPECT_EQ((*trusting->query("SELECT COUNT(*) FROM local_rows"))[0].asRecord()->get<int>(0), 2);
  trusting->execute("DROP TABLE local_rows");
}

}  // namespace
}  // namespace korvel
