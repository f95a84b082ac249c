// The korvel CLI on real scripts: the script reader directly (statements,
// compound bodies, DELIMITER, COPY data blocks, line numbers), then the
// program end to end on SQLite files and the PostgreSQL and MariaDB servers
// that scripts/test starts: dumps and migrations run as in the engines' own
// clients, errors reported once in their words, the error policy and exit
// status of each engine, streamed results, and start-up.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "exit_status.h"
#include "options.h"
#include "script_reader.h"
#include "support/test_support.h"

namespace korvel::cli {

// Shown by GoogleTest when items differ.
void PrintTo(const ScriptItem& item, std::ostream* os) {
  static const char* kNames[] = {"Statement", "MetaCommand", "CopyData", "CopyEnd", "Invalid"};
  *os << kNames[static_cast<int>(item.kind)] << "(" << item.firstLine << "-" << item.lastLine << ") [" << item.text
      << "]";
}

namespace {

using Kind = ScriptItem::Kind;

// The items of a whole text read line by line.
std::vector<ScriptItem> itemsOf(std::string_view text, ScriptDialect dialect) {
  ScriptReader reader(dialect);
  reader.feedText(text);
  reader.finish();
  std::vector<ScriptItem> items;
  while (std::optional<ScriptItem> item = reader.next()) items.push_back(std::move(*item));
  return items;
}

ScriptItem statement(std::string text, std::size_t first, std::size_t last,
                     CopyDirection copy = CopyDirection::None) {
  return {Kind::Statement, std::move(text), first, last, copy};
}

struct ReaderCase {
  std::string name;
  std::string backend;
  std::string text;
  std::vector<ScriptItem> items;
};

const std::vector<ReaderCase>& readerCases() {
  static const std::vector<ReaderCase> cases = {
      // The usual shape of a mysqldump or a migration: the body stays whole,
      // DELIMITER lines are the client's, and the procedure's DELETE is part
      // of it, not a statement of its own.
      {"mysqldump procedure", "MySQL",
       "DROP PROCEDURE IF EXISTS purge;\n"
       "DELIMITER //\n"
       "CREATE PROCEDURE purge()\n"
       "BEGIN\n"
       "  DELETE FROM t; -- inside\n"
       "  SELECT 'a;b' AS x;\n"
       "END //\n"
       "DELIMITER ;\n"
       "SELECT COUNT(*) FROM t;\n",
       {statement("DROP PROCEDURE IF EXISTS purge", 1, 1),
        statement("CREATE PROCEDURE purge()\nBEGIN\n  DELETE FROM t; -- inside\n  SELECT 'a;b' AS x;\nEND", 3, 7),
        statement("SELECT COUNT(*) FROM t", 9, 9)}},
      {"a delimiter right after END, and ;; as mysqldump writes it", "MySQL",
       "delimiter $$\nCREATE FUNCTION f() RETURNS INT RETURN 1$$\nDELIMITER ;;\n"
       "/*!50003 CREATE*/ /*!50017 DEFINER=`root`@`localhost`*/ /*!50003 TRIGGER tr BEFORE INSERT ON t "
       "FOR EACH ROW BEGIN SET NEW.a = 1; END */;;\nDELIMITER ;\n/*!40101 SET NAMES utf8mb4 */;\n",
       {statement("CREATE FUNCTION f() RETURNS INT RETURN 1", 2, 2),
        statement("/*!50003 CREATE*/ /*!50017 DEFINER=`root`@`localhost`*/ /*!50003 TRIGGER tr BEFORE INSERT ON t "
                  "FOR EACH ROW BEGIN SET NEW.a = 1; END */",
                  4, 4),
        statement("/*!40101 SET NAMES utf8mb4 */", 6, 6)}},
      // Without DELIMITER, the block structure keeps the body whole: nested
      // blocks, CASE ... END, END IF / END LOOP that close nothing counted.
      {"compound statements without DELIMITER", "MySQL",
       "CREATE DEFINER=`app`@`%` PROCEDURE p(n INT)\nBEGIN\n  DECLARE CONTINUE HANDLER FOR SQLEXCEPTION BEGIN END;\n"
       "  IF n > 0 THEN DELETE FROM t; END IF;\n  l: LOOP LEAVE l; END LOOP l;\n"
       "  SET @x = CASE WHEN n > 1 THEN 'two' ELSE 'one' END;\n  CASE n WHEN 1 THEN SELECT 1; END CASE;\nEND;\n"
       "BEGIN NOT ATOMIC SELECT 1; END;\n# a comment; with a semicolon\nSELECT 2;\n",
       {statement("CREATE DEFINER=`app`@`%` PROCEDURE p(n INT)\nBEGIN\n  DECLARE CONTINUE HANDLER FOR SQLEXCEPTION "
                  "BEGIN END;\n  IF n > 0 THEN DELETE FROM t; END IF;\n  l: LOOP LEAVE l; END LOOP l;\n"
                  "  SET @x = CASE WHEN n > 1 THEN 'two' ELSE 'one' END;\n  CASE n WHEN 1 THEN SELECT 1; END CASE;\nEND",
                  1, 8),
        statement("BEGIN NOT ATOMIC SELECT 1; END", 9, 9), statement("# a comment; with a semicolon\nSELECT 2", 11, 11)}},
      {"a trigger without a block ends at its semicolon", "MySQL",
       "CREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW SET NEW.a = 1;\nBEGIN;\nSELECT 1;\nCOMMIT;\n",
       {statement("CREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW SET NEW.a = 1", 1, 1), statement("BEGIN", 2, 2),
        statement("SELECT 1", 3, 3), statement("COMMIT", 4, 4)}},
      {"DELIMITER needs a delimiter", "MySQL", "DELIMITER\nDELIMITER \\\\\nSELECT 1;\n",
       {{Kind::Invalid, "DELIMITER must be followed by a 'delimiter' character or string", 1, 1},
        {Kind::Invalid, "DELIMITER cannot contain a backslash character", 2, 2}, statement("SELECT 1", 3, 3)}},
      // Elsewhere DELIMITER is no command: the engine answers it.
      {"no DELIMITER in PostgreSQL", "Postgres", "DELIMITER //\nSELECT 1;\n",
       {statement("DELIMITER //\nSELECT 1", 1, 2)}},
      {"SQLite trigger", "SQLite",
       "CREATE TRIGGER stamp AFTER INSERT ON notes BEGIN\n  UPDATE notes SET n = CASE WHEN 1 THEN 2 END;\n"
       "  DELETE FROM old;\nEND;\nINSERT INTO notes VALUES (1);\n",
       {statement("CREATE TRIGGER stamp AFTER INSERT ON notes BEGIN\n  UPDATE notes SET n = CASE WHEN 1 THEN 2 END;\n"
                  "  DELETE FROM old;\nEND",
                  1, 4),
        statement("INSERT INTO notes VALUES (1)", 5, 5)}},
      {"PostgreSQL dollar-quoted and BEGIN ATOMIC bodies", "Postgres",
       "CREATE FUNCTION f() RETURNS int LANGUAGE plpgsql AS $body$\nBEGIN\n  RETURN 1;\nEND;\n$body$;\n"
       "CREATE OR REPLACE FUNCTION g() RETURNS int LANGUAGE sql\nBEGIN ATOMIC\n  SELECT 1;\n  SELECT 2;\nEND;\n",
       {statement("CREATE FUNCTION f() RETURNS int LANGUAGE plpgsql AS $body$\nBEGIN\n  RETURN 1;\nEND;\n$body$", 1, 5),
        statement("CREATE OR REPLACE FUNCTION g() RETURNS int LANGUAGE sql\nBEGIN ATOMIC\n  SELECT 1;\n  SELECT 2;\nEND",
                  6, 10)}},
      // COPY data is data up to \., whatever it looks like: SQL, backslash
      // lines, semicolons. A statement after the COPY on its line runs after
      // the data.
      {"COPY data block", "Postgres",
       "COPY t (a, b) FROM STDIN; SELECT 'after';\n1\tDROP TABLE t;\n\\N\t\\q\n\\.\n\\dt\n",
       {statement("COPY t (a, b) FROM STDIN", 1, 1, CopyDirection::FromStdin),
        {Kind::CopyData, "1\tDROP TABLE t;\n", 2, 2},
        {Kind::CopyData, "\\N\t\\q\n", 3, 3},
        {Kind::CopyEnd, "", 4, 4},
        statement("SELECT 'after'", 1, 1),
        {Kind::MetaCommand, "\\dt", 5, 5}}},
      {"the end of the input ends COPY data", "Postgres",
       "copy t from stdin with (format csv);\n1,2\r\n",
       {statement("copy t from stdin with (format csv)", 1, 1, CopyDirection::FromStdin),
        {Kind::CopyData, "1,2\r\n", 2, 2},
        {Kind::CopyEnd, "", 2, 2}}},
      {"COPY TO STDOUT has no data block; a quoted STDIN is no COPY", "Postgres",
       "COPY t TO STDOUT;\nCOPY t FROM '/tmp/stdin';\nSELECT 'COPY t FROM STDIN';\n",
       {statement("COPY t TO STDOUT", 1, 1, CopyDirection::ToStdout), statement("COPY t FROM '/tmp/stdin'", 2, 2),
        statement("SELECT 'COPY t FROM STDIN'", 3, 3)}},
      {"meta commands and lines", "SQLite",
       "-- a comment\n\n  SELECT 1\n  + 1;\n\\format json\nSELECT 'x\n;y'; SELECT 3\n",
       {statement("-- a comment\n\n  SELECT 1\n  + 1", 3, 4), {Kind::MetaCommand, "\\format json", 5, 5},
        statement("SELECT 'x\n;y'", 6, 7), statement("SELECT 3", 7, 7)}},
  };
  return cases;
}

TEST(cliScriptReader, ItemsAsTheEnginesClientsReadThem) {
  for (const ReaderCase& c : readerCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(itemsOf(c.text, scriptDialectFor(c.backend)), c.items);
  }
}

// A text with no data for its COPY (a -c argument) keeps the block open, so
// that the data may come from standard input; finish() ends it.
TEST(cliScriptReader, ATextMayLeaveItsCopyDataToAnotherInput) {
  ScriptReader reader(scriptDialectFor("Postgres"));
  reader.feedText("SELECT 1; COPY t FROM STDIN");
  reader.endOfText();
  EXPECT_TRUE(reader.inCopyData());
  EXPECT_FALSE(reader.pending());
  reader.feedLine("7\n");
  reader.feedLine("\\.\n");
  EXPECT_FALSE(reader.inCopyData());
  reader.finish();
  std::vector<Kind> kinds;
  while (std::optional<ScriptItem> item = reader.next()) kinds.push_back(item->kind);
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Statement, Kind::Statement, Kind::CopyData, Kind::CopyEnd}));
}

