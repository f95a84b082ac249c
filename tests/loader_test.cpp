// The bulk loader, COPY and prepared statements, run once per backend on the
// real engines. Each backend supplies how to reach it, how to end its
// connection from outside, and the few answers in which engines differ.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <functional>
#include <ostream>
#include <stdexcept>

#include "korvel/korvel.h"
#include "support/test_support.h"

namespace korvel {
namespace {

using namespace std::chrono;

struct Backend {
  std::string name;
  std::function<std::optional<KorvelConfig>(const test::TempDir&)> config;
  std::string blobType;
  std::string timeType;
  // Asked of the client before its load: what ends its connection from
  // another one. Empty for SQLite.
  std::function<std::function<void()>(Korvel& victim)> killer;
  // A failed COPY aborts the caller's transaction (PostgreSQL); else the
  // load's savepoint takes back only its own rows.
  bool failureAbortsCallersTransaction = false;
  bool hasCopy = false;
};

void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

// The SQL with the word `loaded` naming this process's table: ctest runs
// each case in a process of its own, side by side with others on the one
// test database.
std::string t(std::string_view sql) {
  static const std::string table = "loaded_" + std::to_string(getpid());
  std::string out;
  for (std::size_t pos = 0;;) {
    const std::size_t at = sql.find("loaded", pos);
    const auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    if (at == std::string_view::npos) return out.append(sql.substr(pos));
    const bool whole = (at == 0 || !word(sql[at - 1])) && (at + 6 == sql.size() || !word(sql[at + 6]));
    out.append(sql.substr(pos, at - pos)).append(whole ? table : "loaded");
    pos = at + 6;
  }
}

Value single(Korvel& db, const std::string& sql) {
  auto rows = db.query(sql);
  return rows->size() == 1 ? (*(*rows)[0].asRecord())[0] : Value();
}

std::int64_t count(Korvel& db) { return single(db, t("SELECT COUNT(*) FROM loaded")).get<std::int64_t>(); }

class Loading : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    auto config = GetParam().config(dir);
    if (!config) {
      if (test::underCI()) FAIL() << GetParam().name << " server settings missing under CI";
      GTEST_SKIP() << GetParam().name << " server not configured (run scripts/test)";
    }
    db = Korvel::create(*config);
    db->execute(t("DROP TABLE IF EXISTS loaded"));
    db->execute(t("CREATE TABLE loaded (id INTEGER, name VARCHAR(40), price DOUBLE PRECISION, data "),
                GetParam().blobType, ", at ", GetParam().timeType, ")");
  }
  void TearDown() override {
    if (!db) return;
    try {
      if (db->isInTransaction()) db->rollback();
      db->execute(t("DROP TABLE IF EXISTS loaded"));
    } catch (const Exception&) {
    }
  }
  test::TempDir dir;
  std::unique_ptr<Korvel> db;
};

const sys_time<microseconds> kWhen = sys_days(year(2024) / 2 / 29) + 13h + 45min + 123456us;

// Typed values go in as parameters do, texts (a CSV file's fields) as an
// INSERT converts them, and everything reads back exactly.
TEST_P(Loading, RowsGoInTypedAsParametersAre) {
  const std::string everyByte = [] {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    return bytes;
  }();
  Loader load = db->load(t("loaded"), {"id", "name", "price", "data", "at"});
  const std::string hostile = "tab\there\nline \\ back'slash \"quoted\" caf\xc3\xa9";
  for (int id = 1; id <= 3000; ++id)
    load.write(id, id == 7 ? hostile : "row " + std::to_string(id), id * 0.25,
               Value::bytes(everyByte.substr(static_cast<std::size_t>(id % 256))),
               id % 2 ? std::optional(kWhen + seconds(id)) : std::nullopt);
  const Value row[] = {Value::text("3001"), Value::text("from csv"), Value::text("2.5"), Value::null(), Value()};
  load.writeRow(row);
  EXPECT_EQ(load.finish(), 3001);
  EXPECT_FALSE(db->isInTransaction());
  EXPECT_EQ(count(*db), 3001);
  auto sum = single(*db, t("SELECT SUM(price) FROM loaded"));
  EXPECT_EQ(sum.get<double>(), 3000 * 3001 / 2 * 0.25 + 2.5);
  auto rows = db->query(t("SELECT id, name, price, data, at FROM loaded WHERE id IN (7, 8, 3001) ORDER BY id"));
  ASSERT_EQ(rows->size(), 3u);
  auto [id, name, price, data, at] = (*rows)[0].asRecord()->as<int, std::string, double, std::vector<std::byte>,
                                                               std::optional<sys_time<microseconds>>>();
  EXPECT_EQ(id, 7);
  EXPECT_EQ(name, hostile);
  EXPECT_EQ(price, 1.75);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.data()), data.size()), everyByte.substr(7));
  EXPECT_EQ(at, kWhen + 7s);
  EXPECT_EQ((*rows)[1].asRecord()->get<std::optional<sys_time<microseconds>>>("at"), std::nullopt);
  const Record& csv = *(*rows)[2].asRecord();
  EXPECT_EQ(csv.get<std::int64_t>("id"), 3001);
  EXPECT_EQ(csv.get<double>("price"), 2.5);
  EXPECT_EQ(csv.get<std::optional<std::string>>("data"), std::nullopt);
}

