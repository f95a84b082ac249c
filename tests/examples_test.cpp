// The examples beyond the quick start, run as a reader would run them: the
// pool from several threads and the bulk load on an SQLite file, and
// LISTEN/NOTIFY on the event loop against the test server.
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace korvel {
namespace {

TEST(Examples, PoolFromSeveralThreads) {
  test::TempDir dir;
  auto result = test::run(std::string(KORVEL_POOL_EXAMPLE_PATH) + " " + test::shellQuote(dir.file("pool.db")));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "600 rows from 6 workers\n");
}

TEST(Examples, BulkLoadAndPreparedStatement) {
  test::TempDir dir;
  auto result = test::run(std::string(KORVEL_BULK_LOAD_EXAMPLE_PATH) + " " + test::shellQuote(dir.file("bulk.db")));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "10001 rows loaded; the first 100 cost 50.50; the last is quince\n");
}

TEST(Examples, ListenNotifyOnTheEventLoop) {
  KORVEL_REQUIRE_PG_SERVER(server);
  auto result = test::run(std::string(KORVEL_LISTEN_EXAMPLE_PATH) + " " +
                          test::shellQuote(server.tcpDatabase(server.database)) + " " +
                          test::shellQuote(server.userTrust));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "jobs: job 1\njobs: job 2\njobs: job 3\n");
}

}  // namespace
}  // namespace korvel
