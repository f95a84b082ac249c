// Behaviour that every backend shares, run once per backend. Each backend
// supplies only how to reach it and the few answers in which engines differ;
// engine-only cases live in that backend's own test file.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "korvel/date.h"
#include "korvel/korvel.h"
#include "korvel/pool.h"
#include "support/test_support.h"

namespace korvel {
namespace {

struct Backend {
  std::string name;
  // The configuration of a client, or nothing when the engine is not there.
  std::function<std::optional<KorvelConfig>(const test::TempDir&)> config;
  std::string blobType;     // column type for byte buffers
  bool countsRows;          // execute returns affected rows (else -1)
  bool nullIsMarker;        // SQL NULL comes back as the null marker (else empty)
  std::string uniqueViolation;  // the SQLSTATE of a duplicate key (empty: none given)
  std::int32_t duplicateKeyNumber = 0;  // the engine's error number of it (0: none given)
  std::string timestampType = "TEXT";   // a column that keeps every instant of 0001-9999 to the microsecond
  bool interleavesStatements = true;    // statements may run in a stream's loop
};

void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

class Conformance : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    auto config = GetParam().config(dir);
    if (!config) {
      if (test::underCI()) FAIL() << GetParam().name << " server settings missing under CI";
      GTEST_SKIP() << GetParam().name << " server not configured (run scripts/test)";
    }
    db = Korvel::create(*config);
    db->execute("DROP TABLE IF EXISTS conformance");
    // Temporary: the server backends share one test database, and test
    // programs run side by side.
    db->execute("CREATE TEMPORARY TABLE conformance (id INTEGER, name VARCHAR(40), data ", GetParam().blobType, ")");
  }
  void TearDown() override {
    if (db) {
      try { db->execute("DROP TABLE IF EXISTS conformance"); } catch (const Exception&) {}
    }
  }
  test::TempDir dir;
  std::unique_ptr<Korvel> db;
};

TEST_P(Conformance, ConnectDisconnectReconnect) {
  EXPECT_TRUE(db->connected());
  db->disconnect();
  EXPECT_FALSE(db->connected());
  EXPECT_TRUE(db->connect());
  EXPECT_EQ(db->query("SELECT 1 AS one")->size(), 1u);
}

TEST_P(Conformance, StatementsAndQueriesRoundTripValues) {
  std::int64_t n = db->execute("INSERT INTO conformance VALUES (1, ", db->quote(Value::text("o'neil \\ x")), ", NULL), (2, ",
                               db->quote(Value::text("\xc3\xa9t\xc3\xa9")), ", NULL)");
  EXPECT_EQ(n, GetParam().countsRows ? 2 : -1);
  auto rows = db->query("SELECT id, name, data FROM conformance ORDER BY id");
  ASSERT_EQ(rows->size(), 2u);
  const Record& r0 = *(*rows)[0].asRecord();
  EXPECT_EQ(r0["id"].description(), "1");
  EXPECT_EQ(r0["name"].text(), "o'neil \\ x");
  EXPECT_EQ((*(*rows)[1].asRecord())["name"].text(), "\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(r0["data"].isNull(), GetParam().nullIsMarker);
  EXPECT_EQ(r0["data"].isEmpty(), !GetParam().nullIsMarker);
}

TEST_P(Conformance, BLOBMarkersCarryEveryByte) {
  std::string everyByte;
  for (int i = 0; i < 256; ++i) everyByte.push_back(static_cast<char>(i));
  db->execute("INSERT INTO conformance VALUES (1, 'a', ", Value::bytes(everyByte), "), (2, 'b', ",
              Value::bytes("", 0), ")");
  auto rows = db->query("SELECT data FROM conformance ORDER BY id");
  ASSERT_EQ(rows->size(), 2u);
  const Bytes* first = (*(*rows)[0].asRecord())["data"].asBytes();
  const Bytes* second = (*(*rows)[1].asRecord())["data"].asBytes();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->view(), everyByte);
  EXPECT_EQ(second->length(), 0u);
}

// Texts that hold the backends' BLOB markers, or make them when quoted,
// beside byte buffers in one statement: each buffer goes where execute()
// put it, never into a text.
TEST_P(Conformance, QuotedTextsBesideByteBuffersStayIntact) {
  const char* texts[] = {"'", "'edge'", "'?'''?'", "x'''y", "''"};
  int id = 0;
  for (const char* text : texts)
    db->execute("INSERT INTO conformance VALUES (", ++id, ", ", db->quote(text), ", ", Value::bytes(text), ")");
  auto rows = db->query("SELECT name, data FROM conformance ORDER BY id");
  ASSERT_EQ(rows->size(), std::size(texts));
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    const Record& r = *(*rows)[i].asRecord();
    EXPECT_EQ(r["name"].text(), texts[i]) << i;
    ASSERT_TRUE(r["data"].asBytes()) << i;
    EXPECT_EQ(r["data"].asBytes()->view(), texts[i]) << i;
  }
}

TEST_P(Conformance, ErrorsAreSQLExceptionsAndKeepTheConnection) {
  EXPECT_THROW(db->execute("INSERT INTO no_such_table VALUES (1)"), SQLException);
  EXPECT_THROW(db->query("SELECT * FROM no_such_table"), SQLException);
  EXPECT_TRUE(db->connected());
  EXPECT_EQ(db->query("SELECT 1 AS one")->size(), 1u);
  EXPECT_THROW(db->execute(""), InternalInconsistencyException);
}

// Applications tell errors apart by the engine's SQLSTATE and number, not by
// parsing message texts.
TEST_P(Conformance, ErrorsCarryTheEnginesSQLState) {
  db->execute("CREATE UNIQUE INDEX conformance_id ON conformance (id)");
  db->execute("INSERT INTO conformance VALUES (1, 'a', NULL)");
  try {
    db->execute("INSERT INTO conformance VALUES (1, 'b', NULL)");
    FAIL() << "a duplicate key was accepted";
  } catch (const SQLException& e) {
    EXPECT_EQ(e.sqlState(), GetParam().uniqueViolation) << e.reason();
    EXPECT_EQ(e.errorNumber(), GetParam().duplicateKeyNumber) << e.reason();
  }
}

