// The oracle of the differential test: each engine's own client (psql,
// mariadb, sqlite3) asked for a whole table of values in one run, and the
// canonical forms in which Korvel's answers and the client's are compared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::differential {

// The name of the one column every statement of the test gives.
inline constexpr std::string_view kColumn = "probe";

// How a value is compared, and which C++ types it is read into.
enum class Family {
  Integer,       // exact integers, as decimal numbers; int64_t, int32_t, uint64_t
  Decimal,       // exact decimals (numeric, DECIMAL), digit for digit; std::string, double
  Float4,        // single precision; float, double
  Float8,        // double precision; double, float
  Boolean,       // bool
  Text,          // byte for byte; std::string, std::string_view
  Bytes,         // as hex; std::vector<std::byte>, std::span<const std::byte>
  Date,          // a calendar date (date, DATE, SQLite's date texts): midnight UTC; time points
  Instant,       // timestamp without zone, DATETIME, TIMESTAMP: the instant read as UTC; time points
  ZonedInstant,  // timestamptz: the instant and the offset the engine shows it at; time points
  Array,         // PostgreSQL arrays: their shape and each element by its family
};

// One value of the table: an SQL expression, or a value the engine's client
// stores into a column of the engine's fixture table and Korvel reads back.
struct Case {
  std::string sql;  // the expression, or the value stored into `column`
  Family family;
  std::string column = {};        // a column of the fixture table; empty for an expression
  Family element = Family::Text;  // arrays: the family of their elements
  // Why the C++ types of its family cannot hold it: then every typed read
  // must refuse it with an exception that names the column, and the record
  // paths give it in the backend's documented form (a text that is not
  // UTF-8 as its bytes) or refuse it too. Empty: every path gives it
  // exactly, or refuses it where the client's value shows that it does not
  // fit the type (a date before 1677 into a nanosecond clock).
  std::string refusal = {};
};

// What the engine's client printed for one value.
struct Sample {
  bool null = false;
  std::string display;                   // the value as the client prints it
  std::optional<std::string> canonical;  // the engine's canonical form of it (see Client::canonicalSQL)
  std::string storageClass;              // SQLite: typeof(value)
  // Arrays: the length of each dimension ("2x3"; empty for an empty array),
  // and the elements in row-major order.
  std::string shape;
  std::vector<Sample> elements;
};

// One engine's own client, run once over the whole table.
class Client {
 public:
  virtual ~Client() = default;
  // Creates the fixture table (id and `columns`, "name TYPE" each), stores
  // every column case's value in the row of its index, and prints every
  // case: one row per case, in the session whose settings `session` sets.
  // Cases the client gave no row for are missing from the result's slots;
  // `errors` receives what the client wrote to its standard error.
  std::vector<std::optional<Sample>> samples(const std::vector<Case>& cases, const std::vector<std::string>& columns,
                                             const std::string& session, std::string& errors);
  // Drops the fixture (on PostgreSQL, its schema).
  void dropFixture();
  // The statement that reads case `index` (Korvel runs it as it is).
  std::string select(const Case& c, std::size_t index) const;
  // The fixture table's name.
  const std::string& fixture() const { return fixture_; }

 protected:
  explicit Client(std::string fixture) : fixture_(std::move(fixture)) {}
  // Runs a script in the client; its standard output and error.
  virtual std::pair<std::string, std::string> runScript(const std::string& script) = 0;
  // SQL that makes the fixture (the table and whatever its columns' types need).
  virtual std::string createFixture(const std::vector<std::string>& columns) const;
  virtual std::string dropFixtureSQL() const;
  // The client's script preamble (output mode).
  virtual std::string preamble() const { return {}; }
  // The SQL expression of the engine's canonical form of `v` (NULL when the
  // client's display is exact enough).
  virtual std::string canonicalSQL(Family family, Family element) const = 0;
  // The select list that prints one case (index, null flag, display, canonical).
  virtual std::string printed(std::size_t index, const Case& c) const;
  // Reads the client's output: one sample per row, by case index.
  virtual void parse(const std::string& out, std::vector<std::optional<Sample>>& samples) const = 0;

