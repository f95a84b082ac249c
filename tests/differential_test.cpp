// The differential test: every value of a table of SQL values (every type
// family of each engine, at its limits) is read through Korvel's paths and
// compared with what the engine's own client (psql, mariadb, sqlite3) prints
// for the same value, so that a wrong value is caught by comparison, not by
// an expectation written by hand.
//
// The paths: `query` (the record's Value), `stream` (the Value of a record
// stream), get<T> on the query's record and stream<T> for the natural C++
// types of the value's family (std::optional<T>, so that NULL is read too).
//
// Both sides are brought to one canonical form, written once here:
//   numbers      significant digits and exponent (1.50 is 15e-1), so that a
//                literal text with the server's digits, an integer and a
//                double compare by value; doubles and floats by their
//                shortest exact text (-0 and NaN kept)
//   booleans     t or f; PostgreSQL records hold the texts YES/NO
//   texts        their bytes, as the engine's hex of them (psql leaves some
//                characters out of what it prints, sqlite3 stops at a NUL)
//   bytes        lower-case hex
//   instants     microseconds since 1970 as the engine's own date arithmetic
//                counts them, with the offset the engine shows a timestamptz
//                at; a value the record holds as the text the client prints
//                (a MariaDB DATETIME, an SQLite date text) is exact too;
//                ±infinity is the distant future and past (korvel/date.h)
//   arrays       the length of each dimension (a List has no lower bounds)
//                and each element by its family
// A value that a C++ type cannot hold must be refused: an exception that
// names the column. Where the engine's value does not fit the type (an int64
// into int32_t, a date before 1677 into a nanosecond clock, a MariaDB zero
// date into a time point) the refusal is derived from the client's value;
// values that the type system cannot hold at all say why in their table
// (differential/values.cpp: SQLite texts that are not UTF-8).
//
// KORVEL_DIFFERENTIAL_REPORT=FILE appends each mismatch to FILE as a line of
// a Markdown table.
#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <span>
#include <typeinfo>

#include "differential/oracle.h"
#include "differential/values.h"
#include "korvel/date.h"
#include "korvel/korvel.h"
#include "support/test_support.h"

