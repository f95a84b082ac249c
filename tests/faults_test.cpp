// The server backends under faults, on the real servers: connections killed
// under a pool of eight threads, deadlocks and lost connections met by the
// transaction runner, a COMMIT whose reply is lost (through a proxy that
// holds and cuts the traffic), and the COMMIT of a transaction that an error
// aborted. Nothing may be reported as done that did not happen: every
// commit reported is in the table, and nothing else is.
#include <dirent.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "korvel/korvel.h"
#include "korvel/pool.h"
#include "support/fault_proxy.h"
#include "support/test_support.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;

struct Address {
  std::string host, port;
};

// A server-backed engine: how to reach it (directly or through a proxy),
// an administrative client that may end other sessions, and the engine's
// words for a session's id and for ending one.
struct Engine {
  std::string name;
  std::function<std::optional<Address>()> address;
  std::function<KorvelConfig(const Address&)> config;
  std::function<KorvelConfig()> admin;
  std::string sessionIdQuery;  // one row, column "id"
  // Ends the sessions from the administrative client and waits until they
  // are gone; gives how many there were.
  std::function<int(Korvel& admin, const std::vector<std::int64_t>& sessions)> kill;
  bool abortsOnError;  // an error aborts the transaction until ROLLBACK
};

void PrintTo(const Engine& e, std::ostream* os) { *os << e.name; }

std::optional<Address> pgAddress() {
  auto server = test::pgServer();
  if (!server) return std::nullopt;
  return Address{server->host, server->port};
}

KorvelConfig pgConfig(const std::string& backend, const Address& at) {
  auto server = test::pgServer();
  return {.backend = backend,
          .database = server->database + "@" + at.host + ":" + at.port,
          .user = server->userPw,
          .password = server->password};
}

KorvelConfig pgAdmin() {
  auto server = test::pgServer();
  return {.backend = "Postgres", .database = server->tcpDatabase(server->database), .user = server->userTrust};
}

int pgKill(Korvel& admin, const std::vector<std::int64_t>& sessions) {
  std::string ids;
  for (std::int64_t id : sessions) ids += (ids.empty() ? "" : ",") + std::to_string(id);
  auto rows = admin.query("SELECT count(*) AS n FROM unnest(ARRAY[" + ids +
                          "]::int[]) AS pid WHERE pg_terminate_backend(pid)");
  return (*rows)[0].asRecord()->get<int>("n");
}

int mysqlKill(Korvel& admin, const std::vector<std::int64_t>& sessions) {
  int killed = 0;
  for (std::int64_t id : sessions) {
    try {
      admin.execute("KILL ", std::to_string(id));
      ++killed;
    } catch (const SQLException&) {
      // "Unknown thread id": gone already
    }
  }
  return killed;
}

const Engine kEngines[] = {
    {"Postgres", pgAddress, [](const Address& at) { return pgConfig("Postgres", at); }, pgAdmin,
     "SELECT pg_backend_pid() AS id", pgKill, true},
    {"ECPG", pgAddress, [](const Address& at) { return pgConfig("ECPG", at); }, pgAdmin,
     "SELECT pg_backend_pid() AS id", pgKill, true},
    {"MySQL",
     []() -> std::optional<Address> {
       auto server = test::mysqlServer();
       if (!server) return std::nullopt;
       return Address{server->host, server->port};
     },
     [](const Address& at) {
       auto server = test::mysqlServer();
       KorvelConfig config = server->config(server->privateDatabase());
       config.database = server->privateDatabase() + "@" + at.host + ":" + at.port;
       return config;
     },
     [] { return test::mysqlServer()->adminConfig(); }, "SELECT CONNECTION_ID() AS id", mysqlKill, false},
};

// The open file descriptors of this process, with what each one is.
std::map<int, std::string> openDescriptors() {
  std::map<int, std::string> open;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == ::dirfd(dir)) continue;
      char target[256] = {};
      const std::string link = std::string("/proc/self/fd/") + entry->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      open[std::atoi(entry->d_name)] = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?";
    }
    ::closedir(dir);
  }
  return open;
}