// The same code reads the same C++ values on every backend, whatever kind
// each engine gives them as (literal texts, numbers, "YES", 1).
TEST_P(Conformance, TypedAccessGivesTheSameValuesEverywhere) {
  auto rows = db->query("SELECT 42 AS i, 4294967297 AS big, 1.5 AS d, 'x' AS s, NULL AS n, 1 = 1 AS b");
  const Record& r = *(*rows)[0].asRecord();
  EXPECT_EQ(r.get<int>("i"), 42);
  EXPECT_EQ(r.get<std::int64_t>("big"), 4294967297);
  EXPECT_THROW(r.get<std::int32_t>("big"), InvalidArgumentException);
  EXPECT_EQ(r.get<double>("d"), 1.5);
  EXPECT_THROW(r.get<int>("d"), InvalidArgumentException);
  EXPECT_EQ(r.get<std::string>("s"), "x");
  EXPECT_EQ(r.get<std::string>("i"), "42");
  EXPECT_EQ(r.get<std::optional<int>>("n"), std::nullopt);
  EXPECT_THROW(r.get<int>("n"), InvalidArgumentException);
  EXPECT_TRUE(r.get<bool>("b"));
  EXPECT_THROW(r.get<int>("nosuch"), InvalidArgumentException);
  auto [i, big, d, text, none, yes] =
      r.as<std::int16_t, std::uint64_t, float, std::string_view, std::optional<std::string>, bool>();
  EXPECT_EQ(i, 42);
  EXPECT_EQ(big, 4294967297u);
  EXPECT_EQ(d, 1.5f);
  EXPECT_EQ(text, "x");
  EXPECT_EQ(none, std::nullopt);
  EXPECT_TRUE(yes);

}

// Every instant from the first microsecond of 0001 to the last of 9999 goes
// in through quote() and through a parameter and comes back to the
// microsecond, through get<T> and stream<T...> alike.
TEST_P(Conformance, TimePointsRoundTripToTheMicrosecond) {
  using namespace std::chrono;
  using Micros = sys_time<microseconds>;
  const Micros instants[] = {
      sys_days(year(1) / 1 / 1) + 1us,
      sys_days(year(1969) / 12 / 31) + 23h + 59min + 59s + 999999us,
      sys_days(year(2024) / 2 / 29) + 13h + 45min + 123456us,
      sys_days(year(2250) / 6 / 1) + 12h + 1us,
      sys_days(year(4000) / 12 / 31) + 23h + 59min + 59s + 999999us,
      sys_days(year(9999) / 12 / 31) + 23h + 59min + 59s + 999999us,
  };
  db->execute("CREATE TEMPORARY TABLE conformance_times (id INTEGER, quoted ", GetParam().timestampType, ", bound ",
              GetParam().timestampType, ")");
  int id = 0;
  for (const Micros& when : instants) {
    // Quoted in a zone east of UTC, so that the offset must be applied.
    const Value date(Date::fromUnixMicroseconds(when.time_since_epoch().count(), TimeZone::fixed(7200)));
    const std::string insert = "INSERT INTO conformance_times VALUES ($1, " + db->quote(date) + ", $2)";
    db->execute(SQL(insert), ++id, when);
  }
  auto rows = db->query("SELECT quoted, bound FROM conformance_times ORDER BY id");
  ASSERT_EQ(rows->size(), std::size(instants));
  std::size_t i = 0;
  for (const Value& row : *rows) {
    const auto [quoted, bound] = row.asRecord()->as<Micros, Micros>();
    EXPECT_EQ(quoted, instants[i]) << i;
    EXPECT_EQ(bound, instants[i]) << i;
    ++i;
  }
  i = 0;
  for (auto [quoted, bound] : db->stream<Micros, Micros>("SELECT quoted, bound FROM conformance_times ORDER BY id")) {
    EXPECT_EQ(quoted, instants[i]) << i;
    EXPECT_EQ(bound, instants[i]) << i;
    ++i;
  }
  EXPECT_EQ(i, std::size(instants));
  // What a time point cannot say exactly is refused, never cut: a fraction
  // finer than a microsecond going in, and one finer than seconds coming out.
  EXPECT_THROW(db->query("SELECT 1 AS one WHERE $1 IS NOT NULL", sys_time<nanoseconds>(1ns)), InvalidArgumentException);
  EXPECT_THROW((*rows)[2].asRecord()->get<sys_seconds>("bound"), InvalidArgumentException);
  EXPECT_THROW((*rows)[0].asRecord()->get<sys_time<milliseconds>>("bound"), InvalidArgumentException);
  db->execute("DROP TABLE conformance_times");
}

// ---- The conversion table (korvel/convert.h) ----------------------------------

// One SQL value as each engine makes it; empty where the engine has no such
// value (MySQL and SQLite have no booleans, NaN or -0, SQLite no float4).
struct SqlValue {
  std::string postgres, mysql, sqlite;
};

bool sameValue(double a, double b) { return std::isnan(a) ? std::isnan(b) : a == b && std::signbit(a) == std::signbit(b); }
template <class T>
bool sameValue(const T& a, const T& b) { return a == b; }

// What a converted value is compared as: views copied.
template <class W, class T>
W held(const T& got) {
  if constexpr (std::is_same_v<T, std::span<const std::byte>>) return W(got.begin(), got.end());
  else return W(got);
}

class ConversionTable : public Conformance {
 protected:
  const std::string& sql(const SqlValue& value) const {
    const std::string& backend = GetParam().name;
    return backend == "SQLite" ? value.sqlite : backend == "MySQL" ? value.mysql : value.postgres;
  }
  // Converts `value` to T by get<T> on a query's record and by a typed
  // stream, and expects `want` from both (nothing: both refuse).
  template <class T, class W = T>
  void expect(const SqlValue& value, const std::optional<W>& want) {
    const std::string& expression = sql(value);
    if (expression.empty()) return;
    const std::string select = "SELECT " + expression + " AS v";
    SCOPED_TRACE(select + " into " + ::testing::internal::GetTypeName<T>());
    auto rows = db->query(select);
    ASSERT_EQ(rows->size(), 1u);
    check(want, [&] { return held<W>((*rows)[0].asRecord()->get<T>("v")); }, "get<T>");
    check(want, [&] {
      std::optional<W> got;
      for (auto [v] : db->stream<T>(select)) got.emplace(held<W>(v));
      return got.value();
    }, "stream<T>");
    EXPECT_TRUE(db->connected());
  }

