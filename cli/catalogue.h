// What the meta commands \dt, \d, \dn and \l ask each engine's catalogue,
// and where tab completion gets table names.
//
// The SQL is picked by backend name: catalogues differ between engines far
// more than anything a client hook could hide, and each query is plain SQL
// run through Korvel::run. A backend without an entry (or without one
// particular query) answers "not supported" for that command. Adding an
// engine means adding one entry to the table in catalogue.cpp; MySQL's comes
// from information_schema (TABLES, COLUMNS, SCHEMATA).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel::cli {

struct CatalogueQueries {
  std::string_view backend;
  // Each a query, or empty when the engine has no such thing. In `columns`,
  // the text $NAME stands for the relation's name as a quoted literal.
  std::string_view tables;      // \dt: the tables (and views)
  std::string_view columns;     // \d NAME: column, type, nullable, default
  std::string_view schemas;     // \dn
  std::string_view databases;   // \l
  std::string_view tableNames;  // tab completion: one column of names
};

// The queries of a backend, or nothing when korvel has none for it.
const CatalogueQueries* catalogueFor(std::string_view backend);

// The columns query with $NAME replaced by the quoted name.
std::string columnsQuery(const CatalogueQueries& queries, const std::string& quotedName);

}  // namespace korvel::cli
