/*
 * Answers psql-style catalogue commands (listing objects, describing one relation, reporting the
 * connection, and giving names for completion) by picking the backend's row of SQL texts and
 * filling its markers. queriesFor matches client.backendName() against the Queries table, where
 * ECPG shares every Postgres text; replaced then substitutes $PATTERN, $NAME, $OID or $NAMES with
 * text from likePattern, client.quoteString or an earlier result row. Results go to
 * Session::writeResult with a ResultLayout title and footer lines, and footer lines come from
 * firstColumn. SQLite's check constraints are not in its catalogue, so checkClauses parses them
 * out of the stored CREATE TABLE text. Every LIKE here uses ESCAPE '!', which is the escape
 * likePattern writes.
 */
#include "catalogue.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <fmt/format.h>

#include "session.h"

namespace korvel::cli {

namespace {

// ---- PostgreSQL (Postgres and ECPG) ---------------------------------------------
//
// psql's own choices: objects of the search path only, system schemas left
// out, "not null" spelt out. ECPG runs queries through a cursor, which these
// plain SELECTs allow. $PATTERN is a quoted LIKE pattern, $OID the relation.

constexpr std::string_view kPgRelationKind =
    "CASE c.relkind WHEN 'r' THEN 'table' WHEN 'v' THEN 'view' WHEN 'm' THEN 'materialized view' "
    "WHEN 'i' THEN 'index' WHEN 'S' THEN 'sequence' WHEN 'f' THEN 'foreign table' WHEN 'p' THEN 'partitioned table' "
    "WHEN 'I' THEN 'partitioned index' END";
// The filter shared by the relation and index lists: it leaves out system and TOAST schemas, keeps
// only relations that the search path makes visible, and matches the name against the escaped
// pattern.
constexpr std::string_view kPgVisible =
    "n.nspname <> 'pg_catalog' AND n.nspname <> 'information_schema' AND n.nspname !~ '^pg_toast' "
    "AND pg_catalog.pg_table_is_visible(c.oid) AND c.relname LIKE $PATTERN ESCAPE '!'";

// Builds a relation list for the relkind letters in `kinds`, which must already be a quoted SQL
// list; for example "'r', 'p'" lists tables and partitioned tables. Rows are sorted by schema,
// then name.
std::string pgRelations(std::string_view kinds) {
  return fmt::format(
      "SELECT n.nspname AS \"Schema\", c.relname AS \"Name\", {} AS \"Type\", "
      "pg_catalog.pg_get_userbyid(c.relowner) AS \"Owner\" "
      "FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
      "WHERE c.relkind IN ({}) AND {} ORDER BY 1, 2",
      kPgRelationKind, kinds, kPgVisible);
}

// Built once at static initialisation. It joins pg_index on indexrelid and pg_class a second time
// on indrelid to add the indexed table's name as a fifth column.
const std::string kPgIndexes = fmt::format(
    "SELECT n.nspname AS \"Schema\", c.relname AS \"Name\", {} AS \"Type\", "
    "pg_catalog.pg_get_userbyid(c.relowner) AS \"Owner\", t.relname AS \"Table\" "
    "FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
    "JOIN pg_catalog.pg_index i ON i.indexrelid = c.oid JOIN pg_catalog.pg_class t ON t.oid = i.indrelid "
    "WHERE c.relkind IN ('i', 'I') AND {} ORDER BY 1, 2",
    kPgRelationKind, kPgVisible);

// Sorting on column 4 as well as schema and name keeps overloads of one function name in order of
// their argument types.
constexpr std::string_view kPgFunctions =
    "SELECT n.nspname AS \"Schema\", p.proname AS \"Name\", "
    "pg_catalog.pg_get_function_result(p.oid) AS \"Result data type\", "
    "pg_catalog.pg_get_function_arguments(p.oid) AS \"Argument data types\", "
    "CASE p.prokind WHEN 'a' THEN 'agg' WHEN 'w' THEN 'window' WHEN 'p' THEN 'proc' ELSE 'func' END AS \"Type\" "
    "FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace n ON n.oid = p.pronamespace "
    "WHERE pg_catalog.pg_function_is_visible(p.oid) AND n.nspname <> 'pg_catalog' "
    "AND n.nspname <> 'information_schema' AND p.proname LIKE $PATTERN ESCAPE '!' ORDER BY 1, 2, 4";

// concat_ws skips NULLs, so a CASE without a match adds nothing and only the attributes that apply
// are listed. Roles whose names begin with pg_ are left out.
constexpr std::string_view kPgRoles =
    "SELECT r.rolname AS \"Role name\", "
    "concat_ws(', ', CASE WHEN r.rolsuper THEN 'Superuser' END, CASE WHEN NOT r.rolinherit THEN 'No inheritance' END, "
    "CASE WHEN r.rolcreaterole THEN 'Create role' END, CASE WHEN r.rolcreatedb THEN 'Create DB' END, "
    "CASE WHEN NOT r.rolcanlogin THEN 'Cannot login' END, CASE WHEN r.rolreplication THEN 'Replication' END, "
    "CASE WHEN r.rolbypassrls THEN 'Bypass RLS' END) AS \"Attributes\", "
    "ARRAY(SELECT b.rolname FROM pg_catalog.pg_auth_members m JOIN pg_catalog.pg_roles b ON m.roleid = b.oid "
    "WHERE m.member = r.oid ORDER BY 1)::text AS \"Member of\" "
    "FROM pg_catalog.pg_roles r WHERE r.rolname !~ '^pg_' AND r.rolname LIKE $PATTERN ESCAPE '!' ORDER BY 1";

// Schemas whose names begin with pg_ are left out, as is information_schema.
constexpr std::string_view kPgSchemas =
    "SELECT n.nspname AS \"Name\", pg_catalog.pg_get_userbyid(n.nspowner) AS \"Owner\" "
    "FROM pg_catalog.pg_namespace n WHERE n.nspname !~ '^pg_' AND n.nspname <> 'information_schema' "
    "AND n.nspname LIKE $PATTERN ESCAPE '!' ORDER BY 1";

// Lists every database in the cluster, with its owner and encoding name, not only the current one.
constexpr std::string_view kPgDatabases =
    "SELECT d.datname AS \"Name\", pg_catalog.pg_get_userbyid(d.datdba) AS \"Owner\", "
    "pg_catalog.pg_encoding_to_char(d.encoding) AS \"Encoding\" FROM pg_catalog.pg_database d "
    "WHERE d.datname LIKE $PATTERN ESCAPE '!' ORDER BY 1";

// The relation of a name as the search path finds it, or no row.
constexpr std::string_view kPgRelation =
    "SELECT c.oid::text, n.nspname, c.relname, c.relkind::text FROM pg_catalog.pg_class c "
    "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE c.oid = pg_catalog.to_regclass($NAME)";

// attnum > 0 skips system columns, and dropped columns stay in pg_attribute until the table is
// rewritten, so they are filtered out. The LEFT JOIN keeps columns that have no default, giving a
// NULL Default.
constexpr std::string_view kPgColumns =
    "SELECT a.attname AS \"Column\", pg_catalog.format_type(a.atttypid, a.atttypmod) AS \"Type\", "
    "CASE WHEN a.attnotnull THEN 'not null' ELSE '' END AS \"Nullable\", "
    "pg_catalog.pg_get_expr(d.adbin, d.adrelid) AS \"Default\" "
    "FROM pg_catalog.pg_attribute a LEFT JOIN pg_catalog.pg_attrdef d "
    "ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
    "WHERE a.attrelid = $OID AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum";

// One footer line per index: the quoted name, its kind, the part of pg_get_indexdef after " USING
// ", and INVALID when the index is not valid. The primary key sorts first.
constexpr std::string_view kPgIndexLines =
    "SELECT '\"' || c2.relname || '\"' || CASE WHEN i.indisprimary THEN ' PRIMARY KEY,' "
    "WHEN con.contype = 'u' THEN ' UNIQUE CONSTRAINT,' WHEN i.indisunique THEN ' UNIQUE,' ELSE '' END || ' ' || "
    "substring(pg_catalog.pg_get_indexdef(i.indexrelid, 0, true) from ' USING (.*)$') || "
    "CASE WHEN NOT i.indisvalid THEN ' INVALID' ELSE '' END "
    "FROM pg_catalog.pg_index i JOIN pg_catalog.pg_class c2 ON c2.oid = i.indexrelid "
    "LEFT JOIN pg_catalog.pg_constraint con ON con.conrelid = i.indrelid AND con.conindid = i.indexrelid "
    "AND con.contype IN ('p', 'u', 'x') WHERE i.indrelid = $OID ORDER BY i.indisprimary DESC, c2.relname";

// One footer line per check constraint, holding its name and the definition the server rebuilds.
constexpr std::string_view kPgCheckLines =
    "SELECT '\"' || conname || '\" ' || pg_catalog.pg_get_constraintdef(oid, true) FROM pg_catalog.pg_constraint "
    "WHERE conrelid = $OID AND contype = 'c' ORDER BY conname";

// One footer line per foreign key declared on this relation.
constexpr std::string_view kPgForeignKeyLines =
    "SELECT '\"' || conname || '\" ' || pg_catalog.pg_get_constraintdef(oid, true) FROM pg_catalog.pg_constraint "
    "WHERE conrelid = $OID AND contype = 'f' ORDER BY conname";

// Selects keys of other tables whose confrelid points at this one. The regclass cast prints each
// referencing table's name as the search path would show it.
constexpr std::string_view kPgReferencedByLines =
    "SELECT 'TABLE \"' || conrelid::pg_catalog.regclass::text || '\" CONSTRAINT \"' || conname || '\" ' || "
    "pg_catalog.pg_get_constraintdef(oid, true) FROM pg_catalog.pg_constraint "
    "WHERE confrelid = $OID AND contype = 'f' ORDER BY conname";

// $OID arrives as the id's text, so it is cast back to oid here.
constexpr std::string_view kPgViewDefinition = "SELECT pg_catalog.pg_get_viewdef($OID::pg_catalog.oid, true)";

// Completion names: tables, partitioned tables, views, materialised views and foreign tables
// visible on the search path.
constexpr std::string_view kPgTableNames =
    "SELECT c.relname FROM pg_catalog.pg_class c WHERE c.relkind IN ('r', 'p', 'v', 'm', 'f') "
    "AND pg_catalog.pg_table_is_visible(c.oid) ORDER BY 1";

// $NAMES is a list of quoted, lowercased names, and lower(relname) matches them whatever case the
// relation has. DISTINCT merges a column name shared by several tables.
constexpr std::string_view kPgColumnNames =
    "SELECT DISTINCT a.attname FROM pg_catalog.pg_attribute a JOIN pg_catalog.pg_class c ON c.oid = a.attrelid "
    "WHERE a.attnum > 0 AND NOT a.attisdropped AND pg_catalog.pg_table_is_visible(c.oid) "
    "AND lower(c.relname) IN ($NAMES) ORDER BY 1";

// psql's: the address the server took the connection on, or its socket.
// Only the privileged may read the socket directories (pg_settings leaves
// the row out for others): the client's setting names it then.
constexpr std::string_view kPgFacts =
    "SELECT pg_catalog.current_database(), session_user::text, pg_catalog.host(pg_catalog.inet_server_addr()), "
    "pg_catalog.inet_server_port()::text, (SELECT pg_catalog.split_part(setting, ',', 1) FROM pg_catalog.pg_settings "
    "WHERE name = 'unix_socket_directories'), pg_catalog.current_setting('port'), '', ''";

// ---- MySQL and MariaDB -------------------------------------------------------------
//
// The objects of the current database; the server's databases are what the
// others call schemas. Backquoted names: double quotes make strings there.

constexpr std::string_view kMyRelations =
    "SELECT table_name AS `Name`, CASE table_type WHEN 'VIEW' THEN 'view' WHEN 'SEQUENCE' THEN 'sequence' "
    "ELSE 'table' END AS `Type` FROM information_schema.tables WHERE table_schema = DATABASE() "
    "AND table_name LIKE $PATTERN ESCAPE '!' ORDER BY 1";
// Counts both 'BASE TABLE' and 'SYSTEM VERSIONED' as tables, the same two values that
// relationTitle titles as "Table".
constexpr std::string_view kMyTables =
    "SELECT table_name AS `Name`, 'table' AS `Type` FROM information_schema.tables WHERE table_schema = DATABASE() "
    "AND table_type IN ('BASE TABLE', 'SYSTEM VERSIONED') AND table_name LIKE $PATTERN ESCAPE '!' ORDER BY 1";
// Keeps only rows whose table_type is VIEW and labels each 'view'.
constexpr std::string_view kMyViews =
    "SELECT table_name AS `Name`, 'view' AS `Type` FROM information_schema.tables WHERE table_schema = DATABASE() "
    "AND table_type = 'VIEW' AND table_name LIKE $PATTERN ESCAPE '!' ORDER BY 1";
// information_schema.statistics has one row per indexed column; grouping by table and index gives
// one row per index.
constexpr std::string_view kMyIndexes =
    "SELECT index_name AS `Name`, 'index' AS `Type`, table_name AS `Table` FROM information_schema.statistics "
    "WHERE table_schema = DATABASE() AND index_name LIKE $PATTERN ESCAPE '!' GROUP BY table_name, index_name "
    "ORDER BY 1, 3";
// Parameters are joined in ordinal order. ordinal_position > 0 drops the row at position 0, which
// describes a function's return value rather than an argument.
constexpr std::string_view kMyFunctions =
    "SELECT r.routine_name AS `Name`, r.dtd_identifier AS `Result data type`, "
    "(SELECT GROUP_CONCAT(CONCAT_WS(' ', p.parameter_mode, p.parameter_name, p.dtd_identifier) "
    "ORDER BY p.ordinal_position SEPARATOR ', ') FROM information_schema.parameters p "
    "WHERE p.specific_schema = r.routine_schema AND p.specific_name = r.specific_name AND p.ordinal_position > 0) "
    "AS `Argument data types`, CASE r.routine_type WHEN 'PROCEDURE' THEN 'proc' ELSE 'func' END AS `Type` "
    "FROM information_schema.routines r WHERE r.routine_schema = DATABASE() "
    "AND r.routine_name LIKE $PATTERN ESCAPE '!' ORDER BY 1";
// mysql.user is for the privileged only; information_schema shows every
// account to them, and a user's own to everyone else. Grantees read
// 'name'@'host'.
constexpr std::string_view kMyRoles =
    "SELECT DISTINCT SUBSTRING(grantee, 2, LOCATE('''@''', grantee) - 2) AS `Role name`, "
    "SUBSTRING(grantee, LOCATE('''@''', grantee) + 3, CHAR_LENGTH(grantee) - LOCATE('''@''', grantee) - 3) AS `Host` "
    "FROM information_schema.user_privileges "
    "WHERE SUBSTRING(grantee, 2, LOCATE('''@''', grantee) - 2) LIKE $PATTERN ESCAPE '!' ORDER BY 1, 2";
// Lists every database (what MySQL calls a schema) with its default character set as the encoding.
constexpr std::string_view kMyDatabases =
    "SELECT schema_name AS `Name`, default_character_set_name AS `Encoding` FROM information_schema.schemata "
    "WHERE schema_name LIKE $PATTERN ESCAPE '!' ORDER BY 1";

// MySQL has no object id, so the table name fills the id column as well as the name column. The
// MySQL footer queries use $NAME and not $OID.
constexpr std::string_view kMyRelation =
    "SELECT table_name, table_schema, table_name, table_type FROM information_schema.tables "
    "WHERE table_schema = DATABASE() AND table_name = $NAME";
// column_type carries lengths and modifiers; is_nullable 'NO' becomes 'not null' to match the
// other backends' output.
constexpr std::string_view kMyColumns =
    "SELECT column_name AS `Column`, column_type AS `Type`, "
    "CASE WHEN is_nullable = 'NO' THEN 'not null' ELSE '' END AS `Nullable`, column_default AS `Default` "
    "FROM information_schema.columns WHERE table_schema = DATABASE() AND table_name = $NAME "
    "ORDER BY ordinal_position";
// One line per index, with its columns joined in seq_in_index order. MySQL names the primary key
// 'PRIMARY', and the boolean ORDER BY puts it first.
constexpr std::string_view kMyIndexLines =
    "SELECT CONCAT('\"', index_name, '\"', CASE WHEN index_name = 'PRIMARY' THEN ' PRIMARY KEY,' "
    "WHEN non_unique = 0 THEN ' UNIQUE,' ELSE '' END, ' ', LOWER(index_type), ' (', "
    "GROUP_CONCAT(column_name ORDER BY seq_in_index SEPARATOR ', '), ')') FROM information_schema.statistics "
    "WHERE table_schema = DATABASE() AND table_name = $NAME GROUP BY index_name, non_unique, index_type "
    "ORDER BY index_name = 'PRIMARY' DESC, index_name";
// One footer line per check constraint, with its clause wrapped in CHECK ( ).
constexpr std::string_view kMyCheckLines =
    "SELECT CONCAT('\"', constraint_name, '\" CHECK (', check_clause, ')') FROM information_schema.check_constraints "
    "WHERE constraint_schema = DATABASE() AND table_name = $NAME ORDER BY constraint_name";
// Only key_column_usage rows with a referenced table belong to foreign keys. Grouping per
// constraint joins the columns of a key that spans several columns into one line.
constexpr std::string_view kMyForeignKeyLines =
    "SELECT CONCAT('\"', constraint_name, '\" FOREIGN KEY (', "
    "GROUP_CONCAT(column_name ORDER BY ordinal_position SEPARATOR ', '), ') REFERENCES ', referenced_table_name, '(', "
    "GROUP_CONCAT(referenced_column_name ORDER BY ordinal_position SEPARATOR ', '), ')') "
    "FROM information_schema.key_column_usage WHERE table_schema = DATABASE() AND table_name = $NAME "
    "AND referenced_table_name IS NOT NULL GROUP BY constraint_name, referenced_table_name ORDER BY constraint_name";
// The same shape as the foreign-key lines, but chosen by referenced table, with the referencing
// table named first.
constexpr std::string_view kMyReferencedByLines =
    "SELECT CONCAT('TABLE \"', table_name, '\" CONSTRAINT \"', constraint_name, '\" FOREIGN KEY (', "
    "GROUP_CONCAT(column_name ORDER BY ordinal_position SEPARATOR ', '), ') REFERENCES ', referenced_table_name, '(', "
    "GROUP_CONCAT(referenced_column_name ORDER BY ordinal_position SEPARATOR ', '), ')') "
    "FROM information_schema.key_column_usage WHERE referenced_table_schema = DATABASE() "
    "AND referenced_table_name = $NAME GROUP BY table_name, constraint_name, referenced_table_name "
    "ORDER BY table_name, constraint_name";
// Reads the view's body text from information_schema.views.
constexpr std::string_view kMyViewDefinition =
    "SELECT view_definition FROM information_schema.views WHERE table_schema = DATABASE() AND table_name = $NAME";

// Completion names: every table and view in the current database.
constexpr std::string_view kMyTableNames =
    "SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE() ORDER BY 1";
// Matches names in lowercase, as the Postgres text does, against the quoted list in $NAMES.
constexpr std::string_view kMyColumnNames =
    "SELECT DISTINCT column_name FROM information_schema.columns WHERE table_schema = DATABASE() "
    "AND lower(table_name) IN ($NAMES) ORDER BY 1";

// The server's own name for itself and the port it listens on; a
// connection over the socket shows as "localhost" in the process list.
constexpr std::string_view kMyFacts =
    "SELECT COALESCE(DATABASE(), ''), SUBSTRING_INDEX(USER(), '@', 1), @@hostname, CAST(@@port AS CHAR), "
    "COALESCE(@@socket, ''), (SELECT host FROM information_schema.processlist WHERE id = CONNECTION_ID()), '', ''";

// ---- SQLite ----------------------------------------------------------------------
//
// One database per file, with attached ones as its schemas and databases.

constexpr std::string_view kLiteRelations =
    "SELECT name AS \"Name\", type AS \"Type\" FROM sqlite_schema WHERE type IN ('table', 'view') "
    "AND name NOT LIKE 'sqlite!_%' ESCAPE '!' AND name LIKE $PATTERN ESCAPE '!' ORDER BY name";
// With ESCAPE '!' the '_' in 'sqlite!_%' is literal, so only internal tables whose names begin
// with "sqlite_" are left out; unescaped, '_' would match any character.
constexpr std::string_view kLiteTables =
    "SELECT name AS \"Name\", type AS \"Type\" FROM sqlite_schema WHERE type = 'table' "
    "AND name NOT LIKE 'sqlite!_%' ESCAPE '!' AND name LIKE $PATTERN ESCAPE '!' ORDER BY name";
// Views are matched by name only; the sqlite_ exclusion is applied just to tables.
constexpr std::string_view kLiteViews =
    "SELECT name AS \"Name\", type AS \"Type\" FROM sqlite_schema WHERE type = 'view' "
    "AND name LIKE $PATTERN ESCAPE '!' ORDER BY name";
// tbl_name gives the indexed table as the third column, as the other backends' index lists do.
constexpr std::string_view kLiteIndexes =
    "SELECT name AS \"Name\", type AS \"Type\", tbl_name AS \"Table\" FROM sqlite_schema WHERE type = 'index' "
    "AND name LIKE $PATTERN ESCAPE '!' ORDER BY name";
constexpr std::string_view kLiteFunctions =
    "SELECT DISTINCT name AS \"Name\", CASE type WHEN 'a' THEN 'agg' WHEN 'w' THEN 'window' ELSE 'func' END AS "
    "\"Type\", narg AS \"Arguments\" FROM pragma_function_list WHERE name LIKE $PATTERN ESCAPE '!' ORDER BY 1, 3";
// The main, temp and attached databases, in the order given by their seq numbers.
constexpr std::string_view kLiteDatabases =
    "SELECT name AS \"Name\", file AS \"File\" FROM pragma_database_list WHERE name LIKE $PATTERN ESCAPE '!' "
    "ORDER BY seq";

// SQLite has no object id, so the name serves as id. The schema is the literal 'main' or 'temp',
// depending on which of the two schema tables held the name.
constexpr std::string_view kLiteRelation =
    "SELECT name, 'main', name, type FROM sqlite_schema WHERE name = $NAME AND type IN ('table', 'view') "
    "UNION ALL SELECT name, 'temp', name, type FROM sqlite_temp_schema WHERE name = $NAME "
    "AND type IN ('table', 'view')";
constexpr std::string_view kLiteColumns =
    "SELECT name AS \"Column\", type AS \"Type\", CASE WHEN \"notnull\" THEN 'not null' ELSE '' END AS \"Nullable\", "
    "dflt_value AS \"Default\" FROM pragma_table_info($NAME) ORDER BY cid";
// A rowid table's INTEGER PRIMARY KEY has no index of its own: its key is
// shown from the columns.
constexpr std::string_view kLiteIndexLines =
    "SELECT 'PRIMARY KEY (' || group_concat(name, ', ') || ')' FROM "
    "(SELECT name FROM pragma_table_info($NAME) WHERE pk > 0 ORDER BY pk) "
    "HAVING count(*) > 0 AND NOT EXISTS (SELECT 1 FROM pragma_index_list($NAME) WHERE origin = 'pk') "
    "UNION ALL SELECT * FROM (SELECT '\"' || il.name || '\"' || CASE WHEN il.origin = 'pk' THEN ' PRIMARY KEY,' "
    "WHEN il.origin = 'u' THEN ' UNIQUE CONSTRAINT,' WHEN il.\"unique\" THEN ' UNIQUE,' ELSE '' END || ' (' || "
    "(SELECT group_concat(coalesce(ii.name, '<expression>'), ', ') FROM pragma_index_info(il.name) ii) || ')' || "
    "CASE WHEN il.partial THEN ' (partial)' ELSE '' END FROM pragma_index_list($NAME) il "
    "ORDER BY il.origin = 'pk' DESC, il.name)";
constexpr std::string_view kLiteForeignKeyLines =
    "SELECT 'FOREIGN KEY (' || group_concat(\"from\", ', ') || ') REFERENCES ' || \"table\" || '(' || "
    "group_concat(coalesce(\"to\", '?'), ', ') || ')' FROM pragma_foreign_key_list($NAME) GROUP BY id ORDER BY id";
// Scans the foreign keys of every table for ones that name this table. COLLATE NOCASE compares the
// names without regard to case.
constexpr std::string_view kLiteReferencedByLines =
    "SELECT 'TABLE \"' || m.name || '\" FOREIGN KEY (' || group_concat(f.\"from\", ', ') || ') REFERENCES ' || "
    "f.\"table\" || '(' || group_concat(coalesce(f.\"to\", '?'), ', ') || ')' "
    "FROM sqlite_schema m JOIN pragma_foreign_key_list(m.name) f WHERE m.type = 'table' "
    "AND f.\"table\" = $NAME COLLATE NOCASE GROUP BY m.name, f.id ORDER BY m.name";
// Feeds checkClauses, since SQLite keeps check constraints only inside this text.
constexpr std::string_view kLiteTableSQL = "SELECT sql FROM sqlite_schema WHERE type = 'table' AND name = $NAME";
// A view's body is its stored CREATE VIEW statement.
constexpr std::string_view kLiteViewDefinition = "SELECT sql FROM sqlite_schema WHERE type = 'view' AND name = $NAME";

// Completion names: tables and views of the main database.
constexpr std::string_view kLiteTableNames =
    "SELECT name FROM sqlite_schema WHERE type IN ('table', 'view') ORDER BY name";
constexpr std::string_view kLiteColumnNames =
    "SELECT DISTINCT p.name FROM sqlite_schema m JOIN pragma_table_info(m.name) p "
    "WHERE m.type IN ('table', 'view') AND lower(m.name) IN ($NAMES) ORDER BY 1";

// Keeps the eight-column shape of every facts query. For SQLite, connectionFacts reads only column
// 0 and columns 6 and 7: the main database's file and the library version.
constexpr std::string_view kLiteFacts =
    "SELECT 'main', '', '', '', '', '', (SELECT file FROM pragma_database_list WHERE name = 'main'), sqlite_version()";

// ---- The table ------------------------------------------------------------------

struct Queries {
  // Matched exactly against client.backendName() by queriesFor.
  std::string_view backend;
  // One list query per CatalogueList value. An empty view means the backend has no such list, and
  // listCatalogue throws the matching reason below instead.
  std::string_view relations, tables, views, indexes, functions, roles, schemas, databases;
  // Why an empty list query has nothing to ask, for the error.
  std::string_view noRoles, noSchemas;
  // \d NAME: the relation (id, schema, name, kind), its columns and footers.
  std::string_view relation, columns, indexLines, checkLines, foreignKeyLines, referencedByLines, viewDefinition;
  // tableNames and columnNames serve completion, and facts serves connectionFacts with eight
  // columns read by position.
  std::string_view tableNames, columnNames, facts;
};

// These strings must be defined before kPostgres. Its string_views point into them, and within one
// file dynamic initialisation runs in order of definition.
const std::string kPgAllRelations = pgRelations("'r', 'p', 'v', 'm', 'S', 'f'");
const std::string kPgTables = pgRelations("'r', 'p'");
const std::string kPgViews = pgRelations("'v'");

// Positional aggregate initialisation, so the order must follow the Queries fields. The two {} are
// noRoles and noSchemas, which stay empty because Postgres has both lists.
const Queries kPostgres = {"Postgres",      kPgAllRelations,  kPgTables,         kPgViews,         kPgIndexes,
                           kPgFunctions,    kPgRoles,         kPgSchemas,        kPgDatabases,     {},
                           {},              kPgRelation,      kPgColumns,        kPgIndexLines,    kPgCheckLines,
                           kPgForeignKeyLines, kPgReferencedByLines, kPgViewDefinition, kPgTableNames, kPgColumnNames,
                           kPgFacts};

// The ECPG row copies kPostgres's views, and that works because kPostgres is defined, and so
// initialised, above. SQLite uses its database list for schemas too. MySQL's schemas stay empty,
// so \dn raises its message.
const Queries kQueries[] = {
    {"SQLite", kLiteRelations, kLiteTables, kLiteViews, kLiteIndexes, kLiteFunctions, {}, kLiteDatabases,
     kLiteDatabases, "SQLite has no users or roles", {}, kLiteRelation, kLiteColumns, kLiteIndexLines, {},
     kLiteForeignKeyLines, kLiteReferencedByLines, kLiteViewDefinition, kLiteTableNames, kLiteColumnNames,
     kLiteFacts},
    kPostgres,
    {"ECPG", kPostgres.relations, kPostgres.tables, kPostgres.views, kPostgres.indexes, kPostgres.functions,
     kPostgres.roles, kPostgres.schemas, kPostgres.databases, {}, {}, kPostgres.relation, kPostgres.columns,
     kPostgres.indexLines, kPostgres.checkLines, kPostgres.foreignKeyLines, kPostgres.referencedByLines,
     kPostgres.viewDefinition, kPostgres.tableNames, kPostgres.columnNames, kPostgres.facts},
    {"MySQL", kMyRelations, kMyTables, kMyViews, kMyIndexes, kMyFunctions, kMyRoles, {}, kMyDatabases, {},
     "MySQL has no schemas apart from its databases: \\l lists them", kMyRelation, kMyColumns, kMyIndexLines,
     kMyCheckLines, kMyForeignKeyLines, kMyReferencedByLines, kMyViewDefinition, kMyTableNames, kMyColumnNames,
     kMyFacts},
};

// A linear search by exact name; the first matching row wins.
const Queries& queriesFor(std::string_view backend) {
  for (const Queries& queries : kQueries)
    if (queries.backend == backend) return queries;
  // A backend that has no row here makes every catalogue command fail with this message.
  throw std::runtime_error(fmt::format("korvel has no catalogue queries for the {} backend", backend));
}

// Replaces every occurrence. Each search resumes after the text just inserted, so a replacement
// that contains the marker is not expanded again. For example, ("a $X b $X", "$X", "1") gives "a 1
// b 1".
std::string replaced(std::string_view sql, std::string_view marker, std::string_view by) {
  std::string out(sql);
  for (std::size_t at = out.find(marker); at != std::string::npos; at = out.find(marker, at + by.size()))
    out.replace(at, marker.size(), by);
  return out;
}

// The first column of every row, as texts.
std::vector<std::string> firstColumn(Korvel& client, const std::string& sql) {
  // A statement that returns no row set yields an empty list.
  std::vector<std::string> texts;
  const StatementResult result = client.run(sql);
  if (!result.rows) return texts;
  // Skips rows that are not records, have no columns, or whose first value is NULL or empty. So a
  // section whose rows are all NULL counts as empty, and its heading is left out.
  for (const Value& row : *result.rows)
    if (const Record* record = row.asRecord(); record && record->size() > 0 && !(*record)[0].isNull() &&
                                               !(*record)[0].isEmpty())
      texts.push_back(valueText((*record)[0], ColumnFamily::Unknown, DisplayStyle::Postgres));
  return texts;
}

// Maps Postgres relkind letters, SQLite type names and MySQL table_type values to one heading.
// Anything unknown becomes "Relation".
std::string relationTitle(std::string_view kind) {
  if (kind == "r" || kind == "table" || kind == "BASE TABLE" || kind == "SYSTEM VERSIONED") return "Table";
  if (kind == "v" || kind == "view" || kind == "VIEW") return "View";
  if (kind == "m") return "Materialized view";
  if (kind == "i") return "Index";
  if (kind == "I") return "Partitioned index";
  if (kind == "S" || kind == "SEQUENCE") return "Sequence";
  if (kind == "f") return "Foreign table";
  if (kind == "p") return "Partitioned table";
  return "Relation";
}

// Materialised views count as views here, so \d shows their definition instead of the index and
// constraint footers.
bool isView(std::string_view kind) { return kind == "v" || kind == "m" || kind == "view" || kind == "VIEW"; }

// The index list shares the relation title. The return after the switch covers values outside the
// enum.
std::string_view listTitle(CatalogueList list) {
  switch (list) {
    case CatalogueList::Relations:
    case CatalogueList::Tables:
    case CatalogueList::Views:
    case CatalogueList::Indexes: return "List of relations";
    case CatalogueList::Functions: return "List of functions";
    case CatalogueList::Roles: return "List of roles";
    case CatalogueList::Schemas: return "List of schemas";
    case CatalogueList::Databases: return "List of databases";
  }
  return {};
}

}  // namespace

// Backquotes for MySQL, double quotes for the rest. An embedded quote is doubled, so a"b becomes
// "a""b".
std::string quotedName(std::string_view backend, std::string_view name) {
  const char quote = backend == "MySQL" ? '`' : '"';
  std::string out(1, quote);
  for (char c : name) {
    if (c == quote) out.push_back(quote);
    out.push_back(c);
  }
  out.push_back(quote);
  return out;
}

// Turns a psql-style pattern into LIKE syntax: * becomes %, ? becomes _, and double quotes are
// dropped but make what they enclose literal. For example, ("Foo*_x", true) gives "foo%!_x".
std::string likePattern(std::string_view pattern, bool foldCase) {
  std::string out;
  bool quoted = false;
  for (char c : pattern) {
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted && c == '*') {
      out.push_back('%');
    } else if (!quoted && c == '?') {
      out.push_back('_');
    } else {
      // Prefixes LIKE's wildcards and the escape character itself with '!', which every query
      // declares with ESCAPE '!'.
      if (c == '%' || c == '_' || c == '!') out.push_back('!');
      // Only unquoted characters are folded, so a quoted part still matches its exact case.
      out.push_back(foldCase && !quoted ? static_cast<char>(std::tolower(static_cast<unsigned char>(c))) : c);
    }
  }
  return out;
}

