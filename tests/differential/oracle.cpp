/*
 * Builds one SQL script per run that recreates a fixture table, inserts each test case's value
 * into a row keyed by the case's index, and selects for every case its index, a null flag, the
 * value as the client prints it and a canonical form. It then runs the script through a
 * command-line client (psql, mariadb or sqlite3) and parses the printed rows back into Samples,
 * indexed by case number. Client::samples drives the whole run, while each client class supplies
 * its own runScript, canonicalSQL and parse, and Psql also supplies its own fixture DDL, so the
 * canonical expression is written in that database's own SQL. The free helpers at the end put
 * values into the same canonical texts and parse the clients' output formats: CSV, tab-separated
 * batch lines and quoted lists.
 */
#include "differential/oracle.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

#include "support/test_support.h"

namespace korvel::differential {

namespace {

// The whole text must be an unsigned decimal number; empty text, a sign or trailing characters
// throw, so a garbled first column fails loudly rather than landing on some case.
std::size_t caseIndex(std::string_view text) {
  std::size_t index = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), index);
  if (error != std::errc() || end != text.data() + text.size())
    throw std::runtime_error("bad case index " + std::string(text));
  return index;
}

// An index past the case list throws; a second row with the same index overwrites the first.
void store(std::vector<std::optional<Sample>>& samples, std::size_t index, Sample sample) {
  if (index >= samples.size()) throw std::runtime_error("client printed an unknown case " + std::to_string(index));
  samples[index] = std::move(sample);
}

// An array's canonical form as psql prints it: the dims, "|", then for each
// element its display and canonical form as quote_nullable literals.
Sample arraySample(Sample sample) {
  // A null array, or one whose canonical text is missing, has no dims or elements to split and is
  // returned unchanged.
  if (sample.null || !sample.canonical) return sample;
  const std::string& text = *sample.canonical;
  const std::size_t bar = text.find('|');
  if (bar == std::string::npos) throw std::runtime_error("bad array form " + text);
  // For example, "[1:2]|'a','61','b','62'" gives the shape "2" and two elements, 'a' and 'b',
  // whose canonical forms are the hex of their bytes.
  sample.shape = shapeOfDims(std::string_view(text).substr(0, bar));
  const auto fields = parseQuotedList(std::string_view(text).substr(bar + 1));
  // Fields come in pairs of display and canonical form, so an odd count means the text was cut or
  // misparsed.
  if (!fields || fields->size() % 2 != 0) throw std::runtime_error("bad array elements " + text);
  for (std::size_t i = 0; i < fields->size(); i += 2) {
    Sample element;
    // A bare NULL in the display position marks a null element.
    element.null = !(*fields)[i];
    element.display = (*fields)[i].value_or("");
    element.canonical = (*fields)[i + 1];
    sample.elements.push_back(std::move(element));
  }
  return sample;
}

}  // namespace

// ---- Client -----------------------------------------------------------------------------

std::string Client::select(const Case& c, std::size_t index) const {
  // With no column, the case's SQL is selected as a bare expression; with a column, the value is
  // read back from the fixture row whose id is the case index, so it goes through the column's
  // type first.
  std::string sql = "SELECT " + (c.column.empty() ? c.sql : c.column) + " AS " + std::string(kColumn);
  if (!c.column.empty()) sql += " FROM " + fixture_ + " WHERE id = " + std::to_string(index);
  return sql;
}

// Each entry of columns is a full column definition, appended after the id key.
std::string Client::createFixture(const std::vector<std::string>& columns) const {
  std::string sql = "CREATE TABLE " + fixture_ + " (id INTEGER PRIMARY KEY";
  for (const std::string& column : columns) sql += ", " + column;
  return sql + ");\n";
}

std::string Client::dropFixtureSQL() const { return "DROP TABLE IF EXISTS " + fixture_ + ";\n"; }

// Every printed row has four columns in this order: index, null flag, displayed value and
// canonical form; Psql::parse and Mariadb::parse depend on that order.
std::string Client::printed(std::size_t index, const Case& c) const {
  const std::string v(kColumn);
  return "SELECT " + std::to_string(index) + ", " + v + " IS NULL, " + v + ", " + canonicalSQL(c.family, c.element) +
         " FROM (" + select(c, index) + ") AS s;\n";
}