// What the prompt asks for: more of a statement, or more COPY data.
TEST(cliScriptReader, PendingStatementsAndCopyData) {
  ScriptReader reader(scriptDialectFor("MySQL"));
  reader.feedLine("DELIMITER //\n");
  EXPECT_FALSE(reader.pending());
  EXPECT_EQ(reader.delimiter(), "//");
  reader.feedLine("CREATE PROCEDURE p() BEGIN SELECT 1;\n");
  EXPECT_TRUE(reader.pending());
  reader.feedLine("END//\n");
  EXPECT_FALSE(reader.pending());
  ASSERT_TRUE(reader.next());
  ScriptReader pg(scriptDialectFor("Postgres"));
  pg.feedLine("COPY t FROM STDIN;\n");
  EXPECT_TRUE(pg.inCopyData());
  EXPECT_FALSE(pg.pending());
}

// ---- Start-up: the database, the backend and its environment ----------------

// The parser with a given environment and file system.
Options parseWith(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& variables,
                  const std::map<std::string, std::string>& fileTexts = {}) {
  EnvironmentLookup env = [variables](const char* name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
  FileLookup files{[fileTexts](const std::string& path) { return fileTexts.count(path) > 0; },
                   [fileTexts](const std::string& path) -> std::optional<std::string> {
                     const auto found = fileTexts.find(path);
                     if (found == fileTexts.end()) return std::nullopt;
                     return found->second;
                   }};
  return parseArguments(arguments, env, files);
}

// The backend follows from the database where it can only mean one, else
// from psql's or the mariadb client's environment; a plain name with
// neither is refused rather than run as SQL.
TEST(cliStartUp, TheBackendFollowsTheDatabaseAndTheEnvironment) {
  struct Case {
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
    std::string backend, database;
    std::optional<std::string> user = std::nullopt, password = std::nullopt;
  };
  const std::map<std::string, std::string> pg = {{"PGHOST", "db"}, {"PGUSER", "ann"}};
  const std::map<std::string, std::string> my = {{"MYSQL_HOST", "db"}, {"MYSQL_PWD", "pw"}, {"USER", "bob"}};
  const std::vector<Case> cases = {
      {{}, {}, "SQLite", "korvel-demo.db"},
      {{"existing"}, {}, "SQLite", "existing"},  // a file there: sqlite3's habit
      {{"new.db"}, pg, "SQLite", "new.db"},       // a path, whatever the environment
      {{":memory:"}, {}, "SQLite", ":memory:"},
      {{"shop"}, pg, "Postgres", "shop", "ann"},
      {{}, {{"PGDATABASE", "shop"}}, "Postgres", "dbname=shop"},
      {{"-c", "select 1"}, {{"PGSERVICE", "reports"}}, "Postgres", "service=reports"},
      {{"shop"}, my, "MySQL", "shop@db", "bob", "pw"},
      {{}, {{"MYSQL_TCP_PORT", "3307"}, {"USER", "bob"}}, "MySQL", "", "bob"},
      {{"-p", "3308", "shop"}, {{"MYSQL_UNIX_PORT", "/run/x.sock"}}, "MySQL", "shop@localhost:3308"},
      {{"--backend", "MySQL", "-U", "cy", "shop"}, my, "MySQL", "shop@db", "cy", "pw"},
      {{"mysql://ann@h:3306/shop"}, pg, "MySQL", "shop@h:3306", "ann"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.empty() ? "(none)" : c.arguments.back());
    const Options options = parseWith(c.arguments, c.environment, {{"existing", ""}});
    EXPECT_EQ(options.config.backend, c.backend);
    EXPECT_EQ(options.config.database, c.database);
    EXPECT_EQ(options.config.user, c.user);
    EXPECT_EQ(options.config.password, c.password);
    EXPECT_EQ(options.config.clientName, "korvel");
  }
  const std::vector<std::pair<std::vector<std::string>, std::map<std::string, std::string>>> refused = {
      {{"mydb"}, {}},
      {{"shop@db:5432"}, {}},  // a server's database, but which server?
      {{"mydb", "select 1"}, {}},
      {{}, {{"PGHOST", "a"}, {"MYSQL_HOST", "b"}}},
  };
  for (const auto& [arguments, environment] : refused)
    EXPECT_THROW(parseWith(arguments, environment), UsageError) << (arguments.empty() ? "" : arguments[0]);
  try {
    parseWith({"mydb"}, {});
  } catch (const UsageError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("'mydb' is neither a file nor a URI; ", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find("--backend Postgres mydb"), std::string::npos) << e.what();
  }
  EXPECT_EQ(parseWith({"--client-name", "nightly"}, {}).config.clientName, "nightly");
}

// ~/.my.cnf as the mariadb client reads it, the command line and the
// environment first.
TEST(cliStartUp, MySQLOptionFile) {
  const std::string file =
      "# defaults\n"
      "[mysqld]\nport = 1\n"
      "[mysql]\nuser = late   # the [mysql] group wins over [client]\n"
      "[client]\nuser=early\npassword=\"pa's\\\\s wd\"\nhost = db.example\nport=3307\n"
      "socket = /run/my.sock\nskip-ssl\ndatabase='shop'\n!includedir /etc/mysql/conf.d/\n";
  const std::map<std::string, std::string> options = mysqlClientOptions(file);
  const std::map<std::string, std::string> expected = {
      {"user", "late"},          {"password", "pa's\\s wd"}, {"host", "db.example"}, {"port", "3307"},
      {"socket", "/run/my.sock"}, {"skip_ssl", ""},            {"database", "shop"}};
  EXPECT_EQ(options, expected);

  const std::map<std::string, std::string> files = {{"/home/ann/.my.cnf", file}};
  Options parsed = parseWith({"--backend", "MySQL"}, {{"HOME", "/home/ann"}}, files);
  EXPECT_EQ(parsed.config.database, "shop@db.example:3307");
  EXPECT_EQ(parsed.config.user, "late");
  EXPECT_EQ(parsed.config.password, "pa's\\s wd");
  EXPECT_EQ(parsed.mysqlSocket, "/run/my.sock");
  parsed = parseWith({"--backend", "MySQL", "-U", "cy", "-h", "other", "orders"},
                     {{"HOME", "/home/ann"}, {"MYSQL_PWD", "env"}, {"MYSQL_UNIX_PORT", "/s"}}, files);
  EXPECT_EQ(parsed.config.database, "orders@other:3307");
  EXPECT_EQ(parsed.config.user, "cy");
  EXPECT_EQ(parsed.config.password, "env");
  EXPECT_EQ(parsed.mysqlSocket, std::nullopt);
}

// sqlite3's single-dash words mean what they mean there; the others are
// refused, never read as a short option with its value attached.
TEST(cliStartUp, SQLite3Words) {
  EXPECT_EQ(parseWith({"-csv", "app.db"}, {}).format, OutputFormat::Csv);
  EXPECT_EQ(parseWith({"-json", "app.db"}, {}).format, OutputFormat::Json);
  EXPECT_TRUE(stopOnError(parseWith({"-bail", "app.db"}, {})));
  EXPECT_TRUE(parseWith({"-version"}, {}).version);
  for (const char* word : {"-cmd", "-html", "-line", "-separator", "-noheader"})
    EXPECT_THROW(parseWith({word, "app.db"}, {}), UsageError) << word;
  // psql's attached values still work.
  EXPECT_EQ(parseWith({"-cselect 1", "app.db"}, {}).actions, (std::vector<Action>{{ActionKind::Script, "select 1"}}));
}

// ---- The program, end to end ---------------------------------------------------

using test::CommandResult;
using test::shellQuote;
using test::TempDir;
using test::uniqueName;

using test::korvelIn;
using test::writeFile;

// The lines of a text that start with a prefix.
std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
  return lines;
}