 private:
  template <class W, class Read>
  void check(const std::optional<W>& want, Read read, const char* path) {
    if (!want) {
      EXPECT_THROW(read(), InvalidArgumentException) << path;
      return;
    }
    try {
      const W got = read();
      EXPECT_TRUE(sameValue(got, *want)) << path << " gave " << ::testing::PrintToString(got);
    } catch (const Exception& e) {
      ADD_FAILURE() << path << " raised " << e.reason();
    }
  }
};

using Bytes = std::vector<std::byte>;
Bytes bytesOf(std::string_view text) {
  Bytes out;
  for (char c : text) out.push_back(static_cast<std::byte>(c));
  return out;
}
constexpr std::nullopt_t refused = std::nullopt;

// Each source kind into each C++ type, on both paths, from values each
// engine makes: the same answer everywhere.
TEST_P(ConversionTable, IntegersAndBooleans) {
  const SqlValue i42{"42", "42", "42"}, one{"1", "1", "1"}, big{"9007199254740993::int8", "9007199254740993",
                                                                 "9007199254740993"};
  const SqlValue minus{"-129", "-129", "-129"}, yes{"true", "", ""}, no{"false", "", ""};
  expect<bool>(one, std::optional<bool>(true));
  expect<bool>(i42, std::optional<bool>(refused));
  expect<std::int8_t>(i42, std::optional<std::int8_t>(42));
  expect<std::int8_t>(minus, std::optional<std::int8_t>(refused));
  expect<std::uint64_t>(minus, std::optional<std::uint64_t>(refused));
  expect<std::int64_t>(big, std::optional<std::int64_t>(9007199254740993));
  expect<double>(big, std::optional<double>(refused));  // not exact in a double
  expect<double>(i42, std::optional<double>(42));
  expect<float>(i42, std::optional<float>(42));
  expect<std::string>(big, std::optional<std::string>("9007199254740993"));
  expect<std::string_view, std::string>(i42, std::optional<std::string>(refused));  // a number
  expect<Bytes>(i42, std::optional<Bytes>(refused));
  // Booleans: "YES"/"NO" on PostgreSQL, its boolean on ECPG, alike.
  expect<bool>(yes, std::optional<bool>(true));
  expect<bool>(no, std::optional<bool>(false));
  expect<std::int32_t>(yes, std::optional<std::int32_t>(refused));
  expect<double>(yes, std::optional<double>(refused));
  expect<std::string>(yes, std::optional<std::string>("YES"));
  expect<std::string_view, std::string>(no, std::optional<std::string>("NO"));
}

TEST_P(ConversionTable, FloatsAndDecimals) {
  const double inf = std::numeric_limits<double>::infinity();
  const SqlValue min{"(-9223372036854775808)::float8", "CAST(-9223372036854775808 AS DOUBLE)",
                     "CAST(-9223372036854775808 AS REAL)"};
  const SqlValue f4{"0.1::float4", "CAST(0.1 AS FLOAT)", ""}, oneFloat{"1.0::float8", "CAST(1 AS DOUBLE)", "1.0"};
  const SqlValue half{"0.5::float8", "CAST(0.5 AS DOUBLE)", "0.5"}, big{"1e5::float8", "1e5", "1e5"};
  const SqlValue minusZero{"'-0'::float8", "", ""}, nan{"'NaN'::float8", "", ""}, infinity{"'Infinity'::float8", "", "9e999"};
  const SqlValue decimal{"12.50::numeric", "CAST(12.50 AS DECIMAL(10,2))", ""};
  const SqlValue whole{"12.00::numeric(10,2)", "CAST(12 AS DECIMAL(10,2))", ""};
  expect<std::int64_t>(min, std::optional<std::int64_t>(INT64_MIN));
  expect<std::uint64_t>(min, std::optional<std::uint64_t>(refused));
  expect<double>(f4, std::optional<double>(0.1));  // the decimal the engine shows
  expect<float>(f4, std::optional<float>(0.1f));
  expect<std::string>(f4, std::optional<std::string>("0.1"));
  expect<bool>(oneFloat, std::optional<bool>(true));
  expect<std::int32_t>(oneFloat, std::optional<std::int32_t>(1));
  expect<bool>(half, std::optional<bool>(refused));
  expect<std::int32_t>(half, std::optional<std::int32_t>(refused));
  expect<std::string>(big, std::optional<std::string>("100000"));
  expect<std::string_view, std::string>(half, std::optional<std::string>(refused));
  expect<double>(minusZero, std::optional<double>(-0.0));
  expect<std::string>(minusZero, std::optional<std::string>("-0"));
  expect<bool>(minusZero, std::optional<bool>(false));
  expect<double>(nan, std::optional<double>(std::nan("")));
  expect<std::string>(nan, std::optional<std::string>("NaN"));
  expect<std::int64_t>(nan, std::optional<std::int64_t>(refused));
  expect<double>(infinity, std::optional<double>(inf));
  expect<float>(infinity, std::optional<float>(std::numeric_limits<float>::infinity()));
  expect<std::int64_t>(infinity, std::optional<std::int64_t>(refused));
  expect<std::string>(decimal, std::optional<std::string>("12.50"));
  expect<double>(decimal, std::optional<double>(12.5));
  expect<std::int32_t>(decimal, std::optional<std::int32_t>(refused));
  expect<std::int32_t>(whole, std::optional<std::int32_t>(12));
}