  std::string fixture_;
};

// psql of the test server, as its trust user, with CSV output. The fixture
// lives in a schema of its own, `schema`, out of the way of the other tests
// that share the database (and list its tables).
class Psql final : public Client {
 public:
  Psql(std::string psql, std::string host, std::string port, std::string user, std::string database,
       std::string schema);

 private:
  std::pair<std::string, std::string> runScript(const std::string& script) override;
  std::string createFixture(const std::vector<std::string>& columns) const override;
  std::string dropFixtureSQL() const override;
  std::string canonicalSQL(Family family, Family element) const override;
  void parse(const std::string& out, std::vector<std::optional<Sample>>& samples) const override;
  std::string command_;
  std::string schema_;
};

// The mariadb client of the test server, as its administrative user, in
// batch mode.
class Mariadb final : public Client {
 public:
  Mariadb(std::string host, std::string port, std::string user, std::string database, std::string fixture);

 private:
  std::pair<std::string, std::string> runScript(const std::string& script) override;
  std::string canonicalSQL(Family family, Family element) const override;
  void parse(const std::string& out, std::vector<std::optional<Sample>>& samples) const override;
  std::string command_;
};

// sqlite3 on a database file, in quote mode.
class Sqlite3 final : public Client {
 public:
  Sqlite3(std::string file, std::string fixture);

 private:
  std::pair<std::string, std::string> runScript(const std::string& script) override;
  std::string preamble() const override { return ".mode quote\n"; }
  std::string canonicalSQL(Family family, Family element) const override;
  std::string printed(std::size_t index, const Case& c) const override;
  void parse(const std::string& out, std::vector<std::optional<Sample>>& samples) const override;
  std::string command_;
};

// ---- Canonical forms, the same for Korvel's values and the client's ----------
// Written here rather than taken from Korvel's own renderers and date
// arithmetic: the client's side of the comparison must not lean on the
// code it checks.

// A decimal number as its significant digits and exponent ("1.50" and
// "15e-1" both give "15e-1"; "-0" keeps its sign), NaN, Infinity or
// -Infinity; nothing when the text is no number.
std::optional<std::string> canonicalDecimal(std::string_view text);
// The shortest text that reads back as the same double (or float): "0.1",
// "-0", "1e+300", "NaN", "Infinity", "-Infinity".
std::string doubleText(double d);
std::string floatText(float f);
// Lower-case hex of bytes, and back (nothing for bad hex).
std::string hexOf(std::string_view bytes);
std::optional<std::string> unhex(std::string_view hex);
// Bytes shown in a message: printable ASCII as it is, the rest as \xNN,
// long texts cut in the middle.
std::string shown(std::string_view bytes);
// The lengths of the dimensions of PostgreSQL's array_dims text
// ("[0:1][1:3]" gives "2x3").
std::string shapeOfDims(std::string_view dims);
// Microseconds since 1970 as a civil UTC time "YYYY-MM-DD HH:MM:SS.ffffff",
// for messages.
std::string civilOfMicros(std::int64_t micros);
// Days since 1970-01-01 of a proleptic Gregorian date (astronomical years).
std::int64_t daysSince1970(std::int64_t year, int month, int day);
// The decimal digits of a 128-bit integer.
std::string integerText(__int128 value);

// The parts of the clients' output formats, exposed for their own test.
// RFC 4180 records (psql --csv): each field, or nothing for an unquoted
// empty field (psql's NULL).
std::vector<std::vector<std::optional<std::string>>> parseCsv(std::string_view text);
// One line of mariadb's batch output: tab-separated fields, in which NUL,
// tab, newline and backslash are escaped (\0 \t \n and a doubled backslash).
std::vector<std::string> parseBatchLine(std::string_view line);
// SQL literals as quote_nullable writes them, separated by commas: each text
// or nothing for NULL; nothing at all when the text is not such a list.
std::optional<std::vector<std::optional<std::string>>> parseQuotedList(std::string_view text);

}  // namespace korvel::differential
