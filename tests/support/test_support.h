// Shared helpers of the test programs: temporary directories, captured log
// lines, and the settings of the test servers that scripts/test starts.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/korvel.h"

namespace korvel::test {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Collects the lines written to a client's debug sink or to the process log
// while it lives.
class CapturedLog {
 public:
  CapturedLog() = default;
  // Captures the process log until destroyed.
  static std::unique_ptr<CapturedLog> processLog();
  // Captures one client's debug lines.
  void attach(Korvel& client);
  std::vector<std::string> lines() const;
  bool contains(const std::string& fragment) const;
  void clear();
  void add(std::string_view line);
  ~CapturedLog();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  bool ownsProcessLog_ = false;
};

// The value of an environment variable, or nothing.
std::optional<std::string> env(const char* name);

// True when running under CI (CI=true): tests that need a server then fail
// instead of skipping when the server is not there.
bool underCI();

// Runs a command through the shell; gives its exit status and standard output.
struct CommandResult {
  int status = -1;
  std::string out;
  std::string err;
};
CommandResult run(const std::string& command, const std::string& input = "");
// The text as one shell word, in apostrophes.
std::string shellQuote(const std::string& text);
// Runs the korvel program in `dir` with nothing of the caller's environment
// but what it needs to run (PATH, the sanitizers' settings) and `variables`;
// HOME is the directory.
CommandResult korvelIn(const TempDir& dir, const std::vector<std::string>& arguments,
                       const std::map<std::string, std::string>& variables = {}, const std::string& input = "");
// Writes a file of the directory; its path.
std::string writeFile(const TempDir& dir, const std::string& name, const std::string& text);

// A program run on a pseudo-terminal, as a person at a terminal runs it:
// what it writes is collected, keys are sent as typed. The program is
// killed when the object goes, if it still runs.
class Terminal {
 public:
  // Runs `argv` in `directory` with the environment changes `env`
  // ("NAME=VALUE"; "NAME=" unsets), TERM=dumb and an empty inputrc.
  Terminal(const std::vector<std::string>& argv, const std::string& directory,
           const std::vector<std::string>& env = {});
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  void send(std::string_view keys);
  // Waits until `text` appears in the output after the last text waited
  // for; true when it did within `seconds`. The next wait looks after it.
  bool waitFor(const std::string& text, double seconds = 20);
  // Everything written so far, and what came after the last text waited for.
  const std::string& output() const { return output_; }
  std::string sinceMark() const { return output_.substr(mark_); }
  // Waits for the program to end; its exit status, or -1 when it did not
  // end within `seconds` (or ended by a signal).
  int wait(double seconds = 20);
  void kill(int signal);