TEST_P(ConversionTable, TextsBytesListsAndNull) {
  const SqlValue text{"'caf\xc3\xa9'::text", "'caf\xc3\xa9'", "'caf\xc3\xa9'"}, number{"'42'::text", "'42'", "'42'"};
  const SqlValue withNul{"", "CONCAT('a', CHAR(0 USING utf8mb4), 'b')", "'a' || char(0) || 'b'"};
  const SqlValue blob{"'\\x00ff'::bytea", "X'00FF'", "X'00FF'"}, null{"NULL::int", "NULL", "NULL"};
  const SqlValue ints{"'{1,NULL,3}'::int[]", "", ""}, nested{"'{{1,2},{3,4}}'::int4[]", "", ""};
  const SqlValue bounded{"'[0:1]={1,2}'::int[]", "", ""};
  expect<std::string>(text, std::optional<std::string>("caf\xc3\xa9"));
  expect<std::string_view, std::string>(text, std::optional<std::string>("caf\xc3\xa9"));
  expect<std::int32_t>(text, std::optional<std::int32_t>(refused));
  expect<std::int32_t>(number, std::optional<std::int32_t>(42));  // a text of digits reads as its number
  expect<Bytes>(text, std::optional<Bytes>(refused));
  expect<std::string>(withNul, std::optional<std::string>(std::string("a\0b", 3)));
  expect<std::string_view, std::string>(withNul, std::optional<std::string>(std::string("a\0b", 3)));
  expect<Bytes>(blob, std::optional<Bytes>(bytesOf(std::string_view("\x00\xff", 2))));
  expect<std::span<const std::byte>, Bytes>(blob, std::optional<Bytes>(bytesOf(std::string_view("\x00\xff", 2))));
  expect<std::string>(blob, std::optional<std::string>(refused));
  expect<std::optional<int>>(null, std::optional<std::optional<int>>(std::optional<int>()));
  expect<int>(null, std::optional<int>(refused));
  expect<std::string>(null, std::optional<std::string>(refused));
  // Arrays are lists on Postgres and ECPG alike; with explicit bounds, texts.
  using Ints = std::vector<std::optional<int>>;
  expect<Ints>(ints, std::optional<Ints>(Ints{1, std::nullopt, 3}));
  expect<std::vector<int>>(ints, std::optional<std::vector<int>>(refused));
  expect<std::vector<std::vector<int>>>(nested, std::optional<std::vector<std::vector<int>>>({{1, 2}, {3, 4}}));
  expect<std::string>(nested, std::optional<std::string>(refused));
  expect<std::string>(bounded, std::optional<std::string>("[0:1]={1,2}"));
}

TEST_P(Conformance, TransactionsCommitAndRollBack) {
  db->begin();
  db->execute("INSERT INTO conformance VALUES (1, 'gone', NULL)");
  db->rollback();
  db->begin();
  db->execute("INSERT INTO conformance VALUES (2, 'kept', NULL)");
  db->commit();
  auto rows = db->query("SELECT name FROM conformance");
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*(*rows)[0].asRecord())["name"].text(), "kept");
}

// A lease that ends inside a transaction (open, or aborted by an error) has
// it rolled back, with a debug line: the next lease starts outside one, and
// its statements commit on their own.
TEST_P(Conformance, ALeaseEndedInsideATransactionRollsItBack) {
  KorvelConfig config = *GetParam().config(dir);
  config.debugging = 1;
  test::CapturedLog log;  // before the pool, whose clients write to it until they go
  KorvelPool pool(config, 1);
  {
    auto lease = pool.acquire(5);
    log.attach(*lease);
    lease->execute("CREATE TEMPORARY TABLE conformance_lease (id INTEGER)");
    lease->begin();
    lease->execute("INSERT INTO conformance_lease VALUES (1)");
  }
  EXPECT_TRUE(log.contains("Rolling back the open transaction of")) << "no debug line";
  {
    auto lease = pool.acquire(5);
    EXPECT_FALSE(lease->isInTransaction());
    lease->execute("INSERT INTO conformance_lease VALUES (2)");
    lease->begin();
    EXPECT_THROW(lease->execute("INSERT INTO no_such_table VALUES (3)"), SQLException);
  }
  auto lease = pool.acquire(5);
  EXPECT_EQ(lease->transactionState(), TransactionState::Idle);
  auto rows = lease->query("SELECT id FROM conformance_lease");
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].asRecord()->get<int>("id"), 2);
}

// The runner commits what its body did and gives what the body returned;
// any error that the engine does not ask to retry rolls back and reaches
// the caller unchanged, after one run; a transaction open already is left
// alone.
TEST_P(Conformance, TheTransactionRunnerCommitsOrRollsBack) {
  EXPECT_EQ(db->transaction([](Korvel& tx) {
    tx.execute("INSERT INTO conformance VALUES (1, 'kept', NULL)");
    return 7;
  }),
            7);
  EXPECT_FALSE(db->isInTransaction());

  int runs = 0;
  EXPECT_THROW(db->transaction([&](Korvel& tx) {
    ++runs;
    tx.execute("INSERT INTO conformance VALUES (2, 'gone', NULL)");
    throw std::runtime_error("the application's own failure");
  }),
               std::runtime_error);
  EXPECT_THROW(db->transaction([&](Korvel& tx) {
    ++runs;
    tx.execute("INSERT INTO conformance VALUES (3, 'gone', NULL)");
    tx.execute("INSERT INTO no_such_table VALUES (1)");
  }),
               SQLException);
  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(db->isInTransaction());

  db->begin();
  db->execute("INSERT INTO conformance VALUES (4, 'caller', NULL)");
  EXPECT_THROW(db->transaction([&](Korvel&) { ++runs; }), InternalInconsistencyException);
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(db->isInTransaction());
  db->commit();

  auto rows = db->query("SELECT id FROM conformance ORDER BY id");
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].asRecord()->get<int>("id"), 1);
  EXPECT_EQ((*rows)[1].asRecord()->get<int>("id"), 4);
}

// An error that asks for a retry (SQLSTATE 40001, here raised by the body
// itself) runs the body again, after a rollback, as often as the attempts
// allow; then the last one reaches the caller.
TEST_P(Conformance, TheTransactionRunnerRetriesWhatTheEngineAsksToRetry) {
  auto serializationFailure = [] {
    auto info = makeRef<Dictionary>(1);
    info->set(std::string(kSQLStateKey), Value::text("40001"));
    return SQLException("could not serialize access", Value(info));
  };
  int runs = 0;
  db->transaction(
      [&](Korvel& tx) {
        tx.execute("INSERT INTO conformance VALUES (", ++runs, ", NULL, NULL)");
        if (runs < 3) throw serializationFailure();
      },
      {.attempts = 3, .backoff = 0.001});
  auto rows = db->query("SELECT id FROM conformance");
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].asRecord()->get<int>("id"), 3);

  runs = 0;
  try {
    db->transaction([&](Korvel&) {
      ++runs;
      throw serializationFailure();
    }, {.attempts = 4, .backoff = 0.001});
    ADD_FAILURE() << "no exception";
  } catch (const SQLException& e) {
    EXPECT_EQ(e.sqlState(), "40001");
  }
  EXPECT_EQ(runs, 4);
  EXPECT_FALSE(db->isInTransaction());
}

