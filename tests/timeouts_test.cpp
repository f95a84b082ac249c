// Time-outs against a peer that falls silent, on every server backend: a
// TCP proxy between client and server (support/fault_proxy.h) stops passing
// the server's bytes in the middle of a query, of a stream and of a COMMIT,
// of a load and of a COPY, or before a connection is set up. Each call must fail within about the
// configured time with SQLConnectionException, leave the client
// disconnected, and the client must work again once the network does.
//
// The seconds each case took are printed (and recorded as test
// properties), for the record of how long a stall costs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "korvel/korvel.h"
#include "support/fault_proxy.h"
#include "support/test_support.h"

namespace korvel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kReadTimeout = 2;
constexpr int kConnectTimeout = 3;

struct Server {
  std::string name;
  // The target the proxy forwards to.
  std::function<std::optional<std::pair<std::string, std::string>>()> target;
  // A client of the test server through 127.0.0.1:port.
  std::function<KorvelConfig(int port)> config;
  // A query of many rows, more than the buffers on the way hold.
  std::string manyRows;
  // The DDL of a table for the COMMIT case.
  std::string createTable;
  // What the reason of a call whose wait ran out says.
  std::string timedOut;
  // The DDL of a table of (id, pad) for the load case.
  std::string createLoadTable;
  // What the reason of a load whose writes could not go out says (empty:
  // any reason).
  std::string loadTimedOut;
  // A COPY ... TO STDOUT of many rows, or empty where the engine has none.
  std::string copyOutManyRows = {};
};

void PrintTo(const Server& s, std::ostream* os) { *os << s.name; }

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class Timeouts : public ::testing::TestWithParam<Server> {
 protected:
  void SetUp() override {
    auto target = GetParam().target();
    if (!target) {
      if (test::underCI()) FAIL() << GetParam().name << " server settings missing under CI";
      GTEST_SKIP() << GetParam().name << " server not configured (run scripts/test)";
    }
    proxy.emplace(target->first, target->second);
  }

  KorvelConfig config() {
    KorvelConfig c = GetParam().config(proxy->port());
    c.readTimeout = kReadTimeout;
    c.connectTimeout = kConnectTimeout;
    return c;
  }

  // Runs `call`, which must fail with SQLConnectionException; gives the
  // seconds it took and checks the reason holds `expected`.
  double failsWithConnectionException(const std::string& what, const std::function<void()>& call,
                                      const std::string& expected, std::string_view sqlState = {}) {
    const Clock::time_point start = Clock::now();
    try {
      call();
      ADD_FAILURE() << what << " succeeded on a silent peer";
    } catch (const SQLConnectionException& e) {
      EXPECT_NE(e.reason().find(expected), std::string::npos) << what << ": " << e.reason();
      if (!sqlState.empty()) {
        EXPECT_EQ(e.sqlState(), sqlState) << what << ": " << e.reason();
      }
    } catch (const Exception& e) {
      ADD_FAILURE() << what << ": " << e.description();
    }
    const double seconds = secondsSince(start);
    std::printf("%s %s failed after %.2f s\n", GetParam().name.c_str(), what.c_str(), seconds);
    RecordProperty(what + " seconds", std::to_string(seconds));
    return seconds;
  }

  // The client answers again once the network does.
  void expectRecovered(Korvel& client) {
    EXPECT_FALSE(client.connected());
    proxy->resume();
    EXPECT_EQ(client.query("SELECT 1 AS one")->size(), 1u);
    EXPECT_TRUE(client.connected());
  }

  std::optional<test::FaultProxy> proxy;
};

TEST_P(Timeouts, AQueryOnASilentPeerFailsAfterReadTimeout) {
  auto client = Korvel::create(config());
  ASSERT_TRUE(client->connect()) << client->lastConnectError();
  proxy->stallAfter(0);
  const double seconds = failsWithConnectionException("query", [&] { client->query("SELECT 1 AS one"); }, GetParam().timedOut);
  EXPECT_GE(seconds, kReadTimeout - 0.5);
  EXPECT_LT(seconds, kReadTimeout + 3);
  expectRecovered(*client);
}

