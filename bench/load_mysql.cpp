// Data in: times loading rows of the read benchmark's shape into an empty
// MariaDB table (load_mysql), and single-row selects by key through a kept
// prepared statement (prepared_mysql), against Connector/C's own fastest
// calls and SOCI, in the same run against the same server.
//
// load_mysql: every variant loads the same rows (an INT, a short VARCHAR, a
// DOUBLE, a 16-byte VARBINARY, a TINYINT), made beforehand, into an InnoDB
// table emptied by TRUNCATE at the start of each run. After each run the
// server's checksum of the table (count and sum of CRC32 of every row's
// fields) must equal that of the first variant, which was checked against
// the source rows.
//   raw LOAD DATA LOCAL    LOAD DATA LOCAL INFILE fed from memory by a
//                          local-infile handler that formats the rows
//   raw multi-row INSERT   INSERTs of as many rows as max_allowed_packet
//                          (at most 4 MB) takes, mysql_real_escape_string
//                          for texts and bytes, in one transaction
//   Korvel load            Korvel::load, write() per row
//   SOCI use(vector)       INSERT with use(std::vector<T>) per column, 10,000 rows
//                          a time (with --rows 200000 or fewer: SOCI runs it as
//                          one statement per row)
//
// prepared_mysql: N selects of one row by primary key into the
// application's struct:
//   raw mysql_stmt_execute  one mysql_stmt_prepare, then bind, execute and
//                           fetch per key (the binary protocol)
//   Korvel prepared         Korvel::prepare, then query(key) and get<T>
//   Korvel query            Korvel::query(sql, key) each time
//
//   bench_load_mysql [--rows N] [--lookups N] [--rounds N] [--part 1|2|3]
#include <mysql.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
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

const std::string kTable = "korvel_bench_load_" + std::to_string(getpid());
const std::vector<std::string> kColumns = {"id", "name", "value", "data", "category"};

struct Row {
  std::int32_t id;
  std::string name;
  double value;
  std::vector<std::byte> data;
  std::int32_t category;
};