// Chooses the list query, fills $PATTERN with the LIKE pattern as a quoted literal, and writes the
// result under the list's title.
void listCatalogue(Session& session, CatalogueList list, std::string_view pattern) {
  Korvel& client = session.client();
  const Queries& queries = queriesFor(client.backendName());
  std::string_view sql;
  switch (list) {
    case CatalogueList::Relations: sql = queries.relations; break;
    case CatalogueList::Tables: sql = queries.tables; break;
    case CatalogueList::Views: sql = queries.views; break;
    case CatalogueList::Indexes: sql = queries.indexes; break;
    case CatalogueList::Functions: sql = queries.functions; break;
    case CatalogueList::Roles:
      // An empty query means the backend lacks that list. The error text is the row's stated
      // reason.
      if (queries.roles.empty()) throw std::runtime_error(std::string(queries.noRoles));
      sql = queries.roles;
      break;
    case CatalogueList::Schemas:
      if (queries.schemas.empty()) throw std::runtime_error(std::string(queries.noSchemas));
      sql = queries.schemas;
      break;
    case CatalogueList::Databases: sql = queries.databases; break;
  }
  // Postgres stores unquoted identifiers in lower case, so the pattern is folded to match them
  // there only.
  const bool fold = client.backendName() == "Postgres" || client.backendName() == "ECPG";
  // An empty pattern matches every name.
  const std::string like = pattern.empty() ? std::string("%") : likePattern(pattern, fold);
  ResultLayout layout;
  layout.title = std::string(listTitle(list));
  session.writeResult(client.run(replaced(sql, "$PATTERN", client.quoteString(like))), layout);
}

