// Queries of the PostgreSQL backend against a real server: every field type
// decoded from what the server writes, the per-column cache of decoded
// values, record types with and without shared keys, query errors and a
// connection lost mid-query, notifications drained after a query, arrays as
// the server writes them, and the round trips of byte buffers, timestamps
// and array literals through the server. Also the CLI's JSON form of the
// values a PostgreSQL query gives.
//
// The server comes from the KORVEL_PG_* settings (scripts/pg-server).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "korvel/date.h"
#include "korvel/korvel.h"
#include "korvel/notification.h"
#include "korvel/runloop.h"
#include "pg_values.h"
#include "support/test_support.h"

namespace korvel {

// Failure messages show a value's kind with its text form: a literal text
// and a text of the same digits differ.
void PrintTo(const Value& value, std::ostream* os) { *os << kindName(value.kind()) << " " << value.description(); }

namespace {

using test::env;
using test::pumpUntil;
using test::uniqueName;
using test::shellQuote;
using Clock = std::chrono::steady_clock;

// ---- The server and its clients ------------------------------------------------

using Server = test::PgServer;

class PostgresQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    // srv_ must hold the server before passwordClient runs, since the client takes its database,
    // user and password from it; client_ is only made once a server is known.
    KORVEL_REQUIRE_PG_SERVER(srv);
    srv_ = srv;
    client_ = passwordClient();
  }

  // A client of the password user, the kind applications use.
  std::unique_ptr<Korvel> passwordClient(bool trim = false, const std::string& app = uniqueName("korvel_query")) const {
    // The clientName is what pg_stat_activity.application_name shows, which lets the killing tests
    // find exactly one victim session by a unique name. The trim flag is what
    // TrimmingDropsTrailingSpaceOfTextsOnly switches on.
    return Korvel::create({.backend = "Postgres",
                           .database = srv_->tcpDatabase(srv_->database),
                           .user = srv_->userPw,
                           .password = srv_->password,
                           .clientName = app,
                           .trim = trim});
  }
  // A superuser client, for ending other sessions.
  std::unique_ptr<Korvel> trustClient() const {
    // No password is passed here, and trimming keeps its default. This session is the one that
    // calls pg_terminate_backend on the victims and sends NOTIFY from outside.
    return Korvel::create({.backend = "Postgres",
                           .database = srv_->tcpDatabase(srv_->database),
                           .user = srv_->userTrust,
                           .clientName = uniqueName("korvel_query_admin")});
  }

  // Runs through the fixture's own client; tests that need another session call that client's
  // query directly.
  Ref<List> query(const std::string& sql) { return client_->query(sql); }
  // The one row of a query.
  Ref<Record> only(const std::string& sql) {
    // When the result is empty the EXPECT records a failure and an empty Ref is returned, so
    // callers ASSERT_TRUE the result before they dereference it. The const_cast only lets the row
    // be held as a Ref; it is not changed here.
    Ref<List> rows = query(sql);
    EXPECT_EQ(rows->size(), 1u) << sql;
    if (rows->empty()) return {};
    return Ref<Record>::share(const_cast<Record*>((*rows)[0].asRecord()));
  }
  // The zone name goes in as a quoted text literal. The server then writes every timestamptz of
  // later rows with that zone's offset, which is what the utc() and date expectations depend on.
  void setTimeZone(const std::string& zone) { client_->execute("SET TimeZone = ", client_->quote(Value::text(zone))); }

  // Stays empty until SetUp has a server.
  std::optional<Server> srv_;
  std::unique_ptr<Korvel> client_;
};

// Has no bounds or kind check: the caller must know that row i exists and is a record.
const Record& recordAt(const Ref<List>& rows, std::size_t i) { return *(*rows)[i].asRecord(); }

// ---- Expected values ----------------------------------------------------------------

Value txt(std::string_view text) { return Value::text(text); }
// Numbers decode to literals rather than texts, and the two differ even for the same digits, so
// expectations for numbers must be built with this.
Value lit(std::string_view digits) { return Value::literal(digits); }
Value bytes(std::string_view data) { return Value::bytes(data); }
Value null() { return Value::null(); }
// Copies the items into a fresh list. Nesting calls builds multidimensional arrays, e.g.
// list({list({lit("1")})}) for ARRAY[[1]].
Value list(std::initializer_list<Value> items) { return Value(makeRef<List>(std::vector<Value>(items))); }

// Cases always pass an explicit +0000, so the value is a UTC instant that carries a zero offset.
Value utc(const char* text) { return Value(Date::parse(text, "%Y-%m-%d %H:%M:%S %z")); }
// A wall-clock time in the process's local zone, as a timestamp without
// zone stands for.
Value local(std::int64_t year, int month, int day, int hour, int minute, int second, std::int32_t microsecond = 0) {
  // Matches how a zone-less timestamp decodes. For example, '2024-02-29 13:45:07.5'::timestamp is
  // expected as local(2024, 2, 29, 13, 45, 7, 500000), whatever zone the test process runs in.
  return Value(Date::fromCivil({year, month, day, hour, minute, second, microsecond}, TimeZone::local()));
}

// Holds bytes 0 to 255 in order, NUL included, so it is built with push_back rather than from a
// string literal.
std::string everyByte() {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  return all;
}

std::string hexOf(std::string_view data) {
  // Writes two lowercase digits per byte, high nibble first, the same form as the server's
  // encode(b, 'hex'). For example, the bytes 00, ff and a quote give "00ff27".
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : data) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// "SELECT e0 AS c0, e1 AS c1, ..." over the expressions.
template <class Cases, class Expression>
std::string selectEach(const Cases& cases, Expression expression) {
  // For two cases whose expressions are true and false, this gives "SELECT true AS c0, false AS
  // c1". The positional names let tests pair each column with its case by index.
  std::string sql = "SELECT ";
  std::size_t i = 0;
  for (const auto& c : cases) {
    if (i) sql += ", ";
    // The post-increment numbers the columns from c0 in the order the cases are given.
    sql += expression(c) + " AS c" + std::to_string(i++);
  }
  return sql;
}

// ---- Field decoding ---------------------------------------------------------------------

struct FieldCase {
  std::string expression;
  // Compared with pg_typeof in EachTypeDecodesByItsOidInOneQuery, so a wrong number here fails the
  // test rather than being trusted.
  std::uint32_t oid;  // the type the expression has, checked on the server
  // The decoded value the client must give for the expression.
  Value expected;
};