// The environment variables that choose a server, unset at a terminal.
const std::vector<std::string> kNoServerEnvironment = {"PGHOST=",     "PGHOSTADDR=",     "PGPORT=",
                                                       "PGDATABASE=", "PGSERVICE=",      "PGUSER=",
                                                       "MYSQL_HOST=", "MYSQL_TCP_PORT=", "MYSQL_UNIX_PORT="};

// ---- SQLite ------------------------------------------------------------------------

// A trigger body is one statement; a failing statement is reported in
// sqlite3's words, and the script goes on unless it is asked to stop.
TEST(cliScriptsSQLite, TriggersErrorsAndTheErrorPolicy) {
  const std::string script =
      "CREATE TABLE t (a INTEGER UNIQUE, note TEXT);\n"
      "CREATE TRIGGER stamp AFTER INSERT ON t BEGIN\n"
      "  UPDATE t SET note = 'stamped; ' || new.a WHERE a = new.a;\n"
      "END;\n"
      "INSERT INTO t (a) VALUES (1);\n"
      "SELECT nosuch\n  FROM t;\n"
      "INSERT INTO t (a) VALUES (1);\n"
      "INSERT INTO t (a) VALUES (2);\n";
  struct Case {
    std::vector<std::string> options;
    int status;
    std::string rows;
  };
  const std::vector<Case> cases = {
      {{}, kExitError, "a,note\r\n1,stamped; 1\r\n2,stamped; 2\r\n"},
      {{"-bail"}, kExitScriptStopped, "a,note\r\n1,stamped; 1\r\n"},
      {{"--on-error-stop"}, kExitScriptStopped, "a,note\r\n1,stamped; 1\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.empty() ? "default" : c.options[0]);
    TempDir dir;
    std::vector<std::string> arguments = c.options;
    arguments.push_back("app.db");
    const CommandResult r = korvelIn(dir, arguments, {}, script);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(korvelIn(dir, {"-csv", "app.db", "SELECT a, note FROM t ORDER BY a"}).out, c.rows);
    if (!c.options.empty()) continue;
    // The engine's own client, on the same script, says the same.
    const CommandResult sqlite3 = test::run("cd " + shellQuote(dir.path().string()) + " && sqlite3 oracle.db", script);
    for (const char* prefix : {"Parse error", "Runtime error"})
      EXPECT_EQ(linesStartingWith(r.err, prefix), linesStartingWith(sqlite3.err, prefix)) << r.err << sqlite3.err;
    EXPECT_NE(r.err.find("Parse error near line 6: no such column: nosuch\n  SELECT nosuch   FROM t\n"
                         "         ^--- error here\n"),
              std::string::npos)
        << r.err;
  }
}

// A database that cannot be opened ends korvel with status 2 and the
// reason, also at a terminal, where it would otherwise open the prompt; a
// plain name is refused with a hint.
TEST(cliScriptsSQLite, ADatabaseThatCannotBeOpenedEndsKorvel) {
  TempDir dir;
  const CommandResult r = korvelIn(dir, {"/no/such/dir/x.db", "select 1"});
  EXPECT_EQ(r.status, kExitConnection);
  EXPECT_EQ(r.err.rfind("korvel: cannot open the database '/no/such/dir/x.db': unable to open database file", 0), 0u)
      << r.err;
  std::vector<std::string> environment = kNoServerEnvironment;
  environment.push_back("HOME=" + dir.path().string());
  test::Terminal t({KORVEL_CLI_PATH, "/no/such/dir/x.db"}, dir.path().string(), environment);
  EXPECT_EQ(t.wait(), kExitConnection) << t.output();
  EXPECT_NE(t.output().find("cannot open the database"), std::string::npos) << t.output();
  EXPECT_EQ(t.output().find("=>"), std::string::npos) << t.output();

  const CommandResult plain = korvelIn(dir, {"mydb"});
  EXPECT_EQ(plain.status, kExitError);
  EXPECT_NE(plain.err.find("'mydb' is neither a file nor a URI"), std::string::npos) << plain.err;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "mydb"));
}

