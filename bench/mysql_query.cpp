// Times Korvel's MySQL query of a whole table against a raw Connector/C loop
// and against SOCI's MySQL backend, in the same run against the same server.
// Each variant does the whole of what an application does: runs the query,
// converts every field into a plain struct of native types, and releases the
// result; the vector of structs is freed after the clock stops.
//
//   raw     mysql_real_query, mysql_store_result, mysql_fetch_row and
//           mysql_fetch_lengths into the struct, mysql_free_result
//   korvel  Korvel::query into records, each record's values into the
//           struct, the list released
//   soci    soci::rowset<soci::row> of the query, row.get<T>(i) into the
//           struct
//
// The table has an INT key, a short VARCHAR with few distinct values, a
// DOUBLE, a 16-byte VARBINARY and a TINYINT. Fields are read by position in
// every variant. The client's CPU time (user + system of this process: the
// server's work is not in it) and the wall time are taken for each run; the
// variants alternate in every round, in a rotating order, so that drift of
// the machine hits all of them. Peak memory per row is measured in a forked
// child for each variant. The last line is
// "ratio mysql_query_vs_raw <korvel / raw>" of the median wall times (what
// the application waits for, as in the other query benchmarks); the line
// before it gives the same ratio of the client's CPU time, which leaves out
// the server's share.
//
//   bench_mysql [--rows N] [--rounds N]
// Server settings come from the KORVEL_MY_* variables (scripts/bench starts a
// throwaway server when none is given); every variant connects as the
// administrative user.
#include <mysql.h>
#include <sys/resource.h>
#include <unistd.h>

#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.h"
#include "korvel/korvel.h"

