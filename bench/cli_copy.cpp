// The korvel CLI's \copy from a CSV file of N rows (1,000,000 by default)
// into a table of four columns, on SQLite, PostgreSQL and MySQL, against the
// engine's own client moving the same file: sqlite3's .import, psql's
// \copy, and the mariadb client's LOAD DATA LOCAL INFILE. korvel's own
// .import (SQLite) and LOAD DATA LOCAL with --local-infile (MySQL) run
// beside them. Each run is a child process whose wall time and peak
// resident memory (ru_maxrss) are measured; the table is emptied before
// each, outside the measurement. The file is read in pieces and the rows go
// through COPY (PostgreSQL) or the bulk loader, so the peak does not grow
// with N.
//
//   bench_cli_copy [--rows N] [--rounds R] [sqlite] [postgres] [mysql]
//
// PostgreSQL and MySQL come from the KORVEL_PG_* and KORVEL_MY_* variables
// (scripts/bench starts throwaway servers); an engine without them is left out.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"

namespace {

using bench::env;
using Run = bench::ClientRun;

struct Engine {
  std::string name;
  // Run before each measured run: an empty table "copied".
  Run reset;
  std::vector<Run> runs;
};

// id, a short text, a decimal, a text that needs CSV quotes every tenth row.
void writeCsv(const std::string& path, long rows) {
  std::ofstream out(path, std::ios::binary);
  std::string line;
  for (long i = 1; i <= rows; ++i) {
    line = std::to_string(i) + ",name " + std::to_string(i) + "," + std::to_string(i % 10000) + ".25,";
    line += i % 10 == 0 ? "\"a, \"\"quoted\"\" note\"" : "plain note";
    line += '\n';
    out << line;
  }
}

std::vector<Engine> engines(const bench::CliOptions& options, const std::string& korvel, const std::string& scratch,
                            const std::string& csv) {
  auto want = [&](const char* name) { return options.wants(name); };
  const std::string copy = "\\copy copied from '" + csv + "' with (format csv)";
  std::vector<Engine> list;
  if (want("sqlite")) {
    const std::string db = scratch + "/cli_copy.db";
    list.push_back({"SQLite",
                    {"reset",
                     {"sqlite3", db,
                      "DROP TABLE IF EXISTS copied; CREATE TABLE copied (id INTEGER, name TEXT, price NUMERIC, note TEXT)"},
                     {}},
                    {{"korvel \\copy", {korvel, db, "-c", copy}, {}},
                     {"korvel .import", {korvel, db, "-c", ".mode csv\n.import " + csv + " copied"}, {}},
                     {"sqlite3 .import", {"sqlite3", db, "-cmd", ".mode csv", ".import " + csv + " copied"}, {}}}});
  }
  if (want("postgres") && !env("KORVEL_PG_PORT").empty()) {
    const std::string database =
        env("KORVEL_PG_DATABASE") + "@" + env("KORVEL_PG_HOST") + ":" + env("KORVEL_PG_PORT");
    std::vector<std::string> psql = {env("KORVEL_PG_BIN").empty() ? "psql" : env("KORVEL_PG_BIN") + "/psql",
                                     "-X", "-q", "-h", env("KORVEL_PG_HOST"), "-p", env("KORVEL_PG_PORT"), "-U",
                                     env("KORVEL_PG_USER_TRUST"), "-d", env("KORVEL_PG_DATABASE"), "-c"};
    std::vector<std::string> reset = psql;
    reset.push_back("DROP TABLE IF EXISTS copied; CREATE TABLE copied (id int, name text, price numeric, note text)");
    std::vector<std::string> psqlCopy = psql;
    psqlCopy.push_back(copy);
    list.push_back({"PostgreSQL",
                    {"reset", reset, {}},
                    {{"korvel \\copy",
                      {korvel, "--backend", "Postgres", "-d", database, "-U", env("KORVEL_PG_USER_TRUST"), "-c", copy},
                      {}},
                     {"psql \\copy", psqlCopy, {}}}});
  }
  if (want("mysql") && !env("KORVEL_MY_PORT").empty()) {
    const std::string database =
        env("KORVEL_MY_DATABASE") + "@" + env("KORVEL_MY_HOST") + ":" + env("KORVEL_MY_PORT");
    const std::vector<std::string> mariadb = {"mariadb", "-h", env("KORVEL_MY_HOST"), "-P", env("KORVEL_MY_PORT"),
                                              "-u", env("KORVEL_MY_ADMIN_USER"), env("KORVEL_MY_DATABASE")};
    const std::string loadData = "LOAD DATA LOCAL INFILE '" + csv +
                                 "' INTO TABLE copied FIELDS TERMINATED BY ',' OPTIONALLY ENCLOSED BY '\"'";
    std::vector<std::string> reset = mariadb;
    reset.insert(reset.end(), {"-e", "DROP TABLE IF EXISTS copied; CREATE TABLE copied (id INT, name TEXT, "
                                     "price DECIMAL(10,2), note TEXT)"});
    std::vector<std::string> mariadbLoad = mariadb;
    mariadbLoad.insert(mariadbLoad.begin() + 1, "--local-infile=1");
    mariadbLoad.insert(mariadbLoad.end(), {"-e", loadData});
    const std::vector<std::string> korvelMy = {korvel, "--backend", "MySQL", "-d", database, "-U",
                                               env("KORVEL_MY_ADMIN_USER")};
    std::vector<std::string> korvelCopy = korvelMy, korvelLoad = korvelMy;
    korvelCopy.insert(korvelCopy.end(), {"-c", copy});
    korvelLoad.insert(korvelLoad.end(), {"--local-infile=" + csv, "-c", loadData});
    list.push_back({"MySQL",
                    {"reset", reset, {}},
                    {{"korvel \\copy", korvelCopy, {"KORVEL_PASSWORD="}},
                     {"korvel LOAD DATA", korvelLoad, {"KORVEL_PASSWORD="}},
                     {"mariadb LOAD DATA", mariadbLoad, {}}}});
  }
  return list;
}

}  // namespace

int main(int argc, char** argv) {
  bench::CliOptions options;
  if (!bench::readCliOptions(argc, argv, options)) return 2;
  const long rows = options.rows, rounds = options.rounds;
  char scratch[] = "/tmp/korvel-cli-copy-XXXXXX";
  if (!mkdtemp(scratch)) return 1;
  const std::string csv = std::string(scratch) + "/rows.csv";
  writeCsv(csv, rows);
  std::printf("korvel CLI, \\copy of a CSV file of %ld rows into a table (median of %ld runs)\n\n", rows, rounds);
  bench::printHead();
  int failures = 0;
  for (const Engine& engine : engines(options, KORVEL_CLI_PATH, scratch, csv)) {
    for (const Run& run : engine.runs) {
      const bench::Summary summary = bench::measureRounds(run, rounds, &engine.reset);
      bench::printRow(engine.name, run.name, summary);
      if (summary.status && run.name.rfind("korvel", 0) == 0) ++failures;
    }
  }
  std::remove(csv.c_str());
  std::remove((std::string(scratch) + "/cli_copy.db").c_str());
  rmdir(scratch);
  return failures ? 1 : 0;
}