// ---- PostgreSQL -------------------------------------------------------------------

class cliScriptsPostgres : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVEL_REQUIRE_PG_SERVER(server);
    pg_ = server;
  }
  std::vector<std::string> connection(const std::string& backend = "Postgres") const {
    return {"--backend", backend, "-d", pg_.tcpDatabase(pg_.database), "-U", pg_.userTrust};
  }
  CommandResult korvel(std::vector<std::string> arguments, const std::string& input = "",
                       const std::string& backend = "Postgres") const {
    std::vector<std::string> all = connection(backend);
    all.insert(all.end(), arguments.begin(), arguments.end());
    return korvelIn(dir_, all, {}, input);
  }
  std::string psqlCommand() const {
    return shellQuote(pg_.psqlPath()) + " -X -q -h " + shellQuote(pg_.host) + " -p " + shellQuote(pg_.port) +
           " -U " + shellQuote(pg_.userTrust) + " -d " + shellQuote(pg_.database);
  }
  CommandResult psql(const std::string& arguments, const std::string& input = "") const {
    return test::run(psqlCommand() + " " + arguments, input);
  }
  test::PgServer pg_;
  TempDir dir_;
};

// A function's dollar-quoted body is one statement; a failing statement is
// reported as psql reports it, with the file and line, and the script goes
// on.
TEST_F(cliScriptsPostgres, DollarQuotedBodiesAndErrorsAsPsqlPrintsThem) {
  const std::string t = uniqueName("scripts");
  const std::string script = fmt::format(
      "CREATE TABLE {0} (a int);\n"
      "CREATE FUNCTION {0}_f() RETURNS bigint LANGUAGE plpgsql AS $body$\n"
      "BEGIN\n"
      "  INSERT INTO {0} VALUES (1);  -- a ';' inside the body\n"
      "  RETURN (SELECT count(*) FROM {0});\n"
      "END;\n"
      "$body$;\n"
      "SELECT {0}_f() AS n;\n"
      "SELECT *\n"
      "  FROM {0}_missing\n"
      "  WHERE true;\n"
      "SELECT 'after' AS x;\n",
      t);
  const std::string path = writeFile(dir_, "script.sql", script);
  const CommandResult oracle = psql("-f " + shellQuote(path));
  ASSERT_EQ(psql(fmt::format("-c 'DROP FUNCTION {0}_f(); DROP TABLE {0}'", t)).status, 0);
  const CommandResult r = korvel({"--format", "csv", "-f", path});
  EXPECT_EQ(r.status, kExitError) << r.err;
  EXPECT_EQ(r.out, "n\r\n1\r\nx\r\nafter\r\n");
  std::string expected = oracle.err;
  for (std::size_t at; (at = expected.find("psql:")) != std::string::npos;) expected.replace(at, 5, "korvel:");
  EXPECT_EQ(r.err, expected);
  EXPECT_NE(r.err.find("korvel:" + path + ":11: ERROR:  relation \"" + t + "_missing\" does not exist\nLINE 2: "),
            std::string::npos)
      << r.err;
  psql(fmt::format("-c 'DROP FUNCTION {0}_f(); DROP TABLE {0}'", t));
}