// One of each type that decodes to something other than a plain text, the
// texts around them, and NULLs of several types.
std::vector<FieldCase> fieldCases() {
  // Booleans decode to the texts YES and NO, integers and floats to literals, bytea to byte
  // buffers, and timestamps to dates. Arrays of those element types become lists. Numeric arrays
  // and arrays with explicit bounds, such as [0:1]={1,2}, stay the server's text, and
  // 12.50::numeric keeps its trailing zero as a literal.
  return {
      {"true", 16, txt("YES")},
      {"false", 16, txt("NO")},
      {"'\\x00ff27'::bytea", 17, bytes(std::string("\x00\xff'", 3))},
      {"''::bytea", 17, bytes("")},
      {"'q'::\"char\"", 18, txt("q")},
      {"' '::\"char\"", 18, txt(" ")},
      {"9223372036854775807::int8", 20, lit("9223372036854775807")},
      {"(-32768)::int2", 21, lit("-32768")},
      {"42::int4", 23, lit("42")},
      {"'1.5'::float4", 700, lit("1.5")},
      {"'-1e-300'::float8", 701, lit("-1e-300")},
      {"'NaN'::float8", 701, lit("NaN")},
      {"'-Infinity'::float8", 701, lit("-Infinity")},
      {"'2024-02-29'::date", 1082, txt("2024-02-29")},
      {"'13:45:07.25'::time", 1083, txt("13:45:07.25")},
      {"'2024-02-29 13:45:07.5'::timestamp", 1114, local(2024, 2, 29, 13, 45, 7, 500000)},
      {"'2024-02-29 13:45:07+02'::timestamptz", 1184, utc("2024-02-29 11:45:07 +0000")},
      {"ARRAY[true, false, NULL]", 1000, list({txt("YES"), txt("NO"), null()})},
      {"ARRAY['\\x00'::bytea, '\\x4142'::bytea]", 1001, list({bytes(std::string(1, '\0')), bytes("AB")})},
      {"'{q,r}'::\"char\"[]", 1002, list({txt("q"), txt("r")})},
      {"ARRAY[1, -2]::int2[]", 1005, list({lit("1"), lit("-2")})},
      {"ARRAY[3, 4]", 1007, list({lit("3"), lit("4")})},
      {"'{a,\"b c\"}'::text[]", 1009, list({txt("a"), txt("b c")})},
      {"ARRAY['ab'::char(3)]", 1014, list({txt("ab ")})},
      {"ARRAY['v'::varchar]", 1015, list({txt("v")})},
      {"ARRAY[5000000000]", 1016, list({lit("5000000000")})},
      {"ARRAY[0.5]::float4[]", 1021, list({lit("0.5")})},
      {"ARRAY[0.25, 'Infinity']::float8[]", 1022, list({lit("0.25"), lit("Infinity")})},
      {"ARRAY['2024-02-29 13:45:07'::timestamp]", 1115, list({local(2024, 2, 29, 13, 45, 7)})},
      {"ARRAY['2024-02-29 13:45:07+00'::timestamptz]", 1185, list({utc("2024-02-29 13:45:07 +0000")})},
      {"ARRAY['2024-02-29'::date]", 1182, list({txt("2024-02-29")})},
      {"ARRAY['13:45'::time]", 1183, list({txt("13:45:00")})},
      {"'{a,b}'::cstring[]", 1263, list({txt("a"), txt("b")})},
      {"'{}'::int4[]", 1007, list({})},
      // Types with no decoder of their own, and arrays that stay texts.
      {"'ab'::char(5)", 1042, txt("ab   ")},
      {"'abc  '::varchar", 1043, txt("abc  ")},
      {"'Zoë ☃'::text", 25, txt("Zoë ☃")},
      {"''::text", 25, txt("")},
      {"12.50::numeric", 1700, Value::literal("12.50")},
      {"ARRAY[1.5, 2.5]::numeric[]", 1231, txt("{1.5,2.5}")},
      {"'[0:1]={1,2}'::int4[]", 1007, txt("[0:1]={1,2}")},
      {"'{\"k\": [1, 2]}'::json", 114, txt("{\"k\": [1, 2]}")},
      {"'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid", 2950, txt("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11")},
      {"'1 day 02:00'::interval", 1186, txt("1 day 02:00:00")},
      {"NULL::bool", 16, null()},
      {"NULL::bytea", 17, null()},
      {"NULL::int4", 23, null()},
      {"NULL::timestamptz", 1184, null()},
      {"NULL::int4[]", 1007, null()},
      {"NULL::text", 25, null()},
  };
}

TEST_F(PostgresQuery, EachTypeDecodesByItsOidInOneQuery) {
  // Under UTC the server writes timestamptz values with a zero offset, matching the utc()
  // expectations in the table.
  setTimeZone("UTC");
  const std::vector<FieldCase> cases = fieldCases();
  // The table is only worth its OIDs: a case whose expression has another
  // type would test another decoder.
  Ref<Record> types =
      only(selectEach(cases, [](const FieldCase& c) { return "pg_typeof(" + c.expression + ")::oid::int4"; }));
  // The same expressions again, now for their decoded values. Both queries give exactly one row,
  // each with one column per case.
  Ref<Record> values = only(selectEach(cases, [](const FieldCase& c) { return c.expression; }));
  ASSERT_TRUE(types && values);
  // A count mismatch would pair cases with the wrong columns below, so it stops the test here.
  ASSERT_EQ(values->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].expression);
    // The ::int4 cast in the type query makes each OID come back as a literal, hence lit() and not
    // txt().
    EXPECT_EQ((*types)[i], lit(std::to_string(cases[i].oid)));
    EXPECT_EQ((*values)[i], cases[i].expected);
    // Checks that the record's keys are the AS names that selectEach gave.
    EXPECT_EQ(values->keys()->names()[i], "c" + std::to_string(i));
  }
}

TEST_F(PostgresQuery, TrimmingDropsTrailingSpaceOfTextsOnly) {
  // The cases show what trimming covers: trailing tab, newline, carriage return, form feed,
  // vertical tab (chr(11)) and space are removed. Leading space stays, and so do the one-byte
  // "char" type, array elements and numbers.
  const struct {
    const char* expression;
    Value untrimmed, trimmed;
  } cases[] = {
      {"'ab'::char(5)", txt("ab   "), txt("ab")},
      {"'abc  '::varchar", txt("abc  "), txt("abc")},
      {"'x' || E'\\t\\n\\r\\f' || chr(11) || ' '", txt("x\t\n\r\f\v "), txt("x")},
      {"'é  '::text", txt("é  "), txt("é")},
      {"'  lead'::text", txt("  lead"), txt("  lead")},
      // The one-byte char type is never shortened, and array elements keep
      // what the server wrote.
      {"' '::\"char\"", txt(" "), txt(" ")},
      {"ARRAY['ab'::char(3), 'c  '::varchar]", list({txt("ab "), txt("c  ")}), list({txt("ab "), txt("c  ")})},
      {"7::int4", lit("7"), lit("7")},
  };
  // Only the trim flag differs between the two clients, so any difference in the results comes
  // from trimming alone.
  auto trimming = passwordClient(true);
  const std::string sql = selectEach(cases, [](const auto& c) { return std::string(c.expression); });
  // Both clients run the same SQL text, and each gets one row whose columns follow the case order.
  Ref<List> plain = client_->query(sql), trimmed = trimming->query(sql);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].expression);
    EXPECT_EQ(recordAt(plain, 0)[i], cases[i].untrimmed);
    EXPECT_EQ(recordAt(trimmed, 0)[i], cases[i].trimmed);
  }
}

// ---- The per-column cache -----------------------------------------------------------------

const void* objectOf(const Value& value) { return value.asObject(); }

TEST_F(PostgresQuery, RepeatedShortTextsShareOneValueAndLongOnesAreDecodedAfresh) {
  // short_list is NULL only at g = 3. long_list has ten elements. text20 and text21 sit on either
  // side of the cache's length limit. alternating switches between 'a' and 'b' texts each row.
  // same_length is '{1,2}' for g 0 and 1 and '{1,3}' after that.
  Ref<List> rows = query(
      "SELECT CASE WHEN g = 3 THEN NULL ELSE '{1,2}'::int4[] END AS short_list,"
      "       '{1,2,3,4,5,6,7,8,9,10}'::int4[] AS long_list,"
      "       repeat('s', 20) AS text20,"
      "       repeat('l', 21) AS text21,"
      "       CASE WHEN g % 2 = 0 THEN repeat('a', 16) ELSE repeat('b', 16) END AS alternating,"
      "       CASE WHEN g < 2 THEN '{1,2}'::int4[] ELSE '{1,3}'::int4[] END AS same_length "
      "FROM generate_series(0, 5) AS g ORDER BY g");
  // generate_series(0, 5) gives six rows, g = 0 to 5.
  ASSERT_EQ(rows->size(), 6u);
  // Returns a reference into a record held by rows, so it stays valid only as long as rows lives.
  auto at = [&](std::size_t row, const char* column) -> const Value& { return recordAt(rows, row)[column]; };

  // A NULL leaves the cache alone: the rows after it still share the value.
  ASSERT_NE(objectOf(at(0, "short_list")), nullptr);
  // Row 4 follows the NULL in row 3 and still has row 0's object, which shows the NULL did not
  // reset the column's cached value.
  for (std::size_t r : {1, 2, 4, 5}) EXPECT_EQ(objectOf(at(r, "short_list")), objectOf(at(0, "short_list"))) << r;
  EXPECT_TRUE(at(3, "short_list").isNull());
  EXPECT_EQ(at(0, "short_list"), list({lit("1"), lit("2")}));

  // Texts of 15 bytes and more live on the heap, so sharing shows in where
  // their bytes are. Twenty bytes is the longest text the cache takes.
  for (std::size_t r = 1; r < 6; ++r) {
    SCOPED_TRACE(r);
    // Equal data() pointers mean both rows hold the very same stored string, not two copies.
    EXPECT_EQ(at(r, "text20").text().data(), at(0, "text20").text().data());
    // At 21 bytes each row gets its own bytes: the address differs from the row before, even
    // though the text is equal.
    EXPECT_NE(at(r, "text21").text().data(), at(r - 1, "text21").text().data());
    EXPECT_EQ(at(r, "text21"), txt(std::string(21, 'l')));
    // The ten-element list is rebuilt for every row, yet it still compares equal to the first
    // row's list.
    EXPECT_NE(objectOf(at(r, "long_list")), objectOf(at(r - 1, "long_list")));
    EXPECT_EQ(at(r, "long_list"), at(0, "long_list"));
  }
  // The cache keeps the column's last text only.
  EXPECT_NE(at(2, "alternating").text().data(), at(0, "alternating").text().data());
  EXPECT_EQ(at(2, "alternating"), txt(std::string(16, 'a')));
  EXPECT_EQ(at(3, "alternating"), txt(std::string(16, 'b')));
  // Equal lengths are not equal texts.
  EXPECT_EQ(objectOf(at(1, "same_length")), objectOf(at(0, "same_length")));
  // '{1,2}' and '{1,3}' are both five bytes long, and row 2 still gets a new object, so matching
  // length alone does not count as a cache hit.
  EXPECT_NE(objectOf(at(2, "same_length")), objectOf(at(1, "same_length")));
  EXPECT_EQ(at(2, "same_length"), list({lit("1"), lit("3")}));
  // From row 2 on, the value stays '{1,3}', so rows 3 to 5 share row 2's object.
  EXPECT_EQ(objectOf(at(5, "same_length")), objectOf(at(2, "same_length")));
}

