// Data in: times loading rows of the read benchmark's shape into an empty
// PostgreSQL table (load_pg), and single-row selects by key through a kept
// prepared statement (prepared_pg), against libpq's own fastest calls and
// the peers, in the same run against the same server.
//
// load_pg: every variant loads the same rows, made beforehand in the
// application's own types (int4, int8, a short text, a 64-character text,
// bool, float8, a timestamptz to the microsecond, a 32-byte bytea and a
// 3-element int4[]), into an UNLOGGED table emptied by TRUNCATE at the start
// of each run (which every variant pays alike). After each run the server's
// checksum of the table (count and sum of hashtext of every row) must equal
// that of the first variant, and the first variant's table was read back and
// checked against the source rows once.
//   raw COPY text      PQputCopyData of text-format lines in 64 kB blocks,
//                      formatted as an application writes them
//   raw COPY binary    the same in the binary format
//   Korvel load        Korvel::load, write() per row (the array as its text)
//   Korvel ECPG load   the same on the ECPG backend
//   libpqxx stream_to  pqxx::stream_to in a work transaction
//   SOCI use(vector)   INSERT with use(std::vector<T>) per column, 10,000 rows a
//                      time (with --rows 200000 or fewer: SOCI runs it as one
//                      statement per row)
//
// prepared_pg: N selects of one row by primary key, each into the
// application's struct:
//   raw PQexecPrepared one PQprepare, then PQexecPrepared per key
//   Korvel prepared    Korvel::prepare, then query(key) and get<T>
//   Korvel query       Korvel::query(sql, key) each time
//
//   bench_load_pg [--rows N] [--lookups N] [--rounds N] [--part 1|2|3]
// (part 1: load only, 2: prepared only, 3: both, the default.)
#include <libpq-fe.h>
#include <unistd.h>

#include <bit>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#ifdef KORVEL_BENCH_PQXX
#include <pqxx/pqxx>
#endif
#ifdef KORVEL_BENCH_SOCI
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#endif

#include "bench_support.h"
#include "korvel/korvel.h"
#include "pg_bench_support.h"

namespace {

using bench::Connection;
using bench::exec;
using bench::Result;
using bench::Row;
using bench::Timestamp;

const std::string kTable = "korvel_bench_load_" + std::to_string(getpid());
const std::vector<std::string> kColumns = {"i4", "i8", "short_text", "long_text", "flag", "f8", "ts", "data", "ints"};
const char* const kShort[] = {"alpha", "beta", "gamma", "delta", "epsilon"};

std::vector<Row> sourceRows(long count) {
  std::vector<Row> rows;
  rows.reserve(static_cast<std::size_t>(count));
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  auto next = [&state] { return state = state * 6364136223846793005ULL + 1442695040888963407ULL; };
  const Timestamp start = std::chrono::sys_days(std::chrono::year(2024) / 1 / 1);
  for (long g = 1; g <= count; ++g) {
    Row r{static_cast<std::int32_t>(g), g * 1000003LL, kShort[g % 5], {}, g % 2 == 0, static_cast<double>(g) * 0.25,
          start + std::chrono::microseconds(g * 1001000), {},
          {static_cast<std::int32_t>(g), static_cast<std::int32_t>(g + 1), static_cast<std::int32_t>(g + 2)}};
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 64; ++i) r.longText.push_back(kHex[next() >> 60]);
    for (int i = 0; i < 32; ++i) r.data.push_back(static_cast<std::byte>(next() >> 56));
    rows.push_back(std::move(r));
  }
  return rows;
}

// ---- Text forms an application writes for a text-format API ------------------

void appendNumber(std::string& out, auto value) {
  char buf[32];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

std::string timestampText(Timestamp t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss<std::chrono::microseconds> time{t - day};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d.%06lld+00", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<long long>(time.subseconds().count()));
  return buf;
}

std::string byteaHex(const std::vector<std::byte>& data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\\x";
  for (std::byte b : data) {
    out.push_back(kHex[static_cast<unsigned>(b) >> 4]);
    out.push_back(kHex[static_cast<unsigned>(b) & 15]);
  }
  return out;
}

std::string arrayText(const std::vector<std::int32_t>& ints) {
  std::string out = "{";
  for (std::size_t i = 0; i < ints.size(); ++i) {
    if (i) out.push_back(',');
    appendNumber(out, ints[i]);
  }
  return out + "}";
}

void appendEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '\\' || c == '\t' || c == '\n' || c == '\r') out.push_back('\\');
    out.push_back(c == '\t' ? 't' : c == '\n' ? 'n' : c == '\r' ? 'r' : c);
  }
}