namespace korvel::differential {
namespace {

const std::string kRefused = "refused";

// ---- Engines ----------------------------------------------------------------------------

struct Engine {
  std::string name;
  // The configuration of a client, or nothing when the engine is not there.
  std::function<std::optional<KorvelConfig>(const test::TempDir&)> config;
  // The engine's own client; `name` is this process's own, for its fixture.
  std::function<std::unique_ptr<Client>(const test::TempDir&, const std::string& name)> client;
  // The table of values, given the fixture table's name.
  std::function<Table(const std::string& fixture)> table;
  // SQL that gives the client's session the settings of Korvel's (which
  // shape what the engine prints: time zone, date and float styles...).
  std::function<std::string(Korvel&)> session;
  bool nullIsEmpty = false;     // SQLite leaves the record slot of a NULL empty
  bool storageClasses = false;  // SQLite: a value's kind follows its storage class
};

void PrintTo(const Engine& e, std::ostream* os) { *os << e.name; }

std::string sqlString(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// The session settings of Korvel's PostgreSQL session, for psql.
std::string postgresSession(Korvel& db) {
  static const char* const kSettings[] = {
      "TimeZone",     "DateStyle",   "IntervalStyle", "extra_float_digits",
      "bytea_output", "lc_monetary", "lc_numeric",    "standard_conforming_strings"};
  std::string select, sql;
  for (const char* name : kSettings)
    select += (select.empty() ? "SELECT " : ", ") + std::string("current_setting('") + name + "')";
  const Ref<List> rows = db.query(select);
  const Record& row = *(*rows)[0].asRecord();
  for (std::size_t i = 0; i < std::size(kSettings); ++i)
    sql += std::string("SET ") + kSettings[i] + " TO " + sqlString(row.get<std::string>(i)) + ";\n";
  return sql;
}

// The same for MariaDB.
std::string mysqlSession(Korvel& db) {
  const Ref<List> rows = db.query(
      "SELECT @@session.time_zone, @@session.sql_mode, @@session.div_precision_increment, "
      "@@session.collation_connection");
  const Record& row = *(*rows)[0].asRecord();
  return "SET SESSION time_zone = " + sqlString(row.get<std::string>(0)) +
         ", sql_mode = " + sqlString(row.get<std::string>(1)) +
         ", div_precision_increment = " + row.get<std::string>(2) +
         ", collation_connection = " + sqlString(row.get<std::string>(3)) + ";\n";
}

std::optional<KorvelConfig> postgresConfig(const std::string& backend) {
  auto server = test::pgServer();
  if (!server) return std::nullopt;
  return server->config(backend, "differential");
}

std::unique_ptr<Client> psql(const test::TempDir&, const std::string& name) {
  auto server = test::pgServer();
  return std::make_unique<Psql>(server->psqlPath(), server->host, server->port, server->userTrust, server->database,
                                name);
}

Engine postgresEngine(std::string name, std::function<std::optional<KorvelConfig>(const test::TempDir&)> config) {
  return Engine{std::move(name), std::move(config), psql, postgresTable, postgresSession};
}

const Engine kEngines[] = {
    postgresEngine("Postgres", [](const test::TempDir&) { return postgresConfig("Postgres"); }),
    // Through PgBouncer's session pooling, as applications that scale out
    // run it.
    postgresEngine("PostgresThroughPgBouncer",
                   [](const test::TempDir&) -> std::optional<KorvelConfig> {
                     auto config = postgresConfig("Postgres");
                     auto bouncer = test::pgBouncer();
                     if (!config || !bouncer) return std::nullopt;
                     config->database = bouncer->database(bouncer->sessionDatabase);
                     return config;
                   }),
    postgresEngine("ECPG", [](const test::TempDir&) { return postgresConfig("ECPG"); }),
    Engine{"MySQL",
           [](const test::TempDir&) -> std::optional<KorvelConfig> {
             auto server = test::mysqlServer();
             if (!server) return std::nullopt;
             return server->config(server->privateDatabase(), "differential");
           },
           [](const test::TempDir&, const std::string& name) -> std::unique_ptr<Client> {
             auto server = test::mysqlServer();
             return std::make_unique<Mariadb>(server->host, server->port, server->adminUser, server->privateDatabase(),
                                              name);
           },
           [](const std::string&) { return mysqlTable(); }, mysqlSession},
    Engine{"SQLite",
           [](const test::TempDir& dir) -> std::optional<KorvelConfig> {
             return KorvelConfig{.backend = "SQLite", .database = dir.file("differential.db")};
           },
           [](const test::TempDir& dir, const std::string& name) -> std::unique_ptr<Client> {
             return std::make_unique<Sqlite3>(dir.file("differential.db"), name);
           },
           [](const std::string&) { return sqliteTable(); }, [](Korvel&) { return std::string(); }, true, true},
};

// ---- Korvel's side: what each path gives, as a form ---------------------------------------

// What a path gave: a form comparable with the client's, and the message of
// a refusal.
struct Got {
  std::string form;
  std::string message = {};
};

// Runs a read; an exception becomes kRefused when it names the column (a
// clear refusal), else a form that no client value accepts.
Got attempt(const std::function<std::string()>& read) {
  try {
    return {read(), {}};
  } catch (const SQLConnectionException& e) {
    return {"raised SQLConnectionException: " + e.reason(), e.reason()};
  } catch (const Exception& e) {
    if (e.reason().find(kColumn) != std::string::npos) return {kRefused, e.reason()};
    return {"raised " + e.name() + " without naming the column: " + e.reason(), e.reason()};
  } catch (const std::exception& e) {
    return {std::string("raised ") + typeid(e).name() + ": " + e.what(), e.what()};
  }
}

std::string numberForm(std::string_view text) {
  const auto canonical = canonicalDecimal(text);
  return canonical ? "number:" + *canonical : "text:" + std::string(text);
}

bool fitsInt64(const std::string& digits) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return error == std::errc() && end == digits.data() + digits.size();
}

// Microseconds since 1970 (any number of digits) and, when they fit 64
// bits, the civil UTC time they are.
std::string instantForm(const std::string& micros) {
  if (!fitsInt64(micros)) return "instant:" + micros;
  return "instant:" + micros + " (" + civilOfMicros(std::stoll(micros)) + ")";
}

// A date's instant in microseconds since 1970, from the civil time it
// writes in UTC to the microsecond (%Y is astronomical: -0043 is 44 BC), so
// that the form depends on no one representation of its instant.
std::string dateMicros(const Date& date) {
  const std::string civil = date.format("%Y-%m-%d %H:%M:%S.%f", *TimeZone::utc());
  long long year = 0;
  int month = 0, day = 0, hour = 0, minute = 0, second = 0, micro = 0;
  if (std::sscanf(civil.c_str(), "%lld-%d-%d %d:%d:%d.%d", &year, &month, &day, &hour, &minute, &second, &micro) != 7)
    return "unreadable " + civil;
  const __int128 seconds =
      static_cast<__int128>(daysSince1970(year, month, day)) * 86400 + hour * 3600 + minute * 60 + second;
  return integerText(seconds * 1000000 + micro);
}

std::string dateForm(const Date& date, bool zoned) {
  std::string form = instantForm(dateMicros(date));
  if (zoned)
    form += " offset:" + std::to_string(date.timeZone()->secondsFromGMT(date.timeIntervalSinceReferenceDate()));
  return form;
}

std::string otherForm(const Value& v) { return std::string(kindName(v.kind())) + ":" + v.description(); }

double parseDouble(const std::string& text) { return std::strtod(text.c_str(), nullptr); }
float parseFloat(const std::string& text) { return std::strtof(text.c_str(), nullptr); }

// "t" or "f" for the texts of a boolean: psql's t/f, MariaDB's 1/0, and
// the YES/NO of PostgreSQL's records.
std::optional<std::string> booleanText(std::string_view text) {
  if (text == "t" || text == "1" || text == "YES") return "t";
  if (text == "f" || text == "0" || text == "NO") return "f";
  return std::nullopt;
}

// The form of a scalar Value of a family.
std::string valueForm(Family family, const Value& v, const Engine& engine) {
  if (v.isNull()) return "NULL";
  if (v.isEmpty()) return engine.nullIsEmpty ? "NULL" : "nothing (an empty slot)";
  const Kind kind = v.kind();
  const bool text = kind == Kind::Text || kind == Kind::Literal;
  switch (family) {
    case Family::Integer:
    case Family::Decimal:
      if (kind == Kind::Int32 || kind == Kind::Int64) return numberForm(std::to_string(v.asInt64()));
      if (kind == Kind::Float || kind == Kind::Double) return numberForm(doubleText(v.asDouble()));
      if (text) return numberForm(v.text());
      break;
    case Family::Float8:
    case Family::Float4:
      if (kind == Kind::Double) return "double:" + doubleText(v.asDouble());
      if (kind == Kind::Float) return "float:" + floatText(static_cast<float>(v.asDouble()));
      if (text && family == Family::Float8) return "double:" + doubleText(parseDouble(std::string(v.text())));
      if (text) return "float:" + floatText(parseFloat(std::string(v.text())));
      break;
    case Family::Boolean:
      if (kind == Kind::Boolean) return std::string("bool:") + (v.asBool() ? "t" : "f");
      // Engines without booleans give 0 and 1 (MariaDB as texts).
      if ((kind == Kind::Int32 || kind == Kind::Int64) && (v.asInt64() == 0 || v.asInt64() == 1))
        return std::string("bool:") + (v.asInt64() ? "t" : "f");
      // The record form of PostgreSQL's booleans is the texts YES and NO.
      if (text) {
        if (const auto b = booleanText(v.text())) return std::string("bool:") + *b;
      }
      break;
    case Family::Text:
      if (text) return "text:" + std::string(v.text());
      break;
    case Family::Bytes:
      if (kind == Kind::Bytes) return "hex:" + hexOf(v.asBytes()->view());
      break;
    case Family::Date:
    case Family::Instant:
    case Family::ZonedInstant:
      if (kind == Kind::Date) return dateForm(*v.asDate(), family == Family::ZonedInstant);
      if (text) return "text:" + std::string(v.text());
      break;
    case Family::Array:
      break;
  }
  return otherForm(v);
}

// The forms of typed values.
template <class T>
std::string typedForm(const std::optional<T>& v) {
  if (!v) return "NULL";
  if constexpr (std::is_same_v<T, bool>) {
    return std::string("bool:") + (*v ? "t" : "f");
  } else if constexpr (std::is_integral_v<T>) {
    return numberForm(std::to_string(*v));
  } else if constexpr (std::is_same_v<T, double>) {
    return "double:" + doubleText(*v);
  } else if constexpr (std::is_same_v<T, float>) {
    return "float:" + floatText(*v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return "text:" + std::string(*v);
  } else if constexpr (std::is_same_v<T, std::vector<std::byte>> || std::is_same_v<T, std::span<const std::byte>>) {
    return "hex:" + hexOf(std::string_view(reinterpret_cast<const char*>(v->data()), v->size()));
  } else {
    const auto count = v->time_since_epoch().count();
    using Period = typename T::period;
    if constexpr (std::is_same_v<Period, std::micro>) {
      return instantForm(std::to_string(count));
    } else {
      static_assert(std::is_same_v<Period, std::nano>);
      if (count % 1000 != 0) return "instant:" + std::to_string(count) + "ns";
      return instantForm(std::to_string(count / 1000));
    }
  }
}

// ---- The client's side: the forms its value accepts -------------------------------------

using Forms = std::vector<std::string>;

// A form ending in * accepts every form that begins with the rest.
bool accepts(const Forms& forms, const std::string& form) {
  for (const std::string& f : forms) {
    if (f == form) return true;
    if (!f.empty() && f.back() == '*' && form.compare(0, f.size() - 1, f, 0, f.size() - 1) == 0) return true;
  }
  return false;
}

std::string joined(const Forms& forms) {
  std::string out;
  for (const std::string& f : forms) out += (out.empty() ? "" : " or ") + shown(f);
  return out;
}

// The value the client shows, read as the C++ types do.
struct Reading {
  const Sample& sample;
  const Engine& engine;

  // The text's bytes: the engine's hex where the client's display is not
  // exact (sqlite3 stops at a NUL).
  std::string bytes() const {
    if (sample.canonical) {
      if (auto raw = unhex(*sample.canonical)) return *raw;
    }
    return sample.display;
  }
  std::string hex() const {
    if (sample.canonical) {
      std::string hex = *sample.canonical;
      for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return hex;
    }
    // psql's \x form of bytea.
    return sample.display.substr(sample.display.rfind("\\x", 0) == 0 ? 2 : 0);
  }
  // SQLite's reals come as their IEEE 754 bits (its shell writes -0.0 as 0.0).
  double real() const {
    if (engine.storageClasses && sample.canonical && sample.canonical->size() == 16) {
      std::uint64_t bits = std::strtoull(sample.canonical->c_str(), nullptr, 16);
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return d;
    }
    return parseDouble(sample.display);
  }
  float single() const { return engine.storageClasses ? static_cast<float>(real()) : parseFloat(sample.display); }

  // The instant's microseconds and offset, when the engine gave one.
  std::optional<std::string> micros() const {
    if (!sample.canonical) return std::nullopt;
    return sample.canonical->substr(0, sample.canonical->find(' '));
  }
  std::string offset() const {
    const std::size_t space = sample.canonical ? sample.canonical->find(' ') : std::string::npos;
    return space == std::string::npos ? std::string() : sample.canonical->substr(space + 1);
  }
};

// The distant past and future, as the forms of ±infinity.
std::string infinityForm(const std::string& micros, bool zoned) {
  const Ref<Date> date = micros == "Infinity" ? Date::distantFuture() : Date::distantPast();
  std::string form = instantForm(dateMicros(*date));
  return zoned ? form + " offset:*" : form;
}

// What the query and stream paths may give for a scalar.
Forms valueForms(Family family, const Reading& r) {
  if (r.sample.null) return {"NULL"};
  const std::string& d = r.sample.display;
  switch (family) {
    case Family::Integer:
    case Family::Decimal:
      return {numberForm(d)};
    case Family::Float8:
      return {"double:" + doubleText(r.real())};
    // A float4 as the float it is, or as the double of the text the client
    // prints (0.1 rather than 0.100000001490116).
    case Family::Float4:
      return {"float:" + floatText(r.single()), "double:" + doubleText(parseDouble(d))};
    case Family::Boolean:
      return {"bool:" + booleanText(d).value_or(d)};
    case Family::Text:
      return {"text:" + r.bytes()};
    case Family::Bytes:
      return {"hex:" + r.hex()};
    case Family::Date:
    case Family::Instant:
    case Family::ZonedInstant: {
      const bool zoned = family == Family::ZonedInstant;
      Forms forms{"text:" + d};
      const auto micros = r.micros();
      if (!micros) {
        // No instant (a zero date): its text, or a clear refusal.
        forms.push_back(kRefused);
      } else if (*micros == "Infinity" || *micros == "-Infinity") {
        forms.push_back(infinityForm(*micros, zoned));
      } else {
        forms.push_back(instantForm(*micros) + (zoned ? " offset:" + r.offset() : ""));
        // A date holds what microseconds in 64 bits count (290,000 years
        // about 1970): beyond, a refusal is the answer.
        if (!fitsInt64(*micros)) forms.push_back(kRefused);
      }
      return forms;
    }
    case Family::Array:
      break;
  }
  return {};
}

// What get<T> and stream<T> may give for the types of integers.
template <class T>
Forms integerForms(const Reading& r) {
  if (r.sample.null) return {"NULL"};
  T v{};
  const std::string& d = r.sample.display;
  const auto [end, error] = std::from_chars(d.data(), d.data() + d.size(), v);
  if (error == std::errc() && end == d.data() + d.size()) return {numberForm(d)};
  return {kRefused};  // no integer, or beyond T
}

// True for a number the client prints as digits alone (no point, no
// exponent): an integer, which a double or a float must hold exactly (the
// conversion table refuses 2^53 + 1 into a double rather than round it).
bool wholeNumberText(const std::string& text) {
  const std::size_t digits = text.find_first_not_of("+-") == 1 ? 1 : 0;
  return text.size() > digits && text.find_first_not_of("0123456789", digits) == std::string::npos;
}

bool holdsExactly(const std::string& text, double v) {
  char exact[400];
  std::snprintf(exact, sizeof exact, "%.0f", v);
  return canonicalDecimal(text) == canonicalDecimal(exact);
}

// What a double reads: the double nearest the client's text (a float4 too:
// 0.1 rather than 0.100000001490116); SQLite's reals as they are.
Forms doubleForms(Family family, const Reading& r) {
  const std::string& text = r.sample.display;
  const double d = family == Family::Float8 ? r.real() : parseDouble(text);
  if (r.engine.storageClasses) return {"double:" + doubleText(d)};
  const std::string canonical = canonicalDecimal(text).value_or("NaN");
  const bool finiteText = canonical != "NaN" && canonical.find("Infinity") == std::string::npos;
  if ((wholeNumberText(text) && !holdsExactly(text, d)) || (std::isinf(d) && finiteText)) return {kRefused};
  return {"double:" + doubleText(d)};
}

// What a float reads: a float4 exactly; else the float nearest the value,
// refused beyond the floats' range or for an integer it cannot hold.
Forms floatForms(Family family, const Reading& r) {
  const float f = r.single();
  if (family == Family::Float4) return {"float:" + floatText(f)};
  const std::string& text = r.sample.display;
  const bool whole = !r.engine.storageClasses && wholeNumberText(text);
  if ((whole && !holdsExactly(text, f)) || (std::isinf(f) && std::isfinite(r.real()))) return {kRefused};
  return {"float:" + floatText(f)};
}

// Time points of microseconds (from - to + 292277 years) or nanoseconds
// (1677 to 2262).
Forms timePointForms(const Reading& r, bool nanoseconds) {
  if (r.sample.null) return {"NULL"};
  const auto micros = r.micros();
  if (!micros) return {kRefused};
  if (*micros == "Infinity" || *micros == "-Infinity") {
    // The distant future or past, or a refusal: either is documented.
    const std::string distant = infinityForm(*micros, false);
    return {kRefused, distant};
  }
  if (!fitsInt64(*micros)) return {kRefused};
  const std::int64_t value = std::stoll(*micros);
  constexpr std::int64_t kNanoLimit = std::numeric_limits<std::int64_t>::max() / 1000;
  if (nanoseconds && (value > kNanoLimit || value < -kNanoLimit)) return {kRefused};
  return {instantForm(*micros)};
}

// ---- Typed reads --------------------------------------------------------------------------

struct TypedRead {
  std::string type;
  std::function<Got(const Record&)> get;
  std::function<Got(Korvel&, const std::string&)> stream;
  std::function<Forms(const Reading&)> expected;
};

template <class T>
TypedRead typed(std::string type, std::function<Forms(const Reading&)> expected) {
  return TypedRead{
      std::move(type),
      [](const Record& record) { return attempt([&] { return typedForm(record.get<std::optional<T>>(kColumn)); }); },
      [](Korvel& db, const std::string& sql) {
        return attempt([&] {
          std::string form;
          std::size_t rows = 0;
          for (auto [v] : db.stream<std::optional<T>>(sql)) {
            form = typedForm(v);  // views are valid for this row only
            ++rows;
          }
          return rows == 1 ? form : std::to_string(rows) + " rows";
        });
      },
      std::move(expected)};
}

std::vector<TypedRead> typedReads(Family family) {
  using micros = std::chrono::sys_time<std::chrono::microseconds>;
  auto nullOr = [](std::function<Forms(const Reading&)> f) {
    return [f](const Reading& r) { return r.sample.null ? Forms{"NULL"} : f(r); };
  };
  switch (family) {
    case Family::Integer:
      return {typed<std::int64_t>("int64_t", integerForms<std::int64_t>),
              typed<std::int32_t>("int32_t", integerForms<std::int32_t>),
              typed<std::uint64_t>("uint64_t", integerForms<std::uint64_t>)};
    case Family::Decimal:
      return {
          typed<std::string>("std::string", nullOr([](const Reading& r) { return Forms{"text:" + r.sample.display}; })),
          typed<double>("double", nullOr([](const Reading& r) { return doubleForms(Family::Decimal, r); }))};
    case Family::Float8:
    case Family::Float4:
      return {typed<double>("double", nullOr([family](const Reading& r) { return doubleForms(family, r); })),
              typed<float>("float", nullOr([family](const Reading& r) { return floatForms(family, r); }))};
    case Family::Boolean:
      return {typed<bool>("bool", nullOr([](const Reading& r) {
                            return Forms{"bool:" + booleanText(r.sample.display).value_or(r.sample.display)};
                          }))};
    case Family::Text: {
      auto text = nullOr([](const Reading& r) { return Forms{"text:" + r.bytes()}; });
      return {typed<std::string>("std::string", text), typed<std::string_view>("std::string_view", text)};
    }
    case Family::Bytes: {
      auto hex = nullOr([](const Reading& r) { return Forms{"hex:" + r.hex()}; });
      return {typed<std::vector<std::byte>>("std::vector<std::byte>", hex),
              typed<std::span<const std::byte>>("std::span<const std::byte>", hex)};
    }
    case Family::Date:
    case Family::Instant:
    case Family::ZonedInstant:
      return {typed<micros>("sys_time<microseconds>", [](const Reading& r) { return timePointForms(r, false); })};
    case Family::Array:
      return {};  // no C++ type of Korvel's holds an array
  }
  return {};
}

// system_clock's own time points count nanoseconds: 1677 to 2262. A test of
// its own, so that a conversion that overflows (undefined behaviour, which
// the sanitizers stop at) does not hide what the other reads give.
TypedRead nanosecondRead() {
  return typed<std::chrono::system_clock::time_point>("system_clock::time_point",
                                                      [](const Reading& r) { return timePointForms(r, true); });
}

bool isInstant(Family family) {
  return family == Family::Date || family == Family::Instant || family == Family::ZonedInstant;
}

// The SQLite storage class a kind of value stands for.
std::string storageClassOf(Kind kind) {
  switch (kind) {
    case Kind::Int32:
    case Kind::Int64:
      return "integer";
    case Kind::Float:
    case Kind::Double:
      return "real";
    case Kind::Text:
    case Kind::Literal:
      return "text";
    case Kind::Bytes:
      return "blob";
    case Kind::Null:
    case Kind::Empty:
      return "null";
    default:
      return kindName(kind);
  }
}

// ---- The comparison -------------------------------------------------------------------------

struct Tally {
  std::size_t compared = 0, mismatched = 0, refused = 0;
};

class Differential : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    // A zone with offsets of minutes and seconds (local mean time before
    // 1935) and daylight-saving time, for both Korvel's PostgreSQL sessions
    // and psql's (libpq reads PGTZ).
    ::setenv("PGTZ", "America/St_Johns", 1);
    auto config = GetParam().config(dir_);
    if (!config) {
      if (test::underCI()) FAIL() << GetParam().name << " server settings missing under CI";
      GTEST_SKIP() << GetParam().name << " server not configured (run scripts/test)";
    }
    client_ = GetParam().client(dir_, test::uniqueName("differential"));
    db_ = Korvel::create(*config);
  }
  void TearDown() override {
    db_.reset();
    if (client_) client_->dropFixture();
  }

