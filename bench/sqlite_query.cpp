// Times what an application sees when it reads a whole SQLite table into
// its own structs: from the call to the values in native C++ types, the
// library's statement or result released, in the same run and on the same
// file. The table has an INTEGER key, a short TEXT with few distinct values,
// a REAL, a 16-byte BLOB and a small INTEGER.
//
// Variants (each fills the same Row from every row):
//   raw libsqlite3 loop  prepare, step and sqlite3_column_* into the struct,
//                        finalize
//   Korvel query+get     Korvel::query, then Record::get<T> per field (the
//                        checked conversions); the list released
//   Korvel stream<T>     Korvel::stream<T...>: each field converted from the
//                        stepped statement's column into the row's type
//   SOCI                 the bulk path: into(std::vector<T>) per column,
//                        fetched in batches; the BLOB into std::string
// SOCI's variant (sqlite_soci.cpp) is built when its sqlite3 backend is
// found (bench/CMakeLists.txt).
//
// The harness (bench_support.h) takes client CPU and wall time around each
// call, checks that all variants made the same rows, runs them round-robin
// for several rounds, and prints medians and each variant's peak memory from
// a forked child. The last line is
// "ratio sqlite_query_vs_raw <Korvel wall / raw wall>".
//
//   bench_sqlite [--rows N] [--rounds N] [--only N]
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "korvel/korvel.h"
#include "sqlite_rows.h"

namespace {

using sqlite_bench::addRow;
using sqlite_bench::digest;
using sqlite_bench::kQuery;
using sqlite_bench::Row;

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

void fill(const std::string& path, long rows) {
  sqlite3* db = nullptr;
  check(sqlite3_open(path.c_str(), &db), db, "open");
  check(sqlite3_exec(db,
                     "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
                     "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, value REAL, data BLOB, category INTEGER);"
                     "BEGIN",
                     nullptr, nullptr, nullptr),
        db, "create");
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO items VALUES (?, ?, ?, ?, ?)", -1, &insert, nullptr), db, "prepare");
  unsigned char blob[16];
  char name[32];
  for (long i = 0; i < rows; ++i) {
    for (int b = 0; b < 16; ++b) blob[b] = static_cast<unsigned char>(i * 31 + b);
    int n = std::snprintf(name, sizeof name, "item-%ld", i % 5000);
    sqlite3_bind_int64(insert, 1, i);
    sqlite3_bind_text(insert, 2, name, n, SQLITE_STATIC);
    sqlite3_bind_double(insert, 3, static_cast<double>(i) * 0.25);
    sqlite3_bind_blob(insert, 4, blob, 16, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 5, i % 7);
    check(sqlite3_step(insert), db, "insert");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  sqlite3_close(db);
}

std::vector<Row> rawQuery(sqlite3* db) {
  std::vector<Row> rows;
  sqlite3_stmt* stmt = nullptr;
  check(sqlite3_prepare_v2(db, kQuery, -1, &stmt, nullptr), db, "prepare");
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    Row r;
    r.id = sqlite3_column_int64(stmt, 0);
    const char* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
    r.name.assign(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, 1)));
    r.value = sqlite3_column_double(stmt, 2);
    const auto* blob = static_cast<const std::byte*>(sqlite3_column_blob(stmt, 3));
    r.data.assign(blob, blob + sqlite3_column_bytes(stmt, 3));
    r.category = sqlite3_column_int64(stmt, 4);
    rows.push_back(std::move(r));
  }
  sqlite3_finalize(stmt);
  return rows;
}

std::vector<Row> korvelQuery(korvel::Korvel& client) {
  std::vector<Row> out;
  korvel::Ref<korvel::List> rows = client.query(kQuery);
  out.reserve(rows->size());
  for (const korvel::Value& value : *rows) {
    const korvel::Record& r = *value.asRecord();
    Row row;
    row.id = r.get<std::int64_t>(0);
    row.name = r.get<std::string>(1);
    row.value = r.get<double>(2);
    row.data = r.get<std::vector<std::byte>>(3);
    row.category = r.get<std::int64_t>(4);
    out.push_back(std::move(row));
  }
  return out;  // the list is released here, inside the timed call
}

// Typed streaming: each field converted from the statement's column straight
// into the row's type, no record made.
template <class Use>
void korvelStream(korvel::Korvel& client, Use use) {
  for (auto [id, name, value, data, category] :
       client.stream<std::int64_t, std::string_view, double, std::span<const std::byte>, std::int64_t>(kQuery))
    use(Row{id, std::string(name), value, std::vector<std::byte>(data.begin(), data.end()), category});
}


}  // namespace

int main(int argc, char** argv) {
  long rows = 1000000;
  long rounds = 7;
  long only = 0;
  if (!bench::readOptions(argc, argv, {{"--rows", &rows}, {"--rounds", &rounds}, {"--only", &only}})) return 2;
  std::string dir = (std::filesystem::temp_directory_path() / ("korvel-bench-" + std::to_string(getpid()))).string();
  std::filesystem::create_directories(dir);
  std::string path = dir + "/items.db";
  fill(path, rows);

  sqlite3* raw = nullptr;
  check(sqlite3_open(path.c_str(), &raw), raw, "open");
  auto client = korvel::Korvel::create({.backend = "SQLite", .database = path});
  client->connect();

  std::vector<bench::Variant> variants;
  variants.push_back(bench::variant("raw libsqlite3 loop", [&] { return rawQuery(raw); }, digest));
  variants.push_back(bench::variant("Korvel query + get<T>", [&] { return korvelQuery(*client); }, digest));
  auto streamed = [&](auto use) { korvelStream(*client, use); };
  variants.push_back(bench::variant(
      "Korvel stream<T...>", [&] { return bench::keptRows<Row>(streamed); }, digest));
  variants.push_back(bench::variant(
      "Korvel stream<T...>, rows not kept", [&] { return bench::rowsNotKept<Row>(streamed, addRow); },
      [](const bench::Digest& d) { return d; }));
#ifdef KORVEL_BENCH_SOCI
  variants.push_back(bench::variant("SOCI 4.0 into(vector)", sqlite_bench::sociVariant(path), digest));
#endif

  const bool measured = only ? bench::runOnly(variants, only, rounds) : bench::measure(variants, rows, rounds);
  client->disconnect();
  sqlite3_close(raw);
  if (!measured) {
    variants.clear();
    std::filesystem::remove_all(dir);
    return 1;
  }
  if (only) {
    variants.clear();
    std::filesystem::remove_all(dir);
    return 0;
  }

  bench::printTable("sqlite_query: " + std::to_string(rows) + " rows x 5 columns, " + std::to_string(rounds) +
                        " rounds, medians; all variants made the same rows",
                    variants);
  std::printf("ratio sqlite_query_vs_raw %.3f\n", bench::median(variants[1].wall) / bench::median(variants[0].wall));
  variants.clear();  // SOCI's session of the file ends with its variant
  std::filesystem::remove_all(dir);
  return 0;
}
