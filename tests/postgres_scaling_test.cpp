// The PostgreSQL backend behind PgBouncer, on a hot-standby replica and
// through a failover: the setups users grow into.
//
// The shared PgBouncer and replica come from scripts/test (KORVEL_PGB_*,
// KORVEL_PG_REPLICA_*); the cases that restart a PgBouncer or promote a
// replica start private ones, so that nothing running beside them is
// disturbed.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "korvel/korvel.h"
#include "korvel/notification.h"
#include "korvel/pool.h"
#include "korvel/runloop.h"
#include "support/test_support.h"

namespace korvel {
namespace {

using test::pumpUntil;
using test::run;
using test::TempDir;
using test::uniqueName;

struct ScaledSetup {
  test::PgServer server;
  test::PgBouncer bouncer;
  test::PgReplica replica;
};

std::optional<ScaledSetup> scaledSetup() {
  auto server = test::pgServer();
  auto bouncer = test::pgBouncer();
  auto replica = test::pgReplica();
  if (!server || !bouncer || !replica) return std::nullopt;
  return ScaledSetup{*server, *bouncer, *replica};
}

#define REQUIRE_SETUP(var)                                                                               \
  const std::optional<ScaledSetup> var##_opt = scaledSetup();                                                        \
  if (!var##_opt) {                                                                                      \
    if (test::underCI()) FAIL() << "KORVEL_PG_*, KORVEL_PGB_* or KORVEL_PG_REPLICA_* not set";           \
    GTEST_SKIP() << "no PgBouncer or replica: run scripts/test";                                       \
  }                                                                                                      \
  const ScaledSetup& var = *var##_opt

KorvelConfig clientOf(const ScaledSetup& s, const std::string& database, const std::string& app = "") {
  return KorvelConfig{.backend = "Postgres", .database = database, .user = s.server.userPw,
                      .password = s.server.password,
                      .clientName = app.empty() ? uniqueName("korvel_scale") : app};
}

std::string script(const std::string& name) { return std::string(KORVEL_SOURCE_DIR) + "/scripts/" + name; }

const Value& field(const Ref<List>& rows, const char* name) { return (*(*rows)[0].asRecord())[name]; }

struct Received {
  std::vector<Ref<Notification>> notifications;
  NotificationObserver observer() {
    return [this](const Notification& n) {
      notifications.push_back(Ref<Notification>::share(const_cast<Notification*>(&n)));
    };
  }
};

// ---- PgBouncer, session pooling --------------------------------------------------

TEST(PgBouncerSession, OwnNotificationsAreLocalOthersAreNot) {
  REQUIRE_SETUP(s);
  auto listener = Korvel::create(clientOf(s, s.bouncer.database(s.bouncer.sessionDatabase)));
  auto other = Korvel::create(clientOf(s, s.bouncer.database(s.bouncer.sessionDatabase)));
  const std::string channel = uniqueName("korvel_pgb");
  Received received;
  ScopedObserver observer = NotificationCenter::defaultCenter().observe(channel, nullptr, received.observer());
  listener->listen(channel);
  listener->notify(channel, std::string("mine"));
  other->notify(channel, std::string("theirs"));
  ASSERT_TRUE(pumpUntil([&] { return received.notifications.size() == 2; }, 5));
  for (const auto& n : received.notifications) {
    const bool mine = n->userInfo()->get("Payload").text() == "mine";
    EXPECT_EQ(n->userInfo()->get("Local"), Value::boolean(mine)) << n->description();
  }
}

TEST(PgBouncerSession, ARestartedPgBouncerCostsOneErrorThenListeningGoesOn) {
  REQUIRE_SETUP(s);
  TempDir dir;
  auto started = run(script("pgbouncer-server") + " start " + test::shellQuote(dir.file("pgb")));
  ASSERT_EQ(started.status, 0) << started.err;
  const auto port = started.out.substr(started.out.find("KORVEL_PGB_PORT=") + 16);
  const std::string database = "korvel_session@127.0.0.1:" + port.substr(0, port.find('\n'));
  struct Stopper {
    std::string command;
    ~Stopper() { run(command); }
  } stopper{script("pgbouncer-server") + " stop " + test::shellQuote(dir.file("pgb"))};

  auto listener = Korvel::create(clientOf(s, database));
  const std::string channel = uniqueName("korvel_pgb_restart");
  Received received;
  ScopedObserver observer = NotificationCenter::defaultCenter().observe(channel, listener.get(), received.observer());
  listener->listen(channel);
  auto restarted = run(script("pgbouncer-server") + " restart " + test::shellQuote(dir.file("pgb")));
  ASSERT_EQ(restarted.status, 0) << restarted.err;
  // At most one call fails on the closed connection (unless the watcher saw
  // it close first); then the client is connected and listening again.
  int failures = 0;
  ASSERT_TRUE(pumpUntil(
      [&] {
        try {
          return listener->query("SELECT 1 AS one")->size() == 1;
        } catch (const SQLConnectionException&) {
          ++failures;
          return false;
        }
      },
      10));
  EXPECT_LE(failures, 1);
  EXPECT_EQ(listener->listenedNames().count(channel), 1u);
  auto direct = Korvel::create(clientOf(s, s.server.tcpDatabase(s.server.database)));
  direct->notify(channel, std::string("after the restart"));
  ASSERT_TRUE(pumpUntil([&] { return !received.notifications.empty(); }, 5));
  EXPECT_EQ(received.notifications[0]->userInfo()->get("Payload"), Value::text("after the restart"));
}

// ---- PgBouncer, transaction pooling ------------------------------------------------

TEST(PgBouncerTransaction, APoolOfClientsGetsEveryRowRight) {
  REQUIRE_SETUP(s);
  KorvelPool pool(clientOf(s, s.bouncer.database(s.bouncer.transactionDatabase)), 3);
  std::atomic<int> wrong{0}, done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        auto lease = pool.acquire(10);
        const int n = t * 1000 + i;
        auto rows = lease->query("SELECT " + std::to_string(n) + " AS n, " + lease->quote("t'" + std::to_string(n)) +
                                 " AS s");
        if (field(rows, "n").text() != std::to_string(n) || field(rows, "s").text() != "t'" + std::to_string(n))
          ++wrong;
        ++done;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(done.load(), 160);
  EXPECT_EQ(wrong.load(), 0);
}

// The transaction pool has one server connection: what another client SETs
// there is what the next client's statements run with.
TEST(PgBouncerTransaction, AnotherClientsSettingsChangeNothingKorvelReadsOrWrites) {
  REQUIRE_SETUP(s);
  const std::string database = s.bouncer.database(s.bouncer.transactionDatabase);
  auto meddler = Korvel::create(clientOf(s, database));
  auto client = Korvel::create(clientOf(s, database));
  ASSERT_TRUE(client->connect());
  meddler->execute("SET extra_float_digits = 0");
  meddler->execute("SET DateStyle = German");
  meddler->execute("SET standard_conforming_strings = off");
  auto rows = client->query(
      "SELECT 0.1::float8 + 0.2::float8 AS f, '2024-02-29 13:45:00.5+00'::timestamptz AS t, " +
      client->quote("\\'); SELECT 1; --") + " AS q");
  EXPECT_EQ(field(rows, "f").text(), "0.30000000000000004");
  ASSERT_TRUE(field(rows, "t").asDate()) << field(rows, "t").description();
  EXPECT_DOUBLE_EQ(field(rows, "t").asDate()->timeIntervalSinceReferenceDate(), 730907100.5);
  EXPECT_EQ(field(rows, "q").text(), "\\'); SELECT 1; --");
}

// Through a transaction pooler a named statement may be gone when the next
// transaction runs (here another client's DEALLOCATE ALL on the shared
// server connection shows what a pooler with several does): the call is made
// again, and after the second loss every call runs unnamed. Every call gives
// its rows, and loads and COPY, one statement each, work there too.
TEST(PgBouncerTransaction, PreparedStatementsAndLoadsWork) {
  REQUIRE_SETUP(s);
  const std::string database = s.bouncer.database(s.bouncer.transactionDatabase);
  auto client = Korvel::create(clientOf(s, database));
  auto other = Korvel::create(clientOf(s, database));
  PreparedStatement square = client->prepare("SELECT $1::int * $1::int AS n");
  for (int i = 1; i <= 25; ++i) {
    EXPECT_EQ((*square.query(i))[0].asRecord()->get<int>("n"), i * i) << i;
    if (i % 10 == 0) other->execute("DEALLOCATE ALL");
  }
  // Unnamed since the second loss: nothing of the client's is prepared on
  // the one server connection the pool has.
  EXPECT_EQ((*other->query("SELECT COUNT(*) AS n FROM pg_prepared_statements WHERE name LIKE 'korvel_%'"))[0]
                .asRecord()
                ->get<int>("n"),
            0);
  const std::string table = uniqueName("loaded");
  client->execute("CREATE TABLE ", table, " (id int, name text)");
  Loader load = client->load(table, {"id", "name"});
  for (int id = 1; id <= 1000; ++id) load.write(id, "n");
  EXPECT_EQ(load.finish(), 1000);
  EXPECT_EQ((*client->query("SELECT COUNT(*) AS n FROM " + table))[0].asRecord()->get<int>("n"), 1000);
  client->execute("DROP TABLE ", table);
}

// A kept statement sends the float setting only while its result has a
// float column, and reads small results whole: through a transaction pooler
// another client's setting on the shared server connection must still not
// reach its floats, also when a parameter's type turns a column into one,
// and results of every size come whole.
TEST(PgBouncerTransaction, PreparedFloatsStayExactWhateverTheSharedSessionSays) {
  REQUIRE_SETUP(s);
  const std::string database = s.bouncer.database(s.bouncer.transactionDatabase);
  auto client = Korvel::create(clientOf(s, database));
  auto other = Korvel::create(clientOf(s, database));
  const double inexact = 0.1 + 0.2;  // 0.30000000000000004 needs 17 digits
  PreparedStatement echo = client->prepare("SELECT $1 AS v");
  PreparedStatement sum = client->prepare("SELECT $1::float8 + 0.2::float8 AS f, $1::int AS i");
  for (int round = 0; round < 3; ++round) {
    other->execute("SET extra_float_digits = 0");
    EXPECT_EQ((*echo.query(7))[0].asRecord()->get<int>("v"), 7) << round;
    other->execute("SET extra_float_digits = 0");
    EXPECT_EQ((*echo.query(inexact))[0].asRecord()->get<double>("v"), inexact) << round;
    other->execute("SET extra_float_digits = 0");
    EXPECT_EQ((*sum.query(0.1))[0].asRecord()->get<double>("f"), inexact) << round;
  }
  PreparedStatement series = client->prepare("SELECT g FROM generate_series(1, $1) g");
  for (int rows : {1, 5000, 2, 3, 70000, 1}) EXPECT_EQ(series.query(rows)->size(), static_cast<std::size_t>(rows));
}

// On a direct connection a kept statement need not send the float setting
// while it is known to hold; any other statement may change it, and the
// next query's floats are still exact.
TEST(PreparedStatements, FloatsStayExactAfterAnyStatementChangesTheSetting) {
  REQUIRE_SETUP(s);
  auto client = Korvel::create(clientOf(s, s.server.tcpDatabase(s.server.database)));
  const double inexact = 0.1 + 0.2;
  PreparedStatement sum = client->prepare("SELECT $1::float8 + 0.2::float8 AS f");
  PreparedStatement change = client->prepare("SELECT set_config('extra_float_digits', $1, false) AS v");
  const std::vector<std::function<void()>> changes = {
      [&] { client->execute("SET extra_float_digits = 0"); },
      [&] { client->execute(SQL("SELECT set_config('extra_float_digits', $1, false)"), "-1"); },
      [&] { change.query("0"); },
      [&] { change.execute("-2"); },
      [&] { client->run("SET extra_float_digits = 0"); },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    EXPECT_EQ((*sum.query(0.1))[0].asRecord()->get<double>("f"), inexact) << i;
    changes[i]();
    EXPECT_EQ((*sum.query(0.1))[0].asRecord()->get<double>("f"), inexact) << i;
    EXPECT_EQ((*sum.query(0.1))[0].asRecord()->get<double>("f"), inexact) << i;
  }
}

// A named statement is kept on the server of a direct connection.
TEST(PreparedStatements, AreNamedStatementsOnTheServer) {
  REQUIRE_SETUP(s);
  auto client = Korvel::create(clientOf(s, s.server.tcpDatabase(s.server.database)));
  PreparedStatement one = client->prepare("SELECT $1::int AS n");
  EXPECT_EQ((*one.query(1))[0].asRecord()->get<int>("n"), 1);
  const auto named = [&] {
    return (*client->query("SELECT COUNT(*) AS n FROM pg_prepared_statements WHERE name LIKE 'korvel_%'"))[0]
        .asRecord()
        ->get<int>("n");
  };
  EXPECT_EQ(named(), 1);
  { PreparedStatement gone = std::move(one); }
  EXPECT_EQ(named(), 0);
}

// Through a transaction pooler, LISTEN stays on a server connection that
// other clients are handed: a notification for a channel a client never
// listened for is dropped, not posted as that client's.
TEST(PgBouncerTransaction, NotificationsForChannelsNotListenedForAreDropped) {
  REQUIRE_SETUP(s);
  const std::string database = s.bouncer.database(s.bouncer.transactionDatabase);
  auto listener = Korvel::create(clientOf(s, database));
  auto bystander = Korvel::create(clientOf(s, database));
  const std::string channel = uniqueName("korvel_txn_ch");
  Received received;
  ScopedObserver observer = NotificationCenter::defaultCenter().observe(channel, bystander.get(), received.observer());
  listener->listen(channel);
  auto direct = Korvel::create(clientOf(s, s.server.tcpDatabase(s.server.database)));
  direct->notify(channel, std::string("not for the bystander"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  bystander->execute("SELECT 1");
  test::pumpUntil([] { return false; }, 0.3);
  EXPECT_TRUE(received.notifications.empty());
  listener->unlisten(channel);
}

// ---- The replica ----------------------------------------------------------------

TEST(Replica, ReadsWorkAndWritesRaiseTheReadOnlySQLState) {
  REQUIRE_SETUP(s);
  auto replica = Korvel::create(clientOf(s, s.server.database + "@127.0.0.1:" + s.replica.port));
  EXPECT_EQ(field(replica->query("SELECT pg_is_in_recovery() AS standby"), "standby").text(), "YES");
  try {
    replica->execute("CREATE TABLE korvel_on_a_standby (x integer)");
    FAIL() << "a standby took a write";
  } catch (const SQLException& e) {
    EXPECT_EQ(e.sqlState(), "25006") << e.reason();
  }
  EXPECT_TRUE(replica->connected());
  // LISTEN is refused there too, and the name is not kept.
  EXPECT_THROW(replica->listen(uniqueName("korvel_standby")), SQLException);
  EXPECT_TRUE(replica->listenedNames().empty());
}

TEST(Replica, AMultiHostSettingWithReadWritePicksThePrimary) {
  REQUIRE_SETUP(s);
  const std::string uri = "postgresql://127.0.0.1:" + s.replica.port + ",127.0.0.1:" + s.server.port + "/" +
                          s.server.database + "?target_session_attrs=read-write";
  auto client = Korvel::create(clientOf(s, uri));
  EXPECT_EQ(field(client->query("SELECT pg_is_in_recovery() AS standby"), "standby").text(), "NO");
  // Either host order, and a mixed list of an address and a name.
  auto named = Korvel::create(clientOf(s, "postgresql://localhost:" + s.replica.port + ",127.0.0.1:" + s.server.port +
                                              "/" + s.server.database + "?target_session_attrs=read-write"));
  EXPECT_EQ(field(named->query("SELECT pg_is_in_recovery() AS standby"), "standby").text(), "NO");
}

// A standby promoted while a client is connected: the transaction that
// began before the promotion stays read-only until it ends; after that the
// same client writes.
TEST(Replica, AClientOfAPromotedStandbyWritesOnceItsTransactionEnds) {
  REQUIRE_SETUP(s);
  TempDir dir;
  auto started = run(script("pg-replica") + " start " + test::shellQuote(dir.file("standby")));
  ASSERT_EQ(started.status, 0) << started.err;
  const auto portAt = started.out.find("KORVEL_PG_REPLICA_PORT=") + 23;
  const std::string port = started.out.substr(portAt, started.out.find('\n', portAt) - portAt);
  struct Stopper {
    std::string command;
    ~Stopper() { run(command); }
  } stopper{script("pg-replica") + " stop " + test::shellQuote(dir.file("standby"))};

  auto client = Korvel::create(clientOf(s, s.server.database + "@127.0.0.1:" + port));
  client->begin();
  client->query("SELECT 1 AS one");
  auto promoted = run(s.server.ctl + " promote -w -D " + test::shellQuote(dir.file("standby/data")));
  ASSERT_EQ(promoted.status, 0) << promoted.err;
  EXPECT_THROW(client->execute("CREATE TABLE korvel_promoted (x integer)"), SQLException);
  client->rollback();
  EXPECT_NO_THROW(client->execute("CREATE TABLE korvel_promoted (x integer)"));
  EXPECT_EQ(field(client->query("SELECT pg_is_in_recovery() AS standby"), "standby").text(), "NO");
}

}  // namespace
}  // namespace korvel
