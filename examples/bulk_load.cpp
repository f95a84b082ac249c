// Data in at the engine's speed: a bulk load of typed rows and of rows read
// as texts (a CSV file's fields), then a prepared statement run many times.
//
//   bulk_load [DATABASE_FILE]
#include <korvel/korvel.h>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "bulk.db";
  auto db = korvel::Korvel::create({.backend = "SQLite", .database = path});
  db->execute("CREATE TABLE IF NOT EXISTS fruit (id INTEGER PRIMARY KEY, name TEXT, price REAL)");

  // One load, all or nothing: typed values go in as parameters do...
  korvel::Loader load = db->load("fruit", {"id", "name", "price"});
  for (int id = 1; id <= 10000; ++id) load.write(id, "fruit " + std::to_string(id), id * 0.01);
  // ...and texts (NULL for an empty CSV field) as an INSERT converts them.
  const std::vector<korvel::Value> csvRow = {korvel::Value::text("10001"), korvel::Value::text("quince"),
                                             korvel::Value::null()};
  load.writeRow(csvRow);
  const std::int64_t loaded = load.finish();

  // Prepared once, run many times.
  korvel::PreparedStatement priceOf = db->prepare("SELECT name, price FROM fruit WHERE id = $1");
  double total = 0;
  for (int id = 1; id <= 100; ++id) total += (*priceOf.query(id))[0].asRecord()->get<double>("price");
  const std::string last = (*priceOf.query(10001))[0].asRecord()->get<std::string>("name");

  std::printf("%lld rows loaded; the first 100 cost %.2f; the last is %s\n", static_cast<long long>(loaded), total,
              last.c_str());
  return 0;
}