std::vector<std::optional<Sample>> Client::samples(const std::vector<Case>& cases,
                                                   const std::vector<std::string>& columns, const std::string& session,
                                                   std::string& errors) {
  // The session SQL comes before everything else, and dropping before creating clears a fixture
  // left behind by an earlier run.
  std::string script = preamble() + session + dropFixtureSQL() + createFixture(columns);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Cases that are only an expression need no fixture row.
    if (cases[i].column.empty()) continue;
    // The id is the case index, which is what select's WHERE clause looks up.
    script += "INSERT INTO " + fixture_ + " (id, " + cases[i].column + ") VALUES (" + std::to_string(i) + ", " +
              cases[i].sql + ");\n";
  }
  for (std::size_t i = 0; i < cases.size(); ++i) script += printed(i, cases[i]);
  // Errors go back to the caller as text instead of being thrown; a case whose query failed prints
  // no row, and its slot stays empty in the result.
  auto [out, err] = runScript(script);
  errors = err;
  std::vector<std::optional<Sample>> result(cases.size());
  parse(out, result);
  // Array output is split into dims and elements only after parsing, and only for the Array
  // family.
  for (std::size_t i = 0; i < cases.size(); ++i)
    if (result[i] && cases[i].family == Family::Array) result[i] = arraySample(std::move(*result[i]));
  return result;
}

// Runs the preamble first so that the drop happens under the same settings as a full run.
void Client::dropFixture() { runScript(preamble() + dropFixtureSQL()); }

// ---- psql -------------------------------------------------------------------------------

Psql::Psql(std::string psql, std::string host, std::string port, std::string user, std::string database,
           std::string schema)
    : Client(schema + ".fixture"), schema_(std::move(schema)) {
  using test::shellQuote;
  // UTF-8 whatever the locale says; -X: no ~/.psqlrc; --csv -t: rows only,
  // NULL as an unquoted empty field.
  command_ = "PGCLIENTENCODING=UTF8 " + shellQuote(psql) + " -X -q --csv -t -h " + shellQuote(host) + " -p " +
             shellQuote(port) + " -U " + shellQuote(user) + " -d " + shellQuote(database) + " -f -";
}

// The script goes to the client on standard input ("-f -" for psql); both output streams come back
// as they are.
std::pair<std::string, std::string> Psql::runScript(const std::string& script) {
  test::CommandResult result = test::run(command_, script);
  return {result.out, result.err};
}

// Enumerations are types of their own: the fixture makes one, named after
// it. psql runs as another user than Korvel, who must read the table.
std::string Psql::createFixture(const std::vector<std::string>& columns) const {
  // fixture_ is "schema.fixture", so the enum type becomes schema.fixture_mood and lives in the
  // same schema as the table.
  return "CREATE SCHEMA " + schema_ + ";\nGRANT USAGE ON SCHEMA " + schema_ + " TO PUBLIC;\nCREATE TYPE " + fixture_ +
         "_mood AS ENUM ('sad', 'ok', 'very happy', 'ünïcödé');\n" + Client::createFixture(columns) +
         "GRANT SELECT ON " + fixture_ + " TO PUBLIC;\n";
}

// CASCADE removes the table and the enum type together with the schema.
std::string Psql::dropFixtureSQL() const { return "DROP SCHEMA IF EXISTS " + schema_ + " CASCADE;\n"; }

