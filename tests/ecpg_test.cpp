// The ECPG backend against the throwaway PostgreSQL server: connecting,
// statements that reach the server as written, the values of every column
// type, transactions around the query cursor, lost connections, the exported
// error functions, and the value conversions offered to callers.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <ecpglib.h>
#include <sqlca.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "KorvelECPG.h"
#include "connection_target.h"
#include "ecpg_support.h"
#include "korvel/classes.h"
#include "korvel/date.h"
#include "korvel/korvel.h"
#include "pg_values.h"
#include "support/test_support.h"

namespace korvel {
namespace {

using test::CapturedLog;
using test::PgServer;

// Builds the configuration for the backend under test: the ECPG backend, the TCP target of the
// test database, and the user who must give a password. Tests that need a missing or wrong setting
// copy this and change one field, so every other setting stays valid.
KorvelConfig ecpgConfig(const PgServer& server) {
  return {.backend = "ECPG",
          .database = server.tcpDatabase(server.database),
          .user = server.userPw,
          .password = server.password};
}

// A Postgres-backend client that logs in as the trust user without a password. Tests use it as a
// second, independent session: to end ECPG sessions, to compare values, and to see whether work
// was committed.
KorvelConfig adminConfig(const PgServer& server) {
  return {.backend = "Postgres", .database = server.tcpDatabase(server.database), .user = server.userTrust};
}

// The one value of a one-row, one-column query.
Value single(Korvel& db, const std::string& sql) {
  // The rows are checked before indexing. If there is not exactly one row, the function returns an
  // empty Value, so the caller's comparison fails with the SQL text instead of reading past the
  // end.
  auto rows = db.query(sql);
  EXPECT_EQ(rows->size(), 1u) << sql;
  if (rows->size() != 1) return {};
  // The first row comes back as a record, and the first column of that record is the value.
  return (*(*rows)[0].asRecord())[0];
}

// The server process id identifies a session. Tests compare it before and after a loss to show
// that the client reconnected to a new server process.
std::int32_t backendPid(Korvel& db) { return single(db, "SELECT pg_backend_pid()").asInt32(); }

// Ends the server process of a connection and waits (up to 5 s) until it is
// gone, so that the connection's next call finds it lost.
void terminate(const PgServer& server, std::int32_t pid) {
  // A separate admin client is needed because the session being ended may be the only connection
  // the test client has. This client is destroyed when the function returns.
  auto admin = Korvel::create(adminConfig(server));
  admin->query("SELECT pg_terminate_backend(" + std::to_string(pid) + ", 5000)");
}

class ECPGTest : public ::testing::Test {
 protected:
  // Each test gets a fresh ECPG client that is created but not connected. Its first call connects
  // it, and EmptyStatementsRaiseWithoutConnecting relies on this.
  void SetUp() override {
    KORVEL_REQUIRE_PG_SERVER(found);
    server = found;
    db = Korvel::create(ecpgConfig(server));
    // From here on, every line the client logs is collected for the test to inspect.
    log.attach(*db);
  }
  PgServer server;
  // Before the client: the client's last lines (its disconnection) come
  // while it is destroyed.
  CapturedLog log;
  std::unique_ptr<Korvel> db;
};

// ---- Connecting ------------------------------------------------------------

TEST_F(ECPGTest, MissingSettingsMakeNoAttempt) {
  struct Case {
    const char* what;
    void (*unset)(KorvelConfig&);
  };
  // Each case removes exactly one of the three settings. Each one has to be enough on its own to
  // stop the client from trying to connect.
  const Case cases[] = {
      {"database", [](KorvelConfig& c) { c.database.reset(); }},
      {"user", [](KorvelConfig& c) { c.user.reset(); }},
      {"password", [](KorvelConfig& c) { c.password.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KorvelConfig config = ecpgConfig(server);
    c.unset(config);
    // The name set here appears in the single log line the test expects.
    config.name = "missing";
    auto client = Korvel::create(config);
    CapturedLog lines;
    lines.attach(*client);
    // connect() reports the refusal by returning false and does not throw. The log then holds
    // exactly one line, which shows that no library connect was attempted.
    EXPECT_FALSE(client->connect());
    EXPECT_TRUE(lines.contains("Connect to 'missing' with no user/password/database configured"));
    EXPECT_EQ(lines.lines().size(), 1u);
    // A later call finds no usable connection and raises, because connecting with the missing
    // setting fails again.
    EXPECT_THROW(client->query("SELECT 1"), SQLException);
  }
}

TEST_F(ECPGTest, FailedConnectionsAreReportedNotRaised) {
  struct Case {
    const char* what;
    void (*change)(KorvelConfig&);
  };
  // Three different kinds of failure. Nothing listens on port 1. The password is wrong. The
  // database name is replaced while its "@host:port" part is kept, so only the name is wrong.
  const Case cases[] = {
      {"unreachable server", [](KorvelConfig& c) { c.database = "korvel_test@127.0.0.1:1"; }},
      {"wrong password", [](KorvelConfig& c) { c.password = "not the password"; }},
      {"no such database", [](KorvelConfig& c) { c.database = "no_such_database" + c.database->substr(c.database->find('@')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KorvelConfig config = ecpgConfig(server);
    c.change(config);
    auto client = Korvel::create(config);
    CapturedLog lines;
    lines.attach(*client);
    // This captures the process-wide log, where a raised exception is recorded, as opposed to the
    // client's own lines in `lines`.
    auto processLines = CapturedLog::processLog();
    EXPECT_FALSE(client->connect());
    EXPECT_FALSE(client->connected());
    // Internally an exception is raised and logged, but connect() catches it and returns false to
    // the caller.
    EXPECT_TRUE(processLines->contains("Raising an exception, "));
    EXPECT_TRUE(lines.contains("Error connecting to '"));
    // lastConnectError keeps the libpq message but without the library's " on line N" suffix.
    EXPECT_NE(client->lastConnectError().find("could not connect"), std::string::npos);
    EXPECT_EQ(client->lastConnectError().find(" on line "), std::string::npos);
    try {
      // execute() connects implicitly. A failed connection here raises rather than returning
      // false.
      client->execute("SELECT 1");
      ADD_FAILURE() << "no exception";
    } catch (const SQLException& e) {
      EXPECT_NE(e.reason().find("Unable to connect to '"), std::string::npos) << e.reason();
      // Neither the exception reason nor any logged line may contain the password.
      EXPECT_EQ(e.reason().find(*config.password), std::string::npos);
    }
    for (const std::string& line : lines.lines()) EXPECT_EQ(line.find(*config.password), std::string::npos) << line;
  }
}

TEST_F(ECPGTest, ConnectionTargetForms) {
  // The same database named four ways: the short form, a URI, a URI that already has options, and
  // a socket directory. current_database() below shows that each form reached the same database.
  const std::string targets[] = {
      server.tcpDatabase(server.database),
      "tcp:postgresql://" + server.host + ":" + server.port + "/" + server.database,
      "tcp:postgresql://" + server.host + ":" + server.port + "/" + server.database + "?connect_timeout=5",
      // A socket directory as the host: no URI can name it, so the target
      // goes as it is.
      server.socketDatabase(server.database),
  };
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    KorvelConfig config = ecpgConfig(server);
    config.database = target;
    auto client = Korvel::create(config);
    // ASSERT stops the test at the first form that fails and prints libpq's error for it.
    ASSERT_TRUE(client->connect()) << client->lastConnectError();
    EXPECT_EQ(single(*client, "SELECT current_database()").text(), server.database);
  }
}

TEST_F(ECPGTest, AnEmptyPasswordIsAttempted) {
  // An empty password is still passed to the server, unlike an unset one, which
  // MissingSettingsMakeNoAttempt shows is never tried. The trust user lets it succeed.
  KorvelConfig config = ecpgConfig(server);
  config.user = server.userTrust;
  config.password = "";
  auto client = Korvel::create(config);
  EXPECT_TRUE(client->connect()) << client->lastConnectError();
}

TEST_F(ECPGTest, TwoClientsOfOneClientNameCannotShareTheLibrarysConnection) {
  KorvelConfig config = ecpgConfig(server);
  // A unique client name means no earlier test holds a library connection under the same name.
  config.clientName = test::uniqueName("shared");
  auto first = Korvel::create(config);
  auto second = Korvel::create(config);
  ASSERT_TRUE(first->connect());
  CapturedLog lines;
  lines.attach(*second);
  // The second client asks for the connection name the first already holds. The request is refused
  // and reported through lastConnectError.
  EXPECT_FALSE(second->connect());
  EXPECT_NE(second->lastConnectError().find("is open already"), std::string::npos) << second->lastConnectError();
  // Clients without a client name each get a connection of their own.
  auto third = Korvel::create(ecpgConfig(server));
  auto fourth = Korvel::create(ecpgConfig(server));
  // backendPid connects each client implicitly. Different process ids show that these are two
  // separate sessions.
  EXPECT_NE(backendPid(*third), backendPid(*fourth));
}

TEST_F(ECPGTest, TavrinGatesTheConnectLines) {
  // Debugging is on but the class name is not yet registered, so the connect lines must still be
  // absent.
  db->setDebugging(1);
  db->setClientName(test::uniqueName("tavrin"));
  // Without this check, a registration left over from elsewhere would make the first half check
  // nothing.
  ASSERT_FALSE(isClassNameRegistered("Tavrin"));
  ASSERT_TRUE(db->connect());
  EXPECT_FALSE(log.contains("Connect to '"));
  EXPECT_FALSE(log.contains("Connected to '"));
  db->disconnect();

  ASSERT_TRUE(registerClassName("Tavrin"));
  // The guard unregisters the name even if an ASSERT below returns early, so later tests start
  // unregistered.
  struct Unregister {
    ~Unregister() { unregisterClassName("Tavrin"); }
  } unregister;
  log.clear();
  ASSERT_TRUE(db->connect());
  // The connect line names the target and the user, then " as ". The loop below checks that the
  // password is not on it.
  EXPECT_TRUE(log.contains(" database " + server.tcpDatabase(server.database) + " user " + server.userPw + " as "));
  EXPECT_TRUE(log.contains("Connected to '"));
  for (const std::string& line : log.lines()) EXPECT_EQ(line.find(server.password), std::string::npos) << line;

  // Debugging 0: the gate is closed whatever is registered.
  db->disconnect();
  // Debugging is off with the name still registered. The captured log must stay empty.
  db->setDebugging(0);
  log.clear();
  ASSERT_TRUE(db->connect());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(ECPGTest, DisconnectLinesAndIdempotence) {
  db->setDebugging(1);
  // A client that never connected logs nothing when asked to disconnect, so disconnecting it is
  // harmless.
  db->disconnect();
  EXPECT_TRUE(log.lines().empty());
  ASSERT_TRUE(db->connect());
  // A real disconnect writes a line before and a line after.
  db->disconnect();
  EXPECT_TRUE(log.contains("Disconnecting client "));
  EXPECT_TRUE(log.contains("Disconnected client "));
  EXPECT_FALSE(db->connected());
}

// ---- Statements as written -------------------------------------------------

// Texts the library's PREPARE would rewrite (colons and question marks
// become parameters) or that a colon replacement would change.
struct Written {
  const char* expression;
  const char* text;
};
// Each text holds a colon, a question mark, a cast, a dollar quote, a comment, an escape string or
// the jsonb ? operator. Any of these would be altered if the statement went through parameter
// rewriting.
const Written kWritten[] = {
    {"'a:b'", "a:b"},
    {"'x'::text", "x"},
    {"(ARRAY['p','q','r'])[1:2]::text", "{p,q}"},
    {"\"a:b\" FROM (SELECT 'quoted' AS \"a:b\") AS s", "quoted"},
    {"$$a:b$$", "a:b"},
    {"'c' -- a comment: with a colon\n", "c"},
    {"'/* :x */ kept' /* block: comment */", "/* :x */ kept"},
    {"('{\"a\":1}'::jsonb ? 'a')::text", "true"},
    {"E'it\\'s:x' || ':y'", "it's:x:y"},
    {"'what?' || '?'", "what??"},
};

TEST_F(ECPGTest, StatementTextReachesTheServerAsWritten) {
  db->execute("CREATE TEMP TABLE written (v text)");
  for (const Written& c : kWritten) {
    SCOPED_TRACE(c.expression);
    EXPECT_EQ(single(*db, std::string("SELECT ") + c.expression).text(), c.text);
    // An INSERT ... SELECT is expected to return -1 from execute(). Reading the row back
    // afterwards checks the statement path as well as the query path.
    EXPECT_EQ(db->execute(std::string("INSERT INTO written SELECT ") + c.expression), -1);
    EXPECT_EQ(single(*db, "SELECT v FROM written").text(), c.text);
    // The table is emptied so that the next case's single() finds exactly one row.
    db->execute("DELETE FROM written");
  }
}

TEST_F(ECPGTest, BLOBMarkersAndQuotedTexts) {
  db->execute("CREATE TEMP TABLE blobs (id int, data bytea, t text)");
  // The length is given explicitly because the literal contains a NUL byte, where a plain C-string
  // constructor would stop.
  const std::string bytes("\x27\x3a\x5c\x00\xff:'", 7);
  // The parts are joined into one statement. The byte value goes as a buffer with its own marker,
  // and quote() turns the text into an escaped literal.
  db->execute("INSERT INTO blobs VALUES (1, ", Value::bytes(bytes), ", ", db->quote("back\\slash 'and' co:lon"), ")");
  auto rows = db->query("SELECT data, t FROM blobs");
  ASSERT_EQ(rows->size(), 1u);
  const Record& row = *(*rows)[0].asRecord();
  // A non-null asBytes() shows the bytea column came back as bytes and not as text.
  ASSERT_NE(row["data"].asBytes(), nullptr);
  EXPECT_EQ(row["data"].asBytes()->view(), bytes);
  EXPECT_EQ(row["t"].text(), "back\\slash 'and' co:lon");
  // More buffers than markers would lose data.
  EXPECT_THROW(db->executeStatement({Value::text("SELECT 1"), Value::bytes("x", 1)}), InvalidArgumentException);
}

// Quoted texts and byte buffers stay exact after the session's string
// handling is changed under the client.
TEST_F(ECPGTest, QuotingHoldsWhateverTheSessionDoesToStrings) {
  // Each text mixes backslashes, quotes and a DROP statement. If either quoting path were read
  // differently by the server, the canary table would be dropped.
  const char* hostile[] = {"\\'); DROP TABLE canary; --", "\\", "a\\'b", "'; DROP TABLE canary; --"};
  db->execute("CREATE TEMP TABLE canary (x int)");
  db->execute("CREATE TEMP TABLE texts (id int, t text, b bytea)");
  int id = 0;
  // The first pass runs with standard_conforming_strings off, which changes how backslashes in
  // plain literals are read. RESET ALL then restores the defaults for the second pass.
  for (const char* change : {"SET standard_conforming_strings = off", "RESET ALL"}) {
    db->execute(change);
    for (const char* text : hostile)
      db->execute("INSERT INTO texts VALUES (", ++id, ", ", db->quote(text), ", ", Value::bytes(text), ")");
  }
  auto rows = db->query("SELECT t, b FROM texts ORDER BY id");
  // Every text is inserted once per pass, so there are twice as many rows as texts.
  ASSERT_EQ(rows->size(), 2 * std::size(hostile));
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const Record& r = *(*rows)[i].asRecord();
    // Both passes insert in the same order, so row i holds text i modulo the number of texts. For
    // example, row 5 holds text 1.
    EXPECT_EQ(r["t"].text(), hostile[i % std::size(hostile)]) << i;
    ASSERT_TRUE(r["b"].asBytes()) << i;
    EXPECT_EQ(r["b"].asBytes()->view(), hostile[i % std::size(hostile)]) << i;
  }
  // The canary can still be read, so none of the embedded DROP statements ran.
  EXPECT_NO_THROW(db->query("SELECT x FROM canary"));
}

TEST_F(ECPGTest, EscapedBLOBForms) {
  struct Case {
    std::string bytes;
    const char* literal;
  };
  const Case cases[] = {
      {"", "E''"},
      {std::string("\0", 1), "E'\\\\000'"},
      {"'", "E'\\''"},
      {":", "E'\\\\072'"},
      {"\\", "E'\\\\\\\\'"},
      {"\x7f\xff", "E'\\\\177\\\\377'"},
      {" ~a", "E' ~a'"},
  };
  // lengthOfEscapedBLOB must give the exact size. The buffer is pre-filled with that many '?' and
  // copyEscapedBLOB must fill it entirely. For example, empty bytes give E'' of 3 characters, and
  // the copy returns 3.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    auto blob = Bytes::make(c.bytes.data(), c.bytes.size());
    std::string out(db->lengthOfEscapedBLOB(*blob), '?');
    EXPECT_EQ(db->copyEscapedBLOB(*blob, out.data()), out.size());
    EXPECT_EQ(out, c.literal);
  }
  // The length is exact whatever the buffer's length modulo 8.
  for (std::size_t n = 0; n < 17; ++n) {
    std::string data;
    // i * 37 spreads the bytes over the char range, starting with a NUL, so several bytes need
    // escaping.
    for (std::size_t i = 0; i < n; ++i) data.push_back(static_cast<char>(i * 37));
    auto blob = Bytes::make(data.data(), data.size());
    // One extra '?' is a sentinel. If it is still '?' after the copy, no byte was written past the
    // computed length.
    std::string out(db->lengthOfEscapedBLOB(*blob) + 1, '?');
    EXPECT_EQ(db->copyEscapedBLOB(*blob, out.data()), out.size() - 1);
    EXPECT_EQ(out.back(), '?');
  }
}

TEST_F(ECPGTest, EmptyStatementsRaiseWithoutConnecting) {
  // Empty statements are rejected before any attempt to connect, as connected() shows afterwards.
  EXPECT_THROW(db->execute(""), InternalInconsistencyException);
  EXPECT_THROW(db->query(""), InternalInconsistencyException);
  EXPECT_FALSE(db->connected());
}

// ---- Values ------------------------------------------------------------------

struct Typed {
  const char* expression;
  Value expected;
};

TEST_F(ECPGTest, ValuesKeepTheirTypeAndEveryDigit) {
  // int2 widens to int32. numeric with scale 0 becomes int64, while larger or fractional numerics
  // become literals whose second argument here equals their text length (for example, "12345.67"
  // with 8). char(n) keeps its padding, bool arrays give YES/NO texts, and arrays with explicit
  // bounds stay text.
  const Typed cases[] = {
      {"42::int4", Value::int32(42)},
      {"(-32768)::int2", Value::int32(-32768)},
      {"2147483647::int4", Value::int32(2147483647)},
      {"9223372036854775807::int8", Value::int64(INT64_MAX)},
      {"(-9223372036854775808)::int8", Value::int64(INT64_MIN)},
      {"42::numeric(10,0)", Value::int64(42)},
      {"(-9223372036854775807)::numeric(20,0)", Value::int64(-INT64_MAX)},
      {"123456789012345678901234567890::numeric(30,0)", KorvelNewLiteral("123456789012345678901234567890", 30)},
      {"12345.67::numeric(12,2)", KorvelNewLiteral("12345.67", 8)},
      {"1.50::numeric", KorvelNewLiteral("1.50", 4)},
      {"0.1::numeric(20,19)", KorvelNewLiteral("0.1000000000000000000", 21)},
      {"1.5::float4", Value::float32(1.5f)},
      {"0.1::float4", Value::float32(0.1f)},
      {"0.1::float8", Value::float64(0.1)},
      {"'-Infinity'::float8", Value::float64(-std::numeric_limits<double>::infinity())},
      {"true", Value::boolean(true)},
      {"false", Value::boolean(false)},
      {"'caf\xc3\xa9'::text", Value::text("caf\xc3\xa9")},
      {"'ab'::varchar(5)", Value::text("ab")},
      {"'ab'::char(4)", Value::text("ab  ")},
      {"'\\x00ff10'::bytea", Value::bytes(std::string("\x00\xff\x10", 3))},
      {"''::bytea", Value::bytes("", 0)},
      {"time '12:34:56.789'", Value::text("12:34:56.789")},
      {"timetz '12:34:56+02'", Value::text("12:34:56+02")},
      {"interval '1 day 2 hours'", Value::text("1 day 02:00:00")},
      {"26::oid", Value::text("26")},
      // Lists, as the Postgres module gives them; with explicit bounds, texts.
      {"'{1,2,3}'::int4[]", Value(makeRef<List>(std::vector<Value>{Value::literal("1"), Value::literal("2"),
                                                                   Value::literal("3")}))},
      {"'{{t},{f}}'::bool[]", Value(makeRef<List>(std::vector<Value>{
                                  Value(makeRef<List>(std::vector<Value>{Value::text("YES")})),
                                  Value(makeRef<List>(std::vector<Value>{Value::text("NO")}))}))},
      {"'[0:1]={1,2}'::int[]", Value::text("[0:1]={1,2}")},
      {"'6ba7b810-9dad-11d1-80b4-00c04fd430c8'::uuid", Value::text("6ba7b810-9dad-11d1-80b4-00c04fd430c8")},
  };
  for (const Typed& c : cases) {
    SCOPED_TRACE(c.expression);
    const Value value = single(*db, std::string("SELECT ") + c.expression + " AS v");
    // On a mismatch, the failure message shows the value's description and kind name.
    EXPECT_EQ(value, c.expected) << value.description() << " (" << kindName(value.kind()) << ")";
  }
}

TEST_F(ECPGTest, NullIsTheNullMarkerForEveryType) {
  const char* const types[] = {"int4", "int8", "numeric(12,2)", "numeric", "float8", "bool", "text", "bytea",
                               "timestamptz", "date", "time", "timetz", "interval", "oid", "int4[]"};
  std::string sql = "SELECT ";
  // "SELECT " is 7 characters, so the separator is added only once something follows it. The first
  // type gets no comma, and every later one does.
  for (const char* type : types) sql += std::string(sql.size() > 7 ? ", " : "") + "NULL::" + type;
  auto rows = db->query(sql);
  ASSERT_EQ(rows->size(), 1u);
  const Record& row = *(*rows)[0].asRecord();
  ASSERT_EQ(row.size(), std::size(types));
  // Every column must be the null marker, whatever its declared type.
  for (std::size_t i = 0; i < row.size(); ++i) EXPECT_TRUE(row[i].isNull()) << types[i];
}

TEST_F(ECPGTest, ByteaInBothOutputForms) {
  std::string everyByte;
  // All 256 byte values, stored once and read back under each output form.
  for (int i = 0; i < 256; ++i) everyByte.push_back(static_cast<char>(i));
  db->execute("CREATE TEMP TABLE bytes (data bytea)");
  db->execute("INSERT INTO bytes VALUES (", Value::bytes(everyByte), ")");
  for (const char* form : {"hex", "escape"}) {
    SCOPED_TRACE(form);
    // bytea_output only changes how the server sends the value. The decoded bytes must be
    // identical in both forms.
    db->execute(std::string("SET bytea_output = ") + form);
    const Value value = single(*db, "SELECT data FROM bytes");
    ASSERT_NE(value.asBytes(), nullptr);
    EXPECT_EQ(value.asBytes()->view(), everyByte);
  }
}

TEST_F(ECPGTest, DatesEqualThePostgresBackendsToTheMicrosecond) {
  const char* const expressions[] = {
      "timestamptz '2024-02-29 13:45:07.123456+00'",
      "timestamptz '2024-02-29 13:45:07.000001+05:30'",
      "timestamp '1999-12-31 23:59:59.999999'",
      "timestamptz '1850-06-01 12:00:00.5+00'",  // +05:53:28, local mean time
      "timestamptz '0044-03-15 12:00:00+00 BC'",
      "timestamp '0044-03-15 12:00:00.25 BC'",
      "timestamptz '2250-06-01 12:00:00.000001+00'",
      "timestamptz '5000-06-01 12:00:00+00'",
      "timestamptz '9999-12-31 23:59:59.999999+00'",
      "timestamp '9999-12-31 23:59:59.999999'",
      "timestamptz '294276-12-31 23:59:59.999999+00'",
      "timestamptz 'infinity'",
      "timestamptz '-infinity'",
      "now()",
  };
  auto postgres = Korvel::create(adminConfig(server));
  // Both sessions use the same zone, so descriptions and time zones can be compared as well as
  // instants.
  db->execute("SET TimeZone = 'Asia/Kolkata'");
  postgres->execute("SET TimeZone = 'Asia/Kolkata'");
  for (const char* expression : expressions) {
    SCOPED_TRACE(expression);
    const std::string sql = std::string("SELECT ") + expression + " AS v";
    const Value ours = single(*db, sql);
    ASSERT_NE(ours.asDate(), nullptr) << ours.description();
    // now() differs between the two sessions, so for that expression only the kind of the ECPG
    // value is checked.
    if (std::strcmp(expression, "now()") != 0) {
      const Value theirs = single(*postgres, sql);
      ASSERT_NE(theirs.asDate(), nullptr) << theirs.description();
      // Exact agreement down to the microsecond, and in the printed form and the zone as well.
      EXPECT_EQ(ours.asDate()->microsecondsSinceReferenceDate(), theirs.asDate()->microsecondsSinceReferenceDate());
      EXPECT_EQ(ours.asDate()->description(), theirs.asDate()->description());
      EXPECT_TRUE(ours.asDate()->timeZone()->equals(*theirs.asDate()->timeZone()));
    }
  }
  const Value micro = single(*db, "SELECT timestamptz '2024-02-29 13:45:07.123456+00' AS v");
  ASSERT_NE(micro.asDate(), nullptr);
  // Read in UTC, the fraction of the first timestamp must survive as exactly 123456 microseconds.
  EXPECT_EQ(micro.asDate()->civil(*TimeZone::utc()).microsecond, 123456);
  // A date column is a date here (the Postgres backend gives its text):
  // shown as the server's text.
  for (const char* text : {"2024-02-29", "0044-03-15 BC", "4713-01-01 BC", "294276-12-31"}) {
    const Value date = single(*db, std::string("SELECT date '") + text + "' AS d");
    ASSERT_NE(date.asDate(), nullptr) << text;
    EXPECT_EQ(date.asDate()->description(), text);
    EXPECT_EQ(single(*postgres, std::string("SELECT date '") + text + "' AS d").text(), text);
  }
}

TEST_F(ECPGTest, DatesDecodeWhateverTheServersDateStyle) {
  // libpq sends PGDATESTYLE as the session's starting DateStyle, as a server
  // or role configured with it would.
  ::setenv("PGDATESTYLE", "German", 1);
  // The guard removes the variable when the test ends, so no later client starts with it.
  struct Restore {
    ~Restore() { ::unsetenv("PGDATESTYLE"); }
  } restore;
  auto client = Korvel::create(ecpgConfig(server));
  ASSERT_TRUE(client->connect());
  // Although the session was started with German DateStyle, the client's session reports an ISO
  // style.
  EXPECT_EQ(single(*client, "SELECT current_setting('DateStyle')").text().substr(0, 3), "ISO");
  const Value value = single(*client, "SELECT date '2024-02-29' AS d");
  ASSERT_NE(value.asDate(), nullptr);
  EXPECT_EQ(value.asDate()->format("%Y-%m-%d"), "2024-02-29");
}

TEST_F(ECPGTest, UnrepresentableValuesRaise) {
  // A date column holds years to 5874897; a date holds them to 294277.
  for (const char* sql : {"SELECT date '5874897-12-31' AS v"}) {
    SCOPED_TRACE(sql);
    try {
      db->query(sql);
      ADD_FAILURE() << "no exception";
    } catch (const SQLException& e) {
      // The reason names the column that could not be converted.
      EXPECT_NE(e.reason().find("column 'v'"), std::string::npos) << e.reason();
    }
    // The failed query leaves no transaction open, and the next query on the connection works.
    EXPECT_FALSE(db->isInTransaction());
    EXPECT_EQ(single(*db, "SELECT 1").asInt32(), 1);
  }
}

TEST_F(ECPGTest, TrimmingFollowsTheClient) {
  struct Case {
    const char* expression;
    const char* untrimmed;
    const char* trimmed;
  };
  const Case cases[] = {
      {"'  ab  '::char(6)", "  ab  ", "ab"},
      {"' \tab\n '::text", " \tab\n ", "ab"},
      {"interval '3 hours'", "03:00:00", "03:00:00"},
  };
  // Trimming is a configuration setting, so each setting gets its own client.
  for (bool trim : {false, true}) {
    KorvelConfig config = ecpgConfig(server);
    config.trim = trim;
    auto client = Korvel::create(config);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.expression);
      // Trimming removes surrounding whitespace, tabs and newlines included. The interval text has
      // none, so it is the same either way.
      EXPECT_EQ(single(*client, std::string("SELECT ") + c.expression).text(), trim ? c.trimmed : c.untrimmed);
    }
  }
}

TEST_F(ECPGTest, UnknownTypesAreLoggedWhenDebugging) {
  db->setDebugging(1);
  // The oid column is shown as its text. With debugging on, the log line names the column and the
  // value.
  EXPECT_EQ(single(*db, "SELECT 26::oid AS o").text(), "26");
  EXPECT_TRUE(log.contains("Unknown data type (-26) for 'o' ... '26'"));
}

TEST_F(ECPGTest, RecordsKeepColumnOrderAndNames) {
  // The quoted alias keeps its capital letter, and records are indexed by that exact name.
  auto rows = db->query("SELECT g AS n, g * 2 AS \"Double\" FROM generate_series(1, 3) AS g ORDER BY g");
  ASSERT_EQ(rows->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const Record& row = *(*rows)[i].asRecord();
    EXPECT_EQ(row["n"], Value::int32(static_cast<std::int32_t>(i + 1)));
    EXPECT_EQ(row["Double"], Value::int32(static_cast<std::int32_t>(2 * (i + 1))));
  }
  // A query with no rows gives an empty result, not a null one.
  EXPECT_TRUE(db->query("SELECT 1 WHERE false")->empty());
}

// The query's descriptor area belongs to the calling thread; once a query is
// over, on success or failure, the thread holds none of that name.
TEST_F(ECPGTest, TheDescriptorIsReleasedOnEveryWayOut) {
  // One query that succeeds, then a division by zero, a bad cast, an unrepresentable date and a
  // missing table. Each fails at a different stage of the query.
  const char* const queries[] = {"SELECT 1 AS v", "SELECT 1/0 AS v", "SELECT 'x'::int AS v",
                                 "SELECT date '5874897-12-31' AS v", "SELECT * FROM no_such_table"};
  for (const char* sql : queries) {
    SCOPED_TRACE(sql);
    try {
      // The failure itself does not matter here. Only what the thread holds afterwards is checked.
      db->query(sql);
    } catch (const SQLException&) {
    }
    // ECPGdeallocate_desc returns false when this thread holds no descriptor named myDesc. That is
    // the expected outcome.
    EXPECT_FALSE(ECPGdeallocate_desc(__LINE__, "myDesc")) << "a descriptor was left allocated";
    // The failed deallocation records an error in the thread's sqlca. Clearing it keeps the next
    // iteration, and later tests, from seeing it.
    ECPGget_sqlca()->sqlcode = 0;
  }
}

// ---- Transactions around the cursor --------------------------------------------

TEST_F(ECPGTest, QueriesRunInATransactionOfTheirOwnOnlyOutsideOne) {
  // A setting made for the transaction lasts until that transaction ends.
  const std::string setLocal = "SELECT set_config('korvel.probe', 'set', true)";
  // The second argument true makes a missing setting read as empty instead of raising.
  const std::string probe = "SELECT current_setting('korvel.probe', true) AS v";
  // Outside a transaction, the query's own transaction ends with it, so the local setting is gone
  // by the next query.
  single(*db, setLocal);
  EXPECT_FALSE(db->isInTransaction());
  EXPECT_NE(single(*db, probe).text(), "set") << "the query's own transaction was not committed";

  db->begin();
  single(*db, setLocal);
  EXPECT_TRUE(db->isInTransaction());
  // Inside the caller's transaction, the setting survives, so the query did not commit or roll
  // back.
  EXPECT_EQ(single(*db, probe).text(), "set") << "a query ended the caller's transaction";
  db->commit();
  EXPECT_FALSE(db->isInTransaction());

  // A failing query rolls back only what it began.
  EXPECT_THROW(db->query("SELECT 1/0"), SQLException);
  EXPECT_FALSE(db->isInTransaction());
  db->begin();
  EXPECT_THROW(db->query("SELECT 1/0"), SQLException);
  // Inside the caller's transaction, the failure leaves that transaction open for the caller to
  // roll back.
  EXPECT_TRUE(db->isInTransaction());
  db->rollback();
  EXPECT_FALSE(db->isInTransaction());

  // A value that fails to convert leaves the caller's transaction usable: the
  // query's cursor is closed on the way out, so the next one can declare it.
  db->begin();
  single(*db, setLocal);
  // A second attempt would fail to declare its cursor if the first attempt had left it open.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      db->query("SELECT date '5874897-12-31' AS v");
      ADD_FAILURE() << "no exception";
    } catch (const SQLException& e) {
      EXPECT_NE(e.reason().find("Cannot represent"), std::string::npos) << e.reason();
    }
  }
  // The local setting still holds, so both failures ran in the same transaction and did not end
  // it.
  EXPECT_EQ(single(*db, probe).text(), "set");
  db->commit();
}

TEST_F(ECPGTest, AFailedCommitLeavesTheTransactionToTheCaller) {
  // The duplicate is accepted by the INSERT and only rejected when the deferred constraint is
  // checked at commit.
  db->execute("CREATE TEMP TABLE deferred (id int UNIQUE DEFERRABLE INITIALLY DEFERRED)");
  db->begin();
  db->execute("INSERT INTO deferred VALUES (1), (1)");
  EXPECT_THROW(db->commit(), SQLException);
  EXPECT_FALSE(db->isInTransaction());  // the server ended it
  // The count is 0 because the failed commit rolled back the insert.
  EXPECT_EQ(single(*db, "SELECT count(*) FROM deferred").asInt64(), 0);
}

TEST_F(ECPGTest, ErrorReasonsLoseTheLibrarysLineNumber) {
  try {
    db->execute("SELECT * FROM no_such_table");
    ADD_FAILURE() << "no exception";
  } catch (const SQLException& e) {
    EXPECT_EQ(e.name(), kSQLException);
    // The reason keeps SQLCODE and the server message but not the library's line suffix. The
    // connection stays open.
    EXPECT_EQ(e.reason(), "SQL Error: SQLCODE=(-400): relation \"no_such_table\" does not exist");
  }
  EXPECT_TRUE(db->connected());
}

// ---- Streams ----------------------------------------------------------------------

// Queries, statements and other streams run inside a stream's loop, each
// through a cursor of its own; outside a caller's transaction they belong
// to the stream's, which is committed when the stream ends, also early.
TEST_F(ECPGTest, QueriesStatementsAndStreamsRunInsideAStreamsLoop) {
  db->execute("CREATE TEMP TABLE seen (n int)");
  int rows = 0;
  // Inside this loop, the query, the statement and the inner stream each run while the outer
  // stream's cursor stays open.
  for (auto [n] : db->stream<int>("SELECT g FROM generate_series(1, 5) AS g ORDER BY g")) {
    ++rows;
    EXPECT_EQ(single(*db, "SELECT " + std::to_string(n) + " * 10 AS v").asInt32(), n * 10);
    db->execute(SQL("INSERT INTO seen VALUES ($1)"), n);
    int inner = 0;
    for (auto [m] : db->stream<int>("SELECT g FROM generate_series(1, $1) AS g", n)) inner += m;
    // The inner stream sums 1 to n. For n = 3 that is 6, which matches n(n+1)/2.
    EXPECT_EQ(inner, n * (n + 1) / 2);
    EXPECT_TRUE(db->isInTransaction()) << "the stream's own";
  }
  EXPECT_EQ(rows, 5);
  // When the loop ends, the stream's own transaction has been committed.
  EXPECT_FALSE(db->isInTransaction());
  for (const Record& row : db->stream("SELECT g FROM generate_series(6, 100) AS g ORDER BY g")) {
    db->execute("INSERT INTO seen VALUES (", row.get<int>("g"), ")");
    // Leaving after the first row still ends, and commits, the stream's transaction, as the next
    // check shows.
    break;
  }
  EXPECT_FALSE(db->isInTransaction());
  // Seen from another connection: committed, not merely visible to this one.
  db->execute("DROP TABLE IF EXISTS stream_committed");
  // A real table, not a temporary one, so the second session can read it.
  db->execute("CREATE TABLE stream_committed (n int)");
  for (auto [n] : db->stream<int>("SELECT n FROM seen ORDER BY n")) db->execute("INSERT INTO stream_committed VALUES (", n, ")");
  auto other = Korvel::create(adminConfig(server));
  // Six rows: five from the first loop and one from the loop left early. This shows both streams
  // committed their work.
  EXPECT_EQ(other->query("SELECT n FROM stream_committed")->size(), 6u);
  db->execute("DROP TABLE stream_committed");
}

// A statement that fails in the loop aborts the stream's transaction: the
// stream raises at its next row, and what ran in its loop is rolled back.
// In a caller's transaction, the failure is left to the caller.
TEST_F(ECPGTest, AFailureInsideAStreamRollsBackOnlyWhatTheStreamBegan) {
  db->execute("CREATE TEMP TABLE seen (n int)");
  int rows = 0;
  try {
    for (auto [n] : db->stream<int>("SELECT g FROM generate_series(1, 5) AS g ORDER BY g")) {
      ++rows;
      db->execute("INSERT INTO seen VALUES (", n, ")");
      if (n == 2) {
        // The failed statement aborts the stream's transaction. The next fetch of the outer stream
        // raises, so the loop ends after n = 2.
        EXPECT_THROW(db->execute("INSERT INTO no_such_table VALUES (1)"), SQLException);
      }
    }
    ADD_FAILURE() << "no exception";
  } catch (const SQLException& e) {
    // Whatever the stream raises carries no library line suffix.
    EXPECT_EQ(e.reason().find(" on line "), std::string::npos) << e.reason();
  }
  EXPECT_EQ(rows, 2);
  EXPECT_FALSE(db->isInTransaction());
  // Both inserts made in the loop were rolled back with the stream's transaction.
  EXPECT_EQ(single(*db, "SELECT count(*) FROM seen").asInt64(), 0);

  // A row that fails on the server, in the stream's transaction and in the
  // caller's. No ORDER BY: a sort would compute every row before the first.
  for (bool caller : {false, true}) {
    SCOPED_TRACE(caller ? "the caller's transaction" : "the stream's own");
    if (caller) db->begin();
    rows = 0;
    try {
      // The division fails at g = 3. Rows 1 and 2 are delivered first because nothing forces every
      // row to be computed before the first.
      for (auto [v] : db->stream<int>("SELECT 1 / (g - 3) FROM generate_series(1, 5) AS g")) {
        (void)v;
        ++rows;
      }
      ADD_FAILURE() << "no exception";
    } catch (const SQLConnectionException& e) {
      ADD_FAILURE() << e.description();
    } catch (const SQLException& e) {
      EXPECT_NE(e.reason().find("division by zero"), std::string::npos) << e.reason();
    }
    EXPECT_EQ(rows, 2);
    // In the caller's transaction, the failure leaves it Failed for the caller to roll back. The
    // stream's own transaction ends, leaving Idle.
    EXPECT_EQ(db->transactionState(), caller ? TransactionState::Failed : TransactionState::Idle);
    if (caller) db->rollback();
    // Either way, the connection is usable afterwards.
    EXPECT_EQ(single(*db, "SELECT 1").asInt32(), 1);
  }
}

// Records of a stream hold what a query's records hold, and typed streams
// convert as get<T> converts them, type by type, trimmed or not.
TEST_F(ECPGTest, StreamsGiveWhatQueriesGive) {
  const std::string select =
      "SELECT 42::int2 AS i2, 42::int4 AS i4, 9223372036854775807::int8 AS i8, 42::numeric(10,0) AS whole,"
      " 12345.67::numeric(12,2) AS exact, 0.1::float4 AS f4, 0.1::float8 AS f8, true AS b, ' ab '::text AS t,"
      " 'ab'::char(4) AS c, '\\x00ff10'::bytea AS by, time '12:34:56.789' AS tm, interval '1 day' AS iv,"
      " timestamptz '2024-02-29 13:45:07.123456+00' AS ts, date '2024-02-29' AS d, 26::oid AS o, NULL::int4 AS n";
  for (bool trim : {false, true}) {
    SCOPED_TRACE(trim);
    KorvelConfig config = ecpgConfig(server);
    config.trim = trim;
    auto client = Korvel::create(config);
    // The returned rows supply the expected record that the typed stream is compared with.
    auto rows = test::expectStreamGivesQueryRows(*client, select);
    ASSERT_EQ(rows->size(), 1u);
    const Record& expected = *(*rows)[0].asRecord();
    using Time = std::chrono::sys_time<std::chrono::microseconds>;
    using Tuple = std::tuple<std::int16_t, int, std::int64_t, std::int64_t, std::string, float, double, bool,
                             std::string, std::string, std::vector<std::byte>, std::string, std::string, Time, Time,
                             std::string, std::optional<int>>;
    // Converts the query's record with the same types the stream uses, so both paths go through
    // the same conversion rules.
    const Tuple wanted =
        expected.as<std::int16_t, int, std::int64_t, std::int64_t, std::string, float, double, bool, std::string,
                    std::string, std::vector<std::byte>, std::string, std::string, Time, Time, std::string,
                    std::optional<int>>();
    std::size_t count = 0;
    for (const Tuple& got :
         client->stream<std::int16_t, int, std::int64_t, std::int64_t, std::string, float, double, bool, std::string,
                        std::string, std::vector<std::byte>, std::string, std::string, Time, Time, std::string,
                        std::optional<int>>(select)) {
      ++count;
      EXPECT_TRUE(got == wanted);
      // Element 8 is the text column t. Only trimming changes it.
      EXPECT_EQ(std::get<8>(got), trim ? "ab" : " ab ");
    }
    EXPECT_EQ(count, 1u);
    // Dates and numbers show as the query's records show them.
    for (auto [ts, f4, exact] : client->stream<std::string, std::string, std::string>("SELECT ts, f4, exact FROM (" +
                                                                                        select + ") AS q")) {
      EXPECT_EQ(ts, expected.get<std::string>("ts"));
      EXPECT_EQ(f4, expected.get<std::string>("f4"));
      EXPECT_EQ(exact, "12345.67");
    }
  }
}

// A value that cannot be had raises the query's error from the loop; the
// stream's cursor is closed on the way out, so the caller's transaction
// goes on.
TEST_F(ECPGTest, AStreamedValueThatCannotBeHadRaises) {
  db->begin();
  // Running twice shows the stream's cursor was closed after the first failure. Otherwise,
  // declaring it again would fail.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      for (auto [v] : db->stream<std::string>("SELECT date '5874897-12-31' AS v")) (void)v;
      ADD_FAILURE() << "no exception";
    } catch (const SQLException& e) {
      EXPECT_NE(e.reason().find("column 'v'"), std::string::npos) << e.reason();
    }
  }
  // The caller's transaction is still Open after both failures and can be committed.
  EXPECT_EQ(db->transactionState(), TransactionState::Open);
  db->commit();
}