void describeRelation(Session& session, std::string_view name) {
  Korvel& client = session.client();
  const Queries& queries = queriesFor(client.backendName());
  const bool postgres = client.backendName() == "Postgres" || client.backendName() == "ECPG";
  // PostgreSQL reads the name as psql does (schema.name, "Quoted"); the
  // others take it as the table's own name.
  const std::string quoted = client.quoteString(name);
  // On Postgres, to_regclass parses the quoted text, so schema-qualified and double-quoted names
  // resolve through the search path. The other backends compare it with the stored name.
  const StatementResult found = client.run(replaced(queries.relation, "$NAME", quoted));
  if (!found.rows || found.rows->empty())
    throw std::runtime_error(fmt::format("Did not find any relation named \"{}\".", name));
  // Only the first row is used; every relation query returns id, schema, name and kind in that
  // order.
  const Record& relation = *(*found.rows)[0].asRecord();
  auto text = [&](std::size_t i) { return valueText(relation[i], ColumnFamily::Unknown, DisplayStyle::Postgres); };
  const std::string id = text(0), schema = text(1), relationName = text(2), kind = text(3);
  // $OID gets the id text unquoted, which is the oid's digits on Postgres. $NAME gets the user's
  // input on Postgres and the found name, quoted, elsewhere.
  auto fill = [&](std::string_view sql) {
    return replaced(replaced(sql, "$OID", id), "$NAME", postgres ? quoted : client.quoteString(relationName));
  };

  ResultLayout layout;
  // For example, a SQLite table gives the title: Table "main.items".
  layout.title = fmt::format("{} \"{}.{}\"", relationTitle(kind), schema, relationName);
  std::vector<std::string> footers;
  // Adds nothing when the backend has no query for the section or it returns no lines, so no
  // heading is ever left empty.
  auto section = [&](std::string_view heading, std::string_view sql) {
    if (sql.empty()) return;
    const std::vector<std::string> lines = firstColumn(client, fill(sql));
    if (lines.empty()) return;
    footers.emplace_back(heading);
    for (const std::string& line : lines) footers.push_back("    " + line);
  };
  // Views get only their definition. Other relations get the footer sections in the order of the
  // calls below.
  if (isView(kind)) {
    const std::vector<std::string> definition = firstColumn(client, fill(queries.viewDefinition));
    if (!definition.empty()) {
      footers.emplace_back("View definition:");
      // Only the first returned row of the definition is used, indented by one space.
      footers.push_back(" " + definition[0]);
    }
  } else {
    section("Indexes:", queries.indexLines);
    section("Check constraints:", queries.checkLines);
    // SQLite's row has no checkLines query, so the section call above adds nothing for it and the
    // checks come from parsing here.
    if (client.backendName() == "SQLite") {
      // SQLite's catalogue keeps check constraints only inside the table's SQL.
      const std::vector<std::string> created = firstColumn(client, fill(kLiteTableSQL));
      const std::vector<std::string> checks = created.empty() ? std::vector<std::string>() : checkClauses(created[0]);
      if (!checks.empty()) footers.emplace_back("Check constraints:");
      for (const std::string& check : checks) footers.push_back("    " + check);
    }
    section("Foreign-key constraints:", queries.foreignKeyLines);
    section("Referenced by:", queries.referencedByLines);
  }
  layout.footers = std::move(footers);
  // The column query runs last and is written with the title and footers gathered above.
  session.writeResult(client.run(fill(queries.columns)), layout);
}

