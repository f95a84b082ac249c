// The SQLite backend on real database files.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "korvel/date.h"
#include "korvel/korvel.h"
#include "support/test_support.h"

namespace korvel {
namespace {

class SQLite : public ::testing::Test {
 protected:
  std::unique_ptr<Korvel> client(std::optional<std::string> database, unsigned debugging = 0) {
    auto c = Korvel::create({.backend = "SQLite", .database = std::move(database), .name = "tester",
                             .debugging = debugging});
    log.attach(*c);
    return c;
  }
  test::TempDir dir;
  test::CapturedLog log;
};

TEST_F(SQLite, ConnectsOnDemandAndOnlyOnce) {
  auto db = client(dir.file("a.db"), 1);
  EXPECT_FALSE(db->connected());
  EXPECT_EQ(db->execute("CREATE TABLE t (a)"), -1);
  EXPECT_TRUE(db->connected());
  EXPECT_TRUE(log.contains("Connect to '" + dir.file("a.db") + "' as tester"));
  EXPECT_TRUE(log.contains("Connected to 'tester'"));
  log.clear();
  EXPECT_TRUE(db->backendConnect());
  EXPECT_TRUE(log.lines().empty()) << "a second connect neither opens nor logs";
  db->disconnect();
  EXPECT_FALSE(db->connected());
  log.clear();
  db->disconnect();
  EXPECT_TRUE(log.lines().empty()) << "disconnecting a closed client does nothing";
}

TEST_F(SQLite, ConnectFailuresAreLoggedWhateverTheLevel) {
  auto none = client(std::nullopt);
  EXPECT_FALSE(none->connect());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Connect to 'tester' with no database configured"});

  log.clear();
  std::string bad = dir.file("missing/dir/x.db");
  auto db = client(bad);
  EXPECT_FALSE(db->connect());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], "Error connecting to 'tester' (" + bad + ") - unable to open database file");
  try {
    db->execute("SELECT 1");
    ADD_FAILURE();
  } catch (const SQLException& e) {
    // The Part's reason first, then the engine's cause, also in the user information.
    EXPECT_EQ(e.reason(), "Unable to connect to 'tester' to execute statement SELECT 1: unable to open database file (" +
                              bad + ")");
    ASSERT_TRUE(e.userInfo().asDictionary());
    EXPECT_EQ(e.userInfo().asDictionary()->get(kCauseKey).text(),
              "unable to open database file (" + bad + ")");
  }
  try {
    db->query("SELECT 1");
    ADD_FAILURE();
  } catch (const SQLException& e) {
    EXPECT_EQ(e.reason(), "Unable to connect to 'tester' to run query SELECT 1: unable to open database file (" + bad +
                              ")");
  }
}

// How many of this process's descriptors are open on `path`.
int descriptorsOpenOn(const std::string& path) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error) == path) ++count;
  }
  return count;
}

TEST_F(SQLite, DisconnectNeverRaisesAndClosesTheFileWhenLoggingFails) {
  const std::string path = dir.file("dn.db");
  std::vector<std::string> lines;  // outlives the client, which logs as it goes
  auto db = Korvel::create({.backend = "SQLite", .database = path, .clientName = "cli", .debugging = 1});
  db->setDebugSink([&](std::string_view line) {
    if (line.starts_with("Disconnecting client")) throw 42;  // not even a std::exception
    lines.emplace_back(line);
  });
  db->begin();
  db->execute("CREATE TABLE t (a)");
  ASSERT_EQ(descriptorsOpenOn(path), 1);
  EXPECT_NO_THROW(db->disconnect());
  EXPECT_FALSE(db->connected());
  EXPECT_FALSE(db->isInTransaction());
  EXPECT_EQ(descriptorsOpenOn(path), 0) << "the handle was dropped unclosed";
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Error disconnecting from database (cli): unknown exception");
  EXPECT_EQ(db->query("SELECT count(*) AS n FROM sqlite_master")->size(), 1u) << "reconnects";
}