std::int64_t sessionId(Korvel& client, const Engine& engine) {
  auto rows = client.query(engine.sessionIdQuery);
  return (*rows)[0].asRecord()->get<std::int64_t>("id");
}

class ServerFaults : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    auto at = GetParam().address();
    if (!at) {
      if (test::underCI()) FAIL() << GetParam().name << " server settings missing under CI";
      GTEST_SKIP() << GetParam().name << " server not configured (run scripts/test)";
    }
    address = *at;
    db = Korvel::create(GetParam().config(address));
    admin = Korvel::create(GetParam().admin());
    ASSERT_TRUE(admin->connect());
    table = test::uniqueName("faults");
    db->execute("CREATE TABLE ", table, " (id BIGINT PRIMARY KEY, n INTEGER)");
  }
  void TearDown() override {
    if (!db) return;
    try {
      db->execute("DROP TABLE IF EXISTS ", table);
    } catch (const Exception&) {
    }
  }

  // Ends the session from the administrative connection; false when it was
  // gone already.
  bool kill(std::int64_t session) { return GetParam().kill(*admin, {session}) == 1; }

  // The ids in the table, as the administrative connection sees them.
  std::set<std::int64_t> ids() {
    std::set<std::int64_t> found;
    for (const Value& row : admin->query("SELECT id FROM " + qualified() + " ORDER BY id"))
      found.insert(row.asRecord()->get<std::int64_t>("id"));
    return found;
  }

  std::string qualified() const {
    if (GetParam().name != "MySQL") return table;
    return test::mysqlServer()->privateDatabase() + "." + table;
  }

  Address address;
  std::unique_ptr<Korvel> db;
  std::unique_ptr<Korvel> admin;
  std::string table;
};

// Eight threads share a pool of eight clients and run short transactions
// through the runner while another connection ends every session of the
// pool every 200 ms, for a few seconds. Afterwards every commit reported is
// in the table, no row is there that was not reported (a COMMIT whose
// outcome was unknown may be either way), and no descriptor was left open.
TEST_P(ServerFaults, APoolOfEightThreadsLosesAndInventsNothingThroughKills) {
  const std::map<int, std::string> descriptorsBefore = openDescriptors();
  std::mutex mutex;
  std::map<const Korvel*, std::int64_t> sessions;
  std::set<std::int64_t> committed, unknown, failed;
  std::vector<std::string> unexpected;
  std::atomic<std::int64_t> nextId{1};
  std::atomic<bool> stop{false};
  std::atomic<int> retries{0}, kills{0}, rounds{0};
  {
    KorvelPool pool(GetParam().config(address), 8);
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w) {
      workers.emplace_back([&, w] {
        while (!stop) {
          auto lease = pool.acquire(10);
          if (!lease) {
            std::lock_guard<std::mutex> guard(mutex);
            unexpected.push_back("no client within 10 s");
            return;
          }
          const std::int64_t id = nextId++;
          int runs = 0;
          try {
            lease->transaction(
                [&](Korvel& tx) {
                  ++runs;
                  const std::int64_t session = sessionId(tx, GetParam());
                  {
                    std::lock_guard<std::mutex> guard(mutex);
                    sessions[&tx] = session;
                  }
                  tx.execute(SQL("INSERT INTO " + table + " VALUES ($1, $2)"), id, w);
                },
                {.attempts = 5});
            std::lock_guard<std::mutex> guard(mutex);
            committed.insert(id);
          } catch (const SQLConnectionException& e) {
            std::lock_guard<std::mutex> guard(mutex);
            (e.sqlState() == kTransactionResolutionUnknown ? unknown : failed).insert(id);
          } catch (const std::exception& e) {
            std::lock_guard<std::mutex> guard(mutex);
            unexpected.push_back(e.what());
            failed.insert(id);
          }
          retries += runs > 0 ? runs - 1 : 0;
        }
      });
    }
    // Three seconds, or longer on a loaded machine until 20 sessions were
    // ended (ECPG's reconnections run one at a time: the library holds its
    // lock of all connections while it connects), but no more than 15.
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      const auto elapsed = std::chrono::steady_clock::now() - start;
      if (elapsed >= 15s || (elapsed >= 3s && kills >= 20)) break;
      std::this_thread::sleep_for(200ms);
      std::vector<std::int64_t> victims;
      {
        std::lock_guard<std::mutex> guard(mutex);
        for (const auto& [client, session] : sessions) victims.push_back(session);
        sessions.clear();
      }
      if (!victims.empty()) kills += GetParam().kill(*admin, victims);
      ++rounds;
    }
    stop = true;
    for (std::thread& t : workers) t.join();
  }
  const std::set<std::int64_t> found = ids();
  for (std::int64_t id : committed) EXPECT_TRUE(found.count(id)) << "committed id " << id << " is missing";
  for (std::int64_t id : found)
    EXPECT_TRUE(committed.count(id) || unknown.count(id)) << "id " << id << " is there but was not committed";
  EXPECT_TRUE(unexpected.empty()) << unexpected.size() << " unexpected failures, the first: " << unexpected.front();
  EXPECT_GT(kills.load(), 0);
  EXPECT_GT(committed.size(), 0u);
  EXPECT_EQ(openDescriptors(), descriptorsBefore);
  std::cout << "[ pool    ] " << GetParam().name << ": " << committed.size() << " commits, " << kills << " kills in "
            << rounds << " rounds, "
            << retries << " retries, " << unknown.size() << " commits of unknown outcome, " << failed.size()
            << " given up\n";
}