  // Compares one path's form with the forms the client's value accepts.
  void judge(const std::string& path, const Case& c, const Got& got, const Forms& accepted) {
    judged(path, c, got, accepts(accepted, got.form), joined(accepted), shown(got.form));
  }
  void judged(const std::string& path, const Case& c, const Got& got, bool same, const std::string& client,
              const std::string& korvel) {
    Tally& tally = tallies_[path];
    ++tally.compared;
    if (same && got.form == kRefused) {
      ++tally.refused;
      refusals_.push_back(c.sql + " via " + path + ": " + got.message);
    }
    if (same) return;
    ++tally.mismatched;
    ADD_FAILURE() << GetParam().name << ": " << c.sql << (c.column.empty() ? "" : " (stored in " + c.column + ")")
                  << "\n  path:   " << path << "\n  korvel: " << korvel << "\n  client: " << client;
    report(c, path, korvel, client);
  }
  void report(const Case& c, const std::string& path, const std::string& korvel, const std::string& client) {
    const auto file = test::env("KORVEL_DIFFERENTIAL_REPORT");
    if (!file) return;
    auto cell = [](std::string text) {
      std::string out;
      for (char ch : text) out += ch == '|' ? std::string("\\|") : std::string(1, ch);
      return out;
    };
    std::ofstream(*file, std::ios::app) << "| " << GetParam().name << " | `" << cell(c.sql) << "`"
                                        << (c.column.empty() ? "" : " in " + c.column) << " | " << path << " | "
                                        << cell(korvel) << " | " << cell(client) << " |\n";
  }

