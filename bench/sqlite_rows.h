// What the SQLite query benchmark's variants share: the query, the row every
// variant fills, and its digest. SOCI's variant lives in sqlite_soci.cpp,
// since SOCI's sqlite3 header wraps <sqlite3.h> in a namespace of its own and
// so cannot share a file with the raw loop's <sqlite3.h>.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "bench_support.h"

namespace sqlite_bench {

inline constexpr const char* kQuery = "SELECT id, name, value, data, category FROM items";

// What every variant makes of a row: the application's own types.
struct Row {
  std::int64_t id;
  std::string name;
  double value;
  std::vector<std::byte> data;
  std::int64_t category;
};

inline void addRow(bench::Checksum& sum, const Row& r) {
  sum.add(r.id);
  sum.add(r.name);
  sum.add(r.value);
  sum.add(std::span<const std::byte>(r.data));
  sum.add(r.category);
}

inline bench::Digest digest(const std::vector<Row>& rows) {
  bench::Checksum sum;
  for (const Row& r : rows) addRow(sum, r);
  return {static_cast<long>(rows.size()), sum.value()};
}

// SOCI's variant over its own session of the database file at `path`.
std::function<std::vector<Row>()> sociVariant(const std::string& path);
// SOCI's bulk insert of `rows` (use(std::vector<T>) per column) into the
// emptied table, over its own session of the file; the rows loaded.
std::function<long()> sociLoadVariant(const std::string& path, const std::vector<Row>& rows);

}  // namespace sqlite_bench