 private:
  void readAvailable(int timeoutMs);
  int master_ = -1;
  int pid_ = -1;
  int status_ = -1;
  std::string output_;
  std::size_t mark_ = 0;
};

// The throwaway PostgreSQL server of scripts/pg-server, from its KORVEL_PG_*
// variables; nothing when they are not set.
struct PgServer {
  std::string host, port, socketDir, database, userPw, password, userTrust, data, ctl, bin;
  // name@host:port over TCP, or over the socket directory.
  std::string tcpDatabase(const std::string& db) const { return db + "@" + host + ":" + port; }
  std::string socketDatabase(const std::string& db) const { return db + "@" + socketDir + ":" + port; }
  // A client of the password user on the server's database over TCP, on
  // `backend` (Postgres or ECPG).
  KorvelConfig config(const std::string& backend, const std::string& clientName = "") const;
  // The server's own psql, or the one on the PATH.
  std::string psqlPath() const { return bin.empty() ? std::string("psql") : bin + "/psql"; }
};
std::optional<PgServer> pgServer();

// The throwaway MariaDB server of scripts/mysql-server, from its KORVEL_MY_*
// variables; nothing when they are not set.
struct MySQLServer {
  std::string host, port, socket, database, user, password, adminUser;
  // name@host:port over TCP.
  std::string tcpDatabase(const std::string& db) const { return db + "@" + host + ":" + port; }
  // A client of the test user (its password holds an apostrophe, a
  // backslash and a space) on the database over TCP.
  KorvelConfig config(const std::string& db, const std::string& clientName = "") const;
  // A client of the administrative user (no password, every privilege),
  // for a second connection that kills or inspects the first.
  KorvelConfig adminConfig() const;
  // A utf8mb4 database of the calling process alone, made on first use, so
  // that test programs running side by side do not share tables.
  std::string privateDatabase() const;
};
std::optional<MySQLServer> mysqlServer();

// The PgBouncer of scripts/pgbouncer-server in front of the test server
// (KORVEL_PGB_*): a session-pooled and a transaction-pooled database.
struct PgBouncer {
  std::string port, sessionDatabase, transactionDatabase, dir;
  std::string database(const std::string& db) const { return db + "@127.0.0.1:" + port; }
};
std::optional<PgBouncer> pgBouncer();

// The hot-standby replica of scripts/pg-replica (KORVEL_PG_REPLICA_*).
struct PgReplica {
  std::string port, socketDir, data;
};
std::optional<PgReplica> pgReplica();

// The three-node MariaDB Galera cluster of scripts/galera-cluster
// (KORVEL_GALERA_*), with the users of scripts/mysql-server.
struct GaleraCluster {
  std::vector<std::string> hosts;  // host:port of nodes 1 to 3
  std::string database, user, password, adminUser, dir;
  // database@host1,host2,host3: every node, in order.
  std::string everyNode() const;
  // database@host of node n (0 to 2) alone.
  std::string node(std::size_t n) const { return database + "@" + hosts.at(n); }
  // A client of the test user with that database setting.
  KorvelConfig config(const std::string& setting, const std::string& clientName = "") const;
};
std::optional<GaleraCluster> galeraCluster();

// A name no other test process uses at the same time (channels and
// application names are server-wide).
std::string uniqueName(const std::string& stem);

// Runs the calling thread's event loop until `done` holds or the time is up.
bool pumpUntil(const std::function<bool()>& done, double seconds = 10);

// Checks that a record stream of the query gives what query() gives: as
// many rows, the same column names, equal values. Gives query()'s rows.
Ref<List> expectStreamGivesQueryRows(Korvel& client, const std::string& select);

}  // namespace korvel::test

// Declares `var`, the test server, in a test body or SetUp; without a server
// the test is skipped, or fails under CI, where the server must be there.
#define KORVEL_REQUIRE_PG_SERVER(var)                                                                 \
  const std::optional<::korvel::test::PgServer> var##_opt = ::korvel::test::pgServer();               \
  if (!var##_opt) {                                                                                  \
    if (::korvel::test::underCI()) FAIL() << "KORVEL_PG_* not set: start a server with scripts/pg-server"; \
    GTEST_SKIP() << "no PostgreSQL server: eval \"$(scripts/pg-server start DIR)\" to run this test"; \
  }                                                                                                  \
  const ::korvel::test::PgServer& var = *var##_opt

// The same for the Galera cluster of scripts/galera-cluster.
#define KORVEL_REQUIRE_GALERA_CLUSTER(var)                                                                 \
  const std::optional<::korvel::test::GaleraCluster> var##_opt = ::korvel::test::galeraCluster();          \
  if (!var##_opt) {                                                                                      \
    if (::korvel::test::underCI()) FAIL() << "KORVEL_GALERA_* not set: start one with scripts/galera-cluster"; \
    GTEST_SKIP() << "no Galera cluster: eval \"$(scripts/galera-cluster start DIR)\" to run this test";   \
  }                                                                                                      \
  const ::korvel::test::GaleraCluster& var = *var##_opt

// The same for the MariaDB server of scripts/mysql-server.
#define KORVEL_REQUIRE_MYSQL_SERVER(var)                                                                 \
  const std::optional<::korvel::test::MySQLServer> var##_opt = ::korvel::test::mysqlServer();            \
  if (!var##_opt) {                                                                                     \
    if (::korvel::test::underCI()) FAIL() << "KORVEL_MY_* not set: start a server with scripts/mysql-server"; \
    GTEST_SKIP() << "no MariaDB server: eval \"$(scripts/mysql-server start DIR)\" to run this test"; \
  }                                                                                                     \
  const ::korvel::test::MySQLServer& var = *var##_opt