  // The query and stream paths give a Value, judged by the case's family.
  void judgeValue(const std::string& path, const Case& c, const Got& failure, const std::optional<Value>& v,
                  const Reading& r) {
    if (!c.refusal.empty()) {
      // Texts that are not UTF-8 may come as the bytes they are.
      const Forms accepted = c.family == Family::Text ? Forms{kRefused, "hex:" + hexOf(r.bytes())} : Forms{kRefused};
      return judge(path, c, v ? Got{valueForm(Family::Bytes, *v, GetParam())} : failure, accepted);
    }
    if (!v) return judge(path, c, failure, c.family == Family::Array ? Forms{"a List"} : valueForms(c.family, r));
    if (c.family != Family::Array)
      return judge(path, c, Got{valueForm(c.family, *v, GetParam())}, valueForms(c.family, r));
    judgeArray(path, c, *v, r);
  }

  void judgeArray(const std::string& path, const Case& c, const Value& v, const Reading& r) {
    const Engine& engine = GetParam();
    if (r.sample.null || !v.asList()) {
      // NULL, or a text the client prints the same (the record form of
      // arrays of types the backend does not decode).
      Forms accepted = r.sample.null ? Forms{"NULL"} : Forms{"text:" + r.sample.display, "a List"};
      std::string form = valueForm(Family::Text, v, engine);
      return judge(path, c, Got{form}, accepted);
    }
    std::vector<Value> elements;
    const std::string shape = listShape(*v.asList(), elements);
    bool same = shape == r.sample.shape && elements.size() == r.sample.elements.size();
    std::string korvel = "shape:" + shape + " [", client = "shape:" + r.sample.shape + " [";
    for (std::size_t i = 0; i < std::max(elements.size(), r.sample.elements.size()); ++i) {
      const std::string sep = i ? ", " : "";
      const std::string form = i < elements.size() ? valueForm(c.element, elements[i], engine) : "(none)";
      const Forms accepted =
          i < r.sample.elements.size() ? valueForms(c.element, Reading{r.sample.elements[i], engine}) : Forms{"(none)"};
      const bool element = accepts(accepted, form);
      same = same && element;
      korvel += sep + shown(form);
      client += sep + (element ? shown(form) : joined(accepted));
    }
    judged(path, c, Got{"array"}, same, client + "]", korvel + "]");
  }