// Texts that break out of a literal that is quoted carelessly: each must come
// back exactly as written, and the canary table must survive.
TEST_P(Conformance, HostileTextsRoundTripThroughQuoting) {
  const char* hostile[] = {
      "\\' or 1=1 -- ",   "'); DROP TABLE conformance_canary; --", "\\'); DROP TABLE conformance_canary; --",
      "\\",               "trailing\\",                          "\\\\'",
      "''",                 "\"double\" \\\"",                 "line\nfeed\r\ttab\x1a",
      "caf\xc3\xa9 \xf0\x9f\x98\x80", "%_*?",                       "$$ $1 :name ?",
  };
  db->execute("DROP TABLE IF EXISTS conformance_canary");
  db->execute("CREATE TEMPORARY TABLE conformance_canary (id INTEGER)");
  int id = 0;
  for (const char* text : hostile)
    db->execute("INSERT INTO conformance VALUES (", ++id, ", ", db->quote(text), ", NULL)");
  auto rows = db->query("SELECT id, name FROM conformance ORDER BY id");
  ASSERT_EQ(rows->size(), std::size(hostile));
  for (std::size_t i = 0; i < std::size(hostile); ++i)
    EXPECT_EQ((*(*rows)[i].asRecord())["name"].text(), hostile[i]) << i;
  EXPECT_EQ(db->query("SELECT id FROM conformance_canary")->size(), 0u);  // still there
  db->execute("DROP TABLE conformance_canary");
}

// Bytes that are not UTF-8 and statements with a NUL are refused before
// anything reaches the engine, never turned into NULL or cut short.
TEST_P(Conformance, BadTextIsRefusedNotCutOrNulled) {
  EXPECT_THROW(db->quote(std::string_view("caf\xe9")), InvalidArgumentException);
  const char statement[] = "INSERT INTO conformance VALUES (1, 'a', NULL)\0, (2, 'b', NULL)";
  const std::string withNUL(statement, sizeof statement - 1);
  EXPECT_THROW(db->execute(withNUL), InvalidArgumentException);
  EXPECT_THROW(db->query(std::string_view("SELECT 1\0; SELECT 2", 20)), InvalidArgumentException);
  EXPECT_EQ(db->query("SELECT id FROM conformance")->size(), 0u);
  EXPECT_TRUE(db->connected());
}

// The transaction state is the engine's: a BEGIN sent by hand counts, and a
// failed statement inside a transaction leaves it to be rolled back.
TEST_P(Conformance, TransactionStateIsTheEngines) {
  EXPECT_FALSE(db->isInTransaction());
  db->execute("BEGIN");
  EXPECT_TRUE(db->isInTransaction());
  db->execute("INSERT INTO conformance VALUES (1, 'gone', NULL)");
  EXPECT_THROW(db->execute("INSERT INTO no_such_table VALUES (1)"), SQLException);
  EXPECT_TRUE(db->isInTransaction());
  db->rollback();
  EXPECT_FALSE(db->isInTransaction());
  EXPECT_EQ(db->query("SELECT id FROM conformance")->size(), 0u);
  EXPECT_THROW(db->commit(), InternalInconsistencyException);
}

// The hostile texts of quoting, and every byte, through bound parameters:
// each comes back exactly, matches exactly one row, and the canary table
// survives.
TEST_P(Conformance, HostileTextsAndEveryByteRoundTripThroughParameters) {
  const char* hostile[] = {
      "\\' or 1=1 -- ",   "'); DROP TABLE conformance_canary; --", "\\'); DROP TABLE conformance_canary; --",
      "\\",               "trailing\\",                          "\\\\'",
      "''",               "\"double\" \\\"",                     "line\nfeed\r\ttab\x1a",
      "caf\xc3\xa9 \xf0\x9f\x98\x80", "%_*?",                    "$$ $1 :name ? @x",
      "'''?'''?'",        "",
  };
  std::string everyByte;
  for (int i = 0; i < 256; ++i) everyByte.push_back(static_cast<char>(i));
  db->execute("DROP TABLE IF EXISTS conformance_canary");
  db->execute("CREATE TEMPORARY TABLE conformance_canary (id INTEGER)");
  int id = 0;
  for (const char* text : hostile) {
    ++id;
    db->execute(SQL("INSERT INTO conformance VALUES ($1, $2, $3)"), id, text, Value::bytes(everyByte.substr(id)));
  }
  for (std::size_t i = 0; i < std::size(hostile); ++i) {
    auto rows = db->query("SELECT id, name, data FROM conformance WHERE name = $1", hostile[i]);
    ASSERT_EQ(rows->size(), 1u) << i;
    const Record& r = *(*rows)[0].asRecord();
    EXPECT_EQ(r.get<int>("id"), static_cast<int>(i + 1));
    EXPECT_EQ(r.get<std::string>("name"), hostile[i]) << i;
    const auto data = r.get<std::vector<std::byte>>("data");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.data()), data.size()), everyByte.substr(i + 1)) << i;
  }
  EXPECT_EQ(db->query("SELECT id FROM conformance_canary")->size(), 0u);
  db->execute("DROP TABLE conformance_canary");
}

// Parameters keep their C++ type's value on every backend, and what comes
// back converts to the same C++ values.
TEST_P(Conformance, ParametersOfEveryTypeReadBackAlike) {
  using namespace std::chrono;
  const sys_time<microseconds> when = sys_days(year(2024) / 2 / 29) + 13h + 45min + 123456us;
  db->execute("CREATE TEMPORARY TABLE conformance_types (i INTEGER, big BIGINT, d DOUBLE PRECISION, b ",
              GetParam().name == "SQLite" ? "INTEGER" : "BOOLEAN", ", t ", GetParam().timestampType,
              ", s VARCHAR(20), n INTEGER)");
  const std::optional<int> none;
  db->execute(SQL("INSERT INTO conformance_types VALUES ($1, $2, $3, $4, $5, $6, $7)"), -42,
              std::int64_t{9007199254740993}, 0.1, true, when, std::string("text"), none);
  auto rows = db->query("SELECT i, big, d, b, t, s, n FROM conformance_types WHERE i = $1 AND s = $2", -42, "text");
  ASSERT_EQ(rows->size(), 1u);
  auto [i, big, d, b, t, s, n] = (*rows)[0].asRecord()->as<int, std::int64_t, double, bool, sys_time<microseconds>,
                                                           std::string, std::optional<int>>();
  EXPECT_EQ(i, -42);
  EXPECT_EQ(big, 9007199254740993);
  EXPECT_EQ(d, 0.1);
  EXPECT_TRUE(b);
  EXPECT_EQ(t, when);
  EXPECT_EQ(s, "text");
  EXPECT_EQ(n, std::nullopt);
  db->execute("DROP TABLE conformance_types");
}