// ---- The server's side ------------------------------------------------------------

void createTable(PGconn* c) {
  exec(c, "SET client_min_messages = warning");
  exec(c, "DROP TABLE IF EXISTS " + kTable);
  exec(c, "CREATE UNLOGGED TABLE " + kTable +
              " (i4 int4, i8 int8, short_text text, long_text text, flag bool, f8 float8, ts timestamptz,"
              " data bytea, ints int4[])");
}

void truncate(PGconn* c) { exec(c, "TRUNCATE " + kTable); }

// The server's checksum of what a run loaded.
bench::Digest serverDigest(PGconn* c) {
  Result r(PQexec(c, ("SELECT count(*), coalesce(sum(hashtext(t::text)::int8), 0) FROM " + kTable + " t").c_str()));
  bench::Checksum sum;
  sum.add(std::string_view(PQgetvalue(r.r, 0, 1)));
  return {std::atol(PQgetvalue(r.r, 0, 0)), sum.value()};
}

// Reads the table back and checks it holds the source rows.
bool matchesSource(PGconn* c, const std::vector<Row>& rows) {
  exec(c, "SET TimeZone = 'UTC'");  // timestamps shown as the source's +00
  Result r(PQexec(c, ("SELECT i4, i8, short_text, long_text, flag, f8, ts, data, ints FROM " + kTable +
                      " ORDER BY i4").c_str()));
  if (PQntuples(r.r) != static_cast<int>(rows.size())) return false;
  for (int i = 0; i < PQntuples(r.r); ++i) {
    const Row& s = rows[static_cast<std::size_t>(i)];
    // The server shows a fraction of a second without its trailing zeros.
    std::string ts = timestampText(s.ts);
    const std::size_t zone = ts.size() - 3;
    std::size_t end = zone;
    while (ts[end - 1] == '0') --end;
    if (ts[end - 1] == '.') --end;
    ts.erase(end, zone - end);
    std::string expected[] = {std::to_string(s.i4), std::to_string(s.i8), s.shortText, s.longText,
                              s.flag ? "t" : "f", "", ts, byteaHex(s.data), arrayText(s.ints)};
    appendNumber(expected[5], s.f8);
    for (int c2 = 0; c2 < 9; ++c2) {
      const std::string got = PQgetvalue(r.r, i, c2);
      // A float8 is compared as the number it reads back as.
      if (c2 == 5 ? std::strtod(got.c_str(), nullptr) != s.f8 : got != expected[c2]) {
        std::fprintf(stderr, "row %d column %d: '%s', source '%s'\n", i + 1, c2, got.c_str(), expected[c2].c_str());
        return false;
      }
    }
  }
  return true;
}

// ---- load_pg variants ---------------------------------------------------------------

constexpr std::size_t kBlock = 64 * 1024;
constexpr long kSociRows = 200000;

void startCopy(PGconn* c, const char* format) {
  Result started(PQexec(c, ("COPY " + kTable + " FROM STDIN" + format).c_str()));
  if (PQresultStatus(started.r) != PGRES_COPY_IN) {
    std::fprintf(stderr, "COPY: %s", PQerrorMessage(c));
    std::exit(1);
  }
}

void endCopy(PGconn* c) {
  PQputCopyEnd(c, nullptr);
  Result done(PQgetResult(c));
  if (PQresultStatus(done.r) != PGRES_COMMAND_OK) {
    std::fprintf(stderr, "COPY: %s", PQerrorMessage(c));
    std::exit(1);
  }
  while (PGresult* more = PQgetResult(c)) PQclear(more);
}