namespace {

// Microseconds since 1970 of a date (`days` since 1970) and a time of day,
// in integer and exact numeric arithmetic; extract(epoch) of a timestamp
// divides in numeric and rounds in the last 30 years of the range.
std::string postgresMicros(const std::string& v, const std::string& days, const std::string& timeOfDay) {
  // Finite values are counted in numeric and truncated: one day after the epoch with no time of
  // day gives 1 * 86400000000 = 86400000000. The infinities fall to extract(epoch), which
  // PostgreSQL prints as Infinity or -Infinity.
  return "CASE WHEN isfinite(" + v + ") THEN trunc((" + days + ")::numeric * 86400000000" +
         (timeOfDay.empty() ? "" : " + extract(epoch from " + timeOfDay + ") * 1000000") +
         ")::text ELSE extract(epoch from " + v + ")::text END";
}

// PostgreSQL's canonical form of a scalar `v`: the instant as microseconds
// since 1970, with the offset it is shown at for timestamptz (±Infinity for
// the infinities); bytes as hex; texts as the hex of the bytes the type's
// output function writes (psql leaves noncharacters such as U+10FFFF out of
// what it prints).
std::string postgresScalarCanonical(Family family, const std::string& v) {
  // AT TIME ZONE 'UTC' turns a timestamptz into its UTC wall clock, so the micros count the
  // instant rather than the session's local time.
  const std::string utc = "(" + v + " AT TIME ZONE 'UTC')";
  switch (family) {
    case Family::Date:
      return postgresMicros(v, v + " - date '1970-01-01'", "");
    case Family::Instant:
      return postgresMicros(v, "date(" + v + ") - date '1970-01-01'", v + "::time");
    case Family::ZonedInstant:
      // The offset is extract(timezone) in seconds, appended after a space (for example "0 3600");
      // a NULL offset becomes empty text.
      return postgresMicros(v, "date(" + utc + ") - date '1970-01-01'", utc + "::time") +
             " || ' ' || coalesce(extract(timezone from " + v + ")::int::text, '')";
    case Family::Bytes:
      return "encode(" + v + ", 'hex')";
    case Family::Text:
      // format('%s') writes the value through its type's output function, and convert_to yields
      // its UTF-8 bytes, so the hex is exact even where psql would drop characters.
      return "encode(convert_to(format('%s', " + v + "), 'UTF8'), 'hex')";
    default:
      // Other families get no canonical form, so only the displayed text can be compared for them.
      return "NULL::text";
  }
}

}  // namespace

std::string Psql::canonicalSQL(Family family, Family element) const {
  const std::string v(kColumn);
  // Scalars use their expression directly. Arrays become dims, "|", then one pair per element in
  // ordinality order: a quoted display (or bare NULL) and a quote_nullable canonical form. An
  // empty array has NULL dims and no rows to aggregate, so it prints just "|".
  if (family != Family::Array) return postgresScalarCanonical(family, v);
  // format('%s') writes an element through its type's output function, as
  // the client prints a value of that type.
  return "coalesce(array_dims(" + v +
         "), '') || '|' || coalesce((SELECT string_agg("
         "CASE WHEN x IS NULL THEN 'NULL' ELSE quote_literal(format('%s', x)) END || ',' || quote_nullable(" +
         postgresScalarCanonical(element, "x") + "), ',' ORDER BY o) FROM unnest(" + v +
         ") WITH ORDINALITY AS u(x, o)), '')";
}

// In psql's CSV, an unquoted empty field is NULL and comes back from parseCsv as nullopt, so the
// index and null flag must be present, and the null flag is "t" for true.
void Psql::parse(const std::string& out, std::vector<std::optional<Sample>>& samples) const {
  for (const auto& row : parseCsv(out)) {
    if (row.size() != 4 || !row[0] || !row[1]) throw std::runtime_error("psql printed an unexpected row");
    Sample sample;
    sample.null = *row[1] == "t";
    sample.display = row[2].value_or("");
    // The canonical form stays nullopt wherever the canonical expression was NULL.
    sample.canonical = row[3];
    store(samples, caseIndex(*row[0]), std::move(sample));
  }
}

// ---- mariadb ----------------------------------------------------------------------------

Mariadb::Mariadb(std::string host, std::string port, std::string user, std::string database, std::string fixture)
    : Client(std::move(fixture)) {
  using test::shellQuote;
  // --batch escapes tabs, newlines, NUL and backslashes, so that a row is
  // a line; --force goes on after an error.
  command_ = "mariadb --no-defaults --batch --skip-column-names --force --default-character-set=utf8mb4 -h " +
             shellQuote(host) + " -P " + shellQuote(port) + " -u " + shellQuote(user) + " " + shellQuote(database);
}

