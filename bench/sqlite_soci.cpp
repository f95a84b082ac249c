// The SQLite query benchmark's SOCI variant (see sqlite_rows.h for why it
// has a file of its own).
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <algorithm>
#include <memory>

#include "sqlite_rows.h"

namespace sqlite_bench {

namespace {

// SOCI's bulk path: into(std::vector<T>) per column, each fetch filling up
// to kBatch rows (rowset<row> is its path for types known only at run time,
// with a dynamically typed holder per field of every row). SOCI does not say
// how many rows will come, so the structs' vector grows as they do.
std::vector<Row> sociQuery(soci::session& sql) {
  constexpr std::size_t kBatch = 10000;
  std::vector<Row> out;
  std::vector<long long> id(kBatch), category(kBatch);
  std::vector<std::string> name(kBatch), data(kBatch);
  std::vector<double> value(kBatch);
  soci::statement st = (sql.prepare << kQuery, soci::into(id), soci::into(name), soci::into(value),
                        soci::into(data), soci::into(category));
  st.execute();
  while (st.fetch()) {
    for (std::size_t k = 0; k < id.size(); ++k) {
      Row row;
      row.id = id[k];
      row.name = std::move(name[k]);
      row.value = value[k];
      const auto* bytes = reinterpret_cast<const std::byte*>(data[k].data());
      row.data.assign(bytes, bytes + data[k].size());
      row.category = category[k];
      out.push_back(std::move(row));
    }
    id.resize(kBatch);
    category.resize(kBatch);
    name.resize(kBatch);
    data.resize(kBatch);
    value.resize(kBatch);
  }
  return out;  // the statement is released here, inside the timed call
}

}  // namespace

std::function<std::vector<Row>()> sociVariant(const std::string& path) {
  auto sql = std::make_shared<soci::session>(*soci::factory_sqlite3(), "db=" + path);
  return [sql] { return sociQuery(*sql); };
}

std::function<long()> sociLoadVariant(const std::string& path, const std::vector<Row>& rows) {
  auto sql = std::make_shared<soci::session>(*soci::factory_sqlite3(), "db=" + path);
  return [sql, &rows] {
    *sql << "DELETE FROM items";
    constexpr std::size_t kBatch = 10000;
    std::vector<long long> id, category;
    std::vector<std::string> name, data;
    std::vector<double> value;
    soci::transaction tx(*sql);
    for (std::size_t start = 0; start < rows.size(); start += kBatch) {
      id.clear(), category.clear(), name.clear(), data.clear(), value.clear();
      for (std::size_t i = start; i < std::min(rows.size(), start + kBatch); ++i) {
        const Row& r = rows[i];
        id.push_back(r.id), name.push_back(r.name), value.push_back(r.value), category.push_back(r.category);
        data.emplace_back(reinterpret_cast<const char*>(r.data.data()), r.data.size());
      }
      *sql << "INSERT INTO items (id, name, value, data, category) VALUES (:id, :name, :value, :data, :category)",
          soci::use(id), soci::use(name), soci::use(value), soci::use(data), soci::use(category);
    }
    tx.commit();
    return static_cast<long>(rows.size());
  };
}

}  // namespace sqlite_bench