long rawCopyText(PGconn* c, const std::vector<Row>& rows) {
  truncate(c);
  startCopy(c, "");
  std::string block;
  block.reserve(kBlock + 1024);
  for (const Row& r : rows) {
    appendNumber(block, r.i4);
    block.push_back('\t');
    appendNumber(block, r.i8);
    block.push_back('\t');
    appendEscaped(block, r.shortText);
    block.push_back('\t');
    appendEscaped(block, r.longText);
    block += r.flag ? "\tt\t" : "\tf\t";
    appendNumber(block, r.f8);
    block.push_back('\t');
    block += timestampText(r.ts);
    block += "\t\\";
    block += byteaHex(r.data);
    block.push_back('\t');
    block += arrayText(r.ints);
    block.push_back('\n');
    if (block.size() >= kBlock) {
      PQputCopyData(c, block.data(), static_cast<int>(block.size()));
      block.clear();
    }
  }
  PQputCopyData(c, block.data(), static_cast<int>(block.size()));
  endCopy(c);
  return static_cast<long>(rows.size());
}

template <class T>
void putBigEndian(std::string& out, T value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  for (std::size_t i = sizeof(T); i-- > 0;) out.push_back(bytes[i]);
}

long rawCopyBinary(PGconn* c, const std::vector<Row>& rows) {
  truncate(c);
  startCopy(c, " (FORMAT binary)");
  std::string block("PGCOPY\n\377\r\n\0", 11);
  putBigEndian<std::int32_t>(block, 0);
  putBigEndian<std::int32_t>(block, 0);
  // timestamptz: microseconds since 2000-01-01 UTC.
  const std::int64_t epoch2000 = 946684800LL * 1000000;
  for (const Row& r : rows) {
    putBigEndian<std::int16_t>(block, 9);
    putBigEndian<std::int32_t>(block, 4);
    putBigEndian(block, r.i4);
    putBigEndian<std::int32_t>(block, 8);
    putBigEndian(block, r.i8);
    for (const std::string* text : {&r.shortText, &r.longText}) {
      putBigEndian(block, static_cast<std::int32_t>(text->size()));
      block += *text;
    }
    putBigEndian<std::int32_t>(block, 1);
    block.push_back(r.flag ? 1 : 0);
    putBigEndian<std::int32_t>(block, 8);
    putBigEndian(block, std::bit_cast<std::int64_t>(r.f8));
    putBigEndian<std::int32_t>(block, 8);
    putBigEndian<std::int64_t>(block, r.ts.time_since_epoch().count() - epoch2000);
    putBigEndian(block, static_cast<std::int32_t>(r.data.size()));
    block.append(reinterpret_cast<const char*>(r.data.data()), r.data.size());
    // One dimension, no NULLs, int4 elements, lower bound 1.
    const auto count = static_cast<std::int32_t>(r.ints.size());
    putBigEndian<std::int32_t>(block, 20 + 8 * count);
    for (std::int32_t header : {1, 0, 23, count, 1}) putBigEndian(block, header);
    for (std::int32_t element : r.ints) {
      putBigEndian<std::int32_t>(block, 4);
      putBigEndian(block, element);
    }
    if (block.size() >= kBlock) {
      PQputCopyData(c, block.data(), static_cast<int>(block.size()));
      block.clear();
    }
  }
  putBigEndian<std::int16_t>(block, -1);
  PQputCopyData(c, block.data(), static_cast<int>(block.size()));
  endCopy(c);
  return static_cast<long>(rows.size());
}

long korvelLoad(korvel::Korvel& db, PGconn* c, const std::vector<Row>& rows) {
  truncate(c);
  korvel::Loader load = db.load(kTable, kColumns);
  for (const Row& r : rows)
    load.write(r.i4, r.i8, r.shortText, r.longText, r.flag, r.f8, r.ts, std::span<const std::byte>(r.data),
               arrayText(r.ints));
  return static_cast<long>(load.finish());
}

#ifdef KORVEL_BENCH_PQXX
long pqxxLoad(pqxx::connection& conn, PGconn* c, const std::vector<Row>& rows) {
  truncate(c);
  pqxx::work tx(conn);
  pqxx::stream_to stream(tx, kTable, kColumns);
  for (const Row& r : rows)
    stream << std::make_tuple(r.i4, r.i8, r.shortText, r.longText, r.flag, r.f8, timestampText(r.ts),
                              byteaHex(r.data), arrayText(r.ints));
  stream.complete();
  tx.commit();
  return static_cast<long>(rows.size());
}
#endif