TEST_F(SQLite, ErrorsOfTheCallersRecordTypeAreLoggedAndPassUnchanged) {
  struct FailingRecordType final : RecordType {
    Value newWithValues(Value*, const Value*, std::uint32_t) const override {
      throw std::runtime_error("no record for you");
    }
  } failing;
  auto db = client(dir.file("rt.db"), 1);
  try {
    db->query(Value::text("SELECT 1 AS one"), failing, defaultListType());
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no record for you");
  }
  EXPECT_TRUE(log.contains("Error executing statement:\nSELECT 1 AS one\nno record for you"));
  EXPECT_TRUE(db->connected());
  EXPECT_EQ(db->query("SELECT 1 AS one")->size(), 1u);
}

TEST_F(SQLite, EmptyStatementsAreRefusedBeforeConnecting) {
  auto db = client(dir.file("e.db"));
  for (auto run : {+[](Korvel& k) { k.execute(""); }, +[](Korvel& k) { k.query(""); }}) {
    try {
      run(*db);
      ADD_FAILURE();
    } catch (const InternalInconsistencyException& e) {
      EXPECT_EQ(e.reason(), "Statement produced null string");
    }
  }
  EXPECT_FALSE(db->connected());
  EXPECT_FALSE(std::filesystem::exists(dir.file("e.db")));
}

TEST_F(SQLite, StatementErrorsCarryTheEngineMessageAndKeepTheConnection) {
  auto db = client(dir.file("s.db"), 1);
  try {
    db->execute("CREATE TABLE t (a); INSERT INTO nowhere VALUES (1)");
    ADD_FAILURE();
  } catch (const SQLException& e) {
    EXPECT_EQ(e.name(), "SQLException");
    EXPECT_EQ(e.reason(), "no such table: nowhere");
  }
  EXPECT_TRUE(db->connected());
  EXPECT_TRUE(log.contains("Error executing statement:\nCREATE TABLE t (a); INSERT INTO nowhere VALUES (1)\n"
                           "SQLException: no such table: nowhere"));
  // Statements before the failing one ran.
  EXPECT_EQ(db->query("SELECT name FROM sqlite_master")->size(), 1u);
}