TEST_P(Timeouts, AStreamWhosePeerFallsSilentFailsAfterReadTimeout) {
  auto client = Korvel::create(config());
  ASSERT_TRUE(client->connect()) << client->lastConnectError();
  std::size_t rows = 0;
  Clock::time_point stalled;
  const double seconds = failsWithConnectionException(
      "stream",
      [&] {
        for (const Record& row : client->stream(GetParam().manyRows)) {
          (void)row;
          // Some rows have come; then the peer falls silent.
          if (++rows == 100) {
            proxy->stallAfter(0);
            stalled = Clock::now();
          }
        }
      },
      GetParam().timedOut);
  EXPECT_GE(rows, 100u);
  EXPECT_LT(seconds, kReadTimeout + 5);
  std::printf("%s stream failed %.2f s after the stall, %zu rows read\n", GetParam().name.c_str(),
              secondsSince(stalled), rows);
  expectRecovered(*client);
}

// The COMMIT reaches the server and is carried out; only its reply is lost.
// The client cannot know that, so it must not say the transaction failed,
// only that its outcome is unknown.
TEST_P(Timeouts, ACommitWhoseReplyIsLostHasAnUnknownOutcome) {
  auto client = Korvel::create(config());
  const std::string table = test::uniqueName("korvel_commit");
  client->execute(format(GetParam().createTable, table));
  client->begin();
  client->execute("INSERT INTO ", table, " VALUES (1)");
  proxy->stallAfter(0);
  const double seconds =
      failsWithConnectionException("COMMIT", [&] { client->commit(); }, "is unknown", kTransactionResolutionUnknown);
  EXPECT_LT(seconds, kReadTimeout + 3);
  EXPECT_FALSE(client->isInTransaction());
  expectRecovered(*client);
  // Here it was committed: the reason was right not to say otherwise.
  EXPECT_EQ(client->query(format("SELECT id FROM %s", table))->size(), 1u);
  client->execute("DROP TABLE ", table);
}

// The server stops taking the load's rows in the middle of it: writes wait
// for room to send, which never comes. Nothing of the load stays.
TEST_P(Timeouts, ALoadWhosePeerStopsReadingFailsAfterReadTimeout) {
  auto client = Korvel::create(config());
  const std::string table = test::uniqueName("korvel_load_stall");
  client->execute(format(GetParam().createLoadTable, table));
  const std::string pad(200, 'x');
  std::int64_t rows = 0;
  Clock::time_point stalled;
  failsWithConnectionException(
      "load",
      [&] {
        Loader load = client->load(table, {"id", "pad"});
        // Far more than the buffers on the way hold.
        for (; rows < 400000; ++rows) {
          load.write(rows, pad);
          if (rows == 1000) {
            proxy->stallAfter(0, test::FaultProxy::Direction::ToServer);
            stalled = Clock::now();
          }
        }
        load.finish();
      },
      GetParam().loadTimedOut);
  const double seconds = secondsSince(stalled);
  std::printf("%s load failed %.2f s after the stall, %lld rows written\n", GetParam().name.c_str(), seconds,
              static_cast<long long>(rows));
  EXPECT_LT(seconds, kReadTimeout + 5);
  expectRecovered(*client);
  EXPECT_EQ(client->query(format("SELECT id FROM %s", table))->size(), 0u);
  client->execute("DROP TABLE ", table);
}