namespace {

// The end of the quoted name or literal that starts at `i` (its closing
// quote's position + 1), SQLite's four quotes: '', "", `` and [].
std::size_t quotedEnd(std::string_view sql, std::size_t i) {
  // A '[' closes on ']', and any other quote closes on itself.
  const char close = sql[i] == '[' ? ']' : sql[i];
  for (std::size_t k = i + 1; k < sql.size(); ++k) {
    if (sql[k] != close) continue;
    // Bracketed names have no doubling rule, so only the other three quotes skip a doubled closing
    // character.
    if (close != ']' && k + 1 < sql.size() && sql[k + 1] == close) {
      ++k;  // a doubled quote stands for itself
      continue;
    }
    return k + 1;
  }
  // An unterminated quote runs to the end of the text.
  return sql.size();
}

bool isNameCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Compares case-insensitively against `word`, which must be upper case. It requires a word
// boundary on both sides, so "CHECKS" and "XCHECK" do not match.
bool wordAt(std::string_view sql, std::size_t i, std::string_view word) {
  if (i + word.size() > sql.size() || (i > 0 && isNameCharacter(sql[i - 1]))) return false;
  for (std::size_t k = 0; k < word.size(); ++k)
    if (std::toupper(static_cast<unsigned char>(sql[i + k])) != word[k]) return false;
  return i + word.size() == sql.size() || !isNameCharacter(sql[i + word.size()]);
}

std::size_t skipSpace(std::string_view sql, std::size_t i) {
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
  return i;
}

}  // namespace