// psql goes on after a failing statement unless ON_ERROR_STOP; a
// connection that cannot be made, or is lost in a script, ends korvel with
// status 2.
TEST_F(cliScriptsPostgres, ErrorPolicyAndExitStatus) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    bool after;  // the statement after the failure ran
  };
  const std::string sql = "select 1/0;\nselect 'after' as x";
  const std::vector<Case> cases = {
      {{"-c", sql}, kExitError, true},
      {{"--on-error-stop", "-c", sql}, kExitScriptStopped, false},
      {{"-v", "ON_ERROR_STOP=1", "-c", sql}, kExitScriptStopped, false},
      {{"-c", "select pg_terminate_backend(pg_backend_pid());\nselect 'after' as x"}, kExitConnection, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    std::vector<std::string> arguments = {"--format", "csv"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const CommandResult r = korvel(arguments);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out.find("after") != std::string::npos, c.after) << r.out;
    EXPECT_EQ(linesStartingWith(r.err, "ERROR:").size() + linesStartingWith(r.err, "FATAL:").size(), 1u) << r.err;
  }
  const CommandResult missing =
      korvelIn(dir_, {"--backend", "Postgres", "-d", pg_.tcpDatabase("korvel_no_such_db"), "-U", pg_.userTrust, "-c",
                      "select 1"});
  EXPECT_EQ(missing.status, kExitConnection);
  EXPECT_NE(missing.err.find("korvel: cannot connect to 'korvel_no_such_db@"), std::string::npos) << missing.err;
  EXPECT_NE(missing.err.find("database \"korvel_no_such_db\" does not exist"), std::string::npos) << missing.err;
  EXPECT_EQ(missing.out, "");
}