// A placeholder is `$N` outside quotes and comments; parameters and
// placeholders must match, and bad text is refused before the engine.
TEST_P(Conformance, PlaceholdersAreCheckedAgainstParameters) {
  auto rows = db->query("SELECT '$1' AS quoted, $1 AS bound /* $2 */", "x");
  EXPECT_EQ((*rows)[0].asRecord()->get<std::string>("quoted"), "$1");
  EXPECT_EQ((*rows)[0].asRecord()->get<std::string>("bound"), "x");
  EXPECT_EQ(db->query("SELECT $1 AS a, $1 AS b", 7)->size(), 1u);
  EXPECT_THROW(db->query("SELECT $1, $2", 1), InvalidArgumentException);
  EXPECT_THROW(db->query("SELECT $2", 1, 2), InvalidArgumentException);
  EXPECT_THROW(db->query("SELECT $0", 1), InvalidArgumentException);
  EXPECT_THROW(db->query("SELECT 1", 1), InvalidArgumentException);
  EXPECT_THROW(db->execute(SQL("INSERT INTO conformance VALUES (1, $1, NULL)"), std::string_view("caf\xe9")),
               InvalidArgumentException);
  EXPECT_THROW(db->execute(SQL("INSERT INTO no_such_table VALUES ($1)"), 1), SQLException);
  EXPECT_EQ(db->query("SELECT id FROM conformance")->size(), 0u);
  EXPECT_TRUE(db->connected());
}

// Every failed connection attempt raises SQLConnectionException, with the
// engine's reason in it and under "Cause", and never the password.
TEST_P(Conformance, FailedConnectionsAreConnectionExceptions) {
  KorvelConfig config = *GetParam().config(dir);
  if (GetParam().name == "SQLite") config.database = dir.file("no/such/directory/x.db");
  else config.password = *config.password + "-wrong";
  auto client = Korvel::create(config);
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      client->query("SELECT 1 AS v");
      ADD_FAILURE() << "no exception";
    } catch (const SQLConnectionException& e) {
      EXPECT_EQ(e.reason().rfind("Unable to connect to '", 0), 0u) << e.reason();
      const Dictionary* info = e.userInfo().asDictionary();
      ASSERT_NE(info, nullptr) << e.reason();
      const std::string cause(info->get(kCauseKey).text());
      EXPECT_FALSE(cause.empty());
      EXPECT_NE(e.reason().find(cause), std::string::npos) << e.reason();
      if (config.password) {
        EXPECT_EQ(e.reason().find(*config.password), std::string::npos) << e.reason();
      }
    }
  }
  EXPECT_THROW(for (auto [v] : client->stream<int>("SELECT 1 AS v")) (void)v, SQLConnectionException);
}

// A `$N` inside a quoted name, a string of any kind or a name is no
// placeholder, beside one that is; a text parameter holding a NUL byte is
// stored whole, or refused where the engine's texts cannot hold one.
TEST_P(Conformance, PlaceholdersOnlyOutsideQuotesAndNames) {
  const std::string& backend = GetParam().name;
  const bool postgres = backend != "SQLite" && backend != "MySQL";
  db->execute("CREATE TEMPORARY TABLE conformance_names (price$1 INTEGER)");
  db->execute("INSERT INTO conformance_names VALUES (7)");
  std::string select = "SELECT 1 AS \"c$1\", price$1, $1 AS p, ";
  select += postgres ? "E'\\'$1' AS e, $$it's $1$$ AS d, $t$a$2'$t$ AS t"
                     : backend == "MySQL" ? "'\\'$1' AS e, 'it''s $1' AS d, 'a$2''' AS t"
                                          : "'''$1' AS e, 'it''s $1' AS d, 'a$2''' AS t";
  select += " FROM conformance_names";
  auto check = [&](const Record& r) {
    EXPECT_EQ(r.get<int>("c$1"), 1);
    EXPECT_EQ(r.get<int>(1), 7);
    EXPECT_EQ(r.get<std::string>("p"), "x");
    EXPECT_EQ(r.get<std::string>("e"), "'$1");
    EXPECT_EQ(r.get<std::string>("d"), "it's $1");
    EXPECT_EQ(r.get<std::string>("t"), "a$2'");
  };
  auto rows = db->query(select, "x");
  ASSERT_EQ(rows->size(), 1u);
  check(*(*rows)[0].asRecord());
  std::size_t streamed = 0;
  for (const Record& r : db->stream(select, "x")) check(r), ++streamed;
  EXPECT_EQ(streamed, 1u);
  db->execute(SQL("UPDATE conformance_names SET price$1 = $1 WHERE price$1 = 7"), 8);
  EXPECT_EQ((*db->query("SELECT price$1 FROM conformance_names"))[0].asRecord()->get<int>(0), 8);

  const std::string withNul("a\0b", 3);
  if (postgres) {
    EXPECT_THROW(db->query("SELECT $1 AS v", withNul), InvalidArgumentException);
  } else {
    EXPECT_EQ((*db->query("SELECT $1 AS v", withNul))[0].asRecord()->get<std::string>("v"), withNul);
  }
  EXPECT_TRUE(db->connected());
  db->execute("DROP TABLE conformance_names");
}