  // The lengths of a nested list's dimensions ("" for an empty list, as
  // PostgreSQL has no dimensions for an empty array), its elements in
  // row-major order into `elements`.
  static std::string listShape(const List& list, std::vector<Value>& elements) {
    if (list.empty()) return "";
    bool nested = true;
    for (const Value& item : list) nested = nested && item.asList();
    if (!nested) {
      for (const Value& item : list) elements.push_back(item);
      return std::to_string(list.size());
    }
    std::string inner;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::string shape = listShape(*list[i].asList(), elements);
      if (i > 0 && shape != inner) return "ragged";
      inner = shape;
    }
    return std::to_string(list.size()) + "x" + inner;
  }

  // SQLite: the Value's kind is the value's storage class.
  void judgeStorageClass(const Case& c, const Value& v, const Reading& r) {
    judge("storage class", c, Got{storageClassOf(v.kind())}, {r.sample.storageClass});
  }

  // A query's one row, or what went wrong.
  struct Queried {
    Ref<List> rows;
    Got failure;
    const Record* record() const { return failure.form.empty() ? rows->items()[0].asRecord() : nullptr; }
  };
  Queried queryOnce(const std::string& sql) {
    Queried queried;
    queried.failure = attempt([&] {
      queried.rows = db_->query(sql);
      return queried.rows->size() == 1 ? std::string() : std::to_string(queried.rows->size()) + " rows";
    });
    return queried;
  }

