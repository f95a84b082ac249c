// The SQLite query benchmark's SOCI variant (see sqlite_rows.h for why it
// has a file of its own).
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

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

}  // namespace sqlite_bench
