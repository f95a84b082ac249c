// Times Korvel's ECPG query of a whole table, converted into plain structs
// of native types as an application would and released, against a raw
// libecpg loop that declares a cursor and fetches row by row into a
// descriptor, reading each column as text; and the same query and
// conversion through the Postgres backend, for scale. The table has one
// column of each kind: int4, int8, text, numeric(12,2), timestamptz and a
// 16-byte bytea.
//
// Each variant's time covers the query, the conversion and the release of
// everything it made; each returns only its row count, since the raw loop
// keeps texts where the others convert. The harness (bench_support.h) takes
// wall time and the process's CPU time (client side: the server runs in
// other processes) around each call, runs the variants round-robin, and
// prints medians and each variant's peak memory from a forked child, in the
// table the other query benchmarks print. The last line is
// "ratio ecpg_query_vs_raw <korvel ECPG wall / raw wall>".
//
//   bench_ecpg_query [--rows N] [--rounds N]
// Server settings come from the KORVEL_PG_* variables (scripts/bench starts
// a throwaway server when none is given). Every connection is the trust
// user's.
#include <ecpglib.h>
#include <sqlca.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "korvel/date.h"
#include "korvel/korvel.h"
#include "pg_bench_support.h"

namespace {

using bench::env;

const std::string kTable = "korvel_bench_ecpg_" + std::to_string(getpid());
const std::string kQuery = "SELECT i4, i8, t, n, ts, data FROM " + kTable;
constexpr int kColumns = 6;
constexpr const char* kRawConnection = "bench_raw";
constexpr const char* kRawDescriptor = "rawDesc";

std::string target() { return env("KORVEL_PG_DATABASE") + "@" + env("KORVEL_PG_HOST") + ":" + env("KORVEL_PG_PORT"); }

korvel::KorvelConfig ecpgConfig() {
  return {.backend = "ECPG", .database = target(), .user = env("KORVEL_PG_USER_TRUST"), .password = ""};
}

// Stops the benchmark when the last library call failed.
void checkRaw(const char* what) {
  if (ECPGget_sqlca()->sqlcode < 0) {
    std::fprintf(stderr, "%s: %s\n", what, ECPGget_sqlca()->sqlerrm.sqlerrmc);
    std::exit(1);
  }
}

void fill(korvel::Korvel& db, long rows) {
  db.execute("DROP TABLE IF EXISTS " + kTable);
  db.execute("CREATE UNLOGGED TABLE " + kTable +
             " (i4 int4, i8 int8, t text, n numeric(12,2), ts timestamptz, data bytea)");
  db.execute("INSERT INTO " + kTable +
             " SELECT g, g::int8 * 1000003, md5(g::text), g * 1.25,"
             " timestamptz '2024-01-01 00:00:00+00' + g * interval '1.000123 second',"
             " decode(md5(g::text), 'hex') FROM generate_series(1, " + std::to_string(rows) + ") AS g");
  db.execute("ANALYZE " + kTable);
}

// What the raw loop makes of a row: each column's text, numbers read back.
struct RawRow {
  std::int32_t i4;
  std::int64_t i8;
  std::string t;
  std::string n;
  std::string ts;
  std::string data;
};

// A text the library allocates for one read; null before each read.
struct LibraryText {
  char* p = nullptr;
  ~LibraryText() { std::free(p); }
  char** forRead() {
    std::free(p);
    p = nullptr;
    return &p;
  }
};

// Reads column `index` of the fetched row as text; false for NULL.
bool readText(int index, LibraryText& text) {
  int indicator = 0;
  ECPGget_desc(__LINE__, kRawDescriptor, index, ECPGd_indicator, ECPGt_int, &indicator, 1L, 1L,
               static_cast<long>(sizeof(int)), ECPGd_data, ECPGt_char, text.forRead(), 0L, 1L, 1L, ECPGd_EODT);
  checkRaw("get_desc");
  return indicator != -1;
}

long rawQuery() {
  std::vector<RawRow> rows;
  ECPGallocate_desc(__LINE__, kRawDescriptor);
  checkRaw("allocate");
  ECPGtrans(__LINE__, kRawConnection, "begin");
  checkRaw("begin");
  const std::string declare = "declare rawCursor cursor for " + kQuery;
  ECPGdo(__LINE__, 0, 1, kRawConnection, 0, ECPGst_normal, declare.c_str(), ECPGt_EOIT, ECPGt_EORT);
  checkRaw("declare");
  LibraryText text;
  for (;;) {
    ECPGdo(__LINE__, 0, 1, kRawConnection, 0, ECPGst_normal, "fetch in rawCursor", ECPGt_EOIT, ECPGt_descriptor,
           kRawDescriptor, 1L, 1L, 1L, ECPGt_NO_INDICATOR, nullptr, 0L, 0L, 0L, ECPGt_EORT);
    checkRaw("fetch");
    if (ECPGget_sqlca()->sqlcode != 0) break;
    RawRow row;
    if (readText(1, text)) row.i4 = static_cast<std::int32_t>(std::strtol(text.p, nullptr, 10));
    if (readText(2, text)) row.i8 = std::strtoll(text.p, nullptr, 10);
    if (readText(3, text)) row.t = text.p;
    if (readText(4, text)) row.n = text.p;
    if (readText(5, text)) row.ts = text.p;
    if (readText(6, text)) row.data = text.p;
    rows.push_back(std::move(row));
  }
  ECPGdo(__LINE__, 0, 1, kRawConnection, 0, ECPGst_normal, "close rawCursor", ECPGt_EOIT, ECPGt_EORT);
  checkRaw("close");
  ECPGtrans(__LINE__, kRawConnection, "commit");
  checkRaw("commit");
  ECPGdeallocate_desc(__LINE__, kRawDescriptor);
  checkRaw("deallocate");
  return static_cast<long>(rows.size());
}

// What an application makes of a Korvel row.
struct Row {
  std::int32_t i4;
  std::int64_t i8;
  std::string t;
  std::int64_t cents;
  std::int64_t ts;  // microseconds since 1970
  std::array<std::uint8_t, 16> data;
};

// An integer from a number, or from a literal text (how the Postgres
// backend gives integers).
std::int64_t integer(const korvel::Value& v) {
  if (v.isNumber()) return v.asInt64();
  return std::strtoll(v.text().data(), nullptr, 10);
}

// numeric(12,2) as cents, from the exact digits both backends give.
std::int64_t cents(const korvel::Value& v) {
  const std::string_view text = v.text();
  const std::size_t stop = text.find('.');
  std::int64_t whole = std::strtoll(std::string(text.substr(0, stop)).c_str(), nullptr, 10);
  std::int64_t fraction = 0;
  if (stop != std::string_view::npos) {
    const std::string_view digits = text.substr(stop + 1, 2);
    for (char c : digits) fraction = 10 * fraction + (c - '0');
    if (digits.size() == 1) fraction *= 10;
  }
  return whole * 100 + (text.starts_with('-') ? -fraction : fraction);
}

long korvelQuery(korvel::Korvel& client) {
  std::vector<Row> rows;
  {
    korvel::Ref<korvel::List> list = client.query(kQuery);
    rows.reserve(list->size());
    for (const korvel::Value& value : list) {
      const korvel::Record& record = *value.asRecord();
      Row row;
      row.i4 = static_cast<std::int32_t>(integer(record[0]));
      row.i8 = integer(record[1]);
      row.t = record[2].text();
      row.cents = cents(record[3]);
      row.ts = record[4].asDate() ? record[4].asDate()->unixMicroseconds().value_or(0) : 0;
      if (const korvel::Bytes* bytes = record[5].asBytes())
        std::memcpy(row.data.data(), bytes->data(), std::min<std::size_t>(bytes->length(), row.data.size()));
      rows.push_back(std::move(row));
    }
  }
  return static_cast<long>(rows.size());
}

}  // namespace