  void check(const Case& c, std::size_t index, const Sample& sample) {
    const Engine& engine = GetParam();
    const Reading reading{sample, engine};
    const std::string sql = client_->select(c, index);
    const std::string column(kColumn);

    // query: the record's Value, and get<T> on that record.
    const Queried queried = queryOnce(sql);
    const Record* record = queried.record();
    const Got& failure = queried.failure;
    judgeValue("query", c, failure, record ? std::optional<Value>(record->at(column)) : std::nullopt, reading);
    if (record && engine.storageClasses && c.refusal.empty()) judgeStorageClass(c, record->at(column), reading);

    // stream: the Value of a record stream.
    std::optional<Value> streamed;
    Got streamFailure = attempt([&] {
      std::size_t count = 0;
      for (const Record& row : db_->stream(sql)) {
        streamed = row.at(column);
        ++count;
      }
      if (count != 1) streamed.reset();
      return count == 1 ? std::string() : std::to_string(count) + " rows";
    });
    judgeValue("stream", c, streamFailure, streamed, reading);

    for (const TypedRead& read : typedReads(c.family)) checkTyped(read, c, sql, record, failure, reading);
  }

  // get<T> on the query's record (or the query's failure), and stream<T>.
  void checkTyped(const TypedRead& read, const Case& c, const std::string& sql, const Record* record,
                  const Got& failure, const Reading& reading) {
    const Forms expected = c.refusal.empty() ? read.expected(reading) : Forms{kRefused};
    judge("get<" + read.type + ">", c, record ? read.get(*record) : failure, expected);
    judge("stream<" + read.type + ">", c, read.stream(*db_, sql), expected);
  }

