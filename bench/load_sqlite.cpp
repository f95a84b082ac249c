// Data in: times loading rows of the read benchmark's shape into an empty
// SQLite table (load_sqlite), and single-row selects by key through a kept
// prepared statement (prepared_sqlite), against libsqlite3's own loop and
// SOCI, in the same run on the same file.
//
// load_sqlite: every variant loads the same rows (an INTEGER, a short TEXT,
// a REAL, a 16-byte BLOB, a small INTEGER), made beforehand, into a table
// emptied at the start of each run (DELETE, which the engine does at once),
// all in one transaction, on a file with the engine's default settings.
// After each run the table is read back and its checksum must equal the
// source rows'.
//   raw prepare + bind + step   one INSERT prepared, bound and stepped per
//                               row, reset, inside BEGIN ... COMMIT
//   Korvel load                 Korvel::load, write() per row
//   SOCI use(vector)            INSERT with use(std::vector<T>) per column,
//                               10,000 rows a time, in a transaction
//
// prepared_sqlite: N selects of one row by primary key into the
// application's struct:
//   raw sqlite3 prepared   one prepare, then bind, step and reset per key
//   Korvel prepared        Korvel::prepare, then query(key) and get<T>
//   Korvel query           Korvel::query(sql, key) each time
//
//   bench_load_sqlite [--rows N] [--lookups N] [--rounds N] [--part 1|2|3]
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "bench_support.h"
#include "korvel/korvel.h"
#include "sqlite_rows.h"

namespace {

using sqlite_bench::addRow;
using sqlite_bench::digest;
using sqlite_bench::Row;

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

std::vector<Row> sourceRows(long count) {
  std::vector<Row> rows;
  rows.reserve(static_cast<std::size_t>(count));
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  for (long g = 1; g <= count; ++g) {
    Row r{g, "item-" + std::to_string(g % 50), static_cast<double>(g) * 0.25, {}, g % 100};
    for (int i = 0; i < 16; ++i) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      r.data.push_back(static_cast<std::byte>(state >> 56));
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

struct Database {
  sqlite3* db = nullptr;
  explicit Database(const std::string& path) { check(sqlite3_open(path.c_str(), &db), db, "open"); }
  ~Database() { sqlite3_close(db); }
  void exec(const char* sql) { check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql); }
};

// What a run loaded, read back into the rows' shape.
bench::Digest tableDigest(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  check(sqlite3_prepare_v2(db, "SELECT id, name, value, data, category FROM items ORDER BY id", -1, &stmt, nullptr),
        db, "read back");
  bench::Checksum sum;
  long rows = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* data = static_cast<const std::byte*>(sqlite3_column_blob(stmt, 3));
    Row r{sqlite3_column_int64(stmt, 0),
          std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)),
                      static_cast<std::size_t>(sqlite3_column_bytes(stmt, 1))),
          sqlite3_column_double(stmt, 2),
          std::vector<std::byte>(data, data + sqlite3_column_bytes(stmt, 3)),
          sqlite3_column_int64(stmt, 4)};
    addRow(sum, r);
    ++rows;
  }
  sqlite3_finalize(stmt);
  return {rows, sum.value()};
}

long rawLoad(Database& d, const std::vector<Row>& rows) {
  d.exec("DELETE FROM items");
  sqlite3_stmt* stmt = nullptr;
  check(sqlite3_prepare_v2(d.db, "INSERT INTO items (id, name, value, data, category) VALUES (?, ?, ?, ?, ?)", -1,
                           &stmt, nullptr),
        d.db, "prepare");
  d.exec("BEGIN");
  for (const Row& r : rows) {
    sqlite3_bind_int64(stmt, 1, r.id);
    sqlite3_bind_text(stmt, 2, r.name.data(), static_cast<int>(r.name.size()), SQLITE_STATIC);
    sqlite3_bind_double(stmt, 3, r.value);
    sqlite3_bind_blob(stmt, 4, r.data.data(), static_cast<int>(r.data.size()), SQLITE_STATIC);
    sqlite3_bind_int64(stmt, 5, r.category);
    check(sqlite3_step(stmt), d.db, "step");
    sqlite3_reset(stmt);
  }
  d.exec("COMMIT");
  sqlite3_finalize(stmt);
  return static_cast<long>(rows.size());
}

long korvelLoad(korvel::Korvel& db, Database& d, const std::vector<Row>& rows) {
  d.exec("DELETE FROM items");
  korvel::Loader load = db.load("items", {"id", "name", "value", "data", "category"});
  for (const Row& r : rows) load.write(r.id, r.name, r.value, std::span<const std::byte>(r.data), r.category);
  return static_cast<long>(load.finish());
}

// ---- prepared_sqlite ------------------------------------------------------------

const char* const kLookup = "SELECT id, name, value, data, category FROM items WHERE id = ";

std::vector<std::int64_t> lookupKeys(long lookups, long rows) {
  std::vector<std::int64_t> keys;
  for (long i = 0; i < lookups; ++i) keys.push_back((i * 7919) % rows + 1);
  return keys;
}

