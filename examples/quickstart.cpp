// Korvel quick start: an SQLite database file, a table, a BLOB, a query.
#include <korvel/korvel.h>

#include <iostream>
#include <vector>

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "quickstart.db";
  auto db = korvel::Korvel::create({.backend = "SQLite", .database = path});

  db->execute("CREATE TABLE IF NOT EXISTS fruit (id INTEGER PRIMARY KEY, name TEXT, price REAL, photo BLOB)");
  db->begin();
  // Values travel beside the statement as bound parameters, $1 to $N.
  const std::vector<std::byte> photo{std::byte{0x89}, std::byte{'P'}, std::byte{'N'}, std::byte{'G'}};
  db->execute(korvel::SQL("INSERT INTO fruit (name, price, photo) VALUES ($1, $2, $3)"), "pear", 1.25, photo);
  db->commit();

  const char* cheap = "SELECT id, name, price, length(photo) AS size FROM fruit WHERE price < $1";
  for (const korvel::Value& row : db->query(cheap, 2.0)) {
    // Checked conversions: the same on every backend, and an exception
    // naming the column when a value does not fit.
    auto [id, name, price, size] = row.asRecord()->as<std::int64_t, std::string, double, std::int64_t>();
    std::cout << id << " " << name << " " << price << " " << size << "\n";
  }

  // A big result, row by row, straight into C++ values.
  for (auto [name, price] : db->stream<std::string_view, double>("SELECT name, price FROM fruit ORDER BY name"))
    std::cout << name << " costs " << price << "\n";
  return 0;
}
