// Times what an application sees when it reads a whole PostgreSQL table
// into its own structs: from the call to the values in native C++ types,
// the library's result released, in the same run against the same server.
// The table has one column of each common kind: int4, int8, a short text
// with few distinct values, a long text, bool, float8, timestamptz, 32-byte
// bytea and a 3-element int4[].
//
// Variants (each fills the same Row from every row of the result):
//   raw libpq loop     PQexec, then each field from PQgetvalue through the
//                      parsing an application writes for itself (from_chars,
//                      hex bytea, the ISO timestamp, the array braces); PQclear
//   Korvel query+get   Korvel::query, then Record::get<T> per field (the
//                      checked conversions, the array into a vector); the
//                      list released
//   Korvel stream<T>   Korvel::stream<T...>: a cursor fetched in batches,
//                      each field converted from libpq's buffer into the
//                      row's type
//   libpqxx            nontransaction::exec, field::as<T>, binarystring for
//                      bytea, as_array for the array; the timestamp parsed
//                      like raw's (libpqxx 6.4 converts no times)
//   SOCI               the bulk path: into(std::vector<T>) per column,
//                      fetched in batches; times, bytea and arrays as texts
//                      parsed like raw's (SOCI's std::tm drops fractions)
//   PQexec alone       the server's work and the transfer, which every
//                      variant pays: a reference, it makes no rows
// The peers are built when their libraries are found (bench/CMakeLists.txt).
//
// Every variant returns its vector of structs; the harness (bench_support.h)
// takes client CPU and wall time around the call, checks that all variants
// made the same rows, runs them round-robin for several rounds, and prints
// medians and each variant's peak memory from a forked child. The last line
// is "ratio pg_query_vs_raw <Korvel wall / raw wall>".
//
//   bench_pg_query [--rows N] [--rounds N] [--only N]
// (--only N runs the table's variant N alone, for a profiler: bench_support.h)
// Server settings come from the KORVEL_PG_* variables (scripts/bench starts
// a throwaway server when none is given).
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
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

const std::string kTable = "korvel_bench_rows_" + std::to_string(getpid());
const std::string kQuery = "SELECT i4, i8, short_text, long_text, flag, f8, ts, data, ints FROM " + kTable;
constexpr int kFields = 9;

// One INSERT ... SELECT on the server: no round trip per row.
void fill(PGconn* c, long rows) {
  exec(c, "SET client_min_messages = warning");  // no notice for the DROP below
  exec(c, "DROP TABLE IF EXISTS " + kTable);
  exec(c, "CREATE UNLOGGED TABLE " + kTable +
              " (i4 int4, i8 int8, short_text text, long_text text, flag bool, f8 float8, ts timestamptz,"
              " data bytea, ints int4[])");
  exec(c, "INSERT INTO " + kTable +
              " SELECT g, g::int8 * 1000003, (ARRAY['alpha','beta','gamma','delta','epsilon'])[g % 5 + 1],"
              " md5(g::text) || md5((g + 1)::text), g % 2 = 0, g * 0.25,"
              " timestamptz '2024-01-01 00:00:00+00' + g * interval '1.001 second',"
              " decode(md5(g::text) || md5((g + 7)::text), 'hex'), ARRAY[g, g + 1, g + 2]"
              " FROM generate_series(1, " +
              std::to_string(rows) + ") AS g");
  exec(c, "ANALYZE " + kTable);
}

using bench::Row;
using bench::Timestamp;

void addRow(bench::Checksum& sum, const Row& r) {
  sum.add(r.i4);
  sum.add(r.i8);
  sum.add(r.shortText);
  sum.add(r.longText);
  sum.add(r.flag);
  sum.add(r.f8);
  sum.add(r.ts);
  sum.add(std::span<const std::byte>(r.data));
  sum.add(r.ints.size());
  for (std::int32_t i : r.ints) sum.add(i);
}

bench::Digest digest(const std::vector<Row>& rows) {
  bench::Checksum sum;
  for (const Row& r : rows) addRow(sum, r);
  return {static_cast<long>(rows.size()), sum.value()};
}

// ---- The parsing an application writes around a text-format C API --------