// A value that cannot be bound is refused before the engine sees it, naming
// the row and column; the row is not written and the load goes on.
TEST_P(Loading, BadValuesAreRefusedAndTheLoadGoesOn) {
  Loader load = db->load(t("loaded"), {"id", "name"});
  load.write(1, "one");
  try {
    load.write(2, std::string_view("caf\xe9"));
    FAIL() << "invalid UTF-8 was accepted";
  } catch (const InvalidArgumentException& e) {
    EXPECT_NE(e.reason().find("Row 2"), std::string::npos) << e.reason();
    EXPECT_NE(e.reason().find("name"), std::string::npos) << e.reason();
  }
  EXPECT_THROW(load.write(2), InvalidArgumentException);
  EXPECT_THROW(load.write(2, "two", 3), InvalidArgumentException);
  EXPECT_THROW(load.write(std::numeric_limits<std::uint64_t>::max(), "big"), InvalidArgumentException);
  // Refused by the engine's form (a PostgreSQL text holds no NUL): the load
  // goes on there too.
  if (GetParam().hasCopy) {
    EXPECT_THROW(load.write(2, std::string("a\0b", 3)), InvalidArgumentException);
  }
  // The connection carries only the load meanwhile.
  EXPECT_THROW(db->query("SELECT 1"), InternalInconsistencyException);
  load.write(2, "two");
  EXPECT_EQ(load.finish(), 2);
  EXPECT_THROW(load.write(3, "three"), InternalInconsistencyException);
  EXPECT_EQ(count(*db), 2);
  // Names are SQL names, never SQL.
  EXPECT_THROW(db->load(t("loaded; DROP TABLE loaded"), {"id"}), InvalidArgumentException);
  EXPECT_THROW(db->load(t("loaded"), {"id) SELECT 1 --"}), InvalidArgumentException);
  EXPECT_THROW(db->load(t("loaded"), {}), InvalidArgumentException);
  EXPECT_THROW(db->load("no_such_table", {"id"}).finish(), SQLException);
  EXPECT_EQ(count(*db), 2);
}

// A row the engine refuses fails the load with its number and the engine's
// reason, and none of the load's rows stay.
TEST_P(Loading, AFailingRowIsNamedAndNothingStays) {
  // Index names are the schema's: one of this process's own.
  db->execute("CREATE UNIQUE INDEX ", t("loaded"), "_id ON ", t("loaded"), " (id)");
  for (bool callersTransaction : {false, true}) {
    if (callersTransaction) {
      db->begin();
      db->execute(t("INSERT INTO loaded (id, name) VALUES (-1, 'the caller''s')"));
    }
    try {
      Loader load = db->load(t("loaded"), {"id", "name"});
      for (int id = 1; id <= 5000; ++id) load.write(id == 4321 ? 17 : id, "x");
      load.finish();
      FAIL() << "a duplicate key was accepted";
    } catch (const SQLException& e) {
      const Dictionary* info = e.userInfo().asDictionary();
      ASSERT_TRUE(info && info->contains(std::string(kRowKey))) << e.reason();
      EXPECT_EQ(info->get(std::string(kRowKey)).asInt64(), 4321) << e.reason();
      EXPECT_NE(e.reason().find("Row 4321"), std::string::npos) << e.reason();
      if (GetParam().name != "SQLite") {
        EXPECT_FALSE(e.sqlState().empty()) << e.reason();
      }
    }
    EXPECT_TRUE(db->connected());
    if (!callersTransaction) {
      EXPECT_FALSE(db->isInTransaction());
      EXPECT_EQ(count(*db), 0);
    } else if (GetParam().failureAbortsCallersTransaction) {
      EXPECT_EQ(db->transactionState(), TransactionState::Failed);
      db->rollback();
      EXPECT_EQ(count(*db), 0);
    } else {
      // Only the load's own rows went back; the caller's stay in its
      // transaction.
      EXPECT_TRUE(db->isInTransaction());
      EXPECT_EQ(count(*db), 1);
      db->commit();
      EXPECT_EQ(count(*db), 1);
    }
  }
}

