// The korvel CLI's memory on a big result that is not a plain SELECT: a WITH
// query of N rows (1,000,000 by default) on SQLite, PostgreSQL and MySQL,
// printed in the table format to /dev/null. Each run is a child process whose
// peak resident memory (ru_maxrss) and wall time are measured; the engine's
// own client (sqlite3, psql, mariadb) runs the same query beside it for
// reference. A statement the CLI streams holds one part of rows at a time,
// so its peak does not grow with N.
//
//   bench_cli_with [--rows N] [--rounds R] [sqlite] [postgres] [mysql]
//
// PostgreSQL and MySQL come from the KORVEL_PG_* and KORVEL_MY_* variables
// (scripts/bench starts throwaway servers); an engine without them is left out.
#include <cstdio>
#include <string>
#include <vector>

#include "child_process.h"

namespace {

using bench::env;
using bench::Measured;
using bench::measure;
using Variant = bench::ClientRun;

struct Engine {
  std::string name;
  std::vector<Variant> variants;
};

std::vector<Engine> engines(long rows, const std::string& korvel, const std::string& scratch,
                            const std::vector<std::string>& wanted) {
  auto want = [&](const char* name) {
    if (wanted.empty()) return true;
    for (const std::string& w : wanted)
      if (w == name) return true;
    return false;
  };
  std::vector<Engine> list;
  if (want("sqlite")) {
    const std::string sql = "WITH RECURSIVE r(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM r WHERE g < " +
                            std::to_string(rows) + ") SELECT g, hex(randomblob(16)) AS t FROM r";
    const std::string db = scratch + "/cli_with.db";
    list.push_back({"SQLite",
                    {{"korvel", {korvel, db, sql}, {}}, {"sqlite3 (reference)", {"sqlite3", db, sql}, {}}}});
  }
  if (want("postgres") && !env("KORVEL_PG_PORT").empty()) {
    const std::string sql = "WITH r AS (SELECT g, md5(g::text) AS t FROM generate_series(1, " + std::to_string(rows) +
                            ") g) SELECT g, t FROM r";
    const std::string database =
        env("KORVEL_PG_DATABASE") + "@" + env("KORVEL_PG_HOST") + ":" + env("KORVEL_PG_PORT");
    list.push_back({"PostgreSQL",
                    {{"korvel", {korvel, "--backend", "Postgres", "-d", database, "-U", env("KORVEL_PG_USER_TRUST"), "-c", sql}, {}},
                     {"psql (reference)",
                      {env("KORVEL_PG_BIN").empty() ? "psql" : env("KORVEL_PG_BIN") + "/psql", "-X", "-h",
                       env("KORVEL_PG_HOST"), "-p", env("KORVEL_PG_PORT"), "-U", env("KORVEL_PG_USER_TRUST"), "-d",
                       env("KORVEL_PG_DATABASE"), "-c", sql},
                      {}}}});
  }
  if (want("mysql") && !env("KORVEL_MY_PORT").empty()) {
    const std::string sql = "SET SESSION max_recursive_iterations = " + std::to_string(rows + 1) +
                            "; WITH RECURSIVE r(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM r WHERE g < " +
                            std::to_string(rows) + ") SELECT g, md5(g) AS t FROM r";
    const std::string database =
        env("KORVEL_MY_DATABASE") + "@" + env("KORVEL_MY_HOST") + ":" + env("KORVEL_MY_PORT");
    list.push_back({"MySQL",
                    {{"korvel", {korvel, "--backend", "MySQL", "-d", database, "-U", env("KORVEL_MY_ADMIN_USER"), "-c", sql},
                      {"KORVEL_PASSWORD="}},
                     {"mariadb (reference)",
                      {"mariadb", "-h", env("KORVEL_MY_HOST"), "-P", env("KORVEL_MY_PORT"), "-u",
                       env("KORVEL_MY_ADMIN_USER"), "--table", env("KORVEL_MY_DATABASE"), "-e", sql},
                      {}}}});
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
  char scratch[] = "/tmp/korvel-cli-with-XXXXXX";
  if (!mkdtemp(scratch)) return 1;
  std::printf("korvel CLI, WITH query of %ld rows printed as a table to /dev/null (median of %ld runs)\n\n", rows,
              rounds);
  std::printf("| engine     | client               | wall s | peak MB |\n");
  std::printf("|------------|----------------------|-------:|--------:|\n");
  int failures = 0;
  for (const Engine& engine : engines(rows, KORVEL_CLI_PATH, scratch, wanted)) {
    for (const Variant& variant : engine.variants) {
      std::vector<double> walls, peaks;
      int status = 0;
      for (long round = 0; round < rounds; ++round) {
        const Measured m = measure(variant.argv, variant.variables);
        walls.push_back(m.wallSeconds);
        peaks.push_back(m.peakMB);
        if (m.status != 0) status = m.status;
      }
      std::printf("| %-10s | %-20s | %6.2f | %7.1f |%s\n", engine.name.c_str(), variant.name.c_str(),
                  bench::median(walls), bench::median(peaks),
                  status ? (" exit status " + std::to_string(status)).c_str() : "");
      if (status && variant.name == "korvel") ++failures;
    }
  }
  std::remove((std::string(scratch) + "/cli_with.db").c_str());
  rmdir(scratch);
  return failures ? 1 : 0;
}