// The data lines of COPY ... FROM STDIN are data, never SQL, whatever they
// look like: from the script, or from standard input for -c, up to "\.";
// what follows on standard input is not read.
TEST_F(cliScriptsPostgres, CopyDataIsNeverRunAsSQL) {
  const std::string t = uniqueName("copied");
  ASSERT_EQ(korvel({"-c", "CREATE TABLE " + t + " (a text)"}).status, 0);
  const CommandResult script = korvel({"--format", "csv"}, fmt::format("COPY {0} FROM STDIN;\nDROP TABLE {0};\n\\N\n"
                                                                       "\\.\nSELECT count(*) AS n FROM {0};\n",
                                                                       t));
  EXPECT_EQ(script.status, 0) << script.err;
  EXPECT_EQ(script.out, "n\r\n2\r\n");
  const CommandResult command =
      korvel({"-c", "COPY " + t + " FROM STDIN"}, fmt::format("x\nDROP TABLE {0};\n\\.\nDROP TABLE {0};\n", t));
  EXPECT_EQ(command.status, 0) << command.err;
  EXPECT_EQ(korvel({"--format", "csv", "-c", "SELECT count(*) AS n FROM " + t}).out, "n\r\n4\r\n");
  korvel({"-c", "DROP TABLE " + t});
}

// Every statement that returns rows prints them as they come: a WITH, SHOW,
// RETURNING, on both PostgreSQL backends.
TEST_F(cliScriptsPostgres, RowsOfEveryKindOfStatementArePrinted) {
  for (const std::string backend : {"Postgres", "ECPG"}) {
    SCOPED_TRACE(backend);
    const CommandResult r =
        korvel({"--password", "", "--format", "csv", "-c",
                "WITH w AS (SELECT g FROM generate_series(1, 3) g) SELECT g FROM w;\n"
                "SHOW DateStyle;\n"
                "CREATE TEMP TABLE r (a int);\n"
                "INSERT INTO r VALUES (1), (2) RETURNING a * 10 AS ten;\n"
                "WITH gone AS (DELETE FROM r RETURNING a) SELECT sum(a) AS s FROM gone"},
               "", backend);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "g\r\n1\r\n2\r\n3\r\nDateStyle\r\n\"ISO, MDY\"\r\nten\r\n10\r\n20\r\ns\r\n3\r\n");
  }
}