template <class T>
T number(std::string_view text) {
  T value{};
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

int digits(std::string_view text, std::size_t at, std::size_t count) {
  int value = 0;
  for (std::size_t i = at; i < at + count && i < text.size(); ++i) value = value * 10 + (text[i] - '0');
  return value;
}

// The server's ISO output: "YYYY-MM-DD HH:MM:SS[.ffffff][+HH[:MM[:SS]]]".
Timestamp parseTimestamp(std::string_view text) {
  using namespace std::chrono;
  if (text.size() < 19) return {};
  const year_month_day date{year{digits(text, 0, 4)}, month{static_cast<unsigned>(digits(text, 5, 2))},
                            day{static_cast<unsigned>(digits(text, 8, 2))}};
  Timestamp t = sys_days(date) + hours(digits(text, 11, 2)) + minutes(digits(text, 14, 2)) +
                seconds(digits(text, 17, 2));
  std::size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    std::int64_t micros = 0;
    int count = 0;
    for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
      if (count < 6) micros = micros * 10 + (text[at] - '0'), ++count;
    for (; count < 6; ++count) micros *= 10;
    t += microseconds(micros);
  }
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const int sign = text[at] == '-' ? -1 : 1;
    seconds offset = hours(digits(text, at + 1, 2));
    at += 3;
    if (at < text.size() && text[at] == ':') offset += minutes(digits(text, at + 1, 2)), at += 3;
    if (at < text.size() && text[at] == ':') offset += seconds(digits(text, at + 1, 2));
    t -= sign * offset;
  }
  return t;
}

// The value of each hex digit, by character.
constexpr std::array<std::uint8_t, 256> kHexDigits = [] {
  std::array<std::uint8_t, 256> digits{};
  for (int c = 0; c < 10; ++c) digits['0' + c] = static_cast<std::uint8_t>(c);
  for (int c = 0; c < 6; ++c) digits['a' + c] = digits['A' + c] = static_cast<std::uint8_t>(10 + c);
  return digits;
}();