// The script goes to the client on standard input, and both output streams are returned as they
// are.
std::pair<std::string, std::string> Mariadb::runScript(const std::string& script) {
  test::CommandResult result = test::run(command_, script);
  return {result.out, result.err};
}

// Only the family picks the expression; Array and every other family not listed fall to the
// default and get NULL.
std::string Mariadb::canonicalSQL(Family family, Family) const {
  const std::string v(kColumn);
  switch (family) {
    // In the session's time zone (Korvel's), as Korvel reads it.
    case Family::Date:
    case Family::Instant:
    case Family::ZonedInstant:
      // Counts from the epoch literal in microseconds: a value 1.5 seconds after it gives 1500000.
      return "TIMESTAMPDIFF(MICROSECOND, '1970-01-01 00:00:00', " + v + ")";
    // The bytes a BIT value is sent as: HEX of the number would drop its
    // leading zero bytes.
    case Family::Bytes:
      return "HEX(CAST(" + v + " AS BINARY))";
    // Whatever the column's character set, the UTF-8 Korvel gives.
    case Family::Text:
      return "HEX(CONVERT(" + v + " USING utf8mb4))";
    default:
      return "NULL";
  }
}

// Splits the output on newlines; because --batch escapes newlines inside values, each line is one
// row, and a final trailing newline ends the loop without adding an empty row.
void Mariadb::parse(const std::string& out, std::vector<std::optional<Sample>>& samples) const {
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::vector<std::string> fields = parseBatchLine(std::string_view(out).substr(start, end - start));
    start = end + 1;
    // Four tab-separated fields, in the order that printed writes.
    if (fields.size() != 4) throw std::runtime_error("mariadb printed an unexpected row");
    Sample sample;
    // IS NULL prints 1 or 0 here.
    sample.null = fields[1] == "1";
    // Batch mode prints a null as the word NULL, so the display is cleared for nulls.
    sample.display = sample.null ? "" : fields[2];
    // Canonical forms are digits or hex: "NULL" is no value of theirs.
    if (fields[3] != "NULL") sample.canonical = fields[3];
    store(samples, caseIndex(fields[0]), std::move(sample));
  }
}

// ---- sqlite3 ----------------------------------------------------------------------------

Sqlite3::Sqlite3(std::string file, std::string fixture) : Client(std::move(fixture)) {
  // The database file is shell-quoted, since the command runs through a shell.
  command_ = "sqlite3 -batch " + test::shellQuote(file);
}

// The script goes to the client on standard input, and both output streams are returned as they
// are.
std::pair<std::string, std::string> Sqlite3::runScript(const std::string& script) {
  test::CommandResult result = test::run(command_, script);
  return {result.out, result.err};
}

std::string Sqlite3::canonicalSQL(Family family, Family) const {
  // For date and time texts: a text one second past the epoch with the fraction ".25" gives 1 *
  // 1000000 plus "25" padded to "250000", which is 1250000. A value that is not text gets NULL.
  // For every other value, integers get NULL and everything else becomes hex.
  const std::string v(kColumn);
  if (family == Family::Instant || family == Family::Date) {
    // A date and time text: the seconds since 1970 of its whole seconds as
    // SQLite's date functions count them, and the fraction's six digits as
    // the text has them (the functions round it to milliseconds).
    return "CASE typeof(" + v + ") WHEN 'text' THEN strftime('%s', substr(" + v +
           ", 1, 19)) * 1000000 + CASE WHEN length(" + v + ") > 20 THEN CAST(substr(substr(" + v +
           ", 21) || '000000', 1, 6) AS INTEGER) ELSE 0 END END";
  }
  // Texts as the bytes they hold (the shell's output stops at a NUL); reals
  // as their IEEE 754 bits (the shell shows -0.0 as 0.0); integers as the
  // shell prints them.
  return "CASE typeof(" + v + ") WHEN 'real' THEN hex(ieee754_to_blob(" + v + ")) WHEN 'integer' THEN NULL ELSE hex(" +
         v + ") END";
}

