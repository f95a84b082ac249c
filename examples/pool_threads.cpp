// A pool of clients shared by several threads: each thread leases a client,
// inserts its rows in a transaction of its own and hands the client back.
//
//   pool_threads [DATABASE_FILE]
#include <korvel/korvel.h>
#include <korvel/pool.h>

#include <cstdio>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "pool.db";
  korvel::KorvelPool pool({.backend = "SQLite", .database = path}, 3);
  if (auto db = pool.acquire(5)) db->execute("CREATE TABLE IF NOT EXISTS work (worker INTEGER, item INTEGER)");

  std::vector<std::thread> workers;
  for (int worker = 0; worker < 6; ++worker) {
    workers.emplace_back([&pool, worker] {
      // More threads than clients: a thread waits for a client to come back.
      korvel::KorvelPool::Lease db = pool.acquire(30);
      if (!db) return;
      db->begin();
      for (int item = 0; item < 100; ++item) db->execute("INSERT INTO work VALUES (", worker, ", ", item, ")");
      db->commit();
    });
  }
  for (std::thread& t : workers) t.join();

  auto db = pool.acquire(5);
  korvel::Ref<korvel::List> rows = db->query("SELECT count(*) AS n, count(DISTINCT worker) AS workers FROM work");
  const korvel::Record& totals = *(*rows)[0].asRecord();
  std::printf("%lld rows from %lld workers\n", static_cast<long long>(totals["n"].asInt64()),
              static_cast<long long>(totals["workers"].asInt64()));
  return 0;
}