// bytea in the server's hex output: "\x" and two digits per byte.
std::vector<std::byte> parseBytea(std::string_view text) {
  if (text.starts_with("\\x")) text.remove_prefix(2);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::vector<std::byte> bytes(text.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::byte>(kHexDigits[in[2 * i]] << 4 | kHexDigits[in[2 * i + 1]]);
  return bytes;
}

// A one-dimensional int4[] without NULLs: "{1,2,3}".
std::vector<std::int32_t> parseIntArray(std::string_view text) {
  std::vector<std::int32_t> values;
  if (text.size() < 2) return values;
  text = text.substr(1, text.size() - 2);
  if (text.empty()) return values;
  values.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')) + 1);
  for (std::size_t start = 0;;) {
    const std::size_t comma = text.find(',', start);
    values.push_back(number<std::int32_t>(text.substr(start, comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return values;
}

// ---- Variants ---------------------------------------------------------------

std::string_view field(PGresult* r, int row, int col) {
  return {PQgetvalue(r, row, col), static_cast<std::size_t>(PQgetlength(r, row, col))};
}

std::vector<Row> rawQuery(PGconn* c) {
  Result r(PQexec(c, kQuery.c_str()));
  if (PQresultStatus(r.r) != PGRES_TUPLES_OK) {
    std::fprintf(stderr, "raw query: %s", PQerrorMessage(c));
    std::exit(1);
  }
  const int rows = PQntuples(r.r);
  std::vector<Row> out;
  out.reserve(static_cast<std::size_t>(rows));
  for (int i = 0; i < rows; ++i) {
    Row row;
    row.i4 = number<std::int32_t>(field(r.r, i, 0));
    row.i8 = number<std::int64_t>(field(r.r, i, 1));
    row.shortText = field(r.r, i, 2);
    row.longText = field(r.r, i, 3);
    row.flag = PQgetvalue(r.r, i, 4)[0] == 't';
    row.f8 = number<double>(field(r.r, i, 5));
    row.ts = parseTimestamp(field(r.r, i, 6));
    row.data = parseBytea(field(r.r, i, 7));
    row.ints = parseIntArray(field(r.r, i, 8));
    out.push_back(std::move(row));
  }
  return out;  // PQclear here, inside the timed call
}

std::vector<Row> korvelQuery(korvel::Korvel& client) {
  std::vector<Row> out;
  korvel::Ref<korvel::List> rows = client.query(kQuery);
  out.reserve(rows->size());
  for (const korvel::Value& value : *rows) {
    const korvel::Record& r = *value.asRecord();
    Row row;
    row.i4 = r.get<std::int32_t>(0);
    row.i8 = r.get<std::int64_t>(1);
    row.shortText = r.get<std::string>(2);
    row.longText = r.get<std::string>(3);
    row.flag = r.get<bool>(4);
    row.f8 = r.get<double>(5);
    row.ts = r.get<Timestamp>(6);
    row.data = r.get<std::vector<std::byte>>(7);
    row.ints = r.get<std::vector<std::int32_t>>(8);
    out.push_back(std::move(row));
  }
  return out;  // the list is released here, inside the timed call
}

// Typed streaming: each field converted from libpq's buffer straight into
// the row's type, one batch of rows held at a time.
template <class Use>
void korvelStream(korvel::Korvel& client, Use use) {
  for (auto [i4, i8, shortText, longText, flag, f8, ts, data, ints] :
       client.stream<std::int32_t, std::int64_t, std::string_view, std::string_view, bool, double, Timestamp,
                     std::span<const std::byte>, std::vector<std::int32_t>>(kQuery)) {
    use(Row{i4, i8, std::string(shortText), std::string(longText), flag, f8, ts,
            std::vector<std::byte>(data.begin(), data.end()), std::move(ints)});
  }
}


#ifdef KORVEL_BENCH_PQXX
// A nontransaction, as an application reading without a transaction block
// would: pqxx::work would add a BEGIN and a COMMIT round trip.
std::vector<Row> pqxxQuery(pqxx::connection& c) {
  std::vector<Row> out;
  pqxx::nontransaction tx(c);
  const pqxx::result result = tx.exec(kQuery);
  out.reserve(result.size());
  for (const auto& r : result) {
    Row row;
    row.i4 = r[0].as<std::int32_t>();
    row.i8 = r[1].as<std::int64_t>();
    row.shortText = r[2].as<std::string>();
    row.longText = r[3].as<std::string>();
    row.flag = r[4].as<bool>();
    row.f8 = r[5].as<double>();
    row.ts = parseTimestamp(r[6].c_str());
    const pqxx::binarystring data(r[7]);
    const auto* bytes = reinterpret_cast<const std::byte*>(data.data());
    row.data.assign(bytes, bytes + data.size());
    pqxx::array_parser ints = r[8].as_array();
    for (;;) {
      const auto [where, text] = ints.get_next();
      if (where == pqxx::array_parser::juncture::done) break;
      if (where == pqxx::array_parser::juncture::string_value) {
        std::int32_t element = 0;
        pqxx::from_string(text, element);
        row.ints.push_back(element);
      }
    }
    out.push_back(std::move(row));
  }
  return out;  // the result is released here, inside the timed call
}
#endif

#ifdef KORVEL_BENCH_SOCI
// SOCI's bulk path: into(std::vector<T>) per column, each fetch filling up
// to kBatch rows. rowset<row> is its path for types known only at run time,
// with a dynamically typed holder per field of every row; the vectors are
// the interface SOCI offers for many rows of known types. SOCI does not say
// how many rows will come, so the structs' vector grows as they do.
std::vector<Row> sociQuery(soci::session& sql) {
  constexpr std::size_t kBatch = 10000;
  std::vector<Row> out;
  std::vector<int> i4(kBatch), flag(kBatch);
  std::vector<long long> i8(kBatch);
  std::vector<double> f8(kBatch);
  std::vector<std::string> shortText(kBatch), longText(kBatch), ts(kBatch), data(kBatch), ints(kBatch);
  soci::statement st = (sql.prepare << kQuery, soci::into(i4), soci::into(i8), soci::into(shortText),
                        soci::into(longText), soci::into(flag), soci::into(f8), soci::into(ts), soci::into(data),
                        soci::into(ints));
  st.execute();
  while (st.fetch()) {
    for (std::size_t k = 0; k < i4.size(); ++k) {
      Row row;
      row.i4 = i4[k];
      row.i8 = i8[k];
      row.shortText = std::move(shortText[k]);
      row.longText = std::move(longText[k]);
      row.flag = flag[k] != 0;
      row.f8 = f8[k];
      row.ts = parseTimestamp(ts[k]);
      row.data = parseBytea(data[k]);
      row.ints = parseIntArray(ints[k]);
      out.push_back(std::move(row));
    }
    for (auto* v : {&i4, &flag}) v->resize(kBatch);
    i8.resize(kBatch);
    f8.resize(kBatch);
    for (auto* v : {&shortText, &longText, &ts, &data, &ints}) v->resize(kBatch);
  }
  return out;  // the statement and its result are released here, inside the timed call
}
#endif

// PQexec and nothing else: what every variant pays before converting.
long execOnly(PGconn* c) {
  Result r(PQexec(c, kQuery.c_str()));
  return PQntuples(r.r);
}

}  // namespace

int main(int argc, char** argv) {
  long rows = 1000000;
  long rounds = 5;
  long only = 0;
  if (!bench::readOptions(argc, argv, {{"--rows", &rows}, {"--rounds", &rounds}, {"--only", &only}})) return 2;
  Connection raw;
  fill(raw.c, rows);

  auto client = korvel::Korvel::create(bench::korvelConfig());
  if (!client->connect()) {
    std::fprintf(stderr, "korvel: cannot connect\n");
    return 1;
  }

  std::vector<bench::Variant> variants;
  variants.push_back(bench::variant("raw libpq loop", [&] { return rawQuery(raw.c); }, digest));
  variants.push_back(bench::variant("Korvel query + get<T>", [&] { return korvelQuery(*client); }, digest));
  auto streamed = [&](auto use) { korvelStream(*client, use); };
  variants.push_back(bench::variant(
      "Korvel stream<T...>", [&] { return bench::keptRows<Row>(streamed); }, digest));
  variants.push_back(bench::variant(
      "Korvel stream<T...>, rows not kept", [&] { return bench::rowsNotKept<Row>(streamed, addRow); },
      [](const bench::Digest& d) { return d; }));
#ifdef KORVEL_BENCH_PQXX
  pqxx::connection pqxxConnection(bench::connectionInfo());
  variants.push_back(bench::variant("libpqxx 6.4 exec + as<T>", [&] { return pqxxQuery(pqxxConnection); }, digest));
#endif
#ifdef KORVEL_BENCH_SOCI
  soci::session soci(*soci::factory_postgresql(), bench::connectionInfo());
  variants.push_back(bench::variant("SOCI 4.0 into(vector)", [&] { return sociQuery(soci); }, digest));
#endif
  variants.push_back(bench::variant(
      "PQexec alone (reference)", [&] { return execOnly(raw.c); },
      [](long n) { return bench::Digest{n, 0}; }, false));

  if (only) {
    const bool ran = bench::runOnly(variants, only, rounds);
    exec(raw.c, "DROP TABLE " + kTable);
    return ran ? 0 : 2;
  }
  if (!bench::measure(variants, rows, rounds)) return 1;
  client->disconnect();
  exec(raw.c, "DROP TABLE " + kTable);

  bench::printTable("pg_query: " + std::to_string(rows) + " rows x " + std::to_string(kFields) + " columns, " +
                        std::to_string(rounds) + " rounds, medians; all variants made the same rows",
                    variants);
  // What each variant spends after PQexec, per field: the median wall time
  // less that of PQexec alone.
  const double execWall = bench::median(variants.back().wall);
  std::printf("after PQexec, wall per field:");
  for (const bench::Variant& v : variants)
    if (v.checked)
      std::printf(" %s %.1f ns;", v.label.c_str(),
                  (bench::median(v.wall) - execWall) * 1e9 / (static_cast<double>(rows) * kFields));
  std::printf("\n");
  std::printf("ratio pg_query_vs_raw %.3f\n", bench::median(variants[1].wall) / bench::median(variants[0].wall));
  return 0;
}
