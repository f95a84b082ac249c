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
using bench::measure;
using bench::Measured;
using Run = bench::ClientRun;

struct Engine {
  std::string name;
  // Run before each measured run: an empty table "copied".
  std::vector<std::string> reset;
  std::vector<std::string> resetVariables;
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

std::vector<Engine> engines(const std::string& korvel, const std::string& scratch, const std::string& csv,
                            const std::vector<std::string>& wanted) {
  auto want = [&](const char* name) {
    if (wanted.empty()) return true;
    for (const std::string& w : wanted)
      if (w == name) return true;
    return false;
  };
  const std::string copy = "\\copy copied from '" + csv + "' with (format csv)";
  std::vector<Engine> list;
  if (want("sqlite")) {
    const std::string db = scratch + "/cli_copy.db";
    list.push_back({"SQLite",
                    {"sqlite3", db,
                     "DROP TABLE IF EXISTS copied; CREATE TABLE copied (id INTEGER, name TEXT, price NUMERIC, note TEXT)"},
                    {},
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
                    reset,
                    {},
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
                    reset,
                    {},
                    {{"korvel \\copy", korvelCopy, {"KORVEL_PASSWORD="}},
                     {"korvel LOAD DATA", korvelLoad, {"KORVEL_PASSWORD="}},
                     {"mariadb LOAD DATA", mariadbLoad, {}}}});
  }
  return list;
}

}  // namespace

int main(int argc, char** argv) {
  long rows = 1000000, rounds = 3;
  std::vector<std::string> wanted;
  std::vector<char*> numbers = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-') {
      numbers.push_back(argv[i]);
      if (i + 1 < argc) numbers.push_back(argv[++i]);
    } else {
      wanted.emplace_back(argv[i]);
    }
  }
  if (!bench::readOptions(static_cast<int>(numbers.size()), numbers.data(), {{"--rows", &rows}, {"--rounds", &rounds}}))
    return 2;
  char scratch[] = "/tmp/korvel-cli-copy-XXXXXX";
  if (!mkdtemp(scratch)) return 1;
  const std::string csv = std::string(scratch) + "/rows.csv";
  writeCsv(csv, rows);
  std::printf("korvel CLI, \\copy of a CSV file of %ld rows into a table (median of %ld runs)\n\n", rows, rounds);
  std::printf("| engine     | client               | wall s | peak MB |\n");
  std::printf("|------------|----------------------|-------:|--------:|\n");
  int failures = 0;
  for (const Engine& engine : engines(KORVEL_CLI_PATH, scratch, csv, wanted)) {
    for (const Run& run : engine.runs) {
      std::vector<double> walls, peaks;
      int status = 0;
      for (long round = 0; round < rounds; ++round) {
        if (measure(engine.reset, engine.resetVariables).status != 0) status = -2;
        const Measured m = measure(run.argv, run.variables);
        walls.push_back(m.wallSeconds);
        peaks.push_back(m.peakMB);
        if (m.status != 0) status = m.status;
      }
      std::printf("| %-10s | %-20s | %6.2f | %7.1f |%s\n", engine.name.c_str(), run.name.c_str(),
                  bench::median(walls), bench::median(peaks),
                  status ? (" exit status " + std::to_string(status)).c_str() : "");
      std::fflush(stdout);
      if (status && run.name.rfind("korvel", 0) == 0) ++failures;
    }
  }
  std::remove(csv.c_str());
  std::remove((std::string(scratch) + "/cli_copy.db").c_str());
  rmdir(scratch);
  return failures ? 1 : 0;
}