// Leaving a load unfinished takes it back; a load inside the caller's
// transaction belongs to it.
TEST_P(Loading, UnfinishedLoadsLeaveNothing) {
  {
    Loader load = db->load(t("loaded"), {"id"});
    for (int id = 1; id <= 20000; ++id) load.write(id);
  }
  EXPECT_FALSE(db->isInTransaction());
  EXPECT_EQ(count(*db), 0);
  EXPECT_THROW(
      {
        Loader load = db->load(t("loaded"), {"id"});
        load.write(1);
        throw std::runtime_error("the caller's own failure");
      },
      std::runtime_error);
  EXPECT_EQ(count(*db), 0);
  db->begin();
  Loader load = db->load(t("loaded"), {"id"});
  load.write(1);
  load.write(2);
  EXPECT_EQ(load.finish(), 2);
  EXPECT_TRUE(db->isInTransaction());
  EXPECT_EQ(count(*db), 2);
  db->rollback();
  EXPECT_EQ(count(*db), 0);
}

// The connection lost mid-load: the caller is told, the client is
// disconnected, and the table holds nothing of the load.
TEST_P(Loading, ALostConnectionMidLoadLeavesNothing) {
  if (!GetParam().killer) GTEST_SKIP() << "no connection to lose";
  const std::function<void()> kill = GetParam().killer(*db);
  Loader load = db->load(t("loaded"), {"id", "name"});
  for (int id = 1; id <= 1000; ++id) load.write(id, "before");
  kill();
  EXPECT_THROW(
      {
        for (int id = 1001; id <= 200000; ++id) load.write(id, std::string(30, 'x'));
        load.finish();
      },
      SQLConnectionException);
  EXPECT_FALSE(db->connected());
  EXPECT_EQ(count(*db), 0);
}

// A kept statement gives what query() and execute() give for the same
// statement and parameters, and outlives disconnections.
TEST_P(Loading, PreparedStatementsGiveWhatQueryGives) {
  PreparedStatement add = db->prepare(t("INSERT INTO loaded (id, name, price, at) VALUES ($1, $2, $3, $4)"));
  for (int id = 1; id <= 100; ++id) add.execute(id, "n" + std::to_string(id), id / 8.0, kWhen);
  add.execute(101, nullptr, std::optional<double>(), nullptr);
  const std::string byId = t("SELECT id, name, price, at, id * 2 AS twice FROM loaded WHERE id = $1");
  PreparedStatement select = db->prepare(byId);
  for (int id : {1, 42, 101, 500}) {
    Ref<List> kept = select.query(id);
    Ref<List> fresh = db->query(byId, id);
    ASSERT_EQ(kept->size(), fresh->size()) << id;
    for (std::size_t r = 0; r < kept->size(); ++r)
      for (std::size_t c = 0; c < 5; ++c) {
        const Value& a = (*(*kept)[r].asRecord())[c];
        const Value& b = (*(*fresh)[r].asRecord())[c];
        EXPECT_EQ(a.kind(), b.kind()) << id << " column " << c;
        EXPECT_EQ(a.description(), b.description()) << id << " column " << c;
      }
  }
  EXPECT_EQ((*select.query(42))[0].asRecord()->get<double>("price"), 5.25);
  EXPECT_THROW(select.query(), InvalidArgumentException);
  EXPECT_THROW(select.query(1, 2), InvalidArgumentException);
  EXPECT_THROW(db->prepare("SELECT $2"), InvalidArgumentException);
  // Types may change between calls; a statement error leaves it usable.
  EXPECT_EQ(select.query(std::int64_t{42})->size(), 1u);
  EXPECT_EQ(select.query("42")->size(), 1u);
  PreparedStatement bad = db->prepare("SELECT * FROM no_such_table WHERE id = $1");
  EXPECT_THROW(bad.query(1), SQLException);
  EXPECT_EQ(select.query(42)->size(), 1u);
  std::int64_t sum = 0;
  PreparedStatement upTo = db->prepare(t("SELECT id FROM loaded WHERE id <= $1 ORDER BY id"));
  for (auto [id] : upTo.stream<std::int64_t>(7)) sum += id;
  EXPECT_EQ(sum, 28);
  db->disconnect();
  EXPECT_EQ(select.query(3)->size(), 1u);
  add.execute(102, "after", 1.0, kWhen);
  EXPECT_EQ(count(*db), 102);
}

TEST_P(Loading, APreparedStatementOutlivingItsClientRaises) {
  PreparedStatement select = db->prepare(t("SELECT id FROM loaded WHERE id = $1"));
  EXPECT_EQ(select.query(1)->size(), 0u);
  db->execute(t("DROP TABLE loaded"));
  db.reset();
  EXPECT_THROW(select.query(1), InternalInconsistencyException);
}