// ---- Record and list types --------------------------------------------------------------

// Counts how the backend makes its records; shares keys when asked to.
class CountingRecordType final : public RecordType {
 public:
  // With sharesKeys false, keysOf gives no key set, and the test shows the backend then builds
  // every row from names.
  explicit CountingRecordType(bool sharesKeys) : sharesKeys_(sharesKeys) {}
  // Counts each build from names and keeps only the names of the latest call, then lets the
  // default record type make the record.
  Value newWithValues(Value* values, const Value* keys, std::uint32_t count) const override {
    ++withNames;
    names.clear();
    for (std::uint32_t i = 0; i < count; ++i) names.emplace_back(keys[i].text());
    return defaultRecordType().newWithValues(values, keys, count);
  }
  // Counts each build from an already shared key set, then delegates to the default record type.
  Value newWithValues(Value* values, const Ref<KeySet>& keys) const override {
    ++withKeySet;
    return defaultRecordType().newWithValues(values, keys);
  }
  // Counts each query for keys. With sharing on, it gives back the default type's keys for the
  // record; with sharing off, an empty Ref.
  Ref<KeySet> keysOf(const Value& record) const override {
    ++keysAsked;
    return sharesKeys_ ? defaultRecordType().keysOf(record) : Ref<KeySet>();
  }
  // Mutable because the overrides are const, yet they must count.
  mutable int withNames = 0, withKeySet = 0, keysAsked = 0;
  mutable std::vector<std::string> names;

 private:
  bool sharesKeys_;
};

class HintedListType final : public ListType {
 public:
  // Records every capacity hint the backend passes, then makes the list as the base type does.
  Ref<List> newList(std::size_t capacityHint) const override {
    hints.push_back(capacityHint);
    return ListType::newList(capacityHint);
  }
  mutable std::vector<std::size_t> hints;
};

TEST_F(PostgresQuery, ARecordTypeWithKeysMakesTheNamesOnce) {
  // The name n appears twice on purpose: the names must keep duplicates, and the first two values
  // can only be told apart by position.
  const Value sql = txt("SELECT g AS n, g * 2 AS n, 'x' AS label FROM generate_series(1, 4) AS g ORDER BY g");
  for (bool sharesKeys : {true, false}) {
    SCOPED_TRACE(sharesKeys ? "shares keys" : "no keys");
    CountingRecordType recordType(sharesKeys);
    HintedListType listType;
    Ref<List> rows = client_->query(sql, recordType, listType);
    ASSERT_EQ(rows->size(), 4u);
    // Rows are read one at a time: the one list is made before their count
    // is known.
    EXPECT_EQ(listType.hints, std::vector<std::size_t>{0});
    EXPECT_EQ(recordType.names, (std::vector<std::string>{"n", "n", "label"}));
    // The first record is asked for its keys, no other.
    EXPECT_EQ(recordType.keysAsked, 1);
    // With sharing on, the first row is built from names, that row gives its keys once, and rows 2
    // to 4 reuse the key set (1 + 3). With sharing off, the single keysOf call returns nothing, so
    // all four rows are built from names.
    EXPECT_EQ(recordType.withNames, sharesKeys ? 1 : 4);
    EXPECT_EQ(recordType.withKeySet, sharesKeys ? 3 : 0);
    for (std::size_t r = 0; r < 4; ++r) {
      const Record& record = recordAt(rows, r);
      EXPECT_EQ(record[0], lit(std::to_string(r + 1)));
      EXPECT_EQ(record[1], lit(std::to_string(2 * (r + 1))));
      EXPECT_EQ(record["label"], txt("x"));
      if (sharesKeys) {
        // All rows hold the first row's KeySet object itself, compared by pointer.
        EXPECT_EQ(record.keys().get(), recordAt(rows, 0).keys().get()) << r;
      }
    }
  }
  CountingRecordType recordType(true);
  HintedListType listType;
  // A query with no rows still makes its one list with hint 0, but the record type is never called
  // at all.
  EXPECT_TRUE(client_->query(txt("SELECT 1 AS a WHERE false"), recordType, listType)->empty());
  EXPECT_EQ(listType.hints, std::vector<std::size_t>{0});
  EXPECT_EQ(recordType.withNames + recordType.withKeySet + recordType.keysAsked, 0);
}

// ---- Errors -------------------------------------------------------------------------------

template <class E>
std::string reasonOf(const std::function<void()>& action) {
  // Turns the outcome into text so that EXPECT_EQ can show what happened. It gives E's reason, any
  // other standard exception's what() with a prefix, or "no exception". E is caught first, so if E
  // derives from std::exception its reason is the one returned.
  try {
    action();
  } catch (const E& e) {
    return e.reason();
  } catch (const std::exception& e) {
    return std::string("other exception: ") + e.what();
  }
  return "no exception";
}

// If text is shorter than prefix, compare sees only the shorter part and gives nonzero, so
// startsWith("SEL", "SELECT") is false rather than out of range.
bool startsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

TEST_F(PostgresQuery, AnEmptyStatementIsRefusedBeforeAnythingIsSent) {
  // The fixture's client has run nothing before this query.
  EXPECT_EQ(reasonOf<InternalInconsistencyException>([&] { query(""); }), "Statement produced null string");
  // Still unconnected: the refused statement never made the client open a connection.
  EXPECT_FALSE(client_->connected());
}