// Prints five columns: index, null flag, storage class, the value when its class is listed
// (otherwise NULL), and the canonical form.
std::string Sqlite3::printed(std::size_t index, const Case& c) const {
  const std::string v(kColumn);
  // Numbers as the shell prints them; texts only where they are dates
  // (others may hold NUL bytes or line breaks: their hex is exact).
  const bool dated = c.family == Family::Instant || c.family == Family::Date;
  // Text is displayed only for date families, since only their texts are known to be safe to
  // print.
  const std::string printedTypes = dated ? "'integer', 'real', 'text'" : "'integer', 'real'";
  return "SELECT " + std::to_string(index) + ", " + v + " IS NULL, typeof(" + v + "), CASE WHEN typeof(" + v +
         ") IN (" + printedTypes + ") THEN " + v + " END, " + canonicalSQL(c.family, c.element) + " FROM (" +
         select(c, index) + ") AS s;\n";
}

// Each line must have five fields, and the index, null flag and storage class may not be NULL.
void Sqlite3::parse(const std::string& out, std::vector<std::optional<Sample>>& samples) const {
  // Quote mode: numbers, NULL, and 'texts' that here are only hex and
  // storage class names, so commas separate the fields.
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const auto fields = parseQuotedList(std::string_view(out).substr(start, end - start));
    start = end + 1;
    if (!fields || fields->size() != 5 || !(*fields)[0] || !(*fields)[1] || !(*fields)[2])
      throw std::runtime_error("sqlite3 printed an unexpected row");
    Sample sample;
    // IS NULL prints 1 or 0 in SQLite.
    sample.null = *(*fields)[1] == "1";
    sample.storageClass = *(*fields)[2];
    sample.display = (*fields)[3].value_or("");
    sample.canonical = (*fields)[4];
    store(samples, caseIndex(*(*fields)[0]), std::move(sample));
  }
}

// ---- Canonical forms ------------------------------------------------------------------------

std::optional<std::string> canonicalDecimal(std::string_view text) {
  // Reduces a decimal text to a sign, its significant digits with leading and trailing zeros
  // removed, and a power-of-ten exponent, so that equal values compare equal as strings. For
  // example, "-012.500" gives "-125e-1" and "1.5E+2" gives "15e1".
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Matches the whole remaining text against a lowercase word, ignoring case.
  auto is = [&](std::string_view word) {
    if (text.size() != word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(text[i])) != word[i]) return false;
    return true;
  };
  // NaN drops any sign it had.
  if (is("nan")) return "NaN";
  if (is("inf") || is("infinity")) return negative ? "-Infinity" : "Infinity";
  std::string digits;
  std::int64_t exponent = 0;
  bool seenPoint = false, seenDigit = false;
  std::size_t i = 0;
  // Every digit read after the point lowers the exponent by one, so that digits times ten to the
  // exponent keeps the value.
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      seenDigit = true;
      digits += c;
      if (seenPoint) --exponent;
    } else if (c == '.' && !seenPoint) {
      seenPoint = true;
    } else {
      // Any character other than a digit or the first point ends the mantissa; a second point
      // stops here and then fails the 'e' check.
      break;
    }
  }
  // Text such as "", "." or "-" has no digit and is rejected.
  if (!seenDigit) return std::nullopt;
  if (i < text.size()) {
    if (text[i] != 'e' && text[i] != 'E') return std::nullopt;
    std::string_view rest = text.substr(i + 1);
    if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    std::int64_t e = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), e);
    // An empty exponent such as "1e" or "1e+" is rejected; from_chars takes a leading '-' for the
    // signed exponent.
    if (error != std::errc() || end != rest.data() + rest.size() || rest.empty()) return std::nullopt;
    exponent += e;
  }
  const std::size_t first = digits.find_first_not_of('0');
  // All-zero digits keep only their sign, so "-0.00" gives "-0".
  if (first == std::string::npos) return negative ? "-0" : "0";
  digits.erase(0, first);
  // The loop ends, because the digits now hold at least one nonzero digit.
  while (digits.back() == '0') {
    digits.pop_back();
    ++exponent;
  }
  return (negative ? "-" : "") + digits + "e" + std::to_string(exponent);
}

