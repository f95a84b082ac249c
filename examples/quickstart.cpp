// Korvel quick start: an SQLite database file, a table, a BLOB, a query.
#include <korvel/korvel.h>

#include <iostream>

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "quickstart.db";
  auto db = korvel::Korvel::create({.backend = "SQLite", .database = path});

  db->execute("CREATE TABLE IF NOT EXISTS fruit (id INTEGER PRIMARY KEY, name TEXT, price REAL, photo BLOB)");
  db->begin();
  db->execute("INSERT INTO fruit (name, price, photo) VALUES (", db->quote("pear"), ", ",
              db->quote(korvel::Value::float64(1.25)), ", ", korvel::Value::bytes("\x89PNG", 4), ")");
  db->commit();

  for (const korvel::Value& row : db->query("SELECT id, name, price, length(photo) AS size FROM fruit")) {
    // Checked conversions: the same on every backend, and an exception
    // naming the column when a value does not fit.
    auto [id, name, price, size] = row.asRecord()->as<std::int64_t, std::string, double, std::int64_t>();
    std::cout << id << " " << name << " " << price << " " << size << "\n";
  }
  return 0;
}