// Scans CREATE TABLE text, skipping quoted text and comments so keywords inside them are ignored.
// It pairs the latest CONSTRAINT name with the next CHECK. For "t (a INT CONSTRAINT pos CHECK (a >
// 0), b INT CHECK (b < 9))" it gives "\"pos\" CHECK (a > 0)" and "CHECK (b < 9)".
std::vector<std::string> checkClauses(std::string_view sql) {
  std::vector<std::string> checks;
  std::string constraintName;
  for (std::size_t i = 0; i < sql.size();) {
    const char c = sql[i];
    if (c == '\'' || c == '"' || c == '`' || c == '[') {
      i = quotedEnd(sql, i);
    } else if (sql.substr(i, 2) == "--") {
      i = std::min(sql.find('\n', i), sql.size());
    } else if (sql.substr(i, 2) == "/*") {
      // An unterminated block comment takes the rest of the text.
      const std::size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else if (wordAt(sql, i, "CONSTRAINT")) {
      // 10 is the length of "CONSTRAINT"; the name starts at the next character that is not a
      // space.
      const std::size_t from = skipSpace(sql, i + 10);
      std::size_t to = from;
      if (to < sql.size() && (sql[to] == '"' || sql[to] == '`' || sql[to] == '[' || sql[to] == '\''))
        to = quotedEnd(sql, to);
      else
        while (to < sql.size() && isNameCharacter(sql[to])) ++to;
      // Quoted as psql shows a constraint's name, unless written quoted.
      constraintName = std::string(sql.substr(from, to - from));
      // A bare name such as pos is shown as "pos". One written quoted, such as [pos] or `pos`,
      // keeps its own quotes.
      if (!constraintName.empty() && isNameCharacter(constraintName[0]))
        constraintName = "\"" + constraintName + "\"";
      i = to;
    } else if (wordAt(sql, i, "CHECK")) {
      // 5 is the length of "CHECK". A CHECK not followed by '(' is passed over and scanning
      // resumes at that character.
      const std::size_t open = skipSpace(sql, i + 5);
      if (open >= sql.size() || sql[open] != '(') {
        i = open;
        continue;
      }
      // The expression, up to its balanced closing parenthesis.
      std::size_t k = open, depth = 0;
      // Parentheses inside quoted text do not count. quotedEnd's result is reduced by one because
      // the loop's ++k steps past it.
      for (; k < sql.size(); ++k) {
        if (sql[k] == '\'' || sql[k] == '"' || sql[k] == '`' || sql[k] == '[') {
          k = quotedEnd(sql, k) - 1;
        } else if (sql[k] == '(') {
          ++depth;
        } else if (sql[k] == ')' && --depth == 0) {
          break;
        }
      }
      // If the parentheses never balance, k reaches the end and the min clamps the clause to the
      // rest of the text.
      const std::string clause = "CHECK " + std::string(sql.substr(open, std::min(k + 1, sql.size()) - open));
      checks.push_back(constraintName.empty() ? clause : constraintName + " " + clause);
      constraintName.clear();
      i = k + 1;
    } else {
      // A comma ends a column or table constraint, so a name seen before it does not carry to a
      // later CHECK. Commas inside a check's parentheses are consumed by the inner loop.
      if (c == ',') constraintName.clear();
      ++i;
    }
  }
  return checks;
}

// Takes the client's database setting. "db@/run/postgresql:5432" gives the text after '@' up to
// the last ':', that is "/run/postgresql". A keyword string with "host=/run/postgresql port=5432"
// gives the text after "host=" up to a space or tab.
std::string settingSocketDirectory(std::string_view setting) {
  // "db@/run/postgresql:5432", or a keyword string's "host=/run/postgresql".
  if (const std::size_t at = setting.find("@/"); at != std::string_view::npos && setting.find('=') == std::string_view::npos) {
    const std::string_view rest = setting.substr(at + 1);
    return std::string(rest.substr(0, rest.rfind(':')));
  }
  if (const std::size_t key = setting.find("host=/"); key != std::string_view::npos) {
    const std::string_view rest = setting.substr(key + 5);
    return std::string(rest.substr(0, rest.find_first_of(" \t")));
  }
  // libpq's own default on Debian.
  return "/var/run/postgresql";
}

// Runs the backend's facts query and reads its single row by position: database, user, host, port,
// socket, a backend-specific value, file, version. Missing columns read as empty strings.
ConnectionFacts connectionFacts(Korvel& client) {
  const Queries& queries = queriesFor(client.backendName());
  const StatementResult result = client.run(queries.facts);
  // An engine that returns no row set, or an empty one, cannot be described.
  if (!result.rows || result.rows->empty()) throw std::runtime_error("the engine gave no connection facts");
  const Record& row = *(*result.rows)[0].asRecord();
  auto text = [&](std::size_t i) {
    return i < row.size() ? valueText(row[i], ColumnFamily::Unknown, DisplayStyle::Postgres) : std::string();
  };
  ConnectionFacts facts;
  facts.database = text(0);
  facts.user = text(1);
  // The processlist host in column 5 tells a socket connection from a TCP one. Only one of socket
  // or host is then filled, while the port always is.
  if (client.backendName() == "MySQL") {
    // Over the socket the server sees the client as "localhost"; over TCP as
    // its address and port.
    const bool socket = text(5) == "localhost";
    if (socket) facts.socket = text(4);
    else facts.host = text(2);
    facts.port = text(3);
  } else if (client.backendName() == "SQLite") {
    facts.file = text(6);
    facts.version = text(7);
  } else {
    facts.host = text(2);
    facts.port = text(3);
    // An empty host text means the connection is not over TCP. The socket directory from
    // pg_settings is then used, falling back to the client's own setting when that row is
    // unreadable.
    if (facts.host.empty()) {
      facts.socket = text(4);
      facts.port = text(5);
      if (facts.socket.empty()) facts.socket = settingSocketDirectory(client.database().value_or(""));
    }
  }
  return facts;
}

// SQLite reports its file, or "in memory" when the file is empty. Other backends use the socket
// sentence when a socket is known, and the host sentence otherwise. MySQL drops "in " before the
// socket path.
std::string connectionSentence(std::string_view backend, const ConnectionFacts& facts) {
  if (backend == "SQLite")
    return fmt::format("You are connected to database \"{}\" {} (SQLite {}).", facts.database,
                       facts.file.empty() ? std::string("in memory") : fmt::format("in file \"{}\"", facts.file),
                       facts.version);
  const std::string database =
      facts.database.empty() ? std::string("no database") : fmt::format("database \"{}\"", facts.database);
  if (!facts.socket.empty())
    return fmt::format("You are connected to {} as user \"{}\" via socket {}\"{}\" at port \"{}\".", database,
                       facts.user, backend == "MySQL" ? "" : "in ", facts.socket, facts.port);
  return fmt::format("You are connected to {} as user \"{}\" on host \"{}\" at port \"{}\".", database, facts.user,
                     facts.host, facts.port);
}

// Completion names: the first column of the backend's table-name query.
std::vector<std::string> catalogueTableNames(Korvel& client) {
  return firstColumn(client, std::string(queriesFor(client.backendName()).tableNames));
}

// An empty table list returns at once, so no query with an empty IN list is run. Each name is
// lowercased, passed through client.quoteString and joined with ", " into $NAMES.
std::vector<std::string> catalogueColumnNames(Korvel& client, const std::vector<std::string>& tables) {
  if (tables.empty()) return {};
  std::string names;
  for (const std::string& table : tables) {
    std::string lower = table;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!names.empty()) names += ", ";
    names += client.quoteString(lower);
  }
  return firstColumn(client, replaced(queriesFor(client.backendName()).columnNames, "$NAMES", names));
}

}  // namespace korvel::cli