namespace {

// to_chars with no precision writes the shortest text that reads back to the same value; the
// non-finite values are spelled as canonicalDecimal spells them.
template <class F>
std::string floatingText(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
  char buffer[64];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, end);
}

}  // namespace

std::string doubleText(double d) { return floatingText(d); }
std::string floatText(float f) { return floatingText(f); }

// Lowercase, two digits per byte, high nibble first: bytes 0x01 and 0xff give "01ff".
std::string hexOf(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Takes either case of hex digit; an odd length or any other character gives nullopt, and empty
// text gives an empty result.
std::optional<std::string> unhex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = nibble(hex[i]), low = nibble(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
  }
  return out;
}

// Keeps printable ASCII except backslash, and writes every other byte as \xNN, so the shown text
// can be read unambiguously. Texts over 160 bytes keep their first and last 80 bytes around a
// total: 200 bytes show as 80 bytes, "...(200 bytes)..." and 80 bytes.
std::string shown(std::string_view bytes) {
  constexpr std::size_t kKept = 80;
  std::string out;
  auto add = [&](std::string_view part) {
    for (char c : part) {
      const auto b = static_cast<unsigned char>(c);
      if (b >= 32 && b < 127 && b != '\\') {
        out += c;
      } else {
        static constexpr char kDigits[] = "0123456789abcdef";
        out += "\\x";
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
      }
    }
  };
  if (bytes.size() <= 2 * kKept) {
    add(bytes);
  } else {
    add(bytes.substr(0, kKept));
    out += "...(" + std::to_string(bytes.size()) + " bytes)...";
    add(bytes.substr(bytes.size() - kKept));
  }
  return out;
}

// Each [lower:upper] pair gives upper - lower + 1, joined with 'x': "[1:3][0:1]" gives "3x2",
// "[-2:0]" gives "3", and empty dims give an empty shape.
std::string shapeOfDims(std::string_view dims) {
  std::string shape;
  while (!dims.empty()) {
    const std::size_t colon = dims.find(':'), close = dims.find(']');
    if (dims.front() != '[' || colon == std::string::npos || close == std::string::npos || colon > close)
      throw std::runtime_error("bad array dims " + std::string(dims));
    long lower = 0, upper = 0;
    std::from_chars(dims.data() + 1, dims.data() + colon, lower);
    std::from_chars(dims.data() + colon + 1, dims.data() + close, upper);
    if (!shape.empty()) shape += 'x';
    shape += std::to_string(upper - lower + 1);
    dims.remove_prefix(close + 1);
  }
  return shape;
}

std::string civilOfMicros(std::int64_t micros) {
  // Days from civil, inverted (H. Hinnant's algorithm), on floor division.
  std::int64_t seconds = micros / 1000000, fraction = micros % 1000000;
  // C++ division truncates toward zero, so negative values are moved down one unit: -1 microsecond
  // becomes fraction 999999 of second -1, which is second 86399 of day -1.
  if (fraction < 0) {
    fraction += 1000000;
    --seconds;
  }
  std::int64_t days = seconds / 86400, secondOfDay = seconds % 86400;
  if (secondOfDay < 0) {
    secondOfDay += 86400;
    --days;
  }
  // Shifts day 0 to March 1 of year 0, so each leap day falls at the end of a shifted year; an era
  // is a 400-year cycle of 146097 days.
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, 0 to 11; January and February belong to the following civil year,
  // hence the +1 when month <= 2.
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2);
  // Astronomical years: 0 is 1 BC, -43 is 44 BC.
  char buffer[64];
  // The sign is printed apart from the zero-padded digits, so year -43 comes out as "-0043".
  std::snprintf(buffer, sizeof buffer, "%s%04lld-%02lld-%02lld %02lld:%02lld:%02lld.%06lld", year < 0 ? "-" : "",
                static_cast<long long>(year < 0 ? -year : year), static_cast<long long>(month),
                static_cast<long long>(day), static_cast<long long>(secondOfDay / 3600),
                static_cast<long long>(secondOfDay / 60 % 60), static_cast<long long>(secondOfDay % 60),
                static_cast<long long>(fraction));
  return buffer;
}