int main(int argc, char** argv) {
  long rows = 100000;
  long rounds = 3;
  if (!bench::readOptions(argc, argv, {{"--rows", &rows}, {"--rounds", &rounds}})) return 2;

  auto ecpg = korvel::Korvel::create(ecpgConfig());
  auto postgres = korvel::Korvel::create(bench::korvelConfig());
  if (!ecpg->connect() || !postgres->connect()) {
    std::fprintf(stderr, "korvel: cannot connect: %s%s\n", ecpg->lastConnectError().c_str(),
                 postgres->lastConnectError().c_str());
    return 1;
  }
  fill(*ecpg, rows);
  ECPGconnect(__LINE__, 0, target().c_str(), env("KORVEL_PG_USER_TRUST").c_str(), "", kRawConnection, 0);
  checkRaw("connect");
  ECPGsetcommit(__LINE__, "on", kRawConnection);
  checkRaw("autocommit");

  // Each run gives its row count only: the shapes differ, so no checksum.
  auto count = [](long n) { return bench::Digest{n, 0}; };
  std::vector<bench::Variant> variants;
  variants.push_back(bench::variant("raw libecpg loop", [] { return rawQuery(); }, count, false));
  variants.push_back(bench::variant("Korvel ECPG query", [&] { return korvelQuery(*ecpg); }, count, false));
  variants.push_back(bench::variant("Korvel Postgres query", [&] { return korvelQuery(*postgres); }, count, false));
  if (!bench::measure(variants, rows, rounds)) return 1;
  ECPGdisconnect(__LINE__, kRawConnection);
  ecpg->execute("DROP TABLE " + kTable);

  bench::printTable("ecpg_query: " + std::to_string(rows) + " rows x " + std::to_string(kColumns) + " columns, " +
                        std::to_string(rounds) + " rounds, medians",
                    variants);
  std::printf("ratio ecpg_query_vs_raw %.3f\n", bench::median(variants[1].wall) / bench::median(variants[0].wall));
  return 0;
}