// Streams read every row once, in order, as records or as typed tuples, with
// parameters; the client is usable again as soon as the stream ends.
TEST_P(Conformance, StreamsReadEveryRowOnce) {
  db->begin();
  for (int id = 1; id <= 1000; ++id)
    db->execute(SQL("INSERT INTO conformance VALUES ($1, $2, $3)"), id, "row " + std::to_string(id),
                Value::bytes(std::string(static_cast<std::size_t>(id % 7), 'x')));
  db->commit();
  int expected = 11;
  for (const Record& row : db->stream("SELECT id, name, data FROM conformance WHERE id > $1 ORDER BY id", 10)) {
    ASSERT_EQ(row.get<int>("id"), expected);
    EXPECT_EQ(row.get<std::string>("name"), "row " + std::to_string(expected));
    EXPECT_EQ(row.get<std::vector<std::byte>>("data").size(), static_cast<std::size_t>(expected % 7));
    ++expected;
  }
  EXPECT_EQ(expected, 1001);
  std::int64_t sum = 0;
  std::size_t bytes = 0;
  for (auto [id, name, data, none] : db->stream<std::int64_t, std::string_view, std::span<const std::byte>,
                                                std::optional<double>>(
           "SELECT id, name, data, NULL AS none FROM conformance ORDER BY id")) {
    sum += id;
    EXPECT_EQ(name, "row " + std::to_string(id));
    bytes += data.size();
    EXPECT_EQ(none, std::nullopt);
  }
  EXPECT_EQ(sum, 500500);
  EXPECT_EQ(bytes, 3003u);
  EXPECT_FALSE(db->isInTransaction());
  int none = 0;
  for (const Record& row : db->stream("SELECT id FROM conformance WHERE id < 0")) none += row.get<int>("id");
  EXPECT_EQ(none, 0);
  EXPECT_EQ((*db->query("SELECT COUNT(*) AS n FROM conformance"))[0].asRecord()->get<int>("n"), 1000);
}

// Leaving a stream early, by break or by an exception, or a stream that
// fails, leaves the client usable and nothing of the stream behind.
TEST_P(Conformance, StreamsLeftEarlyOrFailedLeaveTheClientUsable) {
  db->execute("INSERT INTO conformance VALUES (1, 'a', NULL), (2, 'b', NULL), (3, 'c', NULL)");
  int seen = 0;
  for (const Record& row : db->stream("SELECT id FROM conformance ORDER BY id")) {
    seen = row.get<int>("id");
    if (seen == 2) break;
  }
  EXPECT_EQ(seen, 2);
  EXPECT_FALSE(db->isInTransaction());
  EXPECT_EQ(db->query("SELECT id FROM conformance")->size(), 3u);
  EXPECT_THROW(
      for (auto [id] : db->stream<int>("SELECT id FROM conformance ORDER BY id")) if (id == 1) throw std::runtime_error("body"),
      std::runtime_error);
  EXPECT_FALSE(db->isInTransaction());
  EXPECT_EQ(db->query("SELECT id FROM conformance")->size(), 3u);
  EXPECT_THROW(db->stream("SELECT * FROM no_such_table"), SQLException);
  EXPECT_THROW((db->stream<int, int>("SELECT id FROM conformance")), InvalidArgumentException);
  EXPECT_THROW(for (auto [name] : db->stream<int>("SELECT name FROM conformance")) (void)name, InvalidArgumentException);
  EXPECT_FALSE(db->isInTransaction());
  // Statements inside a caller's transaction see the stream's rows and stay
  // in that transaction. MySQL's protocol runs nothing while a stream's rows
  // are on their way; mysql_test.cpp checks that it says so.
  if (GetParam().interleavesStatements) {
    db->begin();
    for (const Record& row : db->stream("SELECT id FROM conformance WHERE id = 1")) {
      (void)row;
      db->execute("DELETE FROM conformance WHERE id = 3");
    }
    EXPECT_TRUE(db->isInTransaction());
    db->rollback();
    EXPECT_EQ(db->query("SELECT id FROM conformance")->size(), 3u);

    // Over many batches (PostgreSQL fetches the next one while the current
    // one is read): statements between the rows, the transaction's state,
    // and a stream left in the middle of a batch, alone and in the caller's
    // transaction.
    const char* counting =
        "WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < 3000) SELECT n FROM g";
    auto countedRows = [&] { return (*db->query("SELECT COUNT(*) AS c FROM conformance"))[0].asRecord()->get<int>("c"); };
    for (bool callersTransaction : {false, true}) {
      SCOPED_TRACE(callersTransaction ? "caller's transaction" : "stream's own");
      if (callersTransaction) db->begin();
      int expected = 0;
      for (auto [n] : db->stream<int>(counting)) {
        ASSERT_EQ(n, ++expected);
        if (n % 300 == 0) {
          EXPECT_EQ(countedRows(), n <= 1500 ? 3 : 2) << n;
        }
        if (n == 1500) db->execute("DELETE FROM conformance WHERE id = 3");
        if (n == 2100) break;
      }
      EXPECT_EQ(expected, 2100);
      EXPECT_EQ(db->isInTransaction(), callersTransaction);
      if (callersTransaction) db->rollback();
      else db->execute("INSERT INTO conformance VALUES (3, 'c', NULL)");
      EXPECT_EQ(countedRows(), 3);
    }
  }
  EXPECT_TRUE(db->connected());
}

// Disconnecting inside the loop ends the stream: its next step raises, and
// the client connects again for the next call.
TEST_P(Conformance, DisconnectingInsideAStreamEndsIt) {
  db->execute("INSERT INTO conformance VALUES (1, 'a', NULL), (2, 'b', NULL), (3, 'c', NULL)");
  int rows = 0;
  EXPECT_THROW(
      {
        for (const Record& row : db->stream("SELECT id FROM conformance ORDER BY id")) {
          (void)row;
          if (++rows == 1) db->disconnect();
        }
      },
      SQLConnectionException);
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(db->query("SELECT 2 AS two")->size(), 1u);
  EXPECT_FALSE(db->isInTransaction());
}

