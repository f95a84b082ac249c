// Times what an application sees when it reads a whole MySQL table into
// its own structs: from the call to the values in native C++ types, the
// library's result released, in the same run against the same server.
//
//   raw     mysql_real_query, mysql_store_result, mysql_fetch_row and
//           mysql_fetch_lengths into the struct, mysql_free_result
//   Korvel  Korvel::query, then Record::get<T> per field (the checked
//           conversions); the list released
//   Korvel stream<T>  Korvel::stream<T...>: mysql_use_result, each field
//           converted from the row buffer into the struct's type
//   SOCI    soci::rowset<soci::row> of the query, row.get<T>(i) into the
//           struct; and SOCI's bulk path, into(std::vector<T>) per column
//           fetched in batches (both built when SOCI's mysql backend is
//           found)
//
// The table has an INT key, a short VARCHAR with few distinct values, a
// DOUBLE, a 16-byte VARBINARY and a TINYINT. Fields are read by position in
// every variant. The harness (bench_support.h) takes the client's CPU time
// (user + system of this process: the server's work is not in it) and the
// wall time around each call, checks that all variants made the same rows,
// runs them round-robin for several rounds, and prints medians and each
// variant's peak memory from a forked child. The last line is
// "ratio mysql_query_vs_raw <Korvel / raw>" of the median wall times (what
// the application waits for, as in the other query benchmarks); the line
// before it gives the same ratio of the client's CPU time, which leaves out
// the server's share.
//
//   bench_mysql [--rows N] [--rounds N] [--only N]
// Server settings come from the KORVEL_MY_* variables (scripts/bench starts a
// throwaway server when none is given); every variant connects as the
// administrative user.
#include <mysql.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#ifdef KORVEL_BENCH_SOCI
#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>
#endif

#include "bench_support.h"
#include "korvel/korvel.h"
#include "mysql_bench_support.h"