TEST_F(SQLite, QueryGivesEachStoredValueItsOwnKind) {
  auto db = client(dir.file("q.db"));
  db->execute("CREATE TABLE v (x)");
  db->execute("INSERT INTO v VALUES (42), (4294967297), (-2147483648), (2147483648), (1.5), ('text'), (x'00abff'),"
              " (NULL), (x'')");
  auto rows = db->query("SELECT x FROM v");
  std::vector<Value> want = {Value::int32(42),
                             Value::int64(4294967297LL),
                             Value::int32(INT32_MIN),
                             Value::int64(2147483648LL),
                             Value::float64(1.5),
                             Value::text("text"),
                             Value::bytes("\x00\xab\xff", 3),
                             Value(),
                             Value::bytes("", 0)};
  ASSERT_EQ(rows->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ((*(*rows)[i].asRecord())["x"], want[i]) << i << ": " << (*rows)[i].description();
  EXPECT_TRUE((*(*rows)[7].asRecord())["x"].isEmpty()) << "NULL leaves the slot empty, not the null marker";
}

TEST_F(SQLite, QueryEdgeCases) {
  auto db = client(dir.file("edge.db"));
  db->execute("CREATE TABLE t (a, b)");
  EXPECT_TRUE(db->query("SELECT * FROM t")->empty());
  db->execute("INSERT INTO t VALUES (1, 'one'), (2, 'two')");
  // Only the first statement of the text is run as a query.
  auto rows = db->query("SELECT a FROM t WHERE a = 1; SELECT a FROM t");
  ASSERT_EQ(rows->size(), 1u);
  // Keys come from the column names, shared by all rows.
  auto all = db->query("SELECT a AS first, b AS second FROM t ORDER BY a");
  ASSERT_EQ(all->size(), 2u);
  const Record& r0 = *(*all)[0].asRecord();
  const Record& r1 = *(*all)[1].asRecord();
  EXPECT_EQ(r0.keys()->names(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(r0.keys().get(), r1.keys().get());
  // A text with a NUL byte inside comes back whole, as a BLOB does.
  auto nul = db->query("SELECT 'ab' || char(0) || 'cd' AS t, CAST('ab' || char(0) || 'cd' AS BLOB) AS b");
  const Record& n = *(*nul)[0].asRecord();
  EXPECT_EQ(n["t"].text(), std::string_view("ab\0cd", 5));
  EXPECT_EQ(n["b"].asBytes()->view(), std::string_view("ab\0cd", 5));
  // A comment alone prepares to nothing: an empty result, not an error.
  EXPECT_TRUE(db->query("-- nothing here")->empty());
}

TEST_F(SQLite, QueryErrors) {
  auto db = client(dir.file("qe.db"));
  try {
    db->query("SELEKT 1");
    ADD_FAILURE();
  } catch (const SQLException& e) {
    EXPECT_EQ(e.reason(), "Unable to prepare 'SELEKT 1': near \"SELEKT\": syntax error");
  }
  // A failure while stepping gives the engine's message.
  try {
    db->query("SELECT abs(-9223372036854775807 - 1)");
    ADD_FAILURE();
  } catch (const SQLException& e) {
    EXPECT_EQ(e.reason(), "integer overflow");
  }
  EXPECT_TRUE(db->connected());
}

// Two clients of one file: B's read transaction keeps A's COMMIT from
// taking its lock. The engine keeps A's transaction open, and so must the
// client, or A's later writes would go into a transaction that is never
// committed.
TEST_F(SQLite, ARefusedCommitLeavesTheTransactionToRetryOrRollBack) {
  const std::string file = dir.file("commit.db");
  auto a = Korvel::create({.backend = "SQLite", .database = file, .busyTimeout = 0});
  auto b = Korvel::create({.backend = "SQLite", .database = file, .busyTimeout = 0});
  a->execute("CREATE TABLE t (x INTEGER)");
  a->begin();
  a->execute("INSERT INTO t VALUES (1)");
  b->begin();
  EXPECT_EQ(b->query("SELECT count(*) AS n FROM t")->size(), 1u);
  try {
    a->commit();
    FAIL() << "COMMIT succeeded while another connection held a read lock";
  } catch (const SQLException& e) {
    EXPECT_NE(e.reason().find("database is locked"), std::string::npos) << e.reason();
  }
  EXPECT_TRUE(a->isInTransaction());
  EXPECT_THROW(a->begin(), InternalInconsistencyException);
  a->execute("INSERT INTO t VALUES (2)");
  b->rollback();
  a->commit();  // the retry succeeds and keeps both rows
  EXPECT_FALSE(a->isInTransaction());
  EXPECT_EQ(b->query("SELECT x FROM t")->size(), 2u);

  // A transaction begun by hand is the engine's too; disconnecting rolls it back.
  a->execute("BEGIN");
  EXPECT_TRUE(a->isInTransaction());
  a->execute("INSERT INTO t VALUES (3)");
  a->disconnect();
  EXPECT_FALSE(a->isInTransaction());
  EXPECT_EQ(b->query("SELECT x FROM t")->size(), 2u);
}

// A second writer waits for the first one's lock instead of failing at once.
TEST_F(SQLite, WritersWaitForEachOthersLocksUpToTheBusyTimeOut) {
  const std::string file = dir.file("busy.db");
  auto holder = Korvel::create({.backend = "SQLite", .database = file});
  holder->execute("CREATE TABLE t (x INTEGER)");
  holder->begin();
  holder->execute("INSERT INTO t VALUES (1)");
  auto impatient = Korvel::create({.backend = "SQLite", .database = file, .busyTimeout = 0});
  EXPECT_THROW(impatient->execute("INSERT INTO t VALUES (2)"), SQLException);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    holder->commit();
  });
  auto waiting = Korvel::create({.backend = "SQLite", .database = file});  // the default time-out
  EXPECT_NO_THROW(waiting->execute("INSERT INTO t VALUES (3)"));
  release.join();
  EXPECT_EQ(waiting->query("SELECT x FROM t")->size(), 2u);
}

// Two transactions read a counter, then both write what they read plus one:
// waiting for each other's lock would deadlock, so the engine fails one at
// once with SQLITE_BUSY, which the transaction runner rolls back and runs
// again. Neither increment is lost.
TEST_F(SQLite, TheTransactionRunnerRetriesABusyTransaction) {
  const std::string file = dir.file("counter.db");
  auto a = Korvel::create({.backend = "SQLite", .database = file});
  auto b = Korvel::create({.backend = "SQLite", .database = file});
  a->execute("CREATE TABLE counter (n INTEGER)");
  a->execute("INSERT INTO counter VALUES (0)");
  std::barrier bothRead(2);
  std::atomic<int> runs{0};
  auto increment = [&](Korvel& client) {
    bool waited = false;
    client.transaction([&](Korvel& tx) {
      ++runs;
      const int n = (*tx.query("SELECT n FROM counter"))[0].asRecord()->get<int>("n");
      if (!waited) {
        waited = true;
        bothRead.arrive_and_wait();
      }
      tx.execute(SQL("UPDATE counter SET n = $1"), n + 1);
    });
  };
  std::thread other([&] { increment(*b); });
  increment(*a);
  other.join();
  EXPECT_EQ(runs.load(), 3);
  EXPECT_EQ((*a->query("SELECT n FROM counter"))[0].asRecord()->get<int>("n"), 2);

  // The error says what it is: SQLITE_BUSY, the engine's own code.
  a->begin();
  a->query("SELECT n FROM counter");
  b->begin();
  b->query("SELECT n FROM counter");
  a->execute("UPDATE counter SET n = 3");
  try {
    b->execute("UPDATE counter SET n = 4");
    ADD_FAILURE() << "no exception";
  } catch (const SQLException& e) {
    EXPECT_EQ(e.errorNumber() & 0xff, 5) << e.description();
  }
  b->rollback();
  a->commit();
}

TEST_F(SQLite, TextThatIsNotUTF8ComesBackAsItsBytes) {
  auto db = client(dir.file("latin.db"));
  db->execute("CREATE TABLE t (s TEXT)");
  db->execute("INSERT INTO t VALUES (CAST(X'46FC72' AS TEXT))");  // "Für" in Latin-1
  auto rows = db->query("SELECT s, typeof(s) AS type FROM t");
  const Record& r = *(*rows)[0].asRecord();
  EXPECT_EQ(r["type"].text(), "text");
  ASSERT_TRUE(r["s"].asBytes()) << r["s"].description();
  EXPECT_EQ(r["s"].asBytes()->view(), "F\xfcr");
}

TEST_F(SQLite, QueryErrorsCarryTheEngineMessage) {
  const std::string notADatabase = dir.file("plain.txt");
  std::FILE* f = std::fopen(notADatabase.c_str(), "w");
  ASSERT_TRUE(f);
  std::fputs("this is not an SQLite database file, only some text that is long enough to hold a header\n", f);
  std::fclose(f);
  auto db = client(notADatabase);
  try {
    db->query("SELECT * FROM sqlite_master");
    FAIL() << "a text file read as a database";
  } catch (const SQLException& e) {
    EXPECT_EQ(e.reason(), "Unable to prepare 'SELECT * FROM sqlite_master': file is not a database");
  }
}

TEST_F(SQLite, BLOBLiteralsAndBufferSplicing) {
  auto db = client(dir.file("b.db"));
  struct Case { std::string bytes; std::string literal; } cases[] = {
      {std::string("\x00\xab\xff", 3), "X'00ABFF'"},
      {"", "X''"},
      {"\x10", "X'10'"},
  };
  for (const auto& c : cases) {
    Ref<Bytes> b = Bytes::make(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(db->lengthOfEscapedBLOB(*b), c.literal.size());
    std::string out(c.literal.size() + 1, '#');
    EXPECT_EQ(db->copyEscapedBLOB(*b, out.data()), c.literal.size());
    EXPECT_EQ(out, c.literal + "#") << "no NUL or other byte written past the literal";
  }
  db->execute("CREATE TABLE t (a BLOB, b BLOB)");
  StatementList list = {Value::text("INSERT INTO t VALUES ('?'''?', '?'''?')"), Value::bytes("\x01", 1),
                        Value::bytes("\x02", 1)};
  db->executeStatement(list);
  auto rows = db->query("SELECT hex(a) AS a, hex(b) AS b FROM t");
  EXPECT_EQ((*(*rows)[0].asRecord())["a"].text(), "01");
  EXPECT_EQ((*(*rows)[0].asRecord())["b"].text(), "02");
  // The engine stops at a NUL: a marker after it would swallow its buffer.
  StatementList hidden = {Value::text(std::string_view("INSERT INTO t VALUES (1, 2);\0'?'''?'", 36)),
                          Value::bytes("\x03", 1)};
  EXPECT_THROW(db->executeStatement(hidden), InvalidArgumentException);
}

// Dates are stored as texts in the engine's own date format, in UTC to the
// microsecond, which its date functions read; numbers of seconds since 2001
// that earlier versions stored still read back as the same instants.
TEST_F(SQLite, DatesAreStoredInTheEnginesDateFormat) {
  using namespace std::chrono;
  auto db = client(dir.file("d.db"));
  db->execute("CREATE TABLE t (id INTEGER, d)");
  const sys_time<microseconds> last = sys_days(year(9999) / 12 / 31) + 23h + 59min + 59s + 999999us;
  const Value lastDate(Date::fromUnixMicroseconds(last.time_since_epoch().count(), TimeZone::fixed(-3600)));
  db->execute("INSERT INTO t VALUES (1, ", db->quote(lastDate), ")");
  db->execute(SQL("INSERT INTO t VALUES (2, $1)"), last);
  db->execute("INSERT INTO t VALUES (3, 90.5), (4, 90)");  // an earlier version's dates
  auto rows = db->query("SELECT d FROM t ORDER BY id");
  ASSERT_EQ(rows->size(), 4u);
  for (std::size_t i = 0; i < 2; ++i) {
    const Record& r = *(*rows)[i].asRecord();
    EXPECT_EQ(r["d"], Value::text("9999-12-31 23:59:59.999999")) << i;
    EXPECT_EQ(r.get<sys_time<microseconds>>("d"), last) << i;
  }
  const sys_time<microseconds> reference = sys_days(year(2001) / 1 / 1);
  EXPECT_EQ((*rows)[2].asRecord()->get<sys_time<microseconds>>("d"), reference + 90500ms);
  EXPECT_EQ((*rows)[3].asRecord()->get<sys_time<microseconds>>("d"), reference + 90s);
  std::size_t n = 0;
  for (auto [d] : db->stream<sys_time<microseconds>>("SELECT d FROM t ORDER BY id")) {
    EXPECT_EQ(d, n < 2 ? last : n == 2 ? reference + 90500ms : reference + 90s) << n;
    ++n;
  }
  // The texts sort as the instants do.
  db->execute(SQL("INSERT INTO t VALUES (5, $1), (6, $2)"), sys_days(year(1) / 1 / 1) + 1us,
              sys_days(year(2024) / 2 / 29) + 13h);
  auto sorted = db->query("SELECT id FROM t WHERE id IN (1, 5, 6) ORDER BY d");
  ASSERT_EQ(sorted->size(), 3u);
  EXPECT_EQ((*sorted)[0].asRecord()->get<int>("id"), 5);
  EXPECT_EQ((*sorted)[1].asRecord()->get<int>("id"), 6);
  EXPECT_EQ((*sorted)[2].asRecord()->get<int>("id"), 1);
  // The engine's date functions read them.
  EXPECT_EQ((*db->query("SELECT datetime(d, '+1 day') AS next FROM t WHERE id = 6"))[0].asRecord()->get<std::string>("next"),
            "2024-03-01 13:00:00");
  // What the format cannot hold is refused.
  EXPECT_THROW(db->quote(Value(Date::distantFuture())), InvalidArgumentException);
  EXPECT_THROW(db->execute(SQL("INSERT INTO t VALUES (7, $1)"), Value(Date::fromUnixMicroseconds(253402300800000000))),
               InvalidArgumentException);
}

TEST_F(SQLite, EmptyDatabaseSettingIsHandedToTheEngine) {
  // The engine takes "" as a private temporary database.
  auto db = client(std::string());
  EXPECT_TRUE(db->connect());
  EXPECT_EQ(db->query("SELECT 1 AS one")->size(), 1u);
}

}  // namespace
}  // namespace korvel