#ifdef KORVEL_BENCH_SOCI
long sociLoad(soci::session& sql, PGconn* c, const std::vector<Row>& rows) {
  truncate(c);
  constexpr std::size_t kBatch = 10000;
  std::vector<int> i4, flag;
  std::vector<long long> i8;
  std::vector<double> f8;
  std::vector<std::string> shortText, longText, ts, data, ints;
  soci::transaction tx(sql);
  for (std::size_t start = 0; start < rows.size(); start += kBatch) {
    for (auto* v : {&shortText, &longText, &ts, &data, &ints}) v->clear();
    i4.clear(), flag.clear(), i8.clear(), f8.clear();
    for (std::size_t i = start; i < std::min(rows.size(), start + kBatch); ++i) {
      const Row& r = rows[i];
      i4.push_back(r.i4), i8.push_back(r.i8), shortText.push_back(r.shortText), longText.push_back(r.longText);
      flag.push_back(r.flag), f8.push_back(r.f8), ts.push_back(timestampText(r.ts)), data.push_back(byteaHex(r.data));
      ints.push_back(arrayText(r.ints));
    }
    sql << "INSERT INTO " + kTable +
               " VALUES (:i4, :i8, :s, :l, :flag, :f8, :ts, :data, :ints)",
        soci::use(i4), soci::use(i8), soci::use(shortText), soci::use(longText), soci::use(flag), soci::use(f8),
        soci::use(ts), soci::use(data), soci::use(ints);
  }
  tx.commit();
  return static_cast<long>(rows.size());
}
#endif

// ---- prepared_pg ------------------------------------------------------------------------

struct Found {
  std::int64_t i8;
  std::string longText;
  double f8;
};

bench::Digest foundDigest(const std::vector<Found>& found) {
  bench::Checksum sum;
  for (const Found& f : found) {
    sum.add(f.i8);
    sum.add(f.longText);
    sum.add(f.f8);
  }
  return {static_cast<long>(found.size()), sum.value()};
}

std::string lookupSql() { return "SELECT i8, long_text, f8 FROM " + kTable + " WHERE i4 = $1"; }

// The keys looked up: spread over the table, the same for every variant.
std::vector<std::int32_t> lookupKeys(long lookups, long rows) {
  std::vector<std::int32_t> keys;
  for (long i = 0; i < lookups; ++i) keys.push_back(static_cast<std::int32_t>((i * 7919) % rows + 1));
  return keys;
}

std::vector<Found> rawPrepared(PGconn* c, const std::vector<std::int32_t>& keys) {
  Result prepared(PQprepare(c, "lookup", lookupSql().c_str(), 1, nullptr));
  std::vector<Found> found;
  found.reserve(keys.size());
  char key[16];
  for (std::int32_t k : keys) {
    *std::to_chars(key, key + sizeof key - 1, k).ptr = '\0';
    const char* values[] = {key};
    Result r(PQexecPrepared(c, "lookup", 1, values, nullptr, nullptr, 0));
    Found f{};
    std::from_chars(PQgetvalue(r.r, 0, 0), PQgetvalue(r.r, 0, 0) + PQgetlength(r.r, 0, 0), f.i8);
    f.longText.assign(PQgetvalue(r.r, 0, 1), static_cast<std::size_t>(PQgetlength(r.r, 0, 1)));
    std::from_chars(PQgetvalue(r.r, 0, 2), PQgetvalue(r.r, 0, 2) + PQgetlength(r.r, 0, 2), f.f8);
    found.push_back(std::move(f));
  }
  Result gone(PQexec(c, "DEALLOCATE lookup"));
  return found;
}

Found fromRecord(const korvel::Ref<korvel::List>& rows) {
  const korvel::Record& r = *(*rows)[0].asRecord();
  return {r.get<std::int64_t>(0), r.get<std::string>(1), r.get<double>(2)};
}

std::vector<Found> korvelPrepared(korvel::Korvel& db, const std::vector<std::int32_t>& keys) {
  korvel::PreparedStatement lookup = db.prepare(lookupSql());
  std::vector<Found> found;
  found.reserve(keys.size());
  for (std::int32_t k : keys) found.push_back(fromRecord(lookup.query(k)));
  return found;
}

