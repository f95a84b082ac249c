// The MySQL backend on a three-node MariaDB Galera cluster
// (scripts/galera-cluster): failover along a host list when a node is lost,
// reads that see every earlier commit through a session set-up, and
// conflicting increments from all three nodes that lose nothing when the
// transaction is retried.
//
// The cases stop and start nodes of the one shared cluster, so ctest runs
// them one at a time (tests/CMakeLists.txt).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "korvel/korvel.h"
#include "support/test_support.h"

namespace korvel {
namespace {

using test::GaleraCluster;
using test::uniqueName;

std::string galeraScript() { return std::string(KORVEL_SOURCE_DIR) + "/scripts/galera-cluster"; }

// Stops node n (1 to 3) for as long as it lives, then starts it again and
// waits until it has caught up with the cluster.
class LostNode {
 public:
  LostNode(const GaleraCluster& cluster, int n) : cluster_(cluster), n_(n) {
    const test::CommandResult stopped = test::run(command("stop-node"));
    EXPECT_EQ(stopped.status, 0) << stopped.err;
  }
  ~LostNode() {
    const test::CommandResult started = test::run(command("start-node"));
    EXPECT_EQ(started.status, 0) << started.err;
  }

 private:
  std::string command(const char* action) const {
    return test::shellQuote(galeraScript()) + " " + action + " " + test::shellQuote(cluster_.dir) + " " +
           std::to_string(n_);
  }
  const GaleraCluster& cluster_;
  int n_;
};

std::string text(Korvel& client, const std::string& sql) {
  auto rows = client.query(sql);
  EXPECT_EQ(rows->size(), 1u) << sql;
  return rows->empty() ? "" : std::string((*(*rows)[0].asRecord())[0].description());
}

class Galera : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVEL_REQUIRE_GALERA_CLUSTER(cluster);
    cluster_ = cluster;
  }
  void TearDown() override {
    if (table_.empty()) return;
    try {
      Korvel::create(cluster_.config(cluster_.everyNode()))->execute("DROP TABLE IF EXISTS ", table_);
    } catch (const Exception&) {
    }
  }
  // A table of this test, made through `client`.
  std::string table(Korvel& client, const std::string& columns) {
    table_ = uniqueName("korvel_galera");
    client.execute("CREATE TABLE ", table_, " (", columns, ") ENGINE=InnoDB");
    return table_;
  }

  GaleraCluster cluster_;
  std::string table_;
};

// The client is on node 1 with a transaction open when node 1 goes down:
// the transaction is lost with the node (its COMMIT raises, saying that the
// outcome is unknown), and the next call connects to node 2, which has
// every committed row.
TEST_F(Galera, ALostNodeHandsTheClientToTheNextLiveNode) {
  auto client = Korvel::create(cluster_.config(cluster_.everyNode(), "galera_failover"));
  const std::string t = table(*client, "id INT PRIMARY KEY");
  EXPECT_EQ(text(*client, "SELECT @@wsrep_node_name"), "node1");
  client->execute("INSERT INTO ", t, " VALUES (1)");
  client->begin();
  client->execute("INSERT INTO ", t, " VALUES (2)");
  {
    LostNode down(cluster_, 1);
    try {
      client->commit();
      ADD_FAILURE() << "a COMMIT on a stopped node succeeded";
    } catch (const SQLConnectionException& e) {
      EXPECT_NE(e.reason().find("is unknown"), std::string::npos) << e.reason();
    }
    EXPECT_FALSE(client->connected());
    EXPECT_EQ(text(*client, "SELECT @@wsrep_node_name"), "node2");
    EXPECT_EQ(text(*client, "SELECT GROUP_CONCAT(id ORDER BY id) FROM " + t), "1");
  }
}