TEST_F(PostgresQuery, StatementErrorsKeepTheConnection) {
  const struct {
    const char* sql;
    const char* reasonBegins;
  } cases[] = {
      {"SELEC 1", "Error executing SELEC 1: ERROR:  syntax error at or near \"SELEC\""},
      {"SELECT 1/0", "Error executing SELECT 1/0: ERROR:  division by zero"},
      {"SELECT * FROM korvel_no_such_table", "Error executing SELECT * FROM korvel_no_such_table: ERROR:  relation"},
      {"SELECT 'Zoë'::int4", "Error executing SELECT 'Zoë'::int4: ERROR:  invalid input syntax for type integer: \"Zoë\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    std::string reason;
    // SQLConnectionException is caught before SQLException, so a lost connection shows under its
    // own prefix and fails the prefix check.
    try {
      query(c.sql);
      reason = "no exception";
    } catch (const SQLConnectionException& e) {
      reason = "connection exception: " + e.reason();
    } catch (const SQLException& e) {
      reason = e.reason();
    }
    EXPECT_TRUE(startsWith(reason, c.reasonBegins)) << reason;
    // After each failed statement the same session must still answer an ordinary query.
    EXPECT_TRUE(client_->connected());
    EXPECT_EQ(recordAt(query("SELECT 1 AS one"), 0)["one"], lit("1"));
  }
}

TEST_F(PostgresQuery, ACommandRanButProducesNoResult) {
  client_->execute("CREATE TEMP TABLE commands (a int4)");
  // Both commands run through query(), which needs rows to return, so each raises "query produced
  // no result".
  for (const char* sql : {"INSERT INTO commands VALUES (1)", "UPDATE commands SET a = a + 1"})
    EXPECT_EQ(reasonOf<SQLException>([&] { query(sql); }),
              std::string("Error executing ") + sql + ": query produced no result");
  // Both ran: the error only says there are no rows to return.
  EXPECT_EQ(recordAt(query("SELECT a FROM commands"), 0)["a"], lit("2"));
  EXPECT_TRUE(query("SELECT a FROM commands WHERE a > 2")->empty());
  EXPECT_TRUE(client_->connected());
}

TEST_F(PostgresQuery, AConnectionKilledMidQueryGivesAConnectionException) {
  const std::string app = uniqueName("korvel_killed");
  auto victim = passwordClient(false, app);
  auto admin = trustClient();
  ASSERT_TRUE(victim->connect());
  // The five-second sleep runs on another thread, so this thread can find the session and end it
  // while the query is still under way.
  std::future<std::string> outcome = std::async(std::launch::async, [&] {
    return reasonOf<SQLConnectionException>([&] { victim->query("SELECT pg_sleep(5)"); });
  });
  const std::string running = "SELECT pid FROM pg_stat_activity WHERE application_name = " +
                              admin->quote(txt(app)) + " AND state = 'active' AND query LIKE '%SELECT pg_sleep%'";
  // Waits until exactly one session with the victim's name is active inside the sleep, so the
  // termination hits a running query and not an idle session.
  ASSERT_TRUE(pumpUntil([&] { return admin->query(running)->size() == 1; }, 5));
  const auto killedAt = Clock::now();
  admin->query("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = " +
               admin->quote(txt(app)));
  const std::string reason = outcome.get();
  // Measured from the termination: anything near five seconds would mean the client waited for the
  // sleep rather than noticing the lost connection.
  EXPECT_LT(Clock::now() - killedAt, std::chrono::seconds(3)) << "the query waited for the sleep to end";
  EXPECT_TRUE(startsWith(reason, "Error executing SELECT pg_sleep(5): ")) << reason;
  EXPECT_FALSE(victim->connected());
  // The next query connects again.
  EXPECT_EQ(recordAt(victim->query("SELECT 1 AS one"), 0)["one"], lit("1"));
  EXPECT_TRUE(victim->connected());
}

TEST_F(PostgresQuery, AConnectionKilledWhileIdleIsFoundByTheNextQuery) {
  const std::string app = uniqueName("korvel_idle");
  auto victim = passwordClient(false, app);
  auto admin = trustClient();
  ASSERT_TRUE(victim->connect());
  // The victim is connected but idle, so nothing reads the server's closing of the socket until
  // the next query.
  admin->query("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = " +
               admin->quote(txt(app)));
  // Gives the server time to end the session before the victim sends anything.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(startsWith(reasonOf<SQLConnectionException>([&] { victim->query("SELECT 1"); }),
                         "Error executing SELECT 1: "));
  EXPECT_FALSE(victim->connected());
  // The failed query left the client disconnected, and this query connects again.
  EXPECT_EQ(victim->query("SELECT 1 AS one")->size(), 1u);
}

// ---- Streams ---------------------------------------------------------------------------

// A connection lost between two batches of a stream raises from the loop;
// the client is disconnected and the next call connects again.
TEST_F(PostgresQuery, AConnectionKilledMidStreamRaisesAndTheNextCallReconnects) {
  const std::string app = uniqueName("korvel_stream_killed");
  auto victim = passwordClient(false, app);
  auto admin = trustClient();
  // Counts every row the loop got before the error, including rows that were already buffered.
  std::size_t rows = 0;
  const std::string reason = reasonOf<SQLConnectionException>([&] {
    for (auto [n] : victim->stream<int>("SELECT g FROM generate_series(1, 100000) AS g")) {
      // At the tenth row the admin ends the victim's session. Rows already received may still be
      // yielded, which is why the test only needs 10 or more and fewer than all 100000.
      if (++rows == 10)
        admin->query("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = " +
                     admin->quote(txt(app)));
      (void)n;
    }
  });
  EXPECT_TRUE(startsWith(reason, "Error executing SELECT g FROM generate_series")) << reason;
  EXPECT_GE(rows, 10u);
  EXPECT_LT(rows, 100000u);
  EXPECT_FALSE(victim->connected());
  EXPECT_EQ(victim->query("SELECT 1 AS one")->size(), 1u);
  // The reconnected session starts outside any transaction.
  EXPECT_FALSE(victim->isInTransaction());
}