TEST_P(Timeouts, ACopyOutWhosePeerFallsSilentFailsAfterReadTimeout) {
  if (GetParam().copyOutManyRows.empty()) GTEST_SKIP() << GetParam().name << " has no COPY";
  auto client = Korvel::create(config());
  ASSERT_TRUE(client->connect()) << client->lastConnectError();
  std::size_t bytes = 0;
  // Some rows come; then the peer falls silent.
  proxy->stallAfter(200000);
  const double seconds = failsWithConnectionException(
      "COPY TO STDOUT",
      [&] { client->copyOut(GetParam().copyOutManyRows, [&](std::string_view row) { bytes += row.size(); }); },
      GetParam().timedOut);
  EXPECT_GT(bytes, 0u);
  EXPECT_LT(seconds, kReadTimeout + 5);
  expectRecovered(*client);
}

TEST_P(Timeouts, ConnectingToASilentServerFailsAfterConnectTimeout) {
  proxy->stallAfter(0);
  auto client = Korvel::create(config());
  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(client->connect());
  const double seconds = secondsSince(start);
  std::printf("%s connect to a silent server failed after %.2f s: %s\n", GetParam().name.c_str(), seconds,
              client->lastConnectError().c_str());
  RecordProperty("connect seconds", std::to_string(seconds));
  EXPECT_GE(seconds, kConnectTimeout - 0.5);
  EXPECT_LT(seconds, kConnectTimeout + 3);
  EXPECT_FALSE(client->lastConnectError().empty());
  expectRecovered(*client);
}

std::optional<std::pair<std::string, std::string>> pgTarget() {
  auto server = test::pgServer();
  if (!server) return std::nullopt;
  return std::make_pair(server->host, server->port);
}

KorvelConfig pgConfig(const std::string& backend, int port) {
  auto server = test::pgServer();
  return KorvelConfig{.backend = backend,
                      .database = server->database + "@127.0.0.1:" + std::to_string(port),
                      .user = server->userPw,
                      .password = server->password};
}

const char* const kPgManyRows = "SELECT g, repeat('x', 200) AS pad FROM generate_series(1, 300000) g";
const char* const kPgCopyOutManyRows =
    "COPY (SELECT g, repeat('x', 200) AS pad FROM generate_series(1, 300000) g) TO STDOUT";

INSTANTIATE_TEST_SUITE_P(
    Backends, Timeouts,
    ::testing::Values(
        Server{"Postgres", pgTarget, [](int port) { return pgConfig("Postgres", port); }, kPgManyRows,
               "CREATE TABLE %s (id integer)", "no data from the server for 2 seconds (readTimeout)",
               "CREATE TABLE %s (id bigint, pad text)", "no data from the server for 2 seconds (readTimeout)",
               kPgCopyOutManyRows},
        Server{"ECPG", pgTarget, [](int port) { return pgConfig("ECPG", port); }, kPgManyRows,
               "CREATE TABLE %s (id integer)", "no data from the server for 2 seconds (readTimeout)",
               "CREATE TABLE %s (id bigint, pad text)", "no data from the server for 2 seconds (readTimeout)",
               kPgCopyOutManyRows},
        Server{"MySQL",
               []() -> std::optional<std::pair<std::string, std::string>> {
                 auto server = test::mysqlServer();
                 if (!server) return std::nullopt;
                 return std::make_pair(server->host, server->port);
               },
               [](int port) {
                 auto server = test::mysqlServer();
                 KorvelConfig c = server->config(server->privateDatabase());
                 c.database = server->privateDatabase() + "@127.0.0.1:" + std::to_string(port);
                 return c;
               },
               "SELECT seq, REPEAT('x', 200) AS pad FROM seq_1_to_300000", "CREATE TABLE %s (id INT) ENGINE=InnoDB",
               // The library's own words: it tells no time-out from a cut.
               "Lost connection to server", "CREATE TABLE %s (id BIGINT, pad TEXT) ENGINE=InnoDB",
               // Its word depends on whether a write or the next read finds the
               // connection cut ("Server has gone away", "Lost connection to
               // server during query"): only the exception's type and time count.
               ""}),
    [](const ::testing::TestParamInfo<Server>& info) { return info.param.name; });

}  // namespace
}  // namespace korvel