// Galera applies another node's commits after they are certified, so a read
// on node 2 right after a commit on node 1 may see the row as it was. The
// session setting wsrep_sync_wait=1 makes reads wait for what the cluster
// has committed; set through sessionSetup, it holds on every connection.
TEST_F(Galera, SyncWaitThroughSessionSetUpReadsEveryEarlierCommit) {
  auto writer = Korvel::create(cluster_.config(cluster_.node(0)));
  const std::string t = table(*writer, "id INT PRIMARY KEY, v INT");
  writer->execute("INSERT INTO ", t, " VALUES (1, 0)");
  constexpr int kReads = 300;
  int value = 0;
  auto staleReads = [&](const std::vector<std::string>& setup) {
    KorvelConfig config = cluster_.config(cluster_.node(1));
    config.sessionSetup = setup;
    auto reader = Korvel::create(config);
    int stale = 0;
    for (int i = 0; i < kReads; ++i) {
      writer->execute("UPDATE ", t, " SET v = ", ++value, " WHERE id = 1");
      // A node behind may not have the row at all yet.
      auto rows = reader->query("SELECT v FROM " + t + " WHERE id = 1");
      if (rows->size() != 1 || (*(*rows)[0].asRecord())[0].description() != std::to_string(value)) ++stale;
      // The setting outlives a reconnection.
      if (i == kReads / 2) reader->disconnect();
    }
    return stale;
  };
  const int without = staleReads({});
  const int with = staleReads({"SET SESSION wsrep_sync_wait = 1"});
  std::printf("stale reads on node 2 after commits on node 1: %d of %d without wsrep_sync_wait, %d of %d with it\n",
              without, kReads, with, kReads);
  RecordProperty("stale reads without sync wait", without);
  EXPECT_EQ(with, 0);
}

// Three clients, one on each node, increment one row at once. Galera finds
// the conflicts when it certifies a transaction and aborts the loser with
// error 1213 (a deadlock, SQLSTATE 40001), which asks for the transaction to
// be run again: the transaction runner does so, and no increment is lost.
// Every client waits for what the cluster has committed (wsrep_sync_wait),
// or a node that has not applied the row's INSERT yet would update no row.
TEST_F(Galera, ConflictingIncrementsFromThreeNodesLoseNothingWhenRetried) {
  auto configOf = [&](std::size_t n) {
    KorvelConfig config = cluster_.config(cluster_.node(n));
    config.sessionSetup = {"SET SESSION wsrep_sync_wait = 1"};
    return config;
  };
  auto setup = Korvel::create(configOf(0));
  const std::string t = table(*setup, "id INT PRIMARY KEY, v INT");
  setup->execute("INSERT INTO ", t, " VALUES (1, 0)");
  constexpr int kIncrements = 100;
  std::atomic<int> runs[3] = {0, 0, 0};
  std::atomic<int> mostRuns[3] = {0, 0, 0};
  std::atomic<int> failures{0};
  std::vector<std::thread> nodes;
  for (std::size_t n = 0; n < 3; ++n) {
    nodes.emplace_back([&, n] {
      auto client = Korvel::create(configOf(n));
      for (int i = 0; i < kIncrements; ++i) {
        int thisOne = 0;
        try {
          const std::int64_t updated = client->transaction(
              [&](Korvel& tx) {
                ++runs[n];
                ++thisOne;
                return tx.execute("UPDATE ", t, " SET v = v + 1 WHERE id = 1");
              },
              {.attempts = 50});
          EXPECT_EQ(updated, 1) << "node " << n + 1;
        } catch (const Exception& e) {
          std::printf("node %zu: %s\n", n + 1, e.description().c_str());
          ++failures;
          return;
        }
        if (thisOne > mostRuns[n]) mostRuns[n] = thisOne;
      }
    });
  }
  for (std::thread& node : nodes) node.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(text(*setup, "SELECT v FROM " + t + " WHERE id = 1"), std::to_string(3 * kIncrements));
  std::printf("%d increments from each of three nodes; retries: node 1 %d (at most %d for one), node 2 %d (%d), "
              "node 3 %d (%d)\n",
              kIncrements, runs[0] - kIncrements, mostRuns[0] - 1, runs[1] - kIncrements, mostRuns[1] - 1,
              runs[2] - kIncrements, mostRuns[2] - 1);
}

}  // namespace
}  // namespace korvel