// Every statement that returns rows streams: what a cursor can hold through
// one (other statements may run in the loop), everything else row by row
// (SHOW, EXPLAIN, RETURNING, a WITH that changes data), while the
// connection takes nothing else. A statement without rows runs through
// runStream and gives its tag; through stream it fails as query() fails.
TEST_F(PostgresQuery, EveryRowReturningStatementStreams) {
  client_->execute("CREATE TEMP TABLE streamed (id int4)");
  const struct {
    const char* sql;
    std::size_t rows;
    // The cursor cases allow another query on the same client while rows are read; the row-by-row
    // cases must refuse one.
    bool cursor;  // read through a cursor: statements may run in the loop
  } cases[] = {
      {"WITH w AS (SELECT g FROM generate_series(1, 3) g) SELECT g FROM w", 3, true},
      {"/* first */ (VALUES (1), (2))", 2, true},
      {"SHOW server_version", 1, false},
      {"EXPLAIN SELECT 1", 1, false},
      {"INSERT INTO streamed SELECT g FROM generate_series(1, 4) g RETURNING id", 4, false},
      {"WITH gone AS (DELETE FROM streamed WHERE id > 2 RETURNING id) SELECT id FROM gone", 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    for (const bool anyStatement : {false, true}) {
      // Resets the table to ids 1 to 4 before every run. That makes the DELETE case return 2 rows
      // (ids 3 and 4), and keeps the INSERT's 4 returned rows from piling up across iterations.
      client_->execute("DELETE FROM streamed; INSERT INTO streamed SELECT g FROM generate_series(1, 4) g");
      std::size_t rows = 0;
      // Takes the stream by value and iterates it to the end, counting rows.
      auto readAll = [&](RowStream stream) {
        for (const Record& row : stream) {
          (void)row;
          // The post-increment lets the check run only on the first row, while rows is 0; later
          // rows are only counted.
          if (rows++ > 0) continue;
          if (c.cursor)
            EXPECT_NO_THROW(client_->query("SELECT 1"));
          else
            EXPECT_THROW(client_->query("SELECT 1"), InternalInconsistencyException);
        }
      };
      if (anyStatement)
        readAll(client_->runStream(c.sql));
      else
        readAll(client_->stream(c.sql));
      EXPECT_EQ(rows, c.rows) << anyStatement;
      // Once the stream is read to the end, the connection takes ordinary queries again.
      EXPECT_EQ(client_->query("SELECT 1 AS one")->size(), 1u);
    }
  }
  RowStream created = client_->runStream("CREATE TEMP TABLE streamed_too (a int4)");
  // The loop runs zero times for a statement without rows, but it still has to run before
  // commandTag and affectedRows are checked.
  for (const Record& row : created) (void)row;
  EXPECT_FALSE(created.returnsRows());
  EXPECT_EQ(created.commandTag(), "CREATE TABLE");
  RowStream inserted = client_->runStream("INSERT INTO streamed_too VALUES (1), (2)");
  for (const Record& row : inserted) (void)row;
  EXPECT_EQ(inserted.commandTag(), "INSERT 0 2");
  EXPECT_EQ(inserted.affectedRows(), 2);
  // stream() refuses a statement without rows, just as query() does.
  EXPECT_EQ(reasonOf<SQLException>([&] { client_->stream("UPDATE streamed_too SET a = a + 1"); }),
            "Error executing UPDATE streamed_too SET a = a + 1: query produced no result");
  // The UPDATE ran despite the error: the rows 1 and 2 became 2 and 3, which sum to 5.
  EXPECT_EQ(recordAt(query("SELECT sum(a) AS s FROM streamed_too"), 0)["s"], lit("5"));
  // Leaving a row-by-row stream early reads the rest: the connection is in
  // step, and every row the statement wrote is there.
  for (const Record& row : client_->runStream("INSERT INTO streamed_too SELECT g FROM generate_series(1, 5000) g "
                                               "RETURNING a")) {
    (void)row;
    // Leaving after the first of 5000 returned rows must not cut the INSERT short.
    break;
  }
  // Two rows from before plus all 5000 inserted rows gives 5002.
  EXPECT_EQ(recordAt(query("SELECT count(*) AS n FROM streamed_too"), 0)["n"], lit("5002"));
  EXPECT_FALSE(client_->isInTransaction());
}

// An error's position is in the caller's statement on every path, whatever
// the client sent before it (a cursor's DECLARE, the float setting), and its
// excerpt is the one psql prints for the same statement.
TEST_F(PostgresQuery, ErrorsGivePositionAndExcerptInTheCallersStatement) {
  const std::string statements[] = {
      "SELECT 1 FROM korvel_missing",
      "WITH w AS (SELECT 1 AS a)\nSELECT a,\n  'a very long text that pushes the error well to the right of the line' "
      "|| korvel_missing FROM w",
      "SHOW korvel.missing",
  };
  const std::function<void(const std::string&)> paths[] = {
      [&](const std::string& sql) { client_->query(sql); },
      [&](const std::string& sql) { client_->run(sql); },
      [&](const std::string& sql) { for (const Record& row : client_->stream(sql)) (void)row; },
      [&](const std::string& sql) { for (const Record& row : client_->runStream(sql)) (void)row; },
  };
  for (const std::string& sql : statements) {
    SCOPED_TRACE(sql);
    // psql runs with -X so no startup file changes its output, and -q for quiet. Its stderr is the
    // reference text for the error message.
    const test::CommandResult psql = test::run(shellQuote(srv_->psqlPath()) + " -X -q -h " + shellQuote(srv_->host) +
                                               " -p " + shellQuote(srv_->port) + " -U " + shellQuote(srv_->userTrust) +
                                               " -d " + shellQuote(srv_->database) + " -c " + shellQuote(sql));
    // The statement must fail in psql as well, or there is no excerpt to compare against.
    ASSERT_NE(psql.status, 0);
    // The server counts positions from 1. For "SELECT 1 FROM korvel_missing", find gives 14 and
    // the expected position is 15.
    const std::size_t at = sql.find("korvel");
    for (std::size_t path = 0; path < std::size(paths); ++path) {
      try {
        // Each path fully reads any stream, so the error is raised however late it comes.
        paths[path](sql);
        ADD_FAILURE() << "no exception on path " << path;
      } catch (const SQLException& e) {
        // The server points at the missing name, or not at all (SHOW).
        if (sql.starts_with("SHOW"))
          EXPECT_EQ(e.position(), 0) << path;
        else
          EXPECT_EQ(e.position(), static_cast<std::int32_t>(at + 1)) << path;
        // engineMessage has no final newline, while psql ends its stderr with one.
        EXPECT_EQ(e.engineMessage() + "\n", psql.err) << path;
      }
    }
  }
}

// Parameters go in the protocol: the text of a parameter is never SQL, a
// failing parameterised query leaves the pipeline and the session in step,
// and float and DateStyle settings hold for the rows as for query().
TEST_F(PostgresQuery, ParameterisedQueriesKeepTheSessionInStep) {
  // Zero goes in as a protocol parameter, and the division fails on the server.
  EXPECT_THROW(client_->query("SELECT 1 / $1 AS x", 0), SQLException);
  // The second parameter looks like an injection, but it comes back as the same text. The float8
  // 0.1 comes back as the literal 0.1, written as query() would write it.
  auto rows = client_->query("SELECT $1::float8 AS f, $2::text AS t, now() - now() AS zero", 0.1, "' OR 1=1 --");
  const Record& row = recordAt(rows, 0);
  EXPECT_EQ(row["f"], lit("0.1"));
  EXPECT_EQ(row.get<std::string>("t"), "' OR 1=1 --");
  client_->begin();
  // The failed query inside begin() leaves the transaction Failed, so the rollback is needed
  // before the stream can run.
  EXPECT_THROW(client_->query("SELECT no_such_column FROM generate_series(1, $1) AS g", 2), SQLException);
  EXPECT_EQ(client_->transactionState(), TransactionState::Failed);
  client_->rollback();
  int sum = 0;
  // The parameter sets the series to 1 to 10, whose sum is 55.
  for (auto [g] : client_->stream<int>("SELECT g FROM generate_series(1, $1) AS g", 10)) sum += g;
  EXPECT_EQ(sum, 55);
}

// ---- Notifications after a query -------------------------------------------------------

TEST_F(PostgresQuery, NotificationsThatCameWithAQueryArePostedAfterIt) {
  struct Seen {
    std::string payload;
    // The Local and Async entries of the notification's userInfo, kept as values so they can be
    // compared with booleans.
    Value local, async;
  };
  // Guards seen between the observer callback and the counting lambda, which pumpUntil calls.
  std::mutex mutex;
  std::vector<Seen> seen;
  const std::string channel = uniqueName("korvel_qch");
  // Observes only the channel's notifications for client_. The returned observer object must stay
  // alive for the callback to keep running.
  ScopedObserver observer = NotificationCenter::defaultCenter().observe(
      channel, client_.get(), [&](const Notification& n) {
        std::lock_guard<std::mutex> guard(mutex);
        seen.push_back({std::string(n.userInfo()->get("Payload").text()), n.userInfo()->get("Local"),
                        n.userInfo()->get("Async")});
      });
  auto count = [&] {
    std::lock_guard<std::mutex> guard(mutex);
    return seen.size();
  };
  client_->listen(channel);
  auto sender = trustClient();
  // Sent from another session, so it is not Local for client_.
  sender->execute("NOTIFY ", channel, ", 'from another session'");
  // The notification reaches the socket while this thread's loop stands
  // still, so nothing but the query reads it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // This query's reply carries the pending NOTIFY. The notification is posted later, which is why
  // the loop is pumped next.
  EXPECT_EQ(query("SELECT 1 AS one")->size(), 1u);
  ASSERT_TRUE(pumpUntil([&] { return count() == 1; }));
  // A query that notifies its own channel gets its own notification back.
  EXPECT_EQ(recordAt(query("SELECT pg_notify(" + client_->quote(txt(channel)) + ", 'own') AS sent"), 0)["sent"],
            txt(""));
  ASSERT_TRUE(pumpUntil([&] { return count() == 2; }));
  // Held until the end of the test while seen is read.
  std::lock_guard<std::mutex> guard(mutex);
  EXPECT_EQ(seen[0].payload, "from another session");
  // Local is false for the other session's NOTIFY and true for this session's own pg_notify. Async
  // is false for both, because both came in with a query's reply.
  EXPECT_EQ(seen[0].local, Value::boolean(false));
  EXPECT_EQ(seen[0].async, Value::boolean(false));
  EXPECT_EQ(seen[1].payload, "own");
  EXPECT_EQ(seen[1].local, Value::boolean(true));
  EXPECT_EQ(seen[1].async, Value::boolean(false));
}

// ---- Arrays as the server writes them ------------------------------------------------

TEST_F(PostgresQuery, ArraysParseAsTheServerWritesThem) {
  // Under UTC the timestamptz elements carry a zero offset, matching utc() and the +0000 parse.
  setTimeZone("UTC");
  const struct {
    const char* expression;
    Value expected;
  } cases[] = {
      {"ARRAY[[1,2],[3,4]]", list({list({lit("1"), lit("2")}), list({lit("3"), lit("4")})})},
      {"ARRAY[[[1]],[[2]]]", list({list({list({lit("1")})}), list({list({lit("2")})})})},
      {"ARRAY[1, NULL, 3]", list({lit("1"), null(), lit("3")})},
      {"ARRAY[-9223372036854775808]", list({lit("-9223372036854775808")})},
      {"ARRAY['a\"b', 'c\\d', 'NULL', NULL, '', ' sp ', 'x,y', '{br}', 'Zoë', E'tab\\there']",
       list({txt("a\"b"), txt("c\\d"), txt("NULL"), null(), txt(""), txt(" sp "), txt("x,y"), txt("{br}"),
             txt("Zoë"), txt("tab\there")})},
      {"ARRAY[ARRAY['a b', 'c'], ARRAY['d}', 'e{\\\"']]",
       list({list({txt("a b"), txt("c")}), list({txt("d}"), txt("e{\\\"")})})},
      {"ARRAY[repeat('\"', 300)]", list({txt(std::string(300, '"'))})},
      {"ARRAY[[true], [false]]", list({list({txt("YES")}), list({txt("NO")})})},
      {"ARRAY['NaN', '-Infinity', 1e-5]::float8[]", list({lit("NaN"), lit("-Infinity"), lit("1e-05")})},
      {"ARRAY['a'::\"char\", ' '::\"char\"]", list({txt("a"), txt(" ")})},
      {"ARRAY[['2024-02-29', '2024-03-01']]::date[]", list({list({txt("2024-02-29"), txt("2024-03-01")})})},
      {"ARRAY['2024-01-02 03:04:05.25+00'::timestamptz, NULL, '1800-01-01 00:00:00+00']",
       list({Value(Date::parse("2024-01-02 03:04:05.25 +0000", "%Y-%m-%d %H:%M:%S.%2f %z")), null(),
             utc("1800-01-01 00:00:00 +0000")})},
      {"ARRAY['2024-01-02 03:04:05'::timestamp]", list({local(2024, 1, 2, 3, 4, 5)})},
  };
  // All cases go into one row; column ci holds case i.
  Ref<Record> row = only(selectEach(cases, [](const auto& c) { return std::string(c.expression); }));
  ASSERT_TRUE(row);
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ((*row)[i], cases[i].expected) << cases[i].expression;
}

// ---- Byte buffers through the server ------------------------------------------------

TEST_F(PostgresQuery, ByteBuffersRoundTripInBothOutputForms) {
  std::string reversed = everyByte();
  std::reverse(reversed.begin(), reversed.end());
  // A linear congruential step, seeded with 12345, fills 4096 bytes. The top byte of each state is
  // used, so the same noise comes out on every run.
  std::string noise(4096, '\0');
  std::uint32_t state = 12345;
  for (char& c : noise) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
  const std::vector<std::string> buffers = {
      everyByte(), reversed, "", "\\", "'", "\"", "\\x41", std::string(3, '\0'), "{a,\"b\"}", noise,
  };
  client_->execute("CREATE TEMP TABLE blobs (id int4, b bytea)");
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    // Once through a BLOB marker, once quoted into the statement text.
    client_->execute("INSERT INTO blobs VALUES (", static_cast<int>(i), ", ", Value::bytes(buffers[i]), ")");
    client_->execute("INSERT INTO blobs VALUES (", static_cast<int>(1000 + i), ", ",
                     client_->quote(Value::bytes(buffers[i])), ")");
  }
  // What the server stored, read in a form that does not go through the
  // decoder under test.
  Ref<List> stored = query("SELECT encode(b, 'hex') AS hex FROM blobs ORDER BY id");
  ASSERT_EQ(stored->size(), 2 * buffers.size());
  for (std::size_t i = 0; i < stored->size(); ++i)
    EXPECT_EQ(std::string(recordAt(stored, i)["hex"].text()), hexOf(buffers[i % buffers.size()])) << i;

  for (const char* form : {"hex", "escape"}) {
    SCOPED_TRACE(form);
    // The decoder must read both of the server's bytea output forms, for scalars and for arrays.
    client_->execute("SET bytea_output = ", form);
    // Each row gives the buffer three ways: as a scalar, in a one-dimensional array with a NULL,
    // and in a two-dimensional array.
    Ref<List> rows = query("SELECT id, b, ARRAY[b, NULL] AS a, ARRAY[[b]] AS n FROM blobs ORDER BY id");
    ASSERT_EQ(rows->size(), 2 * buffers.size());
    for (std::size_t i = 0; i < rows->size(); ++i) {
      SCOPED_TRACE(i);
      const Value expected = bytes(buffers[i % buffers.size()]);
      EXPECT_EQ(recordAt(rows, i)["b"], expected);
      EXPECT_EQ(recordAt(rows, i)["a"], list({expected, null()}));
      EXPECT_EQ(recordAt(rows, i)["n"], list({list({expected})}));
    }
  }
}

