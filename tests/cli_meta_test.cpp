// The CLI's daily habits as a psql, mariadb or sqlite3 user reaches for
// them: meta commands and their output, variables, print options, the
// catalogue commands on every engine, \conninfo from the engine, the pager
// and tab completion at a terminal.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "catalogue.h"
#include "completion.h"
#include "support/test_support.h"
#include "variables.h"

namespace korvel::cli {
namespace {

using test::CommandResult;
using test::shellQuote;
using test::TempDir;
using test::Terminal;

// Runs korvel in `dir` with the arguments, `input` on standard input.
CommandResult korvel(const TempDir& dir, const std::vector<std::string>& arguments, const std::string& input = "",
                     const std::string& environment = "") {
  // Unsetting KORVEL_PASSWORD and PAGER before `environment` means only what a test passes in
  // reaches the CLI, since `environment` comes after the unsets and can set a variable again. The
  // 60-second timeout ends a run that waits forever, for example on a prompt.
  std::string command = "cd " + shellQuote(dir.path().string()) + " && env -u KORVEL_PASSWORD -u PAGER " +
                        environment + " timeout 60 " + shellQuote(KORVEL_CLI_PATH);
  // Each argument is quoted on its own, so an argument with spaces or backslashes, such as "\\d
  // fruit", reaches korvel as one argument.
  for (const std::string& argument : arguments) command += " " + shellQuote(argument);
  return test::run(command, input);
}

// Reads the file in binary mode, so the expectation compares the exact bytes written. A file that
// was never written reads as empty text, and the expectation then fails instead of the test
// throwing.
std::string fileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// ---- Tab completion and variables, from the text typed ------------------------------

TEST(cliCompletion, WhatTheWordBeforeTheCursorCallsFor) {
  // `before` is the text up to the cursor, and `statement` is the whole statement, which may name
  // tables after the cursor. `tables` matters only for column completion.
  const struct {
    std::string before, statement;
    CompletionKind kind;
    std::vector<std::string> tables;
  } cases[] = {
      {"", "", CompletionKind::Keyword, {}},
      {"select * from ", "select * from ", CompletionKind::Table, {}},
      {"select * from a, ", "select * from a, ", CompletionKind::Table, {}},
      {"insert into ", "insert into ", CompletionKind::Table, {}},
      {"update ", "update ", CompletionKind::Table, {}},
      {"select a from t join ", "select a from t join ", CompletionKind::Table, {}},
      // Columns of the tables the statement names, also after the cursor.
      {"select ", "select  from fruit", CompletionKind::Column, {"fruit"}},
      {"select * from fruit f join \"Bowl\" b on ", "select * from fruit f join \"Bowl\" b on ", CompletionKind::Column,
       {"fruit", "Bowl"}},
      {"update fruit set ", "update fruit set ", CompletionKind::Column, {"fruit"}},
      {"select * from fruit where a = 1 and ", "select * from fruit where a = 1 and ", CompletionKind::Column,
       {"fruit"}},
      // No table named: keywords; inside a string nothing is a clause.
      {"select ", "select ", CompletionKind::Keyword, {}},
      {"select 'from ", "select 'from ", CompletionKind::Keyword, {}},
  };
  for (const auto& c : cases) {
    const CompletionContext context = completionContext(c.before, c.statement);
    EXPECT_EQ(context.kind, c.kind) << c.before;
    // Only column completion collects tables, so the other kinds are checked on their kind alone.
    if (c.kind == CompletionKind::Column) {
      EXPECT_EQ(context.tables, c.tables) << c.before;
    }
  }
  // A meta command's argument: what the table says it takes.
  const CompletionContext pset = completionContext("\\pset ", "\\pset ");
  // After a meta command, the kind of argument comes from that command: \pset takes a print option
  // and \i takes a file.
  EXPECT_EQ(pset.kind, CompletionKind::MetaArgument);
  EXPECT_EQ(pset.argument, MetaArgument::PsetOption);
  EXPECT_EQ(completionContext("\\i ", "\\i ").argument, MetaArgument::File);
  // Matching ignores case: "sel" takes SELECT and select_all but not SET. The matches keep the
  // order of the given words.
  EXPECT_EQ(matchingWords("sel", {"SELECT", "SET", "select_all"}), (std::vector<std::string>{"SELECT", "select_all"}));
}

TEST(cliVariables, ReplacedOutsideQuotesCommentsAndCasts) {
  // The quoting functions only wrap the value and do not double an inner quote. So "it's" comes
  // out as 'it's', which shows that interpolation inserts the quoter's result as it is.
  const Variables variables = {{"n", "42"}, {"t", "it's"}, {"col", "Odd Name"}};
  const Quoting quoting{[](std::string_view v) { return "'" + std::string(v) + "'"; },
                        [](std::string_view v) { return "\"" + std::string(v) + "\""; }};
  // Each pair is input and expected text. Nothing is replaced inside quotes or comments. A `::`
  // cast is not a variable, but `:n` before a cast is. An unset variable stays as it was typed.
  const std::pair<std::string, std::string> cases[] = {
      {"select :n", "select 42"},
      {"select :'t'", "select 'it's'"},
      {"select :\"col\" from x", "select \"Odd Name\" from x"},
      {"select ':n', \":n\" -- :n", "select ':n', \":n\" -- :n"},
      {"select 1::int, :n::int", "select 1::int, 42::int"},
      {"select :unset", "select :unset"},
      {"select :n/* :n */", "select 42/* :n */"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(interpolated(text, variables, quoting), expected) << text;
}

// ---- Meta commands of a script, on SQLite -------------------------------------

TEST(cliMeta, PsqlHabitsInAScript) {
  TempDir dir;
  // `:'who'` quotes the value 'Zoë'. \t, \a and \f each print a confirmation. \o redirects the
  // next two results to a file, and a bare \o ends the redirect. The fourth statement has no ';',
  // so \g runs it. `\g g.txt` runs the fifth into a file, and \p then prints that last buffer.
  const std::string script =
      "\\set n 7\n"
      "\\set who 'Zoë'\n"
      "select :n * 6 as answer, :'who' as who;\n"
      "\\echo n is :n\n"
      "\\pset null (null)\n"
      "select null as nix;\n"
      "\\t on\n"
      "\\a\n"
      "\\f ;\n"
      "select 1 as a, 'x' as b;\n"
      "\\o out.txt\n"
      "select 2 as a, 'y' as b;\n"
      "select 3 as a, 'z' as b;\n"
      "\\o\n"
      "select 4 as a, 'w'\n"
      "\\g\n"
      "select 5 as a, 'v' \\g g.txt\n"
      "\\p\n";
  // "-f -" reads the script from standard input. The database file is created in the temporary
  // directory.
  const CommandResult r = korvel(dir, {"app.db", "-f", "-"}, script);
  EXPECT_EQ(r.status, 0) << r.err;
  // Standard error must stay empty, so no meta command in the script may warn.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            " answer | who\n--------+-----\n     42 | Zoë\n(1 row)\n\n"
            "n is 7\n"
            "Null display is \"(null)\".\n\n"
            "  nix\n--------\n (null)\n(1 row)\n\n"
            "Tuples only is on.\n"
            "Output format is unaligned.\n"
            "Field separator is \";\".\n"
            "1;x\n"
            "4;w\n"
            "select 5 as a, 'v'\n");
  // A file of \o starts with its first result, not a blank line.
  EXPECT_EQ(fileText(dir.file("out.txt")), "2;y\n3;z\n");
  // \g FILE sends one result there, in the current format.
  EXPECT_EQ(fileText(dir.file("g.txt")), "5;v\n");
}

// \watch runs the buffer again, \timing times statements, \i runs a file,
// \! a shell command and \c connects to another database, in order.
TEST(cliMeta, WatchTimingIncludeShellAndConnect) {
  TempDir dir;
  // The file that \i reads, relative to the directory the CLI runs in.
  std::ofstream(dir.file("five.sql")) << "select 5 as five;\n";
  const std::string script =
      "select 1 as a\n"
      "\\watch i=0 c=3\n"
      "\\timing on\n"
      "select 2 as b;\n"
      "\\timing off\n"
      "\\i five.sql\n"
      "\\! echo from-shell\n"
      "select 3 as c;\n"
      "\\e\n"
      "\\c other.db\n"
      "create table here (x);\n"
      "\\conninfo\n";
  // \e gives the last statement to $EDITOR; what it wrote runs at once when
  // it ends with a ';', as in psql.
  const std::string editor = dir.file("edit.sh");
  // The editor turns "select 3 as c" into "select 4 as c;". Because the result ends in ';', korvel
  // runs the edited statement at once.
  std::ofstream(editor) << "#!/bin/sh\nsed -i -e 's/3/4/' -e 's/$/;/' \"$1\"\n";
  // owner_all makes the script executable, so the CLI can start it as the editor.
  std::filesystem::permissions(editor, std::filesystem::perms::owner_all);
  // PSQL_EDITOR is unset, so one from the runner's environment cannot stand in for the EDITOR set
  // here.
  const CommandResult r = korvel(dir, {"app.db", "-f", "-"}, script, "-u PSQL_EDITOR EDITOR=" + shellQuote(editor));
  EXPECT_EQ(r.status, 0) << r.err;
  // `\watch c=3` should print the result of "select 1 as a" exactly three times. Each match
  // restarts one character later, so every occurrence is counted.
  std::size_t watched = 0;
  for (std::size_t at = r.out.find(" a\n---\n 1\n(1 row)\n"); at != std::string::npos;
       at = r.out.find(" a\n---\n 1\n(1 row)\n", at + 1))
    ++watched;
  EXPECT_EQ(watched, 3u) << r.out;
  // i=0 sets a zero interval, and the watch header shows it as "(every 0s)".
  EXPECT_NE(r.out.find("(every 0s)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Timing is on.\n\n b\n---\n 2\n(1 row)\n\nTime: "), std::string::npos) << r.out;
  // The \i result is followed directly by the shell's echo, so both ran in script order.
  EXPECT_NE(r.out.find(" five\n------\n    5\n(1 row)\nfrom-shell\n"), std::string::npos) << r.out;
  // The original statement, then the edited one, then the message from \c: the edited statement
  // ran before the connection changed.
  EXPECT_NE(r.out.find(" c\n---\n 3\n(1 row)\n\n c\n---\n 4\n(1 row)\n\nYou are now connected"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("You are now connected to database \"" + dir.file("other.db") + "\"."), std::string::npos)
      << r.out;
  // On SQLite, \conninfo names the schema "main" and the file that \c opened.
  EXPECT_NE(r.out.find("You are connected to database \"main\" in file \"" + dir.file("other.db") + "\""),
            std::string::npos)
      << r.out;
  // The table created after \c exists in other.db, so the statement went to the new connection.
  EXPECT_EQ(korvel(dir, {"other.db", "-A", "-t", "select name from sqlite_schema"}).out, "here\n");
}

TEST(cliMeta, PrintOptionsOnTheCommandLine) {
  TempDir dir;
  const std::string sql = "select 1 as a, null as b union all select 22, 'x'";
  // Each case pairs options with the exact output for the same two-row query, whose b is NULL in
  // the first row. Without -P null, NULL shows as nothing.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-A", "-t"}, "1|\n22|x\n"},
      {{"-A", "-F", ",", "-P", "null=-"}, "a,b\n1,-\n22,x\n(2 rows)\n"},
      {{"-P", "footer=off"}, " a  | b\n----+---\n  1 |\n 22 | x\n"},
      // Lines carry no trailing spaces, in expanded records too.
      {{"-x"}, "-[ RECORD 1 ]\na | 1\nb |\n-[ RECORD 2 ]\na | 22\nb | x\n"},
  };
  for (const auto& [options, expected] : cases) {
    std::vector<std::string> arguments = {"app.db"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    // The query comes last, as the positional statement after the database and the options.
    arguments.push_back(sql);
    const CommandResult r = korvel(dir, arguments);
    // options[0] labels a failure with the case that caused it.
    EXPECT_EQ(r.status, 0) << options[0] << r.err;
    EXPECT_EQ(r.out, expected) << options[0];
  }
  // An unknown format value fails the run, and the error names the value.
  const CommandResult bad = korvel(dir, {"app.db", "-P", "format=fancy", "select 1"});
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.err.find("fancy"), std::string::npos) << bad.err;
}

// ---- The catalogue on every engine ----------------------------------------------

// The SQL that makes a parent and a child table with a primary key, a
// unique constraint, an index, a check and a foreign key, and a view.
std::string catalogueFixture(const std::string& parent, const std::string& child, const std::string& view) {
  // The placeholders are positional: {0} is the parent, {1} the child, {2} the view. The index
  // name is built from the child's name, so tables with unique names on a shared server get index
  // names that do not collide.
  return fmt::format(
      "create table {0} (id integer primary key, code varchar(10) unique);\n"
      "create table {1} (id integer primary key, parent integer references {0}(id), qty integer check (qty > 0));\n"
      "create index {1}_parent on {1} (parent);\n"
      "create view {2} as select id from {1};\n",
      parent, child, view);
}

// \d NAME shows the columns, then indexes, constraints and foreign keys both ways.
void expectDescribed(const CommandResult& r, const std::string& parent, const std::string& child,
                     const std::string& view) {
  // Only the presence of each part is checked, not the layout. "List of relations" and the view's
  // name come from the \dv and \di lists.
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string& out = r.out;
  for (const std::string& part :
       {std::string("Indexes:"), child + "_parent", std::string("Foreign-key constraints:"),
        fmt::format("FOREIGN KEY (parent) REFERENCES {}(id)", parent), std::string("Referenced by:"),
        std::string("List of relations"), view})
    EXPECT_NE(out.find(part), std::string::npos) << part << "\n" << out;
}

TEST(cliMeta, SQLiteCheckConstraintsFromTheTablesSQL) {
  // Each case pairs a table's SQL with the CHECK clauses expected from it. A named constraint
  // shows its name in double quotes. The keyword is written as CHECK whatever its case in the SQL,
  // with one space before the parenthesis. A ')' inside a string does not end the clause. The name
  // "pk" belongs to the primary key, not to the later check.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"create table t (qty integer check (qty > 0))", {"CHECK (qty > 0)"}},
      {"CREATE TABLE t (a, b, CONSTRAINT ordered CHECK(a < b), Check (length(b) < 9))",
       {"\"ordered\" CHECK (a < b)", "CHECK (length(b) < 9)"}},
      {"create table t (a constraint \"odd name\" check (a in (1, 2)))", {"\"odd name\" CHECK (a in (1, 2))"}},
      // Quotes and comments hide what they hold; a name that ends in check is no check.
      {"create table t (a default 'check (x)', \"check\" int, rechecked int /* check (y) */ -- check (z)\n)", {}},
      {"create table t (a text check (a <> ')'))", {"CHECK (a <> ')')"}},
      {"create table t (a constraint pk primary key, b check (b))", {"CHECK (b)"}},
  };
  for (const auto& [sql, checks] : cases) EXPECT_EQ(checkClauses(sql), checks) << sql;
}

TEST(cliMeta, SQLiteCatalogue) {
  TempDir dir;
  // Creating the fixture must succeed; otherwise every expectation below would fail for the wrong
  // reason.
  ASSERT_EQ(korvel(dir, {"app.db", catalogueFixture("bowl", "fruit", "ripe")}).status, 0);
  // The -c commands run in the order given, in one invocation.
  const CommandResult r = korvel(dir, {"app.db", "-c", "\\d fruit", "-c", "\\d bowl", "-c", "\\dv", "-c", "\\di"});
  expectDescribed(r, "bowl", "fruit", "ripe");
  EXPECT_NE(r.out.find("Check constraints:\n    CHECK (qty > 0)\n"), std::string::npos) << r.out;
  // The positional statement runs before the -c command, or \d named would find no table.
  const CommandResult named = korvel(dir, {"app.db", "create table named (q int constraint positive check (q > 0))",
                                           "-c", "\\d named"});
  EXPECT_NE(named.out.find("Check constraints:\n    \"positive\" CHECK (q > 0)\n"), std::string::npos) << named.out;
  // Where SQLite has no such thing, korvel says so.
  const CommandResult roles = korvel(dir, {"app.db", "-c", "\\du"});
  // \du is a command SQLite cannot answer, so it gives an error naming the engine.
  EXPECT_NE(roles.err.find("SQLite has no users or roles"), std::string::npos) << roles.err;
  const CommandResult missing = korvel(dir, {"app.db", "-c", "\\d nothing"});
  EXPECT_NE(missing.err.find("Did not find any relation named \"nothing\"."), std::string::npos) << missing.err;
}

TEST(cliMeta, PostgresCatalogueAndConnInfoAsPsql) {
  KORVEL_REQUIRE_PG_SERVER(server);
  TempDir dir;
  // The names are made unique because the server is shared with other tests.
  const std::string parent = test::uniqueName("bowl"), child = test::uniqueName("fruit"),
                    view = test::uniqueName("ripe");
  // The password travels in KORVEL_PASSWORD, which korvel() otherwise unsets. userPw is the user
  // that needs it.
  const std::string password = "KORVEL_PASSWORD=" + shellQuote(server.password);
  auto run = [&](const std::string& database, std::vector<std::string> arguments) {
    std::vector<std::string> all = {"--backend", "Postgres", "--database", database, "--user", server.userPw};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return korvel(dir, all, "", password);
  };
  // The database setting that reaches the server over TCP.
  const std::string tcp = server.tcpDatabase(server.database);
  ASSERT_EQ(run(tcp, {catalogueFixture(parent, child, view)}).status, 0);
  expectDescribed(run(tcp, {"-c", "\\d " + child, "-c", "\\d " + parent, "-c", "\\dv " + view, "-c", "\\di"}),
                  parent, child, view);
  // Each list command needs only to succeed and print a titled list.
  for (const char* list : {"\\dn", "\\du", "\\l", "\\df"}) {
    const CommandResult r = run(tcp, {"-c", list});
    EXPECT_EQ(r.status, 0) << list << r.err;
    EXPECT_NE(r.out.find("List of"), std::string::npos) << list << r.out;
  }
  // Cleanup; its result is not checked.
  run(tcp, {fmt::format("drop view {}; drop table {}; drop table {}", view, child, parent)});
  // \c with "-" keeps the database and changes the user, as in psql.
  const CommandResult reconnected = run(tcp, {"-c", "\\c - " + server.userTrust, "-c", "select current_user as u"});
  // rfind at position 0 checks that the output starts with the message from "\c -", which keeps
  // the database and takes the new user.
  EXPECT_EQ(reconnected.out.rfind(fmt::format("You are now connected to database \"{}\" as user \"{}\".\n",
                                             server.database, server.userTrust),
                                 0),
            0u)
      << reconnected.out;
  // current_user shows the user that \c switched to.
  EXPECT_NE(reconnected.out.find(" " + server.userTrust + "\n(1 row)"), std::string::npos)
      << reconnected.err;
  // \conninfo says what psql's says, over TCP and over the socket.
  for (const std::string& host : {server.host, server.socketDir}) {
    // psql's own \conninfo is the expectation. -X skips any psqlrc that could add output.
    const std::string psql = "PGPASSWORD=" + shellQuote(server.password) + " " + shellQuote(server.psqlPath()) +
                             " -X -h " + shellQuote(host) + " -p " + shellQuote(server.port) + " -U " +
                             shellQuote(server.userPw) + " -d " + shellQuote(server.database) + " -c '\\conninfo'";
    const CommandResult expected = test::run(psql);
    ASSERT_EQ(expected.status, 0) << expected.err;
    // The host is either a name or the socket directory, and korvel takes both in the
    // name@host:port form.
    const std::string database = server.database + "@" + host + ":" + server.port;
    // The text must be identical to psql's, byte for byte.
    EXPECT_EQ(run(database, {"-c", "\\conninfo"}).out, expected.out) << host;
  }
}

TEST(cliMeta, MySQLCatalogueConnInfoAndSocket) {
  KORVEL_REQUIRE_MYSQL_SERVER(server);
  TempDir dir;
  // A database of this test's own, so dropping its tables touches no one else.
  const std::string database = server.privateDatabase();
  const std::string password = "KORVEL_PASSWORD=" + shellQuote(server.password);
  auto run = [&](std::vector<std::string> settings, std::vector<std::string> arguments) {
    // The engine and user go first, then the connection settings, then the commands.
    settings.insert(settings.begin(), {"--backend", "MySQL", "--user", server.user});
    settings.insert(settings.end(), arguments.begin(), arguments.end());
    return korvel(dir, settings, "", password);
  };
  const std::vector<std::string> tcp = {"--database", server.tcpDatabase(database)};
  ASSERT_EQ(run(tcp, {catalogueFixture("bowl", "fruit", "ripe")}).status, 0);
  expectDescribed(run(tcp, {"-c", "\\d fruit", "-c", "\\d bowl", "-c", "\\dv", "-c", "\\di"}), "bowl", "fruit",
                  "ripe");
  // On MySQL, \du lists accounts, so the connecting user must appear.
  const CommandResult roles = run(tcp, {"-c", "\\du"});
  EXPECT_NE(roles.out.find(server.user), std::string::npos) << roles.out << roles.err;
  run(tcp, {"drop view ripe; drop table fruit; drop table bowl"});
  // --socket reaches the server through its socket, as the mariadb client's does.
  const CommandResult info = run({"--database", database, "--socket", server.socket}, {"-c", "\\conninfo"});
  // Over the socket, \conninfo names both the socket path and the port.
  EXPECT_EQ(info.out, fmt::format("You are connected to database \"{}\" as user \"{}\" via socket \"{}\" at port \"{}\".\n",
                                  database, server.user, server.socket, server.port))
      << info.err;
}

// ---- At a terminal ------------------------------------------------------------------

// A result taller than the terminal (50 lines) goes through $PAGER; a
// short one, or any with \pset pager off, does not.
TEST(cliMetaTerminal, PagerForTallResults) {
  TempDir dir;
  // The pager is sed, which prefixes each line it pages with "paged:", so paged output can be told
  // apart. PSQL_PAGER is empty, so PAGER is the one used.
  Terminal t({KORVEL_CLI_PATH, "app.db"}, dir.path().string(),
             {"HOME=" + dir.path().string(), "PAGER=sed s/^/paged:/", "PSQL_PAGER="});
  ASSERT_TRUE(t.waitFor("app.db=> ")) << t.output();
  t.send("with recursive n(i) as (select 1 union all select i + 1 from n where i < 80) select i from n;\n");
  // An 80-row result is taller than the terminal, so even its footer comes through the pager.
  ASSERT_TRUE(t.waitFor("paged:(80 rows)")) << t.output();
  ASSERT_TRUE(t.waitFor("app.db=> ")) << t.output();
  t.send("select 'short' as s;\n");
  ASSERT_TRUE(t.waitFor("(1 row)")) << t.output();
  // A one-row result fits the terminal, so it is printed without the pager.
  EXPECT_EQ(t.output().find("paged: short"), std::string::npos) << t.output();
  t.send("\\pset pager off\n");
  ASSERT_TRUE(t.waitFor("Pager usage is off.")) << t.output();
  t.send("with recursive n(i) as (select 1 union all select i + 1 from n where i < 90) select i from n;\n");
  ASSERT_TRUE(t.waitFor("(90 rows)")) << t.output();
  EXPECT_EQ(t.sinceMark().find("paged:"), std::string::npos);
  // With the pager off, a 90-row result is printed directly even though it is tall.
  EXPECT_EQ(t.output().find("paged:(90 rows)"), std::string::npos) << t.output();
  t.send("\\q\n");
  EXPECT_EQ(t.wait(), 0) << t.output();
}

// \x auto expands a result wider than the terminal (200 columns) only.
TEST(cliMetaTerminal, ExpandedAutoForWideResults) {
  TempDir dir;
  // Its lines are still wider than the terminal: the pager is cat.
  Terminal t({KORVEL_CLI_PATH, "app.db"}, dir.path().string(),
             {"HOME=" + dir.path().string(), "PAGER=cat", "PSQL_PAGER="});
  ASSERT_TRUE(t.waitFor("app.db=> ")) << t.output();
  t.send("\\x auto\n");
  ASSERT_TRUE(t.waitFor("Expanded display is used automatically.")) << t.output();
  t.send("select 1 as narrow;\n");
  ASSERT_TRUE(t.waitFor("(1 row)")) << t.output();
  // A terminal ends lines with "\r\n", so the expected text uses it. The narrow result keeps the
  // table layout.
  EXPECT_NE(t.output().find(" narrow\r\n--------\r\n      1"), std::string::npos) << t.output();
  // In SQLite's printf, the precision of %c repeats the character, giving 250 'w's, wider than the
  // 200-column terminal.
  t.send("select 2 as id, printf('%.250c', 'w') as wide;\n");
  ASSERT_TRUE(t.waitFor("-[ RECORD 1 ]")) << t.output();
  // The expanded record pads the field names to the same width.
  ASSERT_TRUE(t.waitFor("id   | 2\r\nwide | www")) << t.output();
  t.send("\\q\n");
  EXPECT_EQ(t.wait(), 0) << t.output();
}

TEST(cliMetaTerminal, TabCompletesColumnsAndMetaCommands) {
  TempDir dir;
  // The table is created in a separate run, before the terminal session starts.
  ASSERT_EQ(korvel(dir, {"app.db", "create table fruitbowl (ripeness integer)"}).status, 0);
  Terminal t({KORVEL_CLI_PATH, "app.db"}, dir.path().string(), {"HOME=" + dir.path().string()});
  ASSERT_TRUE(t.waitFor("app.db=> ")) << t.output();
  // Tab after "rip" completes the column of the table named in the statement. The rest of the line
  // is typed after the completion.
  t.send("select * from fruitbowl where rip\t> 0;\n");
  ASSERT_TRUE(t.waitFor("(0 rows)")) << t.output();
  EXPECT_NE(t.output().find("where ripeness > 0;"), std::string::npos) << t.output();
  // Tab completes "\conni" to the only meta command it starts, and the newline then runs it.
  t.send("\\conni\t\n");
  ASSERT_TRUE(t.waitFor("You are connected to database \"main\"")) << t.output();
  t.send("\\q\n");
  EXPECT_EQ(t.wait(), 0) << t.output();
}

// MySQL's USE changes the database the prompt shows, as in the mariadb client.
TEST(cliMetaTerminal, MySQLUseChangesThePrompt) {
  KORVEL_REQUIRE_MYSQL_SERVER(server);
  TempDir dir;
  Terminal t({KORVEL_CLI_PATH, "--backend", "MySQL", "--database", server.tcpDatabase(server.database), "--user",
              server.user},
             dir.path().string(), {"HOME=" + dir.path().string(), "KORVEL_PASSWORD=" + server.password});
  // Without a database change, the prompt shows the database from the connection setting.
  ASSERT_TRUE(t.waitFor(server.database + "=> ")) << t.output();
  t.send("use information_schema;\n");
  // USE changes the database that the prompt shows.
  ASSERT_TRUE(t.waitFor("information_schema=> ")) << t.output();
  t.send("\\q\n");
  EXPECT_EQ(t.wait(), 0) << t.output();
}

}  // namespace
}  // namespace korvel::cli