namespace {

using bench::fail;
using bench::myEnv;
using Connection = bench::MySQLConnection;

const std::string kTable = "korvel_bench_rows_" + std::to_string(getpid());
const std::string kQuery = "SELECT id, name, value, data, category FROM " + kTable;

// What every variant makes of a row: the application's own types.
struct Row {
  std::int32_t id;
  std::string name;
  double value;
  std::vector<std::byte> data;
  std::int32_t category;
};

void addRow(bench::Checksum& sum, const Row& r) {
  sum.add(r.id);
  sum.add(r.name);
  sum.add(r.value);
  sum.add(std::span<const std::byte>(r.data));
  sum.add(r.category);
}

bench::Digest digest(const std::vector<Row>& rows) {
  bench::Checksum sum;
  for (const Row& r : rows) addRow(sum, r);
  return {static_cast<long>(rows.size()), sum.value()};
}

// The server sends numbers as text; an application reads them like this.
template <class T>
T number(std::string_view text) {
  T value{};
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// One INSERT ... SELECT from the server's sequence table: no round trip per row.
void fill(Connection& c, long rows) {
  c.exec("DROP TABLE IF EXISTS " + kTable);
  c.exec("CREATE TABLE " + kTable +
         " (id INT PRIMARY KEY, name VARCHAR(32), value DOUBLE, data VARBINARY(16), category TINYINT)");
  c.exec("INSERT INTO " + kTable + " SELECT seq, CONCAT('item-', seq % 50), seq * 0.25, UNHEX(MD5(seq)), seq % 100 FROM seq_1_to_" +
         std::to_string(rows));
}

std::vector<Row> rawQuery(MYSQL* handle) {
  if (mysql_real_query(handle, kQuery.data(), kQuery.size()) != 0) fail("raw query", handle);
  MYSQL_RES* result = mysql_store_result(handle);
  if (!result) fail("raw store", handle);
  std::vector<Row> out;
  out.reserve(mysql_num_rows(result));
  while (MYSQL_ROW row = mysql_fetch_row(result)) {
    const unsigned long* lengths = mysql_fetch_lengths(result);
    Row r;
    r.id = number<std::int32_t>({row[0], lengths[0]});
    r.name.assign(row[1], lengths[1]);
    r.value = number<double>({row[2], lengths[2]});
    const auto* data = reinterpret_cast<const std::byte*>(row[3]);
    r.data.assign(data, data + lengths[3]);
    r.category = number<std::int32_t>({row[4], lengths[4]});
    out.push_back(std::move(r));
  }
  mysql_free_result(result);
  return out;
}

std::vector<Row> korvelQuery(korvel::Korvel& client) {
  std::vector<Row> out;
  korvel::Ref<korvel::List> rows = client.query(kQuery);
  out.reserve(rows->size());
  for (const korvel::Value& value : *rows) {
    const korvel::Record& record = *value.asRecord();
    Row r;
    r.id = record.get<std::int32_t>(0);
    r.name = record.get<std::string>(1);
    r.value = record.get<double>(2);
    r.data = record.get<std::vector<std::byte>>(3);
    r.category = record.get<std::int32_t>(4);
    out.push_back(std::move(r));
  }
  return out;  // the list is released here, inside the timed call
}

// Typed streaming: rows read with mysql_use_result, each field converted
// from the library's row buffer straight into the row's type.
template <class Use>
void korvelStream(korvel::Korvel& client, Use use) {
  for (auto [id, name, value, data, category] :
       client.stream<std::int32_t, std::string_view, double, std::span<const std::byte>, std::int32_t>(kQuery))
    use(Row{id, std::string(name), value, std::vector<std::byte>(data.begin(), data.end()), category});
}


#ifdef KORVEL_BENCH_SOCI
// SOCI's path for types known only at run time: a dynamically typed holder
// per field of every row.
std::vector<Row> sociQuery(soci::session& sql) {
  std::vector<Row> out;
  soci::rowset<soci::row> rows = (sql.prepare << kQuery);
  for (const soci::row& row : rows) {
    Row r;
    r.id = row.get<int>(0);
    r.name = row.get<std::string>(1);
    r.value = row.get<double>(2);
    const std::string data = row.get<std::string>(3);
    const auto* bytes = reinterpret_cast<const std::byte*>(data.data());
    r.data.assign(bytes, bytes + data.size());
    r.category = row.get<int>(4);
    out.push_back(std::move(r));
  }
  return out;  // the rowset and its result are released here, inside the timed call
}

// SOCI's bulk path: into(std::vector<T>) per column, each fetch filling up
// to kBatch rows. SOCI does not say how many rows will come, so the structs'
// vector grows as they do.
std::vector<Row> sociBulkQuery(soci::session& sql) {
  constexpr std::size_t kBatch = 10000;
  std::vector<Row> out;
  std::vector<int> id(kBatch), category(kBatch);
  std::vector<std::string> name(kBatch), data(kBatch);
  std::vector<double> value(kBatch);
  soci::statement st = (sql.prepare << kQuery, soci::into(id), soci::into(name), soci::into(value),
                        soci::into(data), soci::into(category));
  st.execute();
  while (st.fetch()) {
    for (std::size_t k = 0; k < id.size(); ++k) {
      Row r;
      r.id = id[k];
      r.name = std::move(name[k]);
      r.value = value[k];
      const auto* bytes = reinterpret_cast<const std::byte*>(data[k].data());
      r.data.assign(bytes, bytes + data[k].size());
      r.category = category[k];
      out.push_back(std::move(r));
    }
    id.resize(kBatch);
    category.resize(kBatch);
    name.resize(kBatch);
    data.resize(kBatch);
    value.resize(kBatch);
  }
  return out;  // the statement and its result are released here, inside the timed call
}
#endif

}  // namespace

int main(int argc, char** argv) {
  long rows = 1000000;
  long rounds = 5;
  long only = 0;
  if (!bench::readOptions(argc, argv, {{"--rows", &rows}, {"--rounds", &rounds}, {"--only", &only}})) return 2;
  if (myEnv("KORVEL_MY_PORT").empty()) {
    std::fprintf(stderr, "KORVEL_MY_* not set: eval \"$(scripts/mysql-server start DIR)\"\n");
    return 1;
  }
  Connection raw;
  fill(raw, rows);

  auto client = korvel::Korvel::create(bench::mysqlKorvelConfig());
  if (!client->connect()) {
    std::fprintf(stderr, "korvel: cannot connect: %s\n", client->lastConnectError().c_str());
    return 1;
  }
  std::vector<bench::Variant> variants;
  variants.push_back(bench::variant("raw Connector/C loop", [&] { return rawQuery(raw.handle); }, digest));
  variants.push_back(bench::variant("Korvel query + get<T>", [&] { return korvelQuery(*client); }, digest));
  auto streamed = [&](auto use) { korvelStream(*client, use); };
  variants.push_back(bench::variant(
      "Korvel stream<T...>", [&] { return bench::keptRows<Row>(streamed); }, digest));
  variants.push_back(bench::variant(
      "Korvel stream<T...>, rows not kept", [&] { return bench::rowsNotKept<Row>(streamed, addRow); },
      [](const bench::Digest& d) { return d; }));
#ifdef KORVEL_BENCH_SOCI
  soci::session sql(*soci::factory_mysql(), "db=" + myEnv("KORVEL_MY_DATABASE") + " user=" +
                                                myEnv("KORVEL_MY_ADMIN_USER") + " host=" + myEnv("KORVEL_MY_HOST") +
                                                " port=" + myEnv("KORVEL_MY_PORT") + " charset=utf8mb4");
  variants.push_back(bench::variant("SOCI 4.0 rowset<row>", [&] { return sociQuery(sql); }, digest));
  variants.push_back(bench::variant("SOCI 4.0 into(vector)", [&] { return sociBulkQuery(sql); }, digest));
#endif

  if (only) {
    const bool ran = bench::runOnly(variants, only, rounds);
    raw.exec("DROP TABLE " + kTable);
    return ran ? 0 : 2;
  }
  if (!bench::measure(variants, rows, rounds)) return 1;
  client->disconnect();
  raw.exec("DROP TABLE " + kTable);

  bench::printTable("mysql_query: " + std::to_string(rows) + " rows x 5 columns, " + std::to_string(rounds) +
                        " rounds, medians; all variants made the same rows",
                    variants);
  const bench::Variant& rawV = variants[0];
  const bench::Variant& korvelV = variants[1];
  std::printf("cpu ratio mysql_query_vs_raw %.3f\n", bench::median(korvelV.cpu) / bench::median(rawV.cpu));
  std::printf("ratio mysql_query_vs_raw %.3f\n", bench::median(korvelV.wall) / bench::median(rawV.wall));
  return 0;
}