// ---- Timestamps through the server ---------------------------------------------------

struct ServerInstant {
  Value date;
  // Built from whole seconds and the microsecond fraction taken apart, as read below.
  std::int64_t sinceReference = 0;  // the server's instant, microseconds since 2001
  std::int32_t offset = 0;          // the server's offset from UTC, seconds east
  // Taken from the server's ::text cast of the value.
  std::string shown;                // the server's text, as psql shows it
};

// Adds read(), which gets the decoded value and the server's own view of the same instant from one
// query.
class PostgresTimestamps : public PostgresQuery {
 protected:
  // The decoded value of the timestamp text in `zone`, with the server's own
  // account of the instant: whole seconds and microseconds apart, so that no
  // double rounding on the server's side muddies the comparison.
  ServerInstant read(const std::string& zone, const std::string& literal, const char* type = "timestamptz") {
    // The zone decides the offset the server writes, and so the offset the decoded date must
    // carry.
    setTimeZone(zone);
    const std::string ts = client_->quote(txt(literal)) + "::" + type;
    // seconds is the epoch of the value cut to the whole second. micros is the fraction, since
    // extract(microseconds) includes the seconds. For 1969-12-31 23:59:59.5+00 in UTC: seconds is
    // -1 and micros is 500000, giving -500000 µs from 1970.
    Ref<Record> row = only("SELECT " + ts + " AS ts, " + ts + "::text AS shown, " +
                           "extract(epoch FROM date_trunc('second', " + ts + "))::int8 AS seconds, " +
                           "(extract(microseconds FROM " + ts + ")::int8 % 1000000) AS micros, " +
                           "extract(timezone FROM " + ts + "::timestamptz)::int4 AS zone");
    ServerInstant out;
    // A missing row leaves date null; callers' ASSERT_NE on asDate then stops the case.
    if (!row) return out;
    out.date = (*row)["ts"];
    out.shown = std::string((*row)["shown"].text());
    // Integer columns come back as literal text, so their digits are parsed here.
    const std::int64_t seconds = std::strtoll(std::string((*row)["seconds"].text()).c_str(), nullptr, 10);
    // kReferenceDateFromUnix moves the Unix second count to the reference date; the fraction is
    // then added in microseconds.
    out.sinceReference = (seconds - static_cast<std::int64_t>(kReferenceDateFromUnix)) * 1000000 +
                         std::strtoll(std::string((*row)["micros"].text()).c_str(), nullptr, 10);
    // For the zone-less type, the value is cast to timestamptz first in the SQL, so an offset is
    // always there to read.
    out.offset = std::atoi(std::string((*row)["zone"].text()).c_str());
    return out;
  }
};