std::vector<Row> sourceRows(long count) {
  std::vector<Row> rows;
  rows.reserve(static_cast<std::size_t>(count));
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  for (long g = 1; g <= count; ++g) {
    Row r{static_cast<std::int32_t>(g), "item-" + std::to_string(g % 50), static_cast<double>(g) * 0.25, {},
          static_cast<std::int32_t>(g % 100)};
    for (int i = 0; i < 16; ++i) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      r.data.push_back(static_cast<std::byte>(state >> 56));  // every byte value, NUL and quotes too
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

void appendNumber(std::string& out, auto value) {
  char buf[32];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

// The server's checksum of the table a run loaded.
bench::Digest serverDigest(Connection& c) {
  c.exec("SELECT 1");
  const std::string sql = "SELECT COUNT(*), COALESCE(SUM(CRC32(CONCAT_WS('|', id, name, value, HEX(data), category))), 0) FROM " + kTable;
  if (mysql_real_query(c.handle, sql.data(), sql.size()) != 0) fail("digest", c.handle);
  MYSQL_RES* result = mysql_store_result(c.handle);
  MYSQL_ROW row = mysql_fetch_row(result);
  bench::Checksum sum;
  sum.add(std::string_view(row[1]));
  const long count = std::atol(row[0]);
  mysql_free_result(result);
  return {count, sum.value()};
}

// Reads the table back and checks that it holds the source rows.
bool matchesSource(Connection& c, const std::vector<Row>& rows) {
  const std::string sql = "SELECT id, name, value, data, category FROM " + kTable + " ORDER BY id";
  if (mysql_real_query(c.handle, sql.data(), sql.size()) != 0) fail("read back", c.handle);
  MYSQL_RES* result = mysql_store_result(c.handle);
  bool same = mysql_num_rows(result) == rows.size();
  for (std::size_t i = 0; same && i < rows.size(); ++i) {
    MYSQL_ROW row = mysql_fetch_row(result);
    const unsigned long* lengths = mysql_fetch_lengths(result);
    const Row& r = rows[i];
    double value = 0;
    std::from_chars(row[2], row[2] + lengths[2], value);
    same = std::atoi(row[0]) == r.id && std::string_view(row[1], lengths[1]) == r.name && value == r.value &&
           lengths[3] == r.data.size() && std::memcmp(row[3], r.data.data(), r.data.size()) == 0 &&
           std::atoi(row[4]) == r.category;
    if (!same) std::fprintf(stderr, "row %zu differs from the source\n", i + 1);
  }
  mysql_free_result(result);
  return same;
}

// ---- load_mysql variants -----------------------------------------------------------

// LOAD DATA's default text form: tab between fields, a line per row, and
// backslash escapes for NUL, tab, line feed, carriage return and backslash.
void appendLoadDataField(std::string& out, std::string_view bytes) {
  for (char c : bytes) {
    switch (c) {
      case '\0': out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\\': out += "\\\\"; break;
      default: out.push_back(c);
    }
  }
}

// What the local-infile handler reads from: the rows, formatted a block at a time.
struct InMemoryFile {
  const std::vector<Row>* rows = nullptr;
  std::size_t next = 0;
  std::string block;
  std::size_t offset = 0;
};

long rawLoadData(Connection& c, const std::vector<Row>& rows) {
  c.exec("TRUNCATE TABLE " + kTable);
  InMemoryFile file;
  file.rows = &rows;
  mysql_set_local_infile_handler(
      c.handle, [](void** state, const char*, void* file) { *state = file; return 0; },
      [](void* state, char* buffer, unsigned int length) -> int {
        auto& f = *static_cast<InMemoryFile*>(state);
        while (f.offset == f.block.size() && f.next < f.rows->size()) {
          f.block.clear();
          f.offset = 0;
          for (std::size_t end = std::min(f.rows->size(), f.next + 512); f.next < end; ++f.next) {
            const Row& r = (*f.rows)[f.next];
            appendNumber(f.block, r.id);
            f.block.push_back('\t');
            appendLoadDataField(f.block, r.name);
            f.block.push_back('\t');
            appendNumber(f.block, r.value);
            f.block.push_back('\t');
            appendLoadDataField(f.block, {reinterpret_cast<const char*>(r.data.data()), r.data.size()});
            f.block.push_back('\t');
            appendNumber(f.block, r.category);
            f.block.push_back('\n');
          }
        }
        const std::size_t n = std::min<std::size_t>(length, f.block.size() - f.offset);
        std::memcpy(buffer, f.block.data() + f.offset, n);
        f.offset += n;
        return static_cast<int>(n);
      },
      [](void*) {}, [](void*, char* message, unsigned int length) { std::snprintf(message, length, "failed"); return 1; },
      &file);
  c.exec("LOAD DATA LOCAL INFILE 'rows' INTO TABLE " + kTable + " (id, name, value, data, category)");
  return static_cast<long>(rows.size());
}

std::size_t packetLimit(Connection& c) {
  const std::string sql = "SELECT @@max_allowed_packet";
  if (mysql_real_query(c.handle, sql.data(), sql.size()) != 0) fail("max_allowed_packet", c.handle);
  MYSQL_RES* result = mysql_store_result(c.handle);
  const std::size_t limit = std::strtoull(mysql_fetch_row(result)[0], nullptr, 10);
  mysql_free_result(result);
  return std::min<std::size_t>(limit - 1024, 4 * 1024 * 1024);
}

long rawInsert(Connection& c, const std::vector<Row>& rows, std::size_t limit) {
  c.exec("TRUNCATE TABLE " + kTable);
  c.exec("START TRANSACTION");
  const std::string prefix = "INSERT INTO " + kTable + " (id, name, value, data, category) VALUES ";
  std::string sql = prefix, row;
  char escaped[64];
  for (const Row& r : rows) {
    row.assign(1, '(');
    appendNumber(row, r.id);
    row += ",'";
    row.append(escaped, mysql_real_escape_string(c.handle, escaped, r.name.data(), r.name.size()));
    row += "',";
    appendNumber(row, r.value);
    row += ",'";
    row.append(escaped, mysql_real_escape_string(c.handle, escaped, reinterpret_cast<const char*>(r.data.data()),
                                                 r.data.size()));
    row += "',";
    appendNumber(row, r.category);
    row += ")";
    if (sql.size() > prefix.size() && sql.size() + row.size() + 1 > limit) {
      c.exec(sql);
      sql.resize(prefix.size());
    }
    if (sql.size() > prefix.size()) sql.push_back(',');
    sql += row;
  }
  if (sql.size() > prefix.size()) c.exec(sql);
  c.exec("COMMIT");
  return static_cast<long>(rows.size());
}

long korvelLoad(korvel::Korvel& db, Connection& c, const std::vector<Row>& rows) {
  c.exec("TRUNCATE TABLE " + kTable);
  korvel::Loader load = db.load(kTable, kColumns);
  for (const Row& r : rows) load.write(r.id, r.name, r.value, std::span<const std::byte>(r.data), r.category);
  return static_cast<long>(load.finish());
}

#ifdef KORVEL_BENCH_SOCI
long sociLoad(soci::session& sql, Connection& c, const std::vector<Row>& rows) {
  c.exec("TRUNCATE TABLE " + kTable);
  constexpr std::size_t kBatch = 10000;
  std::vector<int> id, category;
  std::vector<std::string> name, data;
  std::vector<double> value;
  soci::transaction tx(sql);
  for (std::size_t start = 0; start < rows.size(); start += kBatch) {
    id.clear(), category.clear(), name.clear(), data.clear(), value.clear();
    for (std::size_t i = start; i < std::min(rows.size(), start + kBatch); ++i) {
      const Row& r = rows[i];
      id.push_back(r.id), name.push_back(r.name), value.push_back(r.value), category.push_back(r.category);
      data.emplace_back(reinterpret_cast<const char*>(r.data.data()), r.data.size());
    }
    sql << "INSERT INTO " + kTable + " (id, name, value, data, category) VALUES (:id, :name, :value, :data, :category)",
        soci::use(id), soci::use(name), soci::use(value), soci::use(data), soci::use(category);
  }
  tx.commit();
  return static_cast<long>(rows.size());
}
#endif

// ---- prepared_mysql ------------------------------------------------------------------

struct Found {
  std::string name;
  double value;
  std::int32_t category;
};

bench::Digest foundDigest(const std::vector<Found>& found) {
  bench::Checksum sum;
  for (const Found& f : found) {
    sum.add(f.name);
    sum.add(f.value);
    sum.add(f.category);
  }
  return {static_cast<long>(found.size()), sum.value()};
}

std::string lookupSql(const char* placeholder) {
  return "SELECT name, value, category FROM " + kTable + " WHERE id = " + placeholder;
}

std::vector<std::int32_t> lookupKeys(long lookups, long rows) {
  std::vector<std::int32_t> keys;
  for (long i = 0; i < lookups; ++i) keys.push_back(static_cast<std::int32_t>((i * 7919) % rows + 1));
  return keys;
}

std::vector<Found> rawPrepared(Connection& c, const std::vector<std::int32_t>& keys) {
  MYSQL_STMT* stmt = mysql_stmt_init(c.handle);
  const std::string sql = lookupSql("?");
  if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) fail("prepare", c.handle);
  std::int32_t key = 0;
  MYSQL_BIND parameter{};
  parameter.buffer_type = MYSQL_TYPE_LONG;
  parameter.buffer = &key;
  mysql_stmt_bind_param(stmt, &parameter);
  char name[64];
  unsigned long nameLength = 0;
  double value = 0;
  signed char category = 0;
  MYSQL_BIND results[3]{};
  results[0].buffer_type = MYSQL_TYPE_STRING;
  results[0].buffer = name;
  results[0].buffer_length = sizeof name;
  results[0].length = &nameLength;
  results[1].buffer_type = MYSQL_TYPE_DOUBLE;
  results[1].buffer = &value;
  results[2].buffer_type = MYSQL_TYPE_TINY;
  results[2].buffer = &category;
  mysql_stmt_bind_result(stmt, results);
  std::vector<Found> found;
  found.reserve(keys.size());
  for (std::int32_t k : keys) {
    key = k;
    if (mysql_stmt_execute(stmt) != 0 || mysql_stmt_fetch(stmt) != 0) fail("execute", c.handle);
    found.push_back({std::string(name, nameLength), value, category});
    mysql_stmt_free_result(stmt);
  }
  mysql_stmt_close(stmt);
  return found;
}

Found fromRecord(const korvel::Ref<korvel::List>& rows) {
  const korvel::Record& r = *(*rows)[0].asRecord();
  return {r.get<std::string>(0), r.get<double>(1), r.get<std::int32_t>(2)};
}

std::vector<Found> korvelPrepared(korvel::Korvel& db, const std::vector<std::int32_t>& keys) {
  korvel::PreparedStatement lookup = db.prepare(lookupSql("$1"));
  std::vector<Found> found;
  found.reserve(keys.size());
  for (std::int32_t k : keys) found.push_back(fromRecord(lookup.query(k)));
  return found;
}

std::vector<Found> korvelQuery(korvel::Korvel& db, const std::vector<std::int32_t>& keys) {
  const std::string sql = lookupSql("$1");
  std::vector<Found> found;
  found.reserve(keys.size());
  for (std::int32_t k : keys) found.push_back(fromRecord(db.query(sql, k)));
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  long rows = 1000000, lookups = 100000, rounds = 3, part = 3;
  if (!bench::readOptions(argc, argv, {{"--rows", &rows}, {"--lookups", &lookups}, {"--rounds", &rounds},
                                       {"--part", &part}}))
    return 2;
  Connection raw(/*localInfile=*/true);
  raw.exec("DROP TABLE IF EXISTS " + kTable);
  // The table goes on every way out, a failed check included.
  struct Drop {
    MYSQL* handle;
    ~Drop() {
      const std::string sql = "DROP TABLE IF EXISTS " + kTable;
      mysql_real_query(handle, sql.data(), sql.size());
    }
  } drop{raw.handle};
  raw.exec("CREATE TABLE " + kTable + " (id INT, name VARCHAR(32), value DOUBLE, data VARBINARY(16), category TINYINT)"
           " ENGINE=InnoDB");
  const std::vector<Row> source = sourceRows(rows);
  auto client = korvel::Korvel::create(bench::mysqlKorvelConfig());
  if (!client->connect()) {
    std::fprintf(stderr, "korvel: cannot connect: %s\n", client->lastConnectError().c_str());
    return 1;
  }
  if (part & 1) {
    const std::size_t limit = packetLimit(raw);
    auto loaded = [&](long) { return serverDigest(raw); };
    std::vector<bench::Variant> variants;
    variants.push_back(bench::variant("raw LOAD DATA LOCAL from memory", [&] { return rawLoadData(raw, source); },
                                      loaded));
    variants.push_back(bench::variant("raw multi-row INSERT", [&] { return rawInsert(raw, source, limit); }, loaded));
    variants.push_back(bench::variant("Korvel load", [&] { return korvelLoad(*client, raw, source); }, loaded));
#ifdef KORVEL_BENCH_SOCI
    // SOCI's MySQL backend runs a bulk use(vector) as one statement per row:
    // at a million rows that takes minutes, so it joins smaller runs.
    std::optional<soci::session> soci;
    if (rows <= 200000) {
      soci.emplace(*soci::factory_mysql(), "db=" + myEnv("KORVEL_MY_DATABASE") + " host=" + myEnv("KORVEL_MY_HOST") +
                                               " port=" + myEnv("KORVEL_MY_PORT") + " user=" +
                                               myEnv("KORVEL_MY_ADMIN_USER") + " charset=utf8mb4");
      variants.push_back(bench::variant("SOCI 4.0 use(vector)", [&] { return sociLoad(*soci, raw, source); }, loaded));
    }
#endif
    rawInsert(raw, source, limit);
    if (!matchesSource(raw, source)) {
      std::fprintf(stderr, "load_mysql: the raw INSERT's table does not hold the source rows\n");
      return 1;
    }
    // The ratio is to LOAD DATA, the faster raw way in.
    if (!bench::measureAndReport(variants, rows, rounds,
                                 "load_mysql: " + std::to_string(rows) + " rows x 5 columns into an empty InnoDB table, " +
                                     std::to_string(rounds) +
                                     " rounds, medians; every table's checksum equal to the source's",
                                 "load_mysql_vs_raw", 2))
      return 1;
  }
  if (part & 2) {
    if (!(part & 1)) rawInsert(raw, source, packetLimit(raw));
    raw.exec("ALTER TABLE " + kTable + " ADD PRIMARY KEY (id)");
    const std::vector<std::int32_t> keys = lookupKeys(lookups, rows);
    std::vector<bench::Variant> variants;
    variants.push_back(bench::variant("raw mysql_stmt_execute", [&] { return rawPrepared(raw, keys); }, foundDigest));
    variants.push_back(bench::variant("Korvel prepared query", [&] { return korvelPrepared(*client, keys); },
                                      foundDigest));
    variants.push_back(bench::variant("Korvel query each time", [&] { return korvelQuery(*client, keys); },
                                      foundDigest));
    if (!bench::measureAndReport(variants, lookups, rounds,
                                 "prepared_mysql: " + std::to_string(lookups) + " selects of one row by key, " +
                                     std::to_string(rounds) + " rounds, medians; all variants found the same rows",
                                 "prepared_mysql_vs_raw", 1))
      return 1;
  }
  return 0;
}
