/*
 * Builds the case tables of the differential test, one per engine (PostgreSQL, MariaDB, SQLite),
 * each holding a list of fixture columns ("name TYPE") and a list of Case values. A case is either
 * an SQL expression the client evaluates as it is, or, through stored(), a value the engine's
 * client writes into a named fixture column in the row of the case's index. The family of each
 * case decides how Korvel's typed reads and the client's printed value are compared; arrays also
 * carry the family of their elements. These functions hold data only: a Client turns a table into
 * one script and reads back one Sample per case.
 */
#include "differential/values.h"

namespace korvel::differential {

namespace {

using F = Family;

// A value stored into a fixture column by the engine's client.
Case stored(std::string column, std::string sql, Family family) {
  // The parameters come column first, but Case's fields run sql, family, column, so the aggregate
  // initialiser reorders them. The element family stays Text and the refusal stays empty, so a
  // stored value is expected to read back exactly on every path.
  return Case{std::move(sql), family, std::move(column)};
}

// The column is left empty, so the case is an expression the client evaluates directly rather than
// a fixture value. The family is Array, and `element` selects how each element is compared. The
// fixture's enum array is built with a column instead, at the end of the PostgreSQL table.
Case array(std::string sql, Family element) { return Case{std::move(sql), F::Array, {}, element}; }

// The hex digits of the bytes 0 to 255, in order.
std::string everyByteHex() {
  std::string hex;
  // Each byte from 0 to 255 goes through hexOf as a one-byte string, so the result is 512
  // lower-case hex digits in byte order: b = 10 adds "0a", and b = 255 adds "ff". The cast to char
  // keeps the byte's bit pattern for b above 127, which the unsigned value needs. Callers wrap the
  // result as X'...' to get a 256-byte literal.
  for (int b = 0; b < 256; ++b) hex += hexOf(std::string(1, static_cast<char>(b)));
  return hex;
}

// A refusal reason for the SQLite texts whose bytes are not UTF-8. Because it is not empty, every
// typed read of such a case must throw an exception that names the column. The record paths either
// give the value in the backend's documented form or refuse it as well.
constexpr const char* kNotUTF8 = "a text that is not UTF-8 is no std::string";

}  // namespace

// ---- PostgreSQL (Postgres and ECPG, directly and through PgBouncer) -----------------------

Table postgresTable(const std::string& fixture) {
  // The fixture name is used as the prefix of the enum type's name. The column declarations and
  // the last case's cast to fixture + "_mood[]" therefore name the same type. The caller passes
  // the same fixture name that its Psql client uses.
  Table table;
  // Three fixture columns: a scalar enum, an array of that enum, and char(8). The char(8) column
  // shows how the server pads a value shorter than its declared width when the value is stored
  // rather than cast in an expression.
  table.columns = {"mood " + fixture + "_mood", "moods " + fixture + "_mood[]", "padded char(8)"};
  // A reference, so the long initialiser below assigns straight into table.cases.
  std::vector<Case>& c = table.cases;
  // Each case's position in this list is its index: the client stores column cases in the row of
  // that index and labels its output rows with it. The two mood cases therefore land in different
  // rows and do not collide. The timestamptz pairs at 1677-09-21 00:12:43.145225/.145224 and at
  // 2262-04-11 23:47:16.854775/.854776 lie one inside and one outside a signed 64-bit nanosecond
  // clock. The clock's limits fall at .145224192 and .854775807. Because their refusal is empty,
  // only the outside value of each pair may be refused, and only by a nanosecond read.
  c = {
      // Integers at every width's limits, and the unsigned 32-bit oid.
      {"(-32768)::int2", F::Integer},
      {"32767::int2", F::Integer},
      {"0::int2", F::Integer},
      {"(-2147483648)::int4", F::Integer},
      {"2147483647::int4", F::Integer},
      {"(-1)::int4", F::Integer},
      {"(-9223372036854775808)::int8", F::Integer},
      {"9223372036854775807::int8", F::Integer},
      {"4294967295::int8", F::Integer},
      {"4294967295::oid", F::Integer},
      {"NULL::int4", F::Integer},
      // numeric: 40 digits and more, many decimals, scale kept, NaN and
      // the infinities.
      {"0::numeric", F::Decimal},
      {"1.50::numeric", F::Decimal},
      {"123.456::numeric(12,6)", F::Decimal},
      {"-0.000001::numeric", F::Decimal},
      {"1234567890123456789012345678901234567890::numeric", F::Decimal},
      {"-1234567890123456789012345678901234567890.0987654321098765432109876543210987654321::numeric", F::Decimal},
      {"0.0000000000000000000000000000000000000001::numeric", F::Decimal},
      {"9223372036854775808::numeric", F::Decimal},
      {"'1e300'::numeric", F::Decimal},
      {"'1e-300'::numeric", F::Decimal},
      {"'NaN'::numeric", F::Decimal},
      {"'Infinity'::numeric", F::Decimal},
      {"'-Infinity'::numeric", F::Decimal},
      {"2::numeric / 3", F::Decimal},
      {"NULL::numeric", F::Decimal},
      // float8: signed zeros, NaN, infinities, the extremes, subnormals,
      // integers beyond 2^53, and fractions a double only approximates.
      {"0::float8", F::Float8},
      {"'-0'::float8", F::Float8},
      {"'NaN'::float8", F::Float8},
      {"'Infinity'::float8", F::Float8},
      {"'-Infinity'::float8", F::Float8},
      {"0.1::float8", F::Float8},
      {"0.1::float8 + 0.2::float8", F::Float8},
      {"1::float8 / 3", F::Float8},
      {"'1.7976931348623157e308'::float8", F::Float8},
      {"'-1.7976931348623157e308'::float8", F::Float8},
      {"'2.2250738585072014e-308'::float8", F::Float8},
      {"'2.225073858507201e-308'::float8", F::Float8},
      {"'4.9e-324'::float8", F::Float8},
      {"'-4.9e-324'::float8", F::Float8},
      {"(-2)::float8 ^ 63", F::Float8},
      {"2::float8 ^ 53 + 1", F::Float8},
      {"123456789.123456789::float8", F::Float8},
      {"'1e22'::float8", F::Float8},
      {"'3.4028235e38'::float8", F::Float8},
      {"NULL::float8", F::Float8},
      // float4: the same limits in single precision.
      {"0.1::float4", F::Float4},
      {"'-0'::float4", F::Float4},
      {"'NaN'::float4", F::Float4},
      {"'Infinity'::float4", F::Float4},
      {"'-Infinity'::float4", F::Float4},
      {"'3.4028235e38'::float4", F::Float4},
      {"'-3.4028235e38'::float4", F::Float4},
      {"'1.1754944e-38'::float4", F::Float4},
      {"'1e-45'::float4", F::Float4},
      {"16777217::float4", F::Float4},
      {"1.5::float4", F::Float4},
      {"-123.456::float4", F::Float4},
      {"'1e10'::float4", F::Float4},
      {"NULL::float4", F::Float4},
      // Booleans.
      {"true", F::Boolean},
      {"false", F::Boolean},
      {"NULL::boolean", F::Boolean},
      // Texts: empty, white space kept, emoji, combining marks, joiners,
      // right to left, the ends of Unicode, control characters, quotes and
      // backslashes, a text that reads NULL, padded char(n), long texts.
      {"''", F::Text},
      {"'plain'", F::Text},
      {"'  spaces around  '", F::Text},
      {"'é'", F::Text},
      {"'e\u0301'", F::Text},
      {"'😀'", F::Text},
      {"'👨\u200d👩\u200d👧'", F::Text},
      {"'שלום עולם'", F::Text},
      {"'日本語テキスト'", F::Text},
      {"E'\\uFEFFbom'", F::Text},
      {"E'\\U0010FFFF'", F::Text},
      {"E'\\uFFFD'", F::Text},
      {"E'line1\\nline2\\r\\n\\ttabbed'", F::Text},
      {"E'\\x01\\x1f\\x7f'", F::Text},
      {"'it''s \"quoted\" \\ back\\slash'", F::Text},
      {"'NULL'", F::Text},
      {"'{1,2}'", F::Text},
      {"'ab'::char(5)", F::Text},
      {"'abc   '::varchar(10)", F::Text},
      {"'x'::\"char\"", F::Text},
      {"'a_name'::name", F::Text},
      {"repeat('abc€', 20000)", F::Text},
      {"NULL::text", F::Text},
      stored("padded", "'pad'", F::Text),
      // Byte strings: empty, NUL, every byte, quotes and backslashes, and a
      // megabyte.
      {"''::bytea", F::Bytes},
      {"'\\x00'::bytea", F::Bytes},
      {"(SELECT decode(string_agg(lpad(to_hex(b), 2, '0'), '' ORDER BY b), 'hex') FROM generate_series(0, 255) AS b)",
       F::Bytes},
      {"'\\x5c27225c5c'::bytea", F::Bytes},
      {"convert_to('é😀', 'UTF8')", F::Bytes},
      {"decode(repeat('00ff7f80', 262144), 'hex')", F::Bytes},
      {"NULL::bytea", F::Bytes},
      // timestamptz from 0001 to 9999 and beyond, BC, the infinities, the
      // Unix epoch's edges, the ends of a 64-bit nanosecond clock, offsets
      // with seconds (local mean time before the zones of 1900).
      {"'2024-01-02 03:04:05+00'::timestamptz", F::ZonedInstant},
      {"'2024-07-02 03:04:05.123456+05:30'::timestamptz", F::ZonedInstant},
      {"'2024-11-03 01:30:00-08'::timestamptz", F::ZonedInstant},
      {"'0001-01-01 00:00:00+00'::timestamptz", F::ZonedInstant},
      {"'0001-01-01 00:00:00.000001+00'::timestamptz", F::ZonedInstant},
      {"'1000-02-28 23:59:59.999999+00'::timestamptz", F::ZonedInstant},
      {"'1850-06-01 12:00:00 Asia/Kolkata'::timestamptz", F::ZonedInstant},
      {"'1899-12-31 23:59:59'::timestamptz", F::ZonedInstant},
      {"'1969-12-31 23:59:59.999999+00'::timestamptz", F::ZonedInstant},
      {"'1970-01-01 00:00:00+00'::timestamptz", F::ZonedInstant},
      {"'2038-01-19 03:14:08+00'::timestamptz", F::ZonedInstant},
      {"'2250-01-01 00:00:00.000001+00'::timestamptz", F::ZonedInstant},
      {"'1677-09-21 00:12:43.145225+00'::timestamptz", F::ZonedInstant},
      {"'1677-09-21 00:12:43.145224+00'::timestamptz", F::ZonedInstant},
      {"'2262-04-11 23:47:16.854775+00'::timestamptz", F::ZonedInstant},
      {"'2262-04-11 23:47:16.854776+00'::timestamptz", F::ZonedInstant},
      {"'4001-01-01 00:00:00+00'::timestamptz", F::ZonedInstant},
      {"'5000-06-01 12:00:00+00'::timestamptz", F::ZonedInstant},
      {"'9999-12-31 23:59:59.999999+00'::timestamptz", F::ZonedInstant},
      {"'10000-01-01 00:00:00+00'::timestamptz", F::ZonedInstant},
      {"'294276-12-31 23:59:59.999999+00'::timestamptz", F::ZonedInstant},
      {"'0044-03-15 12:00:00 BC'::timestamptz", F::ZonedInstant},
      {"'4714-11-24 00:00:00+00 BC'::timestamptz", F::ZonedInstant},
      {"'infinity'::timestamptz", F::ZonedInstant},
      {"'-infinity'::timestamptz", F::ZonedInstant},
      {"NULL::timestamptz", F::ZonedInstant},
      // timestamp without zone: the same range, read as UTC.
      {"'2024-01-02 03:04:05'::timestamp", F::Instant},
      {"'2000-02-29 12:00:00.5'::timestamp", F::Instant},
      {"'0001-01-01 00:00:00'::timestamp", F::Instant},
      {"'9999-12-31 23:59:59.999999'::timestamp", F::Instant},
      {"'5000-06-01 12:00:00'::timestamp", F::Instant},
      {"'294276-12-31 23:59:59.999999'::timestamp", F::Instant},
      {"'0044-03-15 12:00:00 BC'::timestamp", F::Instant},
      {"'infinity'::timestamp", F::Instant},
      {"'-infinity'::timestamp", F::Instant},
      {"NULL::timestamp", F::Instant},
      // date, up to PostgreSQL's last day.
      {"'2024-02-29'::date", F::Date},
      {"'0001-01-01'::date", F::Date},
      {"'9999-12-31'::date", F::Date},
      {"'0044-03-15 BC'::date", F::Date},
      {"'4714-11-24 BC'::date", F::Date},
      {"'5874897-12-31'::date", F::Date},
      {"'infinity'::date", F::Date},
      {"'-infinity'::date", F::Date},
      {"NULL::date", F::Date},
      // time, timetz, interval: texts in the server's form.
      {"'12:34:56.789012'::time", F::Text},
      {"'24:00:00'::time", F::Text},
      {"'00:00:00'::time", F::Text},
      {"'12:34:56+05:30'::timetz", F::Text},
      {"'23:59:59.999999-15:59'::timetz", F::Text},
      {"'1 year 2 mons 3 days 04:05:06.789'::interval", F::Text},
      {"'-1 days +02:03'::interval", F::Text},
      {"'178000000 years'::interval", F::Text},
      {"'1 microsecond'::interval", F::Text},
      {"'0'::interval", F::Text},
      // Other types the server writes as text.
      {"'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid", F::Text},
      {"'12.34'::money", F::Text},
      {"'-92233720368547758.08'::money", F::Text},
      {"'192.168.0.1/24'::inet", F::Text},
      {"'::1'::inet", F::Text},
      {"'10.1/16'::cidr", F::Text},
      {"'08:00:2b:01:02:03'::macaddr", F::Text},
      {"'{\"a\": [1, 2.50, null], \"b\": \"é\\u00e9\", \"c\": 1e400}'::json", F::Text},
      {"'{\"b\": 1, \"a\": [1e100, 0.1, 12345678901234567890123456789012345678901]}'::jsonb", F::Text},
      {"'null'::jsonb", F::Text},
      {"'\"a \\\"quoted\\\" text\"'::jsonb", F::Text},
      {"'<a href=\"x\">é &amp; b</a>'::xml", F::Text},
      {"'(1.5,-2)'::point", F::Text},
      {"B'10101'", F::Text},
      {"'a fat cat sat'::tsvector", F::Text},
      {"int4range(1, 10)", F::Text},
      {"'[2024-01-01,2024-02-01)'::daterange", F::Text},
      {"ROW(1, 'a b', NULL::int)", F::Text},
      {"'16/B374D848'::pg_lsn", F::Text},
      stored("mood", "'very happy'", F::Text),
      stored("mood", "'ünïcödé'", F::Text),
      // Arrays: empty, NULL elements, nested, lower bounds other than 1,
      // several dimensions, texts that need quotes, and each element family.
      array("'{}'::int4[]", F::Integer),
      array("ARRAY[1, NULL, 3]", F::Integer),
      array("ARRAY[NULL]::int4[]", F::Integer),
      array("'{{1,2},{3,4}}'::int4[]", F::Integer),
      array("'[0:1]={1,2}'::int4[]", F::Integer),
      array("'[-2:-1][3:4]={{1,2},{3,4}}'::int4[]", F::Integer),
      array("'{{{1},{2}},{{3},{4}}}'::int4[]", F::Integer),
      array("ARRAY[-32768, 32767]::int2[]", F::Integer),
      array("ARRAY[-2147483648, 2147483647]::int4[]", F::Integer),
      array("ARRAY[-9223372036854775808, 9223372036854775807]::int8[]", F::Integer),
      array("ARRAY['a', 'b c', '\"q\"', 'back\\slash', 'NULL', NULL, '', 'é😀', '{x}', 'a,b', ' lead']", F::Text),
      array("'{{\"a\",\"b\"},{\"c\",\"d\"}}'::text[]", F::Text),
      array("'[0:1]={a,b}'::text[]", F::Text),
      array("ARRAY['x', 'y']::varchar[]", F::Text),
      array("ARRAY['x', 'y']::char(3)[]", F::Text),
      array("ARRAY[1.50, 12345678901234567890.123456789, 'NaN']::numeric[]", F::Decimal),
      array("ARRAY['NaN', 'Infinity', '-Infinity', '-0', 0.1, 1e300, '4.9e-324']::float8[]", F::Float8),
      array("ARRAY[0.1, '-0', 'Infinity', 3.4028235e38]::float4[]", F::Float4),
      array("ARRAY[true, false, NULL]", F::Boolean),
      array("ARRAY['\\x00ff'::bytea, '\\x'::bytea, NULL, '\\x5c22'::bytea]", F::Bytes),
      array("ARRAY['2024-01-02 03:04:05.123456+00', '0044-03-15 12:00:00 BC', '1850-06-01 12:00:00 Asia/Kolkata', "
            "'9999-12-31 23:59:59.999999+00', 'infinity', NULL]::timestamptz[]",
            F::ZonedInstant),
      array("ARRAY['2024-01-02 03:04:05', '0001-01-01 00:00:00', '-infinity']::timestamp[]", F::Instant),
      array("ARRAY['2024-02-29', '0001-01-01', 'infinity']::date[]", F::Date),
      array("ARRAY['12:34:56.5'::time]", F::Text),
      array("ARRAY['1 day'::interval, '-00:00:01']", F::Text),
      array("ARRAY['a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid]", F::Text),
      array("ARRAY['{\"a\": 1}'::jsonb, 'null']", F::Text),
      array("NULL::int4[]", F::Integer),
      Case{"ARRAY['sad', 'very happy']::" + fixture + "_mood[]", F::Array, "moods", F::Text},
  };
  return table;
}

// ---- MariaDB ------------------------------------------------------------------------------

Table mysqlTable() {
  // No fixture name is taken here: the MariaDB client receives its fixture name in its own
  // constructor, and none of these column types depend on it.
  Table table;
  // One column per MariaDB type under test, including the unsigned variants, each BIT width, and a
  // latin1 VARCHAR so that values are converted from a non-UTF-8 character set. The TIMESTAMP
  // columns are declared NULL so that the ts6 NULL case can be stored in them. Every case below
  // that names a column must name one of these.
  table.columns = {"ti TINYINT",
                   "tiu TINYINT UNSIGNED",
                   "si SMALLINT",
                   "siu SMALLINT UNSIGNED",
                   "mi MEDIUMINT",
                   "miu MEDIUMINT UNSIGNED",
                   "i INT",
                   "iu INT UNSIGNED",
                   "bi BIGINT",
                   "biu BIGINT UNSIGNED",
                   "bo BOOLEAN",
                   "f FLOAT",
                   "d DOUBLE",
                   "dec65 DECIMAL(65,30)",
                   "dec0 DECIMAL(65,0)",
                   "dec2 DECIMAL(5,2)",
                   "b1 BIT(1)",
                   "b12 BIT(12)",
                   "b64 BIT(64)",
                   "y YEAR",
                   "dt DATETIME",
                   "dt6 DATETIME(6)",
                   "ts TIMESTAMP NULL",
                   "ts6 TIMESTAMP(6) NULL",
                   "da DATE",
                   "tm TIME",
                   "tm6 TIME(6)",
                   "ch CHAR(5)",
                   "vc VARCHAR(200)",
                   "tx TEXT",
                   "ltx LONGTEXT",
                   "lat VARCHAR(20) CHARACTER SET latin1",
                   "bn BINARY(4)",
                   "vb VARBINARY(300)",
                   "bl BLOB",
                   "lb LONGBLOB",
                   "en ENUM('a', 'b c', 'é')",
                   "st SET('x', 'y', 'z')",
                   "js JSON"};
  // Every row of the fixture is filled by at most one stored case, so the same column may appear
  // many times. "bo TRUE" appears twice, once read as Integer and once as Boolean, to check both
  // reads of a TINYINT(1). The BLOB case repeats 4 bytes 16383 times, giving 65532 bytes, which
  // fits BLOB's 65535-byte limit. The LONGBLOB case spells all 256 bytes through everyByteHex. The
  // zero dates, YEAR 0 and the DATETIME(6) past 2262-04-11 23:47:16.854775 have empty refusals, so
  // each path must either give them exactly or refuse them where the client's value shows they do
  // not fit.
  table.cases = {
      // Integers at every width's limits, signed and unsigned; BOOLEAN is
      // TINYINT(1).
      stored("ti", "-128", F::Integer),
      stored("ti", "127", F::Integer),
      stored("tiu", "255", F::Integer),
      stored("si", "-32768", F::Integer),
      stored("siu", "65535", F::Integer),
      stored("mi", "-8388608", F::Integer),
      stored("miu", "16777215", F::Integer),
      stored("i", "-2147483648", F::Integer),
      stored("i", "2147483647", F::Integer),
      stored("iu", "4294967295", F::Integer),
      stored("bi", "-9223372036854775808", F::Integer),
      stored("bi", "9223372036854775807", F::Integer),
      stored("biu", "18446744073709551615", F::Integer),
      stored("biu", "0", F::Integer),
      stored("bo", "TRUE", F::Integer),
      // Booleans: BOOLEAN is TINYINT(1), and comparisons give 1 and 0.
      stored("bo", "TRUE", F::Boolean),
      stored("bo", "FALSE", F::Boolean),
      stored("bo", "NULL", F::Boolean),
      {"1 = 1", F::Boolean},
      {"'a' = 'b'", F::Boolean},
      stored("i", "NULL", F::Integer),
      {"18446744073709551615", F::Integer},
      {"-9223372036854775808", F::Integer},
      {"CAST(-1 AS SIGNED)", F::Integer},
      // DECIMAL(65,30) and other scales; exact numbers of expressions.
      stored("dec65", "12345678901234567890123456789012345.123456789012345678901234567890", F::Decimal),
      stored("dec65", "-0.000000000000000000000000000001", F::Decimal),
      stored("dec65", "0", F::Decimal),
      stored("dec0", "99999999999999999999999999999999999999999999999999999999999999999", F::Decimal),
      stored("dec2", "-999.99", F::Decimal),
      stored("dec2", "1.5", F::Decimal),
      stored("dec65", "NULL", F::Decimal),
      {"1.50", F::Decimal},
      {"2 / 3", F::Decimal},
      {"0.1 + 0.2", F::Decimal},
      // Floating point: the engine has no NaN or infinity.
      stored("d", "0.1", F::Float8),
      stored("d", "-0e0", F::Float8),
      stored("d", "1.7976931348623157e308", F::Float8),
      stored("d", "-2.2250738585072014e-308", F::Float8),
      stored("d", "4.9e-324", F::Float8),
      stored("d", "123456789.123456789", F::Float8),
      stored("d", "9007199254740993", F::Float8),
      stored("f", "0.1", F::Float4),
      stored("f", "3.4028234e38", F::Float4),
      stored("f", "-1.17549435e-38", F::Float4),
      stored("f", "16777217", F::Float4),
      stored("f", "1.5", F::Float4),
      stored("d", "NULL", F::Float8),
      {"0.1e0 + 0.2e0", F::Float8},
      {"1e300", F::Float8},
      // Texts in utf8mb4 and latin1; emoji, combining marks, control
      // characters and NUL, backslashes and quotes, padded CHAR.
      stored("vc", "''", F::Text),
      stored("vc", "'  spaces around  '", F::Text),
      stored("vc", "'é😀👨\u200d👩\u200d👧'", F::Text),
      stored("vc", "'e\u0301 שלום'", F::Text),
      stored("vc", "CONCAT('a', CHAR(0), 'b', CHAR(9), CHAR(10), CHAR(13), CHAR(1))", F::Text),
      stored("vc", "'it''s \"quoted\" \\\\ back\\\\slash'", F::Text),
      stored("vc", "'NULL'", F::Text),
      stored("ch", "'ab'", F::Text),
      stored("tx", "REPEAT('abc€', 10000)", F::Text),
      stored("ltx", "REPEAT('😀', 100000)", F::Text),
      stored("lat", "'café ÿ'", F::Text),
      stored("vc", "NULL", F::Text),
      {"'é'", F::Text},
      {"_latin1 X'E9'", F::Text},
      // Binary strings: every byte, invalid UTF-8, NUL padding of BINARY(n).
      stored("bn", "X'00FF'", F::Bytes),
      stored("vb", "X''", F::Bytes),
      stored("vb", "X'C328FFFE'", F::Bytes),
      stored("lb", "X'" + everyByteHex() + "'", F::Bytes),
      stored("bl", "REPEAT(X'00FF7F80', 16383)", F::Bytes),
      stored("vb", "NULL", F::Bytes),
      {"X'00'", F::Bytes},
      {"CAST('é' AS BINARY)", F::Bytes},
      {"POINT(1.5, -2)", F::Bytes},
      // BIT(n): bytes, most significant first.
      stored("b1", "b'1'", F::Bytes),
      stored("b12", "b'000100100011'", F::Bytes),
      stored("b64", "b'1111111111111111111111111111111111111111111111111111111111111111'", F::Bytes),
      stored("b64", "0", F::Bytes),
      // YEAR.
      stored("y", "1901", F::Integer),
      stored("y", "2155", F::Integer),
      stored("y", "0", F::Integer),
      // DATETIME, TIMESTAMP and DATE from 1000 to 9999, fractions, the
      // zero dates.
      stored("dt", "'1000-01-01 00:00:00'", F::Instant),
      stored("dt", "'9999-12-31 23:59:59'", F::Instant),
      stored("dt6", "'2024-02-29 12:34:56.123456'", F::Instant),
      stored("dt6", "'9999-12-31 23:59:59.999999'", F::Instant),
      stored("dt6", "'1000-01-01 00:00:00.000001'", F::Instant),
      stored("dt6", "'2262-04-11 23:47:16.854776'", F::Instant),
      stored("dt", "'0000-00-00 00:00:00'", F::Instant),
      stored("ts", "'1970-01-01 00:00:01'", F::Instant),
      stored("ts", "'2038-01-19 03:14:07'", F::Instant),
      stored("ts6", "'2024-02-29 12:34:56.5'", F::Instant),
      stored("ts6", "'2038-01-19 03:14:07.999999'", F::Instant),
      stored("ts", "'0000-00-00 00:00:00'", F::Instant),
      stored("ts6", "NULL", F::Instant),
      stored("da", "'1000-01-01'", F::Date),
      stored("da", "'9999-12-31'", F::Date),
      stored("da", "'2024-02-29'", F::Date),
      stored("da", "'0000-00-00'", F::Date),
      {"TIMESTAMP'2024-01-02 03:04:05.123456'", F::Instant},
      // TIME: hours beyond a day, negative, fractions; a text.
      stored("tm", "'838:59:59'", F::Text),
      stored("tm", "'-838:59:59'", F::Text),
      stored("tm6", "'12:34:56.000001'", F::Text),
      stored("tm6", "'-00:00:00.5'", F::Text),
      // ENUM, SET, JSON.
      stored("en", "'b c'", F::Text),
      stored("en", "'é'", F::Text),
      stored("st", "'x,z'", F::Text),
      stored("st", "''", F::Text),
      stored("js", "'{\"a\": [1, 2.50, null], \"b\": \"é\"}'", F::Text),
      stored("js", "'12345678901234567890123456789012345678901'", F::Text),
      {"JSON_OBJECT('k', 'v\\\"q')", F::Text},
  };
  return table;
}

// ---- SQLite ---------------------------------------------------------------------------------

Table sqliteTable() {
  // SQLite needs no fixture-dependent types, so no fixture name is taken; the Sqlite3 client
  // carries its own. The columns cover one column with no declared type and one for each of the
  // four affinities below.
  Table table;
  // v has no type, so it keeps every storage class as it is given; the
  // others convert by their affinity.
  table.columns = {"v", "r REAL", "t TEXT", "n NUMERIC", "i INTEGER"};
  // Most cases are expressions, selected without a fixture row. Only the two CAST(X'..' AS TEXT)
  // cases carry a refusal, because their bytes (C3 28, and 61 FF 62) are not UTF-8 and std::string
  // reads must throw. "1e308 * 10" and its negation overflow a double and check the infinities,
  // since SQLite has no NaN. The stored cases at the end put one literal into a column of each
  // affinity. Each case's family states which typed read the converted value is compared through:
  // for example, the out-of-range integer text stored into column i is read as Float8, and
  // 'twelve' stored into i is read as Text.
  table.cases = {
      // INTEGER at the 64-bit limits.
      {"9223372036854775807", F::Integer},
      {"-9223372036854775808", F::Integer},
      {"0", F::Integer},
      {"-1", F::Integer},
      {"2147483648", F::Integer},
      // Booleans are the integers 1 and 0.
      {"TRUE", F::Boolean},
      {"2 < 1", F::Boolean},
      // REAL: signed zero, extremes, subnormals, infinities (SQLite has no
      // NaN: it stores NULL instead).
      {"0.1", F::Float8},
      {"0.1 + 0.2", F::Float8},
      {"-0.0", F::Float8},
      {"1.7976931348623157e308", F::Float8},
      {"2.2250738585072014e-308", F::Float8},
      {"4.9e-324", F::Float8},
      {"1e308 * 10", F::Float8},
      {"-1e308 * 10", F::Float8},
      {"9223372036854775807.0", F::Float8},
      {"1.0", F::Float8},
      {"123456789012.5", F::Float8},
      // TEXT: emoji, combining marks, NUL, invalid UTF-8, long.
      {"''", F::Text},
      {"'plain'", F::Text},
      {"'é😀👨\u200d👩\u200d👧'", F::Text},
      {"'e\u0301 שלום'", F::Text},
      {"char(97, 0, 98)", F::Text},
      {"char(0)", F::Text},
      {"'line1' || char(10) || char(13) || char(9) || char(1)", F::Text},
      {"'it''s \"quoted\" \\ back\\slash'", F::Text},
      {"'NULL'", F::Text},
      {"printf('%.*c', 100000, 'x')", F::Text},
      {"CAST(X'C328' AS TEXT)", F::Text, {}, F::Text, kNotUTF8},
      {"CAST(X'61FF62' AS TEXT)", F::Text, {}, F::Text, kNotUTF8},
      // BLOB: empty, every byte, a megabyte.
      {"X''", F::Bytes},
      {"X'00'", F::Bytes},
      {"X'" + everyByteHex() + "'", F::Bytes},
      {"zeroblob(1048576)", F::Bytes},
      {"NULL", F::Text},
      // Dates and times as SQLite's date functions write them (texts, UTC),
      // from 0001 to 9999, to the microsecond.
      {"'2024-01-02 03:04:05'", F::Instant},
      {"'2024-01-02 03:04:05.123456'", F::Instant},
      {"'0001-01-01 00:00:00'", F::Instant},
      {"'1969-12-31 23:59:59.999999'", F::Instant},
      {"'1677-09-21 00:12:43.145224'", F::Instant},
      {"'2262-04-11 23:47:16.854776'", F::Instant},
      {"'9999-12-31 23:59:59.999999'", F::Instant},
      {"datetime('2024-02-28 12:00:00', '+1 day')", F::Instant},
      {"date('2024-02-28', '+1 day')", F::Date},
      {"strftime('%Y-%m-%d %H:%M:%f', '2024-02-29 12:34:56.789')", F::Instant},
      // Every storage class in one column, and what the typed columns'
      // affinities make of values.
      stored("v", "42", F::Integer),
      stored("v", "-0.0", F::Float8),
      stored("v", "2.5", F::Float8),
      stored("v", "'text'", F::Text),
      stored("v", "char(120, 0, 121)", F::Text),
      stored("v", "X'00FF'", F::Bytes),
      stored("v", "NULL", F::Integer),
      stored("r", "3", F::Float8),
      stored("t", "3.25", F::Text),
      stored("n", "'12'", F::Integer),
      stored("n", "'1.5'", F::Float8),
      stored("n", "'1e400'", F::Float8),
      stored("i", "'9223372036854775808'", F::Float8),
      stored("i", "' 12 '", F::Integer),
      stored("i", "'twelve'", F::Text),
  };
  // Columns and cases go back together by value, and the client is expected to receive both in
  // this order, since case indices and column names are matched only by position and name.
  return table;
}

}  // namespace korvel::differential