// Every instant the server can write, exactly, in the offset it wrote, and
// shown as it wrote it.
TEST_F(PostgresTimestamps, EveryOffsetFormAndYearGivesTheServersInstant) {
  const struct {
    const char* zone;
    const char* literal;
  } cases[] = {
      {"UTC", "2024-02-29 13:45:07+00"},
      {"UTC", "1970-01-01 00:00:00+00"},
      {"UTC", "1969-12-31 23:59:59.5+00"},
      {"UTC", "2001-01-01 00:00:00+00"},
      {"Asia/Kolkata", "2024-02-29 13:45:07+00"},          // +05:30
      {"Asia/Kathmandu", "2024-02-29 13:45:07+00"},        // +05:45
      {"America/St_Johns", "2024-01-15 12:00:00+00"},      // -03:30
      {"America/St_Johns", "2024-07-15 12:00:00+00"},      // -02:30
      {"Pacific/Chatham", "2024-01-15 12:00:00+00"},       // +13:45
      {"America/Los_Angeles", "2024-01-15 12:00:00+00"},   // -08
      {"America/Los_Angeles", "2024-07-15 12:00:00+00"},   // -07
      {"Pacific/Kiritimati", "2024-07-15 12:00:00+00"},    // +14
      {"Etc/GMT+12", "2024-07-15 12:00:00+00"},            // -12
      {"UTC", "2024-02-29 13:45:07.1+00"},
      {"UTC", "2024-02-29 13:45:07.12+00"},
      {"UTC", "2024-02-29 13:45:07.123+00"},
      {"UTC", "2024-02-29 13:45:07.1234+00"},
      {"UTC", "2024-02-29 13:45:07.12345+00"},
      {"UTC", "2024-02-29 13:45:07.123456+00"},
      {"Asia/Kolkata", "2024-02-29 13:45:07.000001+00"},
      {"America/St_Johns", "2024-02-29 13:45:07.999999+00"},
      // Local mean time: the server writes offsets with seconds.
      {"Asia/Kolkata", "1800-01-01 00:00:00+00"},          // +05:53:28
      {"America/St_Johns", "1800-06-01 00:00:00.5+00"},    // -03:30:52
      {"Europe/Amsterdam", "1900-01-01 00:00:00+00"},      // +00:19:32
      {"America/New_York", "1850-01-01 00:00:00+00"},      // -04:56:02
      // Every year: the first ones, those past 2250 where a double of
      // seconds loses the microsecond, past 4000 and 9999, before the common
      // era, and the server's last.
      {"UTC", "0001-01-01 00:00:00+00"},
      {"Asia/Kolkata", "0001-06-01 00:00:00.000001+00"},
      {"UTC", "2250-06-01 12:00:00.000001+00"},
      {"UTC", "4000-12-31 23:59:59.999999+00"},
      {"America/St_Johns", "5000-06-01 12:00:00+00"},
      {"UTC", "9999-12-31 23:59:59.999999+00"},
      {"Pacific/Kiritimati", "10000-01-01 00:00:00+00"},
      {"UTC", "0044-03-15 12:00:00.5+00 BC"},
      {"Europe/Amsterdam", "0044-03-15 12:00:00+00 BC"},   // +00:19:32 BC
      {"UTC", "4714-11-24 00:00:00+00 BC"},
      {"UTC", "294276-12-31 23:59:59.999999+00"},
      {"Pacific/Kiritimati", "294276-12-31 23:59:59.999999+00"},  // 294277 there
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.literal);
    const ServerInstant server = read(c.zone, c.literal);
    SCOPED_TRACE("server wrote " + server.shown);
    const Date* date = server.date.asDate();
    ASSERT_NE(date, nullptr);
    // The decoded date must give exactly the server's instant, to the microsecond, even for years
    // where a double of seconds loses precision.
    EXPECT_EQ(date->microsecondsSinceReferenceDate(), server.sinceReference);
    // The date carries the offset the text gave, and shows itself as psql
    // shows the value.
    EXPECT_EQ(date->timeZone()->secondsFromGMT(0), server.offset);
    EXPECT_EQ(date->description(), server.shown);
  }
}

TEST_F(PostgresTimestamps, TimestampsWithoutZoneKeepTheirWallClock) {
  for (const char* literal : {"2024-02-29 13:45:07.123456", "2001-01-01 00:00:00", "1800-01-01 00:00:00",
                              "4000-12-31 23:59:59.5", "9999-12-31 23:59:59.999999", "0044-03-15 12:00:00.25 BC",
                              "294276-12-31 23:59:59.999999"}) {
    SCOPED_TRACE(literal);
    // Read under UTC, so the server's epoch of the zone-less value is simply its wall clock taken
    // as UTC.
    const ServerInstant server = read("UTC", literal, "timestamp");
    const Date* date = server.date.asDate();
    ASSERT_NE(date, nullptr);
    // The server's UTC reading of a zone-less timestamp is its wall clock.
    EXPECT_EQ(date->description(), server.shown);
    // Formats the decoded date in its own zone and formats a date built from the server's count in
    // UTC. The wall clock matches only if decoding kept the fields as written.
    EXPECT_EQ(date->format("%E-%m-%d %H:%M:%S.%f%B"),
              Date::fromMicroseconds(server.sinceReference)->format("%E-%m-%d %H:%M:%S.%f%B", *TimeZone::utc()));
  }
}

// Only the words infinity and -infinity are the distant dates; they show
// themselves as the words, also inside arrays.
TEST_F(PostgresTimestamps, InfinitiesAreTheDistantDates) {
  const struct {
    const char* literal;
    const char* type;
    bool future;
  } cases[] = {
      {"-infinity", "timestamptz", false},
      {"-infinity", "timestamp", false},
      {"infinity", "timestamptz", true},
      {"infinity", "timestamp", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.literal) + "::" + c.type);
    Ref<Record> row = only("SELECT " + client_->quote(txt(c.literal)) + "::" + c.type + " AS ts, ARRAY[" +
                           client_->quote(txt(c.literal)) + "::" + c.type + "] AS a");
    ASSERT_TRUE(row);
    const Date* date = (*row)["ts"].asDate();
    ASSERT_NE(date, nullptr) << (*row)["ts"].description();
    // Only the distant date that matches the word is accepted.
    EXPECT_EQ(c.future ? date->isDistantFuture() : date->isDistantPast(), true);
    EXPECT_EQ(date->description(), c.literal);
    const List* elements = (*row)["a"].asList();
    ASSERT_TRUE(elements && elements->size() == 1 && (*elements)[0].asDate()) << (*row)["a"].description();
    // The array element decodes to the same distant date as the scalar.
    EXPECT_EQ((*elements)[0], (*row)["ts"]);
  }
}

// ---- Array literals through the server ---------------------------------------------------

TEST_F(PostgresQuery, QuotedArraysComeBackEqual) {
  setTimeZone("UTC");
  // 19800 seconds is +05:30 and -12600 below is -03:30. The first number is Unix seconds, moved to
  // the reference date by subtracting kReferenceDateFromUnix.
  const Value kolkata = Value(Date::make(1709214307.125 - kReferenceDateFromUnix, TimeZone::fixed(19800)));
  const Value old = Value(Date::make(-6626841600.0 - kReferenceDateFromUnix, TimeZone::fixed(-12600)));
  const Value texts = list({txt("it's"), txt("back\\slash"), txt("quote\"d"), txt("{br}"), txt("a,b"), txt("NULL"),
                            txt(""), txt(" lead and trail "), txt("Zoë ☃"), txt("tab\there"), txt("''")});
  const std::string all = everyByte();
  const struct {
    const char* what;
    Value written;
    // When false, text elements go in unquoted, so the server evaluates them: 1+1 comes back as
    // the literal 2.
    bool quotingStrings;
    // Appended to the array literal where the element type has to be named, such as float8 for the
    // doubles or int4 for the empty array.
    const char* cast;
    Value expected;
  } cases[] = {
      {"texts", texts, true, "", texts},
      {"nested texts", list({list({txt("a"), txt("b\\")}), list({txt("c\""), null()})}), true, "",
       list({list({txt("a"), txt("b\\")}), list({txt("c\""), null()})})},
      {"texts with NULL", list({txt("x"), null()}), true, "", list({txt("x"), null()})},
      {"nested int32", list({list({Value::int32(1), Value::int32(2)}), list({Value::int32(3), Value::int32(-4)})}),
       true, "", list({list({lit("1"), lit("2")}), list({lit("3"), lit("-4")})})},
      {"int64", list({Value::int64(std::numeric_limits<std::int64_t>::max()), Value::int64(-5)}), true, "",
       list({lit("9223372036854775807"), lit("-5")})},
      {"doubles", list({Value::float64(1.5), Value::float64(-0.25), Value::float64(1e300),
                        Value::float64(std::nan("")), Value::float64(-INFINITY)}),
       true, "::float8[]", list({lit("1.5"), lit("-0.25"), lit("1e+300"), lit("NaN"), lit("-Infinity")})},
      {"literal texts", list({lit("7"), lit("8")}), true, "", list({lit("7"), lit("8")})},
      {"booleans", list({Value::boolean(true), Value::boolean(false), null()}), true, "",
       list({txt("YES"), txt("NO"), null()})},
      {"unquoted texts", list({txt("1+1"), txt("2*3")}), false, "", list({lit("2"), lit("6")})},
      {"nested unquoted texts", list({list({txt("1+1")}), list({txt("2*3")})}), false, "",
       list({list({lit("2")}), list({lit("6")})})},
      {"empty", list({}), true, "::int4[]", list({})},
      {"dates", list({kolkata, old, utc("2024-02-29 13:45:07 +0000")}), true, "",
       list({kolkata, old, utc("2024-02-29 13:45:07 +0000")})},
      {"nested dates", list({list({kolkata}), list({old})}), true, "", list({list({kolkata}), list({old})})},
      {"byte buffers", list({bytes(all), bytes(""), bytes("'\\\"{},"), bytes("\\x41")}), true, "",
       list({bytes(all), bytes(""), bytes("'\\\"{},"), bytes("\\x41")})},
      {"nested byte buffers", list({list({bytes("a")}), list({bytes(std::string(1, '\0'))})}), true, "",
       list({list({bytes("a")}), list({bytes(std::string(1, '\0'))})})},
  };
  // Every case is run under both bytea output forms, so byte buffers quoted into arrays must read
  // back under either.
  for (const char* form : {"hex", "escape"}) {
    client_->execute("SET bytea_output = ", form);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", bytea_output " + form);
      const std::string sql = "SELECT " + pg::quoteArray(c.written, c.quotingStrings, *client_) + c.cast + " AS a";
      // Traces are cut at 400 characters because the byte-buffer cases give very long SQL.
      SCOPED_TRACE(sql.size() < 400 ? sql : sql.substr(0, 400) + "...");
      Value back;
      try {
        back = (*only(sql))["a"];
      } catch (const Exception& e) {
        // A refusal is recorded and the loop goes on, so one bad case does not hide the others.
        ADD_FAILURE() << "the server refused it: " << e.reason();
        continue;
      }
      EXPECT_EQ(back, c.expected);
    }
  }
}

