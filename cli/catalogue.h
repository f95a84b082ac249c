// What the catalogue meta commands (\d, \dt, \dv, \di, \df, \du, \dn, \l)
// and \conninfo ask each engine, and where tab completion gets the names of
// tables and columns.
//
// The SQL is picked by backend name: catalogues differ between engines far
// more than anything a client hook could hide, and each query is plain SQL
// run through Korvel::run, so what they show is what the engine says. A
// backend without a query for a command answers that the engine has no such
// thing, with the reason. MySQL's come from information_schema, SQLite's
// from sqlite_schema and its pragma functions, PostgreSQL's (Postgres and
// ECPG) from pg_catalog as psql asks it.
//
// Thread-safety: pure functions apart from the client they are given.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/korvel.h"

namespace korvel::cli {

class Session;

// The lists of objects, with an optional psql pattern (* for any text, ?
// for any character; PostgreSQL folds it to lower case unless it is in
// double quotes).
enum class CatalogueList { Relations, Tables, Views, Indexes, Functions, Roles, Schemas, Databases };

// Prints the list of a kind of object, under psql's title ("List of
// relations"). Raises std::runtime_error when the engine has no such thing.
void listCatalogue(Session& session, CatalogueList list, std::string_view pattern);

// Prints \d NAME as psql does: a title ("Table "public.fruit""), the columns
// (type, nullability, default), then the indexes, check constraints,
// foreign keys and the foreign keys that point at it (a view: its
// definition). Raises std::runtime_error "Did not find any relation named
// "NAME"." when there is none.
void describeRelation(Session& session, std::string_view name);

// What the engine says about the connection (\conninfo, \c).
struct ConnectionFacts {
  std::string database;  // empty: none (MySQL without a current database)
  std::string user;
  std::string host;  // a server's address or name; empty over a socket
  std::string port;
  std::string socket;  // the socket or its directory, when connected through one
  std::string file;    // SQLite: the main database's file (empty: in memory)
  std::string version;  // SQLite's version
};
ConnectionFacts connectionFacts(Korvel& client);
// The check constraints of an SQLite CREATE TABLE statement, as written:
// "CHECK (qty > 0)", with its name before it when it has one
// ("\"positive\" CHECK (qty > 0)", as psql shows it). Quotes and comments
// hide what they hold.
std::vector<std::string> checkClauses(std::string_view sql);

// The socket directory a PostgreSQL database setting names ("db@/dir:port",
// "host=/dir ..."), or libpq's default one.
std::string settingSocketDirectory(std::string_view setting);
// psql's \conninfo sentence for the facts: "You are connected to database
// "shop" as user "ann" on host "127.0.0.1" at port "5432"."
std::string connectionSentence(std::string_view backend, const ConnectionFacts& facts);

// Names for completion: the tables and views of the current database or
// search path, and the columns of the given tables (each once, in order).
std::vector<std::string> catalogueTableNames(Korvel& client);
std::vector<std::string> catalogueColumnNames(Korvel& client, const std::vector<std::string>& tables);

// A name quoted for the engine: "name" with quotes doubled, `name` on MySQL.
std::string quotedName(std::string_view backend, std::string_view name);

// A psql pattern as a LIKE pattern whose escape character is '!'.
std::string likePattern(std::string_view pattern, bool foldCase);

}  // namespace korvel::cli