// Without --backend, psql's environment chooses PostgreSQL; sessions carry
// the application name "korvel".
TEST_F(cliScriptsPostgres, StartUpFromPsqlsEnvironment) {
  const CommandResult r = korvelIn(dir_, {"--format", "csv", "-c",
                                          "select current_database() as db, current_setting('application_name') as app"},
                                   {{"PGHOST", pg_.host}, {"PGPORT", pg_.port}, {"PGUSER", pg_.userTrust},
                                    {"PGDATABASE", pg_.database}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "db,app\r\n" + pg_.database + ",korvel\r\n");
}

// ECPG asks for the password at the terminal when a connection without one
// fails, as psql does when the server asks.
TEST_F(cliScriptsPostgres, ECPGAsksForThePassword) {
  std::vector<std::string> environment = kNoServerEnvironment;
  environment.insert(environment.end(), {"HOME=" + dir_.path().string(), "KORVEL_PASSWORD=", "PGPASSWORD="});
  test::Terminal t({KORVEL_CLI_PATH, "--backend", "ECPG", "-d", pg_.tcpDatabase(pg_.database), "-U", pg_.userPw},
                   dir_.path().string(), environment);
  ASSERT_TRUE(t.waitFor("Password for user " + pg_.userPw + ": ")) << t.output();
  t.send(pg_.password + "\n");
  ASSERT_TRUE(t.waitFor(pg_.database + "=> ")) << t.output();
  t.send("select current_user as who;\n");
  ASSERT_TRUE(t.waitFor("(1 row)")) << t.output();
  EXPECT_NE(t.output().find(" " + pg_.userPw), std::string::npos) << t.output();
  t.send("\\q\n");
  EXPECT_EQ(t.wait(), 0);
}

// ---- MySQL ---------------------------------------------------------------------------

class cliScriptsMySQL : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVEL_REQUIRE_MYSQL_SERVER(server);
    my_ = server;
    db_ = my_.privateDatabase();
  }
  CommandResult korvel(std::vector<std::string> arguments, const std::string& input = "") const {
    std::vector<std::string> all = {"--backend", "MySQL", "-d", my_.tcpDatabase(db_), "-U", my_.user};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return korvelIn(dir_, all, {{"KORVEL_PASSWORD", my_.password}}, input);
  }
  std::string count(const std::string& table) const {
    return korvel({"--format", "csv", "-c", "SELECT COUNT(*) AS n FROM " + table}).out;
  }
  test::MySQLServer my_;
  std::string db_;
  TempDir dir_;
};