TEST_F(PostgresQuery, DatesReadFromTheServerAreQuotedBackToTheSameInstant) {
  // Old timestamps come with local-mean-time offsets that have seconds
  // (+05:53:28); a literal written with the offset cut to minutes would name
  // another instant.
  const struct {
    const char* zone;
    const char* literal;
  } cases[] = {
      {"Asia/Kolkata", "2024-02-29 13:45:07.125+00"},
      {"America/St_Johns", "2024-01-15 12:00:00+00"},
      {"Asia/Kolkata", "1800-01-01 00:00:00+00"},
      {"America/St_Johns", "1800-06-01 00:00:00+00"},
      {"Europe/Amsterdam", "1900-01-01 00:00:00+00"},
      {"Europe/Amsterdam", "0044-03-15 12:00:00.5+00 BC"},
      {"UTC", "9999-12-31 23:59:59.999999+00"},
      {"Pacific/Kiritimati", "294276-12-31 23:59:59.999999+00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.literal);
    setTimeZone(c.zone);
    const std::string original = client_->quote(txt(c.literal)) + "::timestamptz";
    Ref<Record> read = only("SELECT " + original + " AS ts");
    ASSERT_TRUE(read);
    const Value date = (*read)["ts"];
    ASSERT_TRUE(date.asDate());
    // quote() gives the decoded date as a literal, and quoteArray gives it inside a one-element
    // array.
    const std::string quoted = client_->quote(date);
    const std::string array = pg::quoteArray(list({date}), true, *client_);
    // Each difference is the interval between the quoted form and the original instant, in float8
    // seconds. Cutting +05:53:28 to +05:53 would give 28 seconds, not 0.
    Ref<Record> back = only("SELECT extract(epoch FROM " + quoted + "::timestamptz - " + original +
                            ")::float8 AS apart, extract(epoch FROM (" + array + ")[1] - " + original +
                            ")::float8 AS array_apart");
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)["apart"], lit("0")) << "quoted as " << quoted;
    EXPECT_EQ((*back)["array_apart"], lit("0")) << "quoted as " << array;
  }
}

// ---- The CLI's JSON form of PostgreSQL values ---------------------------------------------

TEST_F(PostgresQuery, TheCLIWritesListsBytesAndDatesAsJSON) {
  const struct {
    const char* sql;
    const char* json;
  } cases[] = {
      {"SELECT ARRAY[1,2] AS l, ARRAY[[1,2],[3,4]] AS n, ARRAY['a','b\"c',NULL] AS t, '{}'::int4[] AS e",
       "{\"l\":[1,2],\"n\":[[1,2],[3,4]],\"t\":[\"a\",\"b\\\"c\",null],\"e\":[]}"},
      {"SELECT '\\x00ff'::bytea AS b, ARRAY['\\x01'::bytea, ''::bytea] AS ba",
       "{\"b\":\"\\\\x00ff\",\"ba\":[\"\\\\x01\",\"\\\\x\"]}"},
      {"SELECT '2024-02-29 13:45:07.123+00'::timestamptz AS d, ARRAY['2024-02-29 13:45:07+00'::timestamptz] AS da",
       "{\"d\":\"2024-02-29 19:15:07.123+05:30\",\"da\":[\"2024-02-29 19:15:07+05:30\"]}"},
      {"SELECT true AS f, NULL::int4 AS z, 12.50::numeric AS num, ARRAY[1.5]::float8[] AS fl, 7::int8 AS i",
       "{\"f\":true,\"z\":null,\"num\":12.50,\"fl\":[1.5],\"i\":7}"},
      {"SELECT 'NaN'::numeric AS n, '-Infinity'::float8 AS i, 1234567890123456789012345678901234567890::numeric AS big",
       "{\"n\":\"NaN\",\"i\":\"-Infinity\",\"big\":\"1234567890123456789012345678901234567890\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    // PGTZ sets the session's TimeZone, so the dates carry +05:30.
    const std::string command = "env PGTZ=Asia/Kolkata KORVEL_PASSWORD=" + shellQuote(srv_->password) + " " +
                                shellQuote(KORVEL_CLI_PATH) + " --backend Postgres --database " +
                                shellQuote(srv_->tcpDatabase(srv_->database)) + " --user " + shellQuote(srv_->userPw) +
                                " --format json " + shellQuote(c.sql);
    const test::CommandResult result = test::run(command);
    EXPECT_EQ(result.status, 0) << result.err;
    // The CLI ends its output with a newline.
    EXPECT_EQ(result.out, std::string(c.json) + "\n");
  }
}

// What instant a JSON date text of the CLI names: psql's form of a
// timestamptz, its offset to the second, in microseconds since 1970.
std::optional<std::int64_t> jsonDateInstant(const std::string& text) {
  // Returns nothing when the text does not parse, so the caller can assert on that.
  const Ref<Date> date = Date::parse(text, "%E-%m-%d %H:%M:%S%.%#z%B");
  if (!date) return std::nullopt;
  return date->unixMicroseconds();
}

TEST_F(PostgresQuery, TheCLIsJSONDatesNameTheServersInstant) {
  for (const char* zone : {"Asia/Kolkata", "America/St_Johns", "Europe/Amsterdam"}) {
    for (const char* literal : {"2024-02-29 13:45:07.125+00", "1800-06-01 00:00:00+00", "1900-01-01 00:00:00+00"}) {
      SCOPED_TRACE(std::string(zone) + " " + literal);
      const std::string sql = "SELECT '" + std::string(literal) + "'::timestamptz AS d";
      const std::string command = "env PGTZ=" + std::string(zone) + " KORVEL_PASSWORD=" + shellQuote(srv_->password) +
                                  " " + shellQuote(KORVEL_CLI_PATH) + " --backend Postgres --database " +
                                  shellQuote(srv_->tcpDatabase(srv_->database)) + " --user " + shellQuote(srv_->userPw) +
                                  " --format json " + shellQuote(sql);
      const test::CommandResult result = test::run(command);
      ASSERT_EQ(result.status, 0) << result.err;
      const std::string prefix = "{\"d\":\"";
      ASSERT_TRUE(startsWith(result.out, prefix)) << result.out;
      // Takes the text between the opening prefix and the next double quote, which is the date
      // string alone.
      const std::string text = result.out.substr(prefix.size(), result.out.find('"', prefix.size()) - prefix.size());
      const std::optional<std::int64_t> instant = jsonDateInstant(text);
      ASSERT_TRUE(instant) << text;
      // The literal is parsed with the same format. Its +00 offset makes it the reference instant
      // for comparing with the CLI's output.
      const Ref<Date> expected = Date::parse(literal, "%E-%m-%d %H:%M:%S%.%#z%B");
      ASSERT_TRUE(expected);
      // The zone changes the offset the CLI writes, but the instant must stay the same, including
      // the offsets of old dates that have seconds.
      EXPECT_EQ(instant, expected->unixMicroseconds()) << "the CLI wrote " << text;
    }
  }
}

}  // namespace
}  // namespace korvel