// Two transactions lock two rows in opposite orders: the engine breaks the
// deadlock by failing one, which the runner rolls back and runs again;
// neither increment is lost.
TEST_P(ServerFaults, ADeadlockIsRetriedAndLosesNothing) {
  db->execute("INSERT INTO ", table, " VALUES (1, 0), (2, 0)");
  auto other = Korvel::create(GetParam().config(address));
  std::barrier bothLocked(2);
  std::atomic<int> runs{0};
  auto increments = [&](Korvel& client, int first, int second) {
    bool waited = false;
    client.transaction(
        [&](Korvel& tx) {
          ++runs;
          tx.execute("UPDATE ", table, " SET n = n + 1 WHERE id = ", first);
          if (!waited) {
            waited = true;
            bothLocked.arrive_and_wait();
          }
          tx.execute("UPDATE ", table, " SET n = n + 1 WHERE id = ", second);
        },
        {.attempts = 10});
  };
  std::thread one([&] { increments(*db, 1, 2); });
  increments(*other, 2, 1);
  one.join();
  // At least one retry. More are possible on a loaded machine: the retry may
  // take the first row back before the survivor, woken by the rollback, gets
  // to it, and the two deadlock again.
  EXPECT_GE(runs.load(), 3);
  for (const Value& row : admin->query("SELECT n FROM " + qualified()))
    EXPECT_EQ(row.asRecord()->get<int>("n"), 2);
  std::cout << "[ retry   ] " << GetParam().name << ": the deadlock took " << runs - 2 << " retries\n";
}

// A connection lost before COMMIT was sent takes the transaction with it:
// the runner connects again and runs it once more; the work is there once.
TEST_P(ServerFaults, ATransactionWhoseConnectionIsLostBeforeCommitRunsAgain) {
  int runs = 0;
  const int result = db->transaction(
      [&](Korvel& tx) {
        ++runs;
        tx.execute(SQL("INSERT INTO " + table + " VALUES ($1, 0)"), runs);
        if (runs == 1) {
          EXPECT_TRUE(kill(sessionId(tx, GetParam())));
          tx.query(GetParam().sessionIdQuery);  // finds the connection gone
        }
        return runs;
      },
      {.attempts = 3});
  EXPECT_EQ(result, 2);
  EXPECT_EQ(ids(), std::set<std::int64_t>{2});
  EXPECT_FALSE(db->isInTransaction());
}