// COPY on the engines that have it; the others say they have none.
TEST_P(Loading, CopyInAndOut) {
  if (!GetParam().hasCopy) {
    EXPECT_THROW(db->copyIn(t("COPY loaded FROM STDIN")), InternalInconsistencyException);
    EXPECT_THROW(db->copyOut(t("COPY loaded TO STDOUT"), [](std::string_view) {}), InternalInconsistencyException);
    return;
  }
  CopyIn copy = db->copyIn(t("COPY loaded (id, name) FROM STDIN (FORMAT csv)"));
  // A row may span writes.
  for (std::string_view piece : {"1,pe", "ar\n2,\"plum, red\"\n3", ",fig\n"}) copy.write(piece);
  EXPECT_EQ(copy.finish(), 3);
  std::string out;
  EXPECT_EQ(db->copyOut(t("COPY (SELECT id, name FROM loaded ORDER BY id) TO STDOUT"),
                        [&](std::string_view data) { out.append(data); }),
            3);
  EXPECT_EQ(out, "1\tpear\n2\tplum, red\n3\tfig\n");
  // Bad data: the engine's error, nothing of that COPY, the client usable.
  CopyIn bad = db->copyIn(t("COPY loaded (id) FROM STDIN"));
  bad.write("4\nnot a number\n");
  try {
    bad.finish();
    FAIL() << "bad data was accepted";
  } catch (const SQLException& e) {
    EXPECT_EQ(e.sqlState(), "22P02") << e.reason();
  }
  {
    CopyIn abandoned = db->copyIn(t("COPY loaded (id) FROM STDIN"));
    abandoned.write("5\n6\n");
  }
  EXPECT_EQ(count(*db), 3);
  // A sink that raises cancels the COPY; the client stays usable.
  EXPECT_THROW(db->copyOut("COPY (SELECT g FROM generate_series(1, 100000) g) TO STDOUT",
                           [](std::string_view) { throw std::runtime_error("enough"); }),
               std::runtime_error);
  EXPECT_EQ(count(*db), 3);
  EXPECT_THROW(db->copyIn("SELECT 1"), InvalidArgumentException);
  EXPECT_THROW(db->copyIn(t("COPY loaded TO STDOUT")), InvalidArgumentException);
  EXPECT_THROW(db->copyOut(t("COPY loaded FROM STDIN"), [](std::string_view) {}), InvalidArgumentException);
  EXPECT_THROW(db->copyIn("COPY no_such_table FROM STDIN"), SQLException);
  EXPECT_EQ(count(*db), 3);
}

std::optional<KorvelConfig> pgConfig(const std::string& backend) {
  auto server = test::pgServer();
  if (!server) return std::nullopt;
  return server->config(backend, test::uniqueName("loader"));
}

std::function<void()> terminatePostgres(Korvel& victim) {
  const std::int64_t pid = single(victim, "SELECT pg_backend_pid()").get<std::int64_t>();
  return [pid] {
    auto server = test::pgServer();
    auto admin = Korvel::create(
        {.backend = "Postgres", .database = server->tcpDatabase(server->database), .user = server->userTrust});
    admin->query("SELECT pg_terminate_backend(" + std::to_string(pid) + ", 5000)");
  };
}

std::function<void()> killMySQL(Korvel& victim) {
  const std::int64_t id = single(victim, "SELECT CONNECTION_ID()").get<std::int64_t>();
  return [id] {
    auto server = test::mysqlServer();
    Korvel::create(server->adminConfig())->execute("KILL ", id);
  };
}

INSTANTIATE_TEST_SUITE_P(
    Backends, Loading,
    ::testing::Values(
        Backend{"SQLite",
                [](const test::TempDir& dir) -> std::optional<KorvelConfig> {
                  return KorvelConfig{.backend = "SQLite", .database = dir.file("loader.db")};
                },
                "BLOB", "REAL", nullptr, false, false},
        Backend{"Postgres", [](const test::TempDir&) { return pgConfig("Postgres"); }, "bytea", "timestamptz",
                terminatePostgres, true, true},
        Backend{"ECPG", [](const test::TempDir&) { return pgConfig("ECPG"); }, "bytea", "timestamptz",
                terminatePostgres, true, true},
        Backend{"MySQL",
                [](const test::TempDir&) -> std::optional<KorvelConfig> {
                  auto server = test::mysqlServer();
                  if (!server) return std::nullopt;
                  return server->config(server->privateDatabase(), "loader");
                },
                "LONGBLOB", "TIMESTAMP(6) NULL", killMySQL,
                false, false}),
    [](const ::testing::TestParamInfo<Backend>& info) { return info.param.name; });

}  // namespace
}  // namespace korvel