  void checkNanoseconds(const Case& c, std::size_t index, const Sample& sample) {
    if (!isInstant(c.family)) return;
    const std::string sql = client_->select(c, index);
    const Queried queried = queryOnce(sql);
    checkTyped(nanosecondRead(), c, sql, queried.record(), queried.failure, Reading{sample, GetParam()});
  }

  // Has the engine's client print the table, then checks each value.
  void forEachValue(const std::function<void(const Case&, std::size_t, const Sample&)>& checkValue) {
    const Engine& engine = GetParam();
    const Table table = engine.table(client_->fixture());
    std::string errors;
    const auto samples = client_->samples(table.cases, table.columns, engine.session(*db_), errors);
    for (std::size_t i = 0; i < table.cases.size(); ++i) {
      if (!samples[i]) {
        ADD_FAILURE() << engine.name << ": the client printed nothing for " << table.cases[i].sql << "\n" << errors;
        continue;
      }
      checkValue(table.cases[i], i, *samples[i]);
    }
    summarise(table.cases.size());
  }

  void summarise(std::size_t values) {
    std::cout << GetParam().name << ": " << values << " values\n";
    std::cout << "  path                                   compared  mismatched  refused\n";
    Tally total;
    auto print = [](const std::string& path, const Tally& tally) {
      char line[160];
      std::snprintf(line, sizeof line, "  %-38s %8zu  %10zu  %7zu\n", path.c_str(), tally.compared, tally.mismatched,
                    tally.refused);
      std::cout << line;
    };
    for (const auto& [path, tally] : tallies_) {
      print(path, tally);
      total.compared += tally.compared;
      total.mismatched += tally.mismatched;
      total.refused += tally.refused;
    }
    print("all paths", total);
    for (const std::string& refusal : refusals_) std::cout << "  refused: " << shown(refusal) << "\n";
  }