std::vector<Found> korvelQuery(korvel::Korvel& db, const std::vector<std::int32_t>& keys) {
  const std::string sql = lookupSql();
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
  Connection raw;
  createTable(raw.c);
  // The table goes on every way out, a failed check included.
  struct Drop {
    PGconn* c;
    ~Drop() { PQclear(PQexec(c, ("DROP TABLE IF EXISTS " + kTable).c_str())); }
  } drop{raw.c};
  const std::vector<Row> source = sourceRows(rows);
  auto client = korvel::Korvel::create(bench::korvelConfig());
  auto ecpg = korvel::Korvel::create({.backend = "ECPG",
                                      .database = bench::env("KORVEL_PG_DATABASE") + "@" + bench::env("KORVEL_PG_HOST") +
                                                  ":" + bench::env("KORVEL_PG_PORT"),
                                      .user = bench::env("KORVEL_PG_USER_TRUST"),
                                      .password = ""});
  if (!client->connect() || !ecpg->connect()) {
    std::fprintf(stderr, "korvel: cannot connect\n");
    return 1;
  }
  // Each load's digest is the server's checksum of the table it left.
  auto loaded = [&](long) { return serverDigest(raw.c); };

  if (part & 1) {
    std::vector<bench::Variant> variants;
    variants.push_back(bench::variant("raw COPY text (PQputCopyData)", [&] { return rawCopyText(raw.c, source); },
                                      loaded));
    variants.push_back(bench::variant("raw COPY binary", [&] { return rawCopyBinary(raw.c, source); }, loaded));
    variants.push_back(bench::variant("Korvel load", [&] { return korvelLoad(*client, raw.c, source); }, loaded));
    variants.push_back(bench::variant("Korvel ECPG load", [&] { return korvelLoad(*ecpg, raw.c, source); }, loaded));
#ifdef KORVEL_BENCH_PQXX
    pqxx::connection pqxxConnection(bench::connectionInfo());
    variants.push_back(bench::variant("libpqxx 6.4 stream_to", [&] { return pqxxLoad(pqxxConnection, raw.c, source); },
                                      loaded));
#endif
#ifdef KORVEL_BENCH_SOCI
    // SOCI's PostgreSQL backend runs a bulk use(vector) as one statement per
    // row: at a million rows that takes minutes, so it joins smaller runs.
    std::optional<soci::session> soci;
    if (rows <= kSociRows) {
      soci.emplace(*soci::factory_postgresql(), bench::connectionInfo());
      variants.push_back(bench::variant("SOCI 4.0 use(vector)", [&] { return sociLoad(*soci, raw.c, source); }, loaded));
    }
#endif
    rawCopyText(raw.c, source);
    if (!matchesSource(raw.c, source)) {
      std::fprintf(stderr, "load_pg: the raw COPY's table does not hold the source rows\n");
      return 1;
    }
    if (!bench::measureAndReport(variants, rows, rounds,
                                 "load_pg: " + std::to_string(rows) + " rows x 9 columns into an empty UNLOGGED table, " +
                                     std::to_string(rounds) +
                                     " rounds, medians; every table's checksum equal to the source's",
                                 "load_pg_vs_raw", 2))
      return 1;
  }
  if (part & 2) {
    if (!(part & 1)) rawCopyText(raw.c, source);
    exec(raw.c, "ALTER TABLE " + kTable + " ADD PRIMARY KEY (i4)");
    const std::vector<std::int32_t> keys = lookupKeys(lookups, rows);
    std::vector<bench::Variant> variants;
    variants.push_back(bench::variant("raw PQexecPrepared", [&] { return rawPrepared(raw.c, keys); }, foundDigest));
    variants.push_back(bench::variant("Korvel prepared query", [&] { return korvelPrepared(*client, keys); },
                                      foundDigest));
    variants.push_back(bench::variant("Korvel query each time", [&] { return korvelQuery(*client, keys); },
                                      foundDigest));
    if (!bench::measureAndReport(variants, lookups, rounds,
                                 "prepared_pg: " + std::to_string(lookups) + " selects of one row by key, " +
                                     std::to_string(rounds) + " rounds, medians; all variants found the same rows",
                                 "prepared_pg_vs_raw", 1))
      return 1;
  }
  return 0;
}