// A session's settings hold on every connection the client makes, not only
// the first: the set-up statements run again on each new connection, before
// anything else, and a session that cannot have them is no connection.
// A temporary table is the session-scoped thing every engine has.
TEST_P(Conformance, SessionSetUpRunsOnEveryConnection) {
  KorvelConfig config = *GetParam().config(dir);
  config.sessionSetup = {"CREATE TEMPORARY TABLE session_marker (x INTEGER)",
                         "INSERT INTO session_marker VALUES (7)"};
  auto client = Korvel::create(config);
  auto marker = [&] {
    auto rows = client->query("SELECT x FROM session_marker");
    return rows->size() == 1 ? (*(*rows)[0].asRecord())["x"].description() : std::to_string(rows->size()) + " rows";
  };
  EXPECT_EQ(marker(), "7");
  // A new session has lost the table; the set-up makes it again.
  client->disconnect();
  EXPECT_EQ(marker(), "7");
  // Each connection of a pool is set up too.
  KorvelPool pool(config, 2);
  auto first = pool.acquire(5);
  auto second = pool.acquire(5);
  for (auto* lease : {&first, &second}) {
    auto rows = (*lease)->query("SELECT x FROM session_marker");
    EXPECT_EQ(rows->size(), 1u);
  }
}

TEST_P(Conformance, AFailingSessionSetUpFailsTheConnectionWithItsReason) {
  KorvelConfig config = *GetParam().config(dir);
  config.sessionSetup = {"SELECT 1 AS one", "SELECT missing_column FROM no_such_table"};
  auto client = Korvel::create(config);
  EXPECT_FALSE(client->connect());
  EXPECT_FALSE(client->connected());
  const std::string cause = client->lastConnectError();
  EXPECT_NE(cause.find("SELECT missing_column FROM no_such_table"), std::string::npos) << cause;
  EXPECT_NE(cause.find("no_such_table"), cause.rfind("no_such_table")) << "the engine's reason is missing: " << cause;
  try {
    client->query("SELECT 1 AS one");
    ADD_FAILURE() << "a query ran on a connection without its session set-up";
  } catch (const SQLException& e) {
    EXPECT_NE(e.reason().find("Unable to connect"), std::string::npos) << e.reason();
    EXPECT_NE(e.reason().find(cause), std::string::npos) << e.reason();
    if (config.password) {
      EXPECT_EQ(e.reason().find(*config.password), std::string::npos);
    }
  }
}

// runStream runs any statement as run() does, and gives the same rows (read
// one at a time) or the same command tag and count. Each statement runs once
// through run() and once through runStream() on the same rows, each inside
// a transaction that is rolled back.
TEST_P(Conformance, RunStreamGivesWhatRunGives) {
  db->execute("INSERT INTO conformance VALUES (1, 'a', NULL), (2, 'b', NULL)");
  const char* statements[] = {
      "INSERT INTO conformance VALUES (3, 'c', NULL)",
      "SELECT id, name FROM conformance ORDER BY id",
      "WITH w AS (SELECT id FROM conformance) SELECT id FROM w ORDER BY id",
      "-- a comment first\nSELECT name FROM conformance WHERE id = 2",
      "SELECT id FROM conformance WHERE id < 0",
      "DELETE FROM conformance WHERE id = 1 RETURNING id",
      "UPDATE conformance SET name = 'z' WHERE id > 0",
  };
  auto texts = [](const Record& record) {
    std::vector<std::string> values;
    for (const Value& value : record) values.push_back(value.description());
    return values;
  };
  for (const char* sql : statements) {
    SCOPED_TRACE(sql);
    db->begin();
    const StatementResult whole = db->run(sql);
    db->rollback();
    db->begin();
    {
      RowStream stream = db->runStream(sql);
      std::vector<std::vector<std::string>> rows;
      for (const Record& row : stream) rows.push_back(texts(row));
      EXPECT_EQ(stream.returnsRows(), whole.returnsRows);
      if (whole.returnsRows) {
        EXPECT_EQ(stream.columns()->names(), whole.columns);
        ASSERT_EQ(rows.size(), whole.rows->size());
        for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i], texts(*(*whole.rows)[i].asRecord())) << i;
      } else {
        EXPECT_TRUE(rows.empty());
        EXPECT_EQ(stream.commandTag(), whole.tag);
        EXPECT_EQ(stream.affectedRows(), whole.count);
      }
    }
    db->rollback();
  }
  EXPECT_THROW(db->runStream("SELECT * FROM no_such_table"), SQLException);
  EXPECT_TRUE(db->connected());
  EXPECT_EQ(db->query("SELECT id FROM conformance")->size(), 2u);
}

const auto kBackends =
    ::testing::Values(Backend{"SQLite",
                              [](const test::TempDir& dir) -> std::optional<KorvelConfig> {
                                return KorvelConfig{.backend = "SQLite", .database = dir.file("conformance.db")};
                              },
                              "BLOB", false, false, "", 2067 /* SQLITE_CONSTRAINT_UNIQUE */},
                      Backend{"Postgres",
                              [](const test::TempDir&) -> std::optional<KorvelConfig> {
                                auto server = test::pgServer();
                                if (!server) return std::nullopt;
                                return server->config("Postgres", "conformance");
                              },
                              "bytea", true, true, "23505", 0, "timestamptz"},
                      // Through PgBouncer's session pooling, as applications that scale
                      // out run it.
                      Backend{"PostgresThroughPgBouncer",
                              [](const test::TempDir&) -> std::optional<KorvelConfig> {
                                auto server = test::pgServer();
                                auto bouncer = test::pgBouncer();
                                if (!server || !bouncer) return std::nullopt;
                                return KorvelConfig{.backend = "Postgres",
                                                    .database = bouncer->database(bouncer->sessionDatabase),
                                                    .user = server->userPw,
                                                    .password = server->password,
                                                    .clientName = "conformance"};
                              },
                              "bytea", true, true, "23505", 0, "timestamptz"},
                      Backend{"ECPG",
                              [](const test::TempDir&) -> std::optional<KorvelConfig> {
                                auto server = test::pgServer();
                                if (!server) return std::nullopt;
                                return server->config("ECPG");
                              },
                              "bytea", false, true, "23505", 0, "timestamptz"},
                      Backend{"MySQL",
                              [](const test::TempDir&) -> std::optional<KorvelConfig> {
                                auto server = test::mysqlServer();
                                if (!server) return std::nullopt;
                                // A database of this process: the suite's table
                                // name is the same for every test program.
                                return server->config(server->privateDatabase(), "conformance");
                              },
                              "LONGBLOB", true, true, "23000", 1062, "DATETIME(6)", false});

std::string backendName(const ::testing::TestParamInfo<Backend>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Backends, Conformance, kBackends, backendName);
INSTANTIATE_TEST_SUITE_P(Backends, ConversionTable, kBackends, backendName);

}  // namespace
}  // namespace korvel