// The proxy holds the server's replies once the body has run: COMMIT reaches
// the server and is carried out, but its reply never comes, and the
// connection is cut. The runner must not run the body again (the work would
// be there twice); it says that the outcome is unknown.
TEST_P(ServerFaults, ACommitWhoseReplyIsLostIsNeverRetried) {
  test::FaultProxy proxy(address.host, address.port);
  auto client = Korvel::create(GetParam().config({"127.0.0.1", proxy.portText()}));
  std::atomic<bool> held{false};
  std::thread cutter([&] {
    while (!held) std::this_thread::sleep_for(5ms);
    // Cut once the server has committed, so that the work is there and
    // only its report is lost.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (ids().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    proxy.cutNow();
  });
  int runs = 0;
  try {
    client->transaction(
        [&](Korvel& tx) {
          ++runs;
          tx.execute(SQL("INSERT INTO " + table + " VALUES ($1, 0)"), runs);
          proxy.stallAfter(0);
          held = true;
        },
        {.attempts = 3});
    ADD_FAILURE() << "no exception";
  } catch (const SQLConnectionException& e) {
    EXPECT_EQ(e.sqlState(), kTransactionResolutionUnknown);
    EXPECT_NE(e.reason().find("is unknown"), std::string::npos) << e.reason();
    EXPECT_FALSE(e.userInfo().asDictionary()->get(std::string(kCauseKey)).text().empty());
  }
  held = true;
  cutter.join();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ids(), std::set<std::int64_t>{1});
  EXPECT_FALSE(client->connected());
  proxy.resume();
  EXPECT_EQ(client->query("SELECT 1 AS one")->size(), 1u);  // connects again
}

// After an error inside a transaction, COMMIT keeps exactly what the engine
// kept. PostgreSQL aborts the transaction and would answer its COMMIT with
// a rollback and no error: commit() raises instead of returning, and the
// runner passes that on without running the body again. MySQL fails only
// the statement: the rest commits.
TEST_P(ServerFaults, ACommitAfterAnErrorKeepsWhatTheEngineKept) {
  const bool aborts = GetParam().abortsOnError;
  db->begin();
  db->execute("INSERT INTO ", table, " VALUES (1, 0)");
  EXPECT_THROW(db->execute("SELECT * FROM no_such_table"), SQLException);
  EXPECT_EQ(db->transactionState(), aborts ? TransactionState::Failed : TransactionState::Open);
  if (aborts) EXPECT_THROW(db->commit(), SQLException);
  else EXPECT_NO_THROW(db->commit());
  EXPECT_FALSE(db->isInTransaction());

  int runs = 0;
  auto swallowing = [&](Korvel& tx) {
    ++runs;
    tx.execute("INSERT INTO ", table, " VALUES (2, 0)");
    try {
      tx.execute("SELECT * FROM no_such_table");
    } catch (const SQLException&) {
      // swallowed: on PostgreSQL the transaction is aborted all the same
    }
  };
  if (aborts) EXPECT_THROW(db->transaction(swallowing), SQLException);
  else EXPECT_NO_THROW(db->transaction(swallowing));
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(db->isInTransaction());
  const std::set<std::int64_t> kept = aborts ? std::set<std::int64_t>() : std::set<std::int64_t>({1, 2});
  EXPECT_EQ(ids(), kept);
}

INSTANTIATE_TEST_SUITE_P(Engines, ServerFaults, ::testing::ValuesIn(kEngines),
                         [](const ::testing::TestParamInfo<Engine>& info) { return info.param.name; });

}  // namespace
}  // namespace korvel