namespace {

using bench::median;
using bench::peakBytesPerRow;
using bench::settleAllocator;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

const std::string kTable = "korvel_bench_rows_" + std::to_string(getpid());
const std::string kQuery = "SELECT id, name, value, data, category FROM " + kTable;

// What every variant makes of a row.
struct Row {
  std::int32_t id;
  std::string name;
  double value;
  std::vector<unsigned char> data;
  std::int32_t category;
};

// The server sends numbers as text; an application reads them like this.
template <class T>
T number(std::string_view text) {
  T value{};
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

[[noreturn]] void fail(const char* what, MYSQL* handle) {
  std::fprintf(stderr, "%s: %s\n", what, mysql_error(handle));
  std::exit(1);
}

// A raw connection; the benchmark stops when it cannot be made.
struct Connection {
  MYSQL* handle = mysql_init(nullptr);
  Connection() {
    mysql_options(handle, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (!mysql_real_connect(handle, env("KORVEL_MY_HOST").c_str(), env("KORVEL_MY_ADMIN_USER").c_str(), "",
                            env("KORVEL_MY_DATABASE").c_str(), static_cast<unsigned>(std::atoi(env("KORVEL_MY_PORT").c_str())),
                            nullptr, 0))
      fail("connect", handle);
  }
  ~Connection() { mysql_close(handle); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  void exec(const std::string& sql) {
    if (mysql_real_query(handle, sql.data(), sql.size()) != 0) fail(sql.c_str(), handle);
  }
};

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
    r.data.assign(row[3], row[3] + lengths[3]);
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
    r.id = number<std::int32_t>(record[0].text());
    r.name.assign(record[1].text());
    r.value = number<double>(record[2].text());
    const korvel::Bytes& data = *record[3].asBytes();
    r.data.assign(data.data(), data.data() + data.length());
    r.category = number<std::int32_t>(record[4].text());
    out.push_back(std::move(r));
  }
  return out;  // the list is released here, inside the timed call
}

std::vector<Row> sociQuery(soci::session& sql) {
  std::vector<Row> out;
  soci::rowset<soci::row> rows = (sql.prepare << kQuery);
  for (const soci::row& row : rows) {
    Row r;
    r.id = row.get<int>(0);
    r.name = row.get<std::string>(1);
    r.value = row.get<double>(2);
    const std::string data = row.get<std::string>(3);
    r.data.assign(data.begin(), data.end());
    r.category = row.get<int>(4);
    out.push_back(std::move(r));
  }
  return out;
}

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Variant {
  const char* label;
  std::function<std::vector<Row>()> run;
  std::vector<double> wall, cpu;
  double bytesPerRow = 0;
};

// One timed run: the vector of structs is freed after the clock stops, then
// the allocator settled for the next variant. False when the run did not
// give every row, or gave a wrong first row.
bool timeOnce(Variant& variant, long rows) {
  bool right = false;
  {
    const double cpuStart = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    const std::vector<Row> result = variant.run();
    variant.wall.push_back(bench::seconds(start));
    variant.cpu.push_back(cpuSeconds() - cpuStart);
    right = static_cast<long>(result.size()) == rows && result[0].id >= 1 && result[0].data.size() == 16;
  }
  settleAllocator();
  if (!right) std::fprintf(stderr, "%s: wrong result\n", variant.label);
  return right;
}

double best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
  long rows = 1000000;
  long rounds = 5;
  if (!bench::readOptions(argc, argv, {{"--rows", &rows}, {"--rounds", &rounds}})) return 2;
  if (env("KORVEL_MY_PORT").empty()) {
    std::fprintf(stderr, "KORVEL_MY_* not set: eval \"$(scripts/mysql-server start DIR)\"\n");
    return 1;
  }
  Connection raw;
  fill(raw, rows);

  auto client = korvel::Korvel::create({.backend = "MySQL",
                                        .database = env("KORVEL_MY_DATABASE") + "@" + env("KORVEL_MY_HOST") + ":" +
                                                    env("KORVEL_MY_PORT"),
                                        .user = env("KORVEL_MY_ADMIN_USER"),
                                        .password = ""});
  if (!client->connect()) {
    std::fprintf(stderr, "korvel: cannot connect: %s\n", client->lastConnectError().c_str());
    return 1;
  }
  soci::session sql(*soci::factory_mysql(), "db=" + env("KORVEL_MY_DATABASE") + " user=" +
                                                env("KORVEL_MY_ADMIN_USER") + " host=" + env("KORVEL_MY_HOST") +
                                                " port=" + env("KORVEL_MY_PORT") + " charset=utf8mb4");

  std::vector<Variant> variants;
  variants.push_back({"raw Connector/C loop", [&] { return rawQuery(raw.handle); }, {}, {}});
  variants.push_back({"korvel query", [&] { return korvelQuery(*client); }, {}, {}});
  variants.push_back({"SOCI rowset<row>", [&] { return sociQuery(sql); }, {}, {}});

  for (Variant& variant : variants) variant.bytesPerRow = peakBytesPerRow(rows, [&] { variant.run(); });
  // Warm the server's buffers and every code path once before measuring.
  for (Variant& variant : variants) variant.run();
  settleAllocator();

  for (long round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (!timeOnce(variants[(i + static_cast<std::size_t>(round)) % variants.size()], rows)) return 1;
    }
  }
  client->disconnect();
  raw.exec("DROP TABLE " + kTable);

  std::printf("rows %ld, rounds %ld (client CPU: user + system of this process)\n", rows, rounds);
  for (const Variant& v : variants) {
    std::printf("%-22s CPU median %.3f s best %.3f s (%.0f ns/row)  wall median %.3f s best %.3f s  "
                "peak memory %.1f bytes/row\n",
                v.label, median(v.cpu), best(v.cpu), median(v.cpu) * 1e9 / static_cast<double>(rows), median(v.wall),
                best(v.wall), v.bytesPerRow);
  }
  const Variant& rawV = variants[0];
  const Variant& korvelV = variants[1];
  const Variant& sociV = variants[2];
  std::printf("soci/raw: wall %.3f, CPU %.3f\n", median(sociV.wall) / median(rawV.wall),
              median(sociV.cpu) / median(rawV.cpu));
  std::printf("cpu ratio mysql_query_vs_raw %.3f\n", median(korvelV.cpu) / median(rawV.cpu));
  std::printf("ratio mysql_query_vs_raw %.3f\n", median(korvelV.wall) / median(rawV.wall));
  return 0;
}