// A connection lost while a stream reads raises SQLConnectionException from
// the loop and disconnects the client, which connects again at its next
// call; a stream left early on such a connection does the same on its way
// out, raising nothing.
TEST_F(ECPGTest, AConnectionLostWhileStreamingDisconnectsAndTheNextCallReconnects) {
  for (bool readOn : {true, false}) {
    SCOPED_TRACE(readOn ? "reading on" : "leaving early");
    const std::int32_t pid = backendPid(*db);
    int seen = 0;
    try {
      for (auto [n] : db->stream<int>("SELECT g FROM generate_series(1, 1000) AS g")) {
        (void)n;
        // terminate() returns only once the server process has exited. When the loop next needs
        // rows from the server, it finds the connection lost.
        if (++seen == 2) terminate(server, pid);
        // In the early-leaving case, the loop stops right after the kill. The stream's cleanup
        // then meets the dead connection and raises nothing.
        if (seen == 2 && !readOn) break;
        // If all 1000 rows arrive, the loop never needed the server again after the kill, and the
        // test has not checked the loss.
        ASSERT_LT(seen, 1000) << "every row arrived after the end of the server process";
      }
      if (readOn) ADD_FAILURE() << "no exception";
    } catch (const SQLConnectionException& e) {
      // Only the case that keeps reading may raise.
      EXPECT_TRUE(readOn) << e.description();
      EXPECT_EQ(e.reason().find(" on line "), std::string::npos) << e.reason();
    }
    EXPECT_FALSE(db->connected());
    EXPECT_FALSE(db->isInTransaction());
    // A new process id shows that the next call reconnected.
    EXPECT_NE(backendPid(*db), pid);
  }
}

