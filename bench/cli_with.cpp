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
using Variant = bench::ClientRun;

struct Engine {
  std::string name;
  std::vector<Variant> variants;
};

std::vector<Engine> engines(const bench::CliOptions& options, const std::string& korvel, const std::string& scratch) {
  const long rows = options.rows;
  auto want = [&](const char* name) { return options.wants(name); };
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
  bench::CliOptions options;
  if (!bench::readCliOptions(argc, argv, options)) return 2;
  const long rows = options.rows, rounds = options.rounds;
  char scratch[] = "/tmp/korvel-cli-with-XXXXXX";
  if (!mkdtemp(scratch)) return 1;
  std::printf("korvel CLI, WITH query of %ld rows printed as a table to /dev/null (median of %ld runs)\n\n", rows,
              rounds);
  bench::printHead();
  int failures = 0;
  for (const Engine& engine : engines(options, KORVEL_CLI_PATH, scratch)) {
    for (const Variant& variant : engine.variants) {
      const bench::Summary summary = bench::measureRounds(variant, rounds);
      bench::printRow(engine.name, variant.name, summary);
      if (summary.status && variant.name == "korvel") ++failures;
    }
  }
  std::remove((std::string(scratch) + "/cli_with.db").c_str());
  rmdir(scratch);
  return failures ? 1 : 0;
}