// Inverse of the conversion in civilOfMicros: the epoch's own day gives 0, and earlier days give
// negative counts.
std::int64_t daysSince1970(std::int64_t year, int month, int day) {
  // H. Hinnant's days_from_civil.
  year -= month <= 2;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yoe = year - era * 400;
  const std::int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::string integerText(__int128 value) {
  // There is no std::to_string for __int128, so the digits are built from the last one.
  if (value == 0) return "0";
  const bool negative = value < 0;
  std::string digits;
  for (; value != 0; value /= 10)
    digits.insert(digits.begin(), static_cast<char>('0' + (negative ? -(value % 10) : value % 10)));
  return (negative ? "-" : "") + digits;
}

// A quoted field is a string even when it is empty, while an unquoted empty field is nullopt; this
// keeps psql's empty string ("") apart from its NULL.
std::vector<std::vector<std::optional<std::string>>> parseCsv(std::string_view text) {
  std::vector<std::vector<std::optional<std::string>>> rows;
  std::size_t i = 0;
  while (i < text.size()) {
    std::vector<std::optional<std::string>> row;
    while (true) {
      std::optional<std::string> field;
      if (i < text.size() && text[i] == '"') {
        std::string value;
        ++i;
        while (true) {
          if (i >= text.size()) throw std::runtime_error("unterminated CSV field");
          if (text[i] == '"') {
            if (i + 1 < text.size() && text[i + 1] == '"') {
              value += '"';
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          // Commas and newlines inside quotes are part of the value.
          value += text[i++];
        }
        field = std::move(value);
      } else {
        const std::size_t end = text.find_first_of(",\n", i);
        const std::size_t stop = end == std::string_view::npos ? text.size() : end;
        if (stop > i) field = std::string(text.substr(i, stop - i));
        i = stop;
      }
      row.push_back(std::move(field));
      if (i < text.size() && text[i] == ',') {
        ++i;
        continue;
      }
      // A row ends at a newline or at the end of the text, so a final newline adds no empty row.
      if (i < text.size() && text[i] == '\n') ++i;
      break;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<std::string> parseBatchLine(std::string_view line) {
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\t') {
      fields.emplace_back();
    } else if (c == '\\' && i + 1 < line.size()) {
      const char next = line[++i];
      fields.back() += next == '0' ? '\0' : next == 't' ? '\t' : next == 'n' ? '\n' : next;
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

std::optional<std::vector<std::optional<std::string>>> parseQuotedList(std::string_view text) {
  std::vector<std::optional<std::string>> fields;
  // Empty text is zero fields, not one empty field; an empty array's element list depends on this.
  if (text.empty()) return fields;
  std::size_t i = 0;
  while (true) {
    // The bare word NULL is a null field.
    if (text.substr(i, 4) == "NULL") {
      fields.emplace_back();
      i += 4;
    } else if (text[i] == '\'' || (text[i] == 'E' && i + 1 < text.size() && text[i + 1] == '\'')) {
      // E'...' (quote_literal of a text with a backslash) doubles backslashes.
      const bool escaped = text[i] == 'E';
      i += escaped ? 2 : 1;
      std::string value;
      while (true) {
        if (i >= text.size()) return std::nullopt;
        if (text[i] == '\'') {
          if (i + 1 < text.size() && text[i + 1] == '\'') {
            value += '\'';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        if (escaped && text[i] == '\\' && i + 1 < text.size()) ++i;
        value += text[i++];
      }
      fields.push_back(std::move(value));
    } else {
      // A bare number (sqlite3's integers and reals).
      const std::size_t end = text.find(',', i);
      const std::size_t stop = end == std::string_view::npos ? text.size() : end;
      // An empty bare field, as in ",,", makes the whole list invalid.
      if (stop == i) return std::nullopt;
      fields.push_back(std::string(text.substr(i, stop - i)));
      i = stop;
    }
    // After each field, only a comma or the end of the text may follow; anything else gives
    // nullopt.
    if (i == text.size()) return fields;
    if (text[i] != ',') return std::nullopt;
    ++i;
  }
}

}  // namespace korvel::differential