// Disconnecting inside a stream's loop ends the stream: nothing more is sent
// for it, and the loop learns that it cannot go on.
TEST_F(ECPGTest, DisconnectingInsideAStreamEndsIt) {
  int seen = 0;
  try {
    for (const Record& row : db->stream("SELECT g FROM generate_series(1, 5) AS g")) {
      (void)row;
      ++seen;
      // After the disconnect, the stream cannot fetch its next row, so the loop raises at its
      // second step.
      db->disconnect();
    }
    ADD_FAILURE() << "no exception";
  } catch (const SQLConnectionException& e) {
    EXPECT_NE(e.reason().find("disconnected while it was open"), std::string::npos) << e.reason();
  }
  EXPECT_EQ(seen, 1);
  EXPECT_FALSE(db->connected());
  // A later query reconnects on its own.
  EXPECT_EQ(single(*db, "SELECT 2 AS v").asInt32(), 2);
}

// ---- Lost connections ------------------------------------------------------------

TEST_F(ECPGTest, ALostConnectionDisconnectsAndTheNextCallReconnects) {
  struct Case {
    const char* what;
    void (*call)(Korvel&);
  };
  const Case cases[] = {
      {"execute", [](Korvel& c) { c.execute("SELECT 1 WHERE false"); }},
      {"query", [](Korvel& c) { c.query("SELECT 1"); }},
      {"query in a transaction", [](Korvel& c) { c.query("SELECT 1"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::int32_t pid = backendPid(*db);
    if (std::strstr(c.what, "transaction")) db->begin();
    terminate(server, pid);
    try {
      c.call(*db);
      ADD_FAILURE() << "no exception";
    } catch (const SQLConnectionException& e) {
      // Neither form of the library's line suffix may appear in the reason.
      EXPECT_EQ(e.reason().find(" on line "), std::string::npos) << e.reason();
      EXPECT_EQ(e.reason().find(" in line "), std::string::npos) << e.reason();
    }
    EXPECT_FALSE(db->connected());
    // The caller's transaction was lost with the connection, so none is reported open afterwards.
    EXPECT_FALSE(db->isInTransaction());
    EXPECT_NE(backendPid(*db), pid);
  }
}

TEST_F(ECPGTest, ABackendKilledDuringAQuery) {
  const std::int32_t pid = backendPid(*db);
  std::atomic<bool> done{false};
  std::thread killer([&] {
    auto admin = Korvel::create(adminConfig(server));
    // This matches the client's session while it is running a fetch. pg_sleep runs during that
    // fetch, so the kill lands in the middle of the query.
    const std::string active = "SELECT count(*) FROM pg_stat_activity WHERE pid = " + std::to_string(pid) +
                               " AND state = 'active' AND query LIKE 'fetch%'";
    // The watcher gives up after 20 seconds, or sooner when done is set.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && std::chrono::steady_clock::now() < until) {
      // The Postgres backend gives numbers as literal texts.
      if (single(*admin, active).description() != "0") {
        // The kill is sent without waiting for the process to exit.
        admin->query("SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  try {
    db->query("SELECT pg_sleep(20) AS v");
    ADD_FAILURE() << "no exception";
  } catch (const SQLConnectionException& e) {
    EXPECT_EQ(e.reason().find(" on line "), std::string::npos) << e.reason();
  } catch (const Exception& e) {
    ADD_FAILURE() << e.description();
  }
  // Tells the watcher to stop if it has not fired, and joins it before the client's state is
  // checked.
  done = true;
  killer.join();
  EXPECT_FALSE(db->connected());
  EXPECT_EQ(single(*db, "SELECT 2 AS v").asInt32(), 2);
}

// libecpg reads a fetched value through the thread's "current connection",
// which stays pointing at a connection that another thread closed: a pool
// purges and reconnects its clients on any thread.
TEST_F(ECPGTest, AConnectionClosedOnAnotherThreadLeavesThisThreadsQueriesAlone) {
  auto a = Korvel::create(ecpgConfig(server));
  auto b = Korvel::create(ecpgConfig(server));
  // b is connected on the main thread before the worker starts.
  ASSERT_EQ(single(*b, "SELECT 1 AS v").asInt32(), 1);
  std::thread worker([&] {
    EXPECT_EQ(single(*a, "SELECT 1 AS v").asInt32(), 1);
    // a is closed on yet another thread while the worker still has a as its last used connection.
    std::thread([&] { a->disconnect(); }).join();
    auto rows = b->query("SELECT g, g::text AS t FROM generate_series(1,50) g");
    ASSERT_EQ(rows->size(), 50u);
    EXPECT_EQ((*(*rows)[49].asRecord())["t"].text(), "50");
    std::size_t streamed = 0;
    for (auto [g, t] : b->stream<std::int64_t, std::string>("SELECT g, g::text FROM generate_series(1,50) g"))
      streamed += (std::to_string(g) == t);
    EXPECT_EQ(streamed, 50u);
  });
  worker.join();
}

// ---- The exported error functions ----------------------------------------------

// The module's exported functions, as another program would find them.
template <class F>
F* moduleFunction(const char* name) {
  const std::filesystem::path module =
      std::filesystem::path(KORVEL_HOST_LIBRARY_PATH).parent_path() / "korvel" / "modules" / "ECPG.so";
  // RTLD_NOLOAD returns a handle only when the module is already loaded, so this is null until a
  // client has loaded it.
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return nullptr;
  auto* function = reinterpret_cast<F*>(::dlsym(handle, name));
  ::dlclose(handle);
  return function;
}

void setArea(long code, const char* sqlstate, const char* message) {
  sqlca_t& area = *ECPGget_sqlca();
  area.sqlcode = code;
  // Exactly five characters are copied, the width of a SQLSTATE, with no terminator.
  std::memcpy(area.sqlstate, sqlstate, 5);
  // snprintf truncates a message too long for the area and always ends it with NUL. The stored
  // length is then measured from what was actually kept.
  std::snprintf(area.sqlerrm.sqlerrmc, sizeof area.sqlerrm.sqlerrmc, "%s", message);
  area.sqlerrm.sqlerrml = static_cast<int>(std::strlen(area.sqlerrm.sqlerrmc));
}

TEST_F(ECPGTest, ExportedErrorFunctions) {
  // connect() loads the module, which moduleFunction can then find.
  ASSERT_TRUE(db->connect());  // loads the module
  auto* handler = moduleFunction<void()>("SQLErrorHandler");
  auto* outOfData = moduleFunction<bool()>("SQLOutOfData");
  ASSERT_NE(handler, nullptr);
  ASSERT_NE(outOfData, nullptr);

  // The area is set by hand: a real library call cannot give each of these
  // messages and states on demand.
  struct Case {
    const char* sqlstate;
    const char* message;
    bool connection;
  };
  // Whether a message counts as a connection error depends on its exact text and state. The quoted
  // message with a line is one, the bare message is not, and only the capitalized form of the
  // transaction message counts. Among the 57P states, 57P04 does not count.
  const Case cases[] = {
      {"YE000", "'no connection to the server' on line 5", true},
      {"YE000", "Error in transaction processing", true},
      {"YE000", "no connection to the server", false},
      {"YE000", "error in transaction processing", false},
      {"08006", "the connection to the server was lost on line 429", true},
      {"57P01", "terminating connection due to administrator command", true},
      {"57P02", "terminating connection", true},
      {"57P03", "the database system is starting up", true},
      {"57P04", "database dropped", false},
      {"42P01", "relation \"x\" does not exist on line 1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    setArea(-400, c.sqlstate, c.message);
    auto processLines = CapturedLog::processLog();
    try {
      handler();
      ADD_FAILURE() << "no exception";
    } catch (const SQLException& e) {
      EXPECT_EQ(e.name(), c.connection ? kSQLConnectionException : kSQLException);
      // The handler keeps the message as given, including any " on line N".
      EXPECT_EQ(e.reason(), std::string("SQL Error: SQLCODE=(-400): ") + c.message);
    }
    EXPECT_TRUE(processLines->contains(std::string("Raising an exception, -400, ") + c.message));
    // After raising, the handler clears sqlcode, so SQLOutOfData then reports false.
    EXPECT_EQ(ECPGget_sqlca()->sqlcode, 0);
    EXPECT_FALSE(outOfData());
  }
  for (long code : {100L, 0L, -201L}) {
    ECPGget_sqlca()->sqlcode = code;
    // Only sqlcode 100 counts as out of data. 0 and -201 do not.
    EXPECT_EQ(outOfData(), code == 100) << code;
  }
  ECPGget_sqlca()->sqlcode = 0;
}

TEST(ECPGReasons, CutTheLibrarysLineNumber) {
  const std::pair<const char*, const char*> cases[] = {
      {"SQL Error: SQLCODE=(-400): x on line 293", "SQL Error: SQLCODE=(-400): x"},
      {"SQL Error: old style in line 12.", "SQL Error: old style"},
      {"a on line 3 and more", "a on line 3 and more"},
      {"no marker at all", "no marker at all"},
      {"text in line of fire", "text"},
  };
  // Only a trailing " on line N" or " in line N." is cut. A marker in the middle is kept. " in
  // line" is cut with everything after it, so "text in line of fire" becomes "text".
  for (const auto& [given, cut] : cases) EXPECT_EQ(ecpg::cutReason(given), cut) << given;
}

// The configuration's connectTimeout reaches libpq in the target's options;
// the short form becomes the URI that libecpg reads the same way.
TEST(ECPGTarget, ConnectTimeoutGoesIntoTheTargetsOptions) {
  struct Case {
    const char* target;
    int seconds;
    const char* expected;
    bool bounded;
  } cases[] = {
      {"shop@db:5433", 3, "tcp:postgresql://db:5433/shop?connect_timeout=3", true},
      {"shop@10.0.0.5", 3, "tcp:postgresql://10.0.0.5/shop?connect_timeout=3", true},
      {"shop", 3, "unix:postgresql://localhost/shop?connect_timeout=3", true},
      {"shop:5433", 3, "unix:postgresql://localhost:5433/shop?connect_timeout=3", true},
      {"shop@", 3, "unix:postgresql://localhost/shop?connect_timeout=3", true},
      {"@db", 3, "tcp:postgresql://db/?connect_timeout=3", true},
      {"a@b@db:1", 3, "tcp:postgresql://db:1/a@b?connect_timeout=3", true},
      {"tcp:postgresql://db:5433/shop", 7, "tcp:postgresql://db:5433/shop?connect_timeout=7", true},
      {"tcp:postgresql://db/shop?sslmode=disable", 7, "tcp:postgresql://db/shop?sslmode=disable&connect_timeout=7",
       true},
      {"unix:postgresql://localhost/shop?", 7, "unix:postgresql://localhost/shop?connect_timeout=7", true},
      // A time-out the target sets itself is the one that counts.
      {"tcp:postgresql://db/shop?connect_timeout=1&sslmode=disable", 7,
       "tcp:postgresql://db/shop?connect_timeout=1&sslmode=disable", true},
      // What no URI can say the same way goes as it is, without a time-out.
      {"shop@/var/run/postgresql:5433", 3, "shop@/var/run/postgresql:5433", false},
      {"sh/op@db", 3, "sh/op@db", false},
      {"sh?op@db", 3, "sh?op@db", false},
      {"shop@db:5433", 0, "shop@db:5433", false},
  };
  for (const Case& c : cases) {
    // The flag starts at the opposite of the expected value, so the check below proves the
    // function wrote it.
    bool bounded = !c.bounded;
    // Short forms become URIs, using unix with localhost when no host is given. For a name
    // containing @, the split is at the last @. An existing query gets & and a bare ? gets nothing
    // extra. A target's own connect_timeout wins, and zero seconds or anything no URI can express
    // passes unchanged.
    EXPECT_EQ(ecpg::targetWithConnectTimeout(c.target, c.seconds, bounded), c.expected) << c.target;
    EXPECT_EQ(bounded, c.bounded) << c.target;
  }
}

// ---- Conversions offered to callers -----------------------------------------------

TEST(ECPGConversions, BlobFromDataAndBack) {
  struct Case {
    std::string bytes;
    const char* escaped;
  };
  const Case cases[] = {
      {"", ""},
      {std::string("\0", 1), "\\000"},
      {"'", "'"},
      {":", ":"},
      {"\\", "\\\\"},
      {"\x7f\xff", "\\177\\377"},
      {"abc ~", "abc ~"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.escaped);
    auto blob = Bytes::make(c.bytes.data(), c.bytes.size());
    // Bytes outside the printable range become a backslash and three octal digits, and a backslash
    // is doubled. Quotes and colons stay as they are.
    const std::string text = KorvelECPG::blobFromData(*blob);
    EXPECT_EQ(text, c.escaped);
    const Value back = KorvelECPG::dataFromBlob(text.c_str());
    ASSERT_NE(back.asBytes(), nullptr);
    EXPECT_EQ(back.asBytes()->view(), c.bytes);
  }
  // dataFromBlob also reads octal escapes, doubled backslashes and the \x hex form.
  const std::pair<const char*, std::string> reads[] = {
      {"abc", "abc"}, {"\\047", "'"}, {"\\\\", "\\"}, {"", ""}, {"\\x41ff", "A\xff"},
  };
  for (const auto& [text, bytes] : reads) {
    const Value value = KorvelECPG::dataFromBlob(text);
    ASSERT_NE(value.asBytes(), nullptr);
    EXPECT_EQ(value.asBytes()->view(), bytes) << text;
  }
  // A null pointer gives empty bytes, not a null value.
  const Value none = KorvelECPG::dataFromBlob(nullptr);
  ASSERT_NE(none.asBytes(), nullptr);
  EXPECT_EQ(none.asBytes()->length(), 0u);
}

TEST(ECPGConversions, DbFromString) {
  struct Case {
    std::optional<std::string> text;
    std::int32_t length;
    std::string written;  // bytes 0..length
    bool fitted;
  };
  // When the text fits, it is copied with a NUL. When it does not, it is cut before the length and
  // false is returned. A two-byte sequence is never split, so "a" plus two bytes at length 2 keeps
  // only "a". No text fills with NULs and counts as fitted.
  const Case cases[] = {
      {"abcdef", 3, std::string("abc\0", 4), false},
      {"ab", 3, std::string("ab\0\0", 4), true},
      {"\xc3\xa9", 1, std::string("\0\0", 2), false},
      {"a\xc3\xa9", 2, std::string("a\0\0", 3), false},
      {"a\xc3\xa9", 3, std::string("a\xc3\xa9\0", 4), true},
      {std::nullopt, 2, std::string("\0\0\0", 3), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("(nil)"));
    // Four spare '#' bytes. Exactly length + 1 bytes may be written, so three must remain
    // untouched.
    std::string buffer(static_cast<std::size_t>(c.length) + 4, '#');
    EXPECT_EQ(KorvelECPG::dbFromString(c.text, buffer.data(), c.length), c.fitted);
    EXPECT_EQ(buffer.substr(0, static_cast<std::size_t>(c.length) + 1), c.written);
    EXPECT_EQ(buffer.substr(static_cast<std::size_t>(c.length) + 1), "###");
  }
  try {
    // The length is checked before the buffer. A null buffer at length 0 gets the length message.
    KorvelECPG::dbFromString("x", nullptr, 0);
    ADD_FAILURE() << "no exception";
  } catch (const InvalidArgumentException& e) {
    EXPECT_EQ(e.reason(), "-dbFromString: length too small (0)");
  }
  try {
    KorvelECPG::dbFromString("x", nullptr, 4);
    ADD_FAILURE() << "no exception";
  } catch (const InvalidArgumentException& e) {
    EXPECT_EQ(e.reason(), "-dbFromString: buffer is null");
  }
}

TEST(ECPGConversions, DbFromDate) {
  char buffer[48];
  // The server's own text of each, which it reads back exactly: no date is
  // moved to another.
  const struct {
    Ref<Date> date;
    const char* text;
  } cases[] = {
      {Date::parse("2024-02-29 13:45:07 +0530", "%Y-%m-%d %H:%M:%S %z"), "2024-02-29 13:45:07+05:30"},
      {Date::parse("2024-02-29 13:45:07.5 +0100", "%Y-%m-%d %H:%M:%S.%1f %z"), "2024-02-29 13:45:07.5+01"},
      {Date::parse("9999-12-31 23:59:59.999999 +0000", "%Y-%m-%d %H:%M:%S.%f %z"), "9999-12-31 23:59:59.999999+00"},
      {Date::parse("12345-01-01 00:00:00 +0000", "%Y-%m-%d %H:%M:%S %z"), "12345-01-01 00:00:00+00"},
      {Date::parse("0044-03-15 12:00:00-00:25:21 BC", pg::kTimestampTzFormat), "0044-03-15 12:00:00-00:25:21 BC"},
      {Date::distantFuture(), "infinity"},
      {Date::distantPast(), "-infinity"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.date) << c.text;
    EXPECT_TRUE(KorvelECPG::dbFromDate(Value(c.date), buffer, 40)) << c.text;
    EXPECT_STREQ(buffer, c.text);
  }
  // With room for 24 characters, the text is cut to exactly 24 and terminated, and false reports
  // the cut. "2024-02-29 13:45:07" is 19 characters, and "+05:3" makes 24.
  EXPECT_FALSE(KorvelECPG::dbFromDate(Value(cases[0].date), buffer, 24));
  EXPECT_STREQ(buffer, "2024-02-29 13:45:07+05:3");
  // A null value writes an empty string and counts as fitted.
  EXPECT_TRUE(KorvelECPG::dbFromDate(Value(), buffer, 5));
  EXPECT_STREQ(buffer, "");
  // Any value that is not a date is rejected.
  EXPECT_THROW(KorvelECPG::dbFromDate(Value::int32(1), buffer, 5), InvalidArgumentException);
}

TEST(ECPGConversions, DbToStringFromBuffer) {
  struct Case {
    std::string bytes;
    std::int32_t n;
    Value expected;
  };
  // Trailing spaces, NULs and whitespace are dropped, so a buffer of only whitespace gives empty
  // text. Zero bytes give empty text. Bytes that are not valid text give the null marker.
  const Case cases[] = {
      {std::string("abc \0", 5), 5, Value::text("abc")},
      {"ab\xc3\xa9", 4, Value::text("ab\xc3\xa9")},
      {"abc", 0, Value::text("")},
      {"ab\xff ", 4, Value()},
      {"\t\r\n", 3, Value::text("")},
  };
  for (const Case& c : cases) EXPECT_EQ(KorvelECPG::dbToStringFromBuffer(c.bytes.data(), c.n), c.expected) << c.bytes;
}

}  // namespace
}  // namespace korvel