std::vector<Row> rawPrepared(Database& d, const std::vector<std::int64_t>& keys) {
  sqlite3_stmt* stmt = nullptr;
  check(sqlite3_prepare_v2(d.db, (std::string(kLookup) + "?").c_str(), -1, &stmt, nullptr), d.db, "prepare");
  std::vector<Row> found;
  found.reserve(keys.size());
  for (std::int64_t k : keys) {
    sqlite3_bind_int64(stmt, 1, k);
    check(sqlite3_step(stmt), d.db, "step");
    const auto* data = static_cast<const std::byte*>(sqlite3_column_blob(stmt, 3));
    found.push_back({sqlite3_column_int64(stmt, 0),
                     std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)),
                                 static_cast<std::size_t>(sqlite3_column_bytes(stmt, 1))),
                     sqlite3_column_double(stmt, 2), std::vector<std::byte>(data, data + sqlite3_column_bytes(stmt, 3)),
                     sqlite3_column_int64(stmt, 4)});
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  return found;
}

Row fromRecord(const korvel::Ref<korvel::List>& rows) {
  const korvel::Record& r = *(*rows)[0].asRecord();
  return {r.get<std::int64_t>(0), r.get<std::string>(1), r.get<double>(2), r.get<std::vector<std::byte>>(3),
          r.get<std::int64_t>(4)};
}

std::vector<Row> korvelPrepared(korvel::Korvel& db, const std::vector<std::int64_t>& keys) {
  korvel::PreparedStatement lookup = db.prepare(std::string(kLookup) + "$1");
  std::vector<Row> found;
  found.reserve(keys.size());
  for (std::int64_t k : keys) found.push_back(fromRecord(lookup.query(k)));
  return found;
}

std::vector<Row> korvelQuery(korvel::Korvel& db, const std::vector<std::int64_t>& keys) {
  const std::string sql = std::string(kLookup) + "$1";
  std::vector<Row> found;
  found.reserve(keys.size());
  for (std::int64_t k : keys) found.push_back(fromRecord(db.query(sql, k)));
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  long rows = 1000000, lookups = 100000, rounds = 3, part = 3;
  if (!bench::readOptions(argc, argv, {{"--rows", &rows}, {"--lookups", &lookups}, {"--rounds", &rounds},
                                       {"--part", &part}}))
    return 2;
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("korvel-bench-load-" + std::to_string(getpid()) + ".db")).string();
  std::filesystem::remove(path);
  Database raw(path);
  raw.exec("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, value REAL, data BLOB, category INTEGER)");
  const std::vector<Row> source = sourceRows(rows);
  auto client = korvel::Korvel::create({.backend = "SQLite", .database = path});
  int status = 0;
  if (part & 1) {
    auto loaded = [&](long) { return tableDigest(raw.db); };
    std::vector<bench::Variant> variants;
    variants.push_back(bench::variant("raw prepare + bind + step", [&] { return rawLoad(raw, source); }, loaded));
    variants.push_back(bench::variant("Korvel load", [&] { return korvelLoad(*client, raw, source); }, loaded));
#ifdef KORVEL_BENCH_SOCI
    auto soci = sqlite_bench::sociLoadVariant(path, source);
    variants.push_back(bench::variant("SOCI 4.0 use(vector)", soci, loaded));
#endif
    rawLoad(raw, source);
    if (tableDigest(raw.db).checksum != digest(source).checksum) {
      std::fprintf(stderr, "load_sqlite: the raw loop's table does not hold the source rows\n");
      status = 1;
    } else if (!bench::measureAndReport(variants, rows, rounds,
                                        "load_sqlite: " + std::to_string(rows) +
                                            " rows x 5 columns into an empty table, " + std::to_string(rounds) +
                                            " rounds, medians; every table's checksum equal to the source's",
                                        "load_sqlite_vs_raw", 1)) {
      status = 1;
    }
  }
  if (status == 0 && (part & 2)) {
    if (!(part & 1)) rawLoad(raw, source);
    const std::vector<std::int64_t> keys = lookupKeys(lookups, rows);
    std::vector<bench::Variant> variants;
    variants.push_back(bench::variant("raw sqlite3 prepared", [&] { return rawPrepared(raw, keys); }, digest));
    variants.push_back(bench::variant("Korvel prepared query", [&] { return korvelPrepared(*client, keys); }, digest));
    variants.push_back(bench::variant("Korvel query each time", [&] { return korvelQuery(*client, keys); }, digest));
    if (!bench::measureAndReport(variants, lookups, rounds,
                                 "prepared_sqlite: " + std::to_string(lookups) + " selects of one row by key, " +
                                     std::to_string(rounds) + " rounds, medians; all variants found the same rows",
                                 "prepared_sqlite_vs_raw", 1))
      status = 1;
  }
  client.reset();
  std::filesystem::remove(path);
  return status;
}
