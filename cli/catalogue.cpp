#include "catalogue.h"

namespace korvel::cli {

namespace {

// psql's own choices: tables of the search path only, system schemas left
// out, "not null" spelt out. ECPG runs queries through a cursor, which these
// plain SELECTs allow.
constexpr std::string_view kPgTables =
    "SELECT n.nspname AS \"Schema\", c.relname AS \"Name\", "
    "CASE c.relkind WHEN 'r' THEN 'table' WHEN 'p' THEN 'partitioned table' END AS \"Type\", "
    "pg_catalog.pg_get_userbyid(c.relowner) AS \"Owner\" "
    "FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
    "WHERE c.relkind IN ('r', 'p') AND n.nspname <> 'pg_catalog' AND n.nspname <> 'information_schema' "
    "AND n.nspname !~ '^pg_toast' AND pg_catalog.pg_table_is_visible(c.oid) ORDER BY 1, 2";
constexpr std::string_view kPgColumns =
    "SELECT a.attname AS \"Column\", pg_catalog.format_type(a.atttypid, a.atttypmod) AS \"Type\", "
    "CASE WHEN a.attnotnull THEN 'not null' ELSE '' END AS \"Nullable\", "
    "pg_catalog.pg_get_expr(d.adbin, d.adrelid) AS \"Default\" "
    "FROM pg_catalog.pg_attribute a LEFT JOIN pg_catalog.pg_attrdef d "
    "ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
    "WHERE a.attrelid = $NAME::regclass AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum";
constexpr std::string_view kPgSchemas =
    "SELECT n.nspname AS \"Name\", pg_catalog.pg_get_userbyid(n.nspowner) AS \"Owner\" "
    "FROM pg_catalog.pg_namespace n WHERE n.nspname !~ '^pg_' AND n.nspname <> 'information_schema' ORDER BY 1";
constexpr std::string_view kPgDatabases =
    "SELECT d.datname AS \"Name\", pg_catalog.pg_get_userbyid(d.datdba) AS \"Owner\", "
    "pg_catalog.pg_encoding_to_char(d.encoding) AS \"Encoding\" FROM pg_catalog.pg_database d ORDER BY 1";
constexpr std::string_view kPgTableNames =
    "SELECT c.relname FROM pg_catalog.pg_class c WHERE c.relkind IN ('r', 'p', 'v', 'm', 'f') "
    "AND pg_catalog.pg_table_is_visible(c.oid) ORDER BY 1";

// SQLite: one database per file, with attached ones as its schemas.
constexpr std::string_view kSQLiteTables =
    "SELECT name AS \"Name\", type AS \"Type\" FROM sqlite_schema "
    "WHERE type IN ('table', 'view') AND name NOT LIKE 'sqlite_%' ORDER BY name";
constexpr std::string_view kSQLiteColumns =
    "SELECT name AS \"Column\", type AS \"Type\", CASE WHEN \"notnull\" THEN 'not null' ELSE '' END AS \"Nullable\", "
    "dflt_value AS \"Default\" FROM pragma_table_info($NAME) ORDER BY cid";
constexpr std::string_view kSQLiteSchemas =
    "SELECT name AS \"Name\", file AS \"File\" FROM pragma_database_list ORDER BY seq";
constexpr std::string_view kSQLiteTableNames =
    "SELECT name FROM sqlite_schema WHERE type IN ('table', 'view') ORDER BY name";

// MySQL and MariaDB: the tables of the current database; the server's
// databases are what the others call schemas, so \dn has nothing to add to
// \l. Backquoted names: double quotes make strings there.
constexpr std::string_view kMySQLTables =
    "SELECT table_name AS `Name`, CASE table_type WHEN 'VIEW' THEN 'view' ELSE 'table' END AS `Type` "
    "FROM information_schema.tables WHERE table_schema = DATABASE() ORDER BY 1";
constexpr std::string_view kMySQLColumns =
    "SELECT column_name AS `Column`, column_type AS `Type`, "
    "CASE WHEN is_nullable = 'NO' THEN 'not null' ELSE '' END AS `Nullable`, column_default AS `Default` "
    "FROM information_schema.columns WHERE table_schema = DATABASE() AND table_name = $NAME "
    "ORDER BY ordinal_position";
constexpr std::string_view kMySQLDatabases =
    "SELECT schema_name AS `Name`, default_character_set_name AS `Encoding` FROM information_schema.schemata "
    "ORDER BY 1";
constexpr std::string_view kMySQLTableNames =
    "SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE() ORDER BY 1";

constexpr CatalogueQueries kCatalogues[] = {
    {"SQLite", kSQLiteTables, kSQLiteColumns, kSQLiteSchemas, {}, kSQLiteTableNames},
    {"Postgres", kPgTables, kPgColumns, kPgSchemas, kPgDatabases, kPgTableNames},
    {"ECPG", kPgTables, kPgColumns, kPgSchemas, kPgDatabases, kPgTableNames},
    {"MySQL", kMySQLTables, kMySQLColumns, {}, kMySQLDatabases, kMySQLTableNames},
};

}  // namespace

const CatalogueQueries* catalogueFor(std::string_view backend) {
  for (const CatalogueQueries& queries : kCatalogues)
    if (queries.backend == backend) return &queries;
  return nullptr;
}

std::string columnsQuery(const CatalogueQueries& queries, const std::string& quotedName) {
  std::string sql(queries.columns);
  const std::string_view marker = "$NAME";
  if (std::size_t at = sql.find(marker); at != std::string::npos) sql.replace(at, marker.size(), quotedName);
  return sql;
}

}  // namespace korvel::cli