  test::TempDir dir_;
  std::unique_ptr<Client> client_;
  std::unique_ptr<Korvel> db_;
  std::map<std::string, Tally> tallies_;
  std::vector<std::string> refusals_;
};

TEST_P(Differential, EveryValueIsWhatTheEnginesOwnClientPrints) {
  forEachValue([this](const Case& c, std::size_t index, const Sample& sample) { check(c, index, sample); });
}

TEST_P(Differential, NanosecondTimePointsHoldOrRefuseEveryInstant) {
  forEachValue([this](const Case& c, std::size_t index, const Sample& sample) { checkNanoseconds(c, index, sample); });
}

INSTANTIATE_TEST_SUITE_P(Engines, Differential, ::testing::ValuesIn(kEngines),
                         [](const ::testing::TestParamInfo<Engine>& info) { return info.param.name; });

// ---- The comparison's own parts ----------------------------------------------------------

TEST(DifferentialForms, DecimalsCompareByValue) {
  const std::pair<const char*, const char*> cases[] = {
      {"1.50", "15e-1"},   {"15e-1", "15e-1"},  {"-0.000100", "-1e-4"}, {"0", "0"},     {"-0", "-0"},
      {"0.000", "0"},      {"1e+300", "1e300"}, {"120", "12e1"},        {"NaN", "NaN"}, {"-Infinity", "-Infinity"},
      {"inf", "Infinity"}, {"+7", "7e0"},
  };
  for (const auto& [text, canonical] : cases) EXPECT_EQ(canonicalDecimal(text), canonical) << text;
  for (const char* bad : {"", "abc", "1.2.3", "1e", "--1", "1x"}) EXPECT_EQ(canonicalDecimal(bad), std::nullopt) << bad;
}

TEST(DifferentialForms, ClientOutputsParse) {
  const auto csv = parseCsv("1,,\"\",\"a,b\"\n2,\"x\n\"\"y\"\"\",z,\n");
  ASSERT_EQ(csv.size(), 2u);
  EXPECT_EQ(csv[0], (std::vector<std::optional<std::string>>{"1", std::nullopt, "", "a,b"}));
  EXPECT_EQ(csv[1], (std::vector<std::optional<std::string>>{"2", "x\n\"y\"", "z", std::nullopt}));
  EXPECT_EQ(parseBatchLine("a\\tb\t\\0\\\\\tNULL"),
            (std::vector<std::string>{std::string("a\tb"), std::string("\0\\", 2), "NULL"}));
  EXPECT_EQ(parseQuotedList("NULL,'it''s',E'a\\\\b',12,-1.5e+3"),
            (std::vector<std::optional<std::string>>{std::nullopt, "it's", "a\\b", "12", "-1.5e+3"}));
  EXPECT_EQ(parseQuotedList("'open"), std::nullopt);
  EXPECT_EQ(shapeOfDims("[0:1][-2:3]"), "2x6");
  EXPECT_EQ(civilOfMicros(-1), "1969-12-31 23:59:59.999999");
  EXPECT_EQ(civilOfMicros(-62135596800000000), "0001-01-01 00:00:00.000000");
  EXPECT_EQ(civilOfMicros(-63517780800000000), "-0043-03-15 12:00:00.000000");  // 44 BC
  EXPECT_EQ(daysSince1970(-43, 3, 15) * 86400 + 12 * 3600, -63517780800);
  EXPECT_EQ(daysSince1970(1970, 1, 1), 0);
  EXPECT_EQ(integerText(static_cast<__int128>(9223372036854775807) * 100), "922337203685477580700");
  EXPECT_EQ(integerText(-42), "-42");
}

}  // namespace
}  // namespace korvel::differential