// The usual shape of a mysqldump or a migration: DELIMITER and a procedure
// whose body deletes. The body stays whole: its DELETE runs only when the
// procedure is called. Without DELIMITER the block structure keeps it whole
// too.
TEST_F(cliScriptsMySQL, ADumpWithDelimiterKeepsTheProcedureWhole) {
  const std::string t = uniqueName("dumped"), p = uniqueName("purge"), q = uniqueName("purge_too");
  ASSERT_EQ(korvel({"-c", fmt::format("CREATE TABLE {0} (a INT); INSERT INTO {0} VALUES (1), (2), (3)", t)}).status, 0);
  const std::string path = writeFile(dir_, "dump.sql", fmt::format(
      "/*!40101 SET @saved_cs_client = @@character_set_client */;\n"
      "DROP PROCEDURE IF EXISTS {1};\n"
      "DELIMITER //\n"
      "CREATE PROCEDURE {1}()\n"
      "BEGIN\n"
      "  DELETE FROM {0}; -- inside the body\n"
      "  SELECT 'purged;' AS state;\n"
      "END //\n"
      "DELIMITER ;\n"
      "CREATE PROCEDURE {2}() BEGIN DELETE FROM {0}; END;\n"
      "SELECT COUNT(*) AS n FROM {0};\n",
      t, p, q));
  const CommandResult r = korvel({"--format", "csv", "-f", path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "n\r\n3\r\n");
  EXPECT_EQ(count(t), "n\r\n3\r\n");
  const CommandResult called = korvel({"--format", "csv", "-c", "CALL " + p + "()"});
  EXPECT_EQ(called.status, 0) << called.err;
  EXPECT_EQ(called.out, "state\r\npurged;\r\n");
  EXPECT_EQ(count(t), "n\r\n0\r\n");
  korvel({"-c", fmt::format("DROP PROCEDURE {1}; DROP PROCEDURE {2}; DROP TABLE {0}", t, p, q)});
}

// The mariadb client stops a script at its first failing statement unless
// --force, and says so in its words, which korvel's match.
TEST_F(cliScriptsMySQL, AFailingStatementStopsTheScriptUnlessForced) {
  const std::string t = uniqueName("stopped");
  ASSERT_EQ(korvel({"-c", "CREATE TABLE " + t + " (a INT)"}).status, 0);
  const std::string script =
      fmt::format("INSERT INTO {0} VALUES (1);\nSELECT *\n  FROM {0}_nowhere;\nINSERT INTO {0} VALUES (2);\n", t);
  const CommandResult stopped = korvel({}, script);
  EXPECT_EQ(stopped.status, kExitScriptStopped);
  EXPECT_EQ(count(t), "n\r\n1\r\n");
  const CommandResult oracle =
      test::run("mariadb -h " + shellQuote(my_.host) + " -P " + shellQuote(my_.port) + " -u " +
                    shellQuote(my_.adminUser) + " " + shellQuote(db_),
                script);
  EXPECT_EQ(oracle.status, 1);
  EXPECT_EQ(linesStartingWith(stopped.err, "ERROR"), linesStartingWith(oracle.err, "ERROR")) << oracle.err;
  EXPECT_EQ(stopped.err, fmt::format("ERROR 1146 (42S02) at line 2: Table '{}.{}_nowhere' doesn't exist\n", db_, t));
  const CommandResult forced = korvel({"--force"}, script);
  EXPECT_EQ(forced.status, kExitError);
  EXPECT_EQ(count(t), "n\r\n4\r\n");  // the oracle's row, and both of this run
  korvel({"-c", "DROP TABLE " + t});
}

// The mariadb client's ~/.my.cnf and environment; a URI without a password
// is first tried without one, and the terminal is asked when the server
// wants one.
TEST_F(cliScriptsMySQL, OptionFileEnvironmentAndPasswordPrompt) {
  std::ofstream(dir_.file(".my.cnf")) << fmt::format(
      "[client]\nuser = {}\npassword = \"{}\"\nhost = {}\nport = {}\ndatabase = {}\n", my_.user,
      std::regex_replace(my_.password, std::regex(R"(\\)"), R"(\\)"), my_.host, my_.port, db_);
  const std::string sql = "select substring_index(current_user(), '@', 1) as u, database() as d";
  const std::string expected = "u,d\r\n" + my_.user + "," + db_ + "\r\n";
  CommandResult r = korvelIn(dir_, {"--backend", "MySQL", "--format", "csv", "-c", sql});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected);
  // MYSQL_HOST chooses MySQL without --backend.
  r = korvelIn(dir_, {"--format", "csv", "-c", sql}, {{"MYSQL_HOST", my_.host}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected);
  std::filesystem::remove(dir_.file(".my.cnf"));

  const std::string uri = fmt::format("mysql://{}@{}:{}/{}", my_.user, my_.host, my_.port, db_);
  r = korvelIn(dir_, {uri, "select 1"});
  EXPECT_EQ(r.status, kExitConnection);
  EXPECT_NE(r.err.find("Access denied for user '" + my_.user + "'"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("(using password: NO)"), std::string::npos) << r.err;
  std::vector<std::string> environment = kNoServerEnvironment;
  environment.insert(environment.end(), {"HOME=" + dir_.path().string(), "KORVEL_PASSWORD=", "MYSQL_PWD="});
  test::Terminal t({KORVEL_CLI_PATH, uri}, dir_.path().string(), environment);
  ASSERT_TRUE(t.waitFor("Password for user " + my_.user + ": ")) << t.output();
  t.send(my_.password + "\n");
  ASSERT_TRUE(t.waitFor(db_ + "=> ")) << t.output();
  t.send("\\q\n");
  EXPECT_EQ(t.wait(), 0);
}

// ---- Every backend ----------------------------------------------------------------------

// One exit status per class of failure, the same on every backend.
TEST(cliScriptsEveryBackend, ExitStatusIsTheSameOnEveryBackend) {
  struct Backend {
    std::string name;
    std::vector<std::string> connection, unreachable;
    std::map<std::string, std::string> environment;
  };
  TempDir dir;
  std::vector<Backend> backends = {{"SQLite", {"app.db"}, {"/no/such/dir/x.db"}, {}}};
  if (const auto pg = test::pgServer()) {
    for (const char* name : {"Postgres", "ECPG"})
      backends.push_back({name,
                          {"--backend", name, "-d", pg->tcpDatabase(pg->database), "-U", pg->userTrust},
                          {"--backend", name, "-d", pg->tcpDatabase("korvel_no_such_db"), "-U", pg->userTrust},
                          {}});
  } else if (test::underCI()) {
    FAIL() << "no PostgreSQL server under CI";
  }
  if (const auto my = test::mysqlServer()) {
    backends.push_back({"MySQL",
                        {"--backend", "MySQL", "-d", my->tcpDatabase(my->database), "-U", my->user},
                        {"--backend", "MySQL", "-d", my->tcpDatabase("korvel_no_such_db"), "-U", my->user},
                        {{"KORVEL_PASSWORD", my->password}}});
  } else if (test::underCI()) {
    FAIL() << "no MariaDB server under CI";
  }
  for (const Backend& backend : backends) {
    SCOPED_TRACE(backend.name);
    auto status = [&](const std::vector<std::string>& connection, std::vector<std::string> arguments) {
      std::vector<std::string> all = connection;
      all.insert(all.end(), arguments.begin(), arguments.end());
      return korvelIn(dir, all, backend.environment).status;
    };
    EXPECT_EQ(status(backend.connection, {"-c", "select 1"}), kExitSuccess);
    EXPECT_EQ(status(backend.connection, {"--force", "-c", "select nosuch_column"}), kExitError);
    EXPECT_EQ(status(backend.connection, {"--on-error-stop", "-c", "select nosuch_column; select 1"}),
              kExitScriptStopped);
    EXPECT_EQ(status(backend.connection, {"-f", dir.file("absent.sql")}), kExitError);
    EXPECT_EQ(status(backend.connection, {"--bogus"}), kExitError);
    EXPECT_EQ(status(backend.unreachable, {"-c", "select 1"}), kExitConnection);
  }
}

}  // namespace
}  // namespace korvel::cli
