// Data between the korvel CLI and a table: COPY in scripts, \copy and
// sqlite3's .import on every engine, a plain pg_dump that loads, and LOAD
// DATA LOCAL, which the server may only use on files the user named.
//
// The engines' own clients are the oracle: what psql's \copy reads from a
// CSV file is what korvel's \copy must read on every engine, and what it
// writes is what korvel's must write.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "copy_command.h"
#include "copy_format.h"
#include "exit_status.h"
#include "options.h"
#include "support/test_support.h"

namespace korvel::cli {
namespace {

using test::CommandResult;
using test::korvelIn;
using test::shellQuote;
using test::TempDir;
using test::uniqueName;
using test::writeFile;

// ---- The formats, read on the client ------------------------------------------------

// Every record of a text, read in pieces of `piece` bytes (a line may be cut
// anywhere), fields as "text" or "<NULL>" joined by '|'.
std::vector<std::string> recordsOf(std::string_view data, const CopyOptions& options, std::size_t piece,
                                   std::vector<std::string> columns = {}) {
  std::vector<std::string> records;
  CopyRecordReader reader(
      options,
      [&](std::span<const CopyField> fields, std::size_t) {
        std::string record;
        for (const CopyField& field : fields) record += (record.empty() ? "" : "|") + (field.null ? "<NULL>" : field.text);
        records.push_back(record);
      },
      std::move(columns));
  for (std::size_t at = 0; at < data.size(); at += piece) reader.feed(data.substr(at, piece));
  reader.finish();
  return records;
}

TEST(cliCopyFormat, ReadsTextAndCsvAsTheServerDoes) {
  struct Case {
    std::string name;
    CopyOptions options;
    std::string data;
    std::vector<std::string> records;
  };
  CopyOptions header = CopyOptions::of(CopyFormat::Csv);
  header.header = CopyHeader::Present;
  CopyOptions semicolon = parseCopyOptions("(format csv, delimiter ';', null 'NA', quote '''')");
  const std::vector<Case> cases = {
      {"text escapes and NULL", CopyOptions::of(CopyFormat::Text),
       "1\ta\\tb\\\\c\\nd\n\\N\t\\x41\\101\n", {"1|a\tb\\c\nd", "<NULL>|AA"}},
      {"text ends at \\.", CopyOptions::of(CopyFormat::Text), "1\n\\.\n2\n", {"1"}},
      {"csv: unquoted empty is NULL, quoted empty is empty", CopyOptions::of(CopyFormat::Csv), ",\"\"\n",
       {"<NULL>|"}},
      {"csv: quotes, doubled quotes, a line end inside", CopyOptions::of(CopyFormat::Csv),
       "\"a,b\",\"say \"\"hi\"\"\"\r\n\"two\nlines\",\"\\.\"\n", {"a,b|say \"hi\"", "two\nlines|\\."}},
      {"csv header skipped", header, "x,y\n1,2\n", {"1|2"}},
      {"csv with other delimiter, NULL and quote", semicolon, "'a;b';NA;''\n", {"a;b|<NULL>|"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t piece : {std::size_t(1), std::size_t(3), c.data.size()})
      EXPECT_EQ(recordsOf(c.data, c.options, piece), c.records) << piece;
  }
}

// What the writer writes, the reader (and so the server) reads back as it
// was, in both formats and with other delimiters.
TEST(cliCopyFormat, WrittenRecordsReadBack) {
  const std::vector<std::optional<std::string>> values = {
      "plain", std::nullopt, "", "tab\there", "two\nlines\r\n", "back\\slash", "\\.", "\\N", "a,b;c",
      "say \"hi\"", "Grüße"};
  std::vector<CopyOptions> formats = {CopyOptions::of(CopyFormat::Text), CopyOptions::of(CopyFormat::Csv),
                                      parseCopyOptions("(format csv, delimiter ';', null 'NULL')"),
                                      parseCopyOptions("delimiter ','")};
  for (const CopyOptions& options : formats) {
    SCOPED_TRACE(std::string(1, options.delimiter));
    const CopyRecordWriter writer(options);
    std::string data, expected;
    for (const auto& value : values) {
      // Each value alone on its record, then beside another.
      writer.appendField(data, value, 0, 1);
      writer.endRecord(data);
      writer.appendField(data, "x", 0, 2);
      writer.appendField(data, value, 1, 2);
      writer.endRecord(data);
    }
    std::vector<std::string> records;
    for (const auto& value : values) {
      records.push_back(value.value_or("<NULL>"));
      records.push_back("x|" + value.value_or("<NULL>"));
    }
    EXPECT_EQ(recordsOf(data, options, 5), records) << data;
  }
}

TEST(cliCopyFormat, RefusesDataItCannotRead) {
  const CopyOptions csv = CopyOptions::of(CopyFormat::Csv);
  CopyOptions match = csv;
  match.header = CopyHeader::Match;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1,\"open\n2,3\n", "unterminated CSV quoted field"},
      {"1,\xc3\x28\n", "invalid byte sequence for encoding \"UTF8\": 0xc3 0x28"},
  };
  for (const auto& [data, message] : cases) {
    try {
      recordsOf(data, csv, 4);
      ADD_FAILURE() << "no error for " << data;
    } catch (const CopyDataError& e) {
      EXPECT_EQ(e.what(), message);
      EXPECT_EQ(e.line(), 1u);
    }
  }
  EXPECT_THROW(recordsOf("a,c\n1,2\n", match, 8, {"a", "b"}), CopyDataError);
  EXPECT_EQ(recordsOf("a,b\n1,2\n", match, 8, {"a", "b"}), std::vector<std::string>{"1|2"});
}

TEST(cliCopyFormat, ReadsPsqlsCopyCommandAndOptions) {
  CopyCommand c = parseCopyCommand("\"Fruit\" (id, \"Name\") from '/tmp/a b.csv' with (format csv, header);");
  EXPECT_TRUE(c.from);
  EXPECT_EQ(c.relation, "\"Fruit\"");
  EXPECT_EQ(c.columns, (std::vector<std::string>{"id", "\"Name\""}));
  EXPECT_EQ(c.endpoint, CopyCommand::Endpoint::File);
  EXPECT_EQ(c.target, "/tmp/a b.csv");
  EXPECT_EQ(serverStatement(c), "COPY \"Fruit\" (id, \"Name\") FROM STDIN with (format csv, header)");
  c = parseCopyCommand("(select 1) to stdout csv header delimiter as ';'");
  EXPECT_EQ(serverStatement(c), "COPY (select 1) TO STDOUT csv header delimiter as ';'");
  const CopyOptions old = parseCopyOptions(c.options);
  EXPECT_EQ(old.format, CopyFormat::Csv);
  EXPECT_EQ(old.delimiter, ';');
  EXPECT_EQ(old.header, CopyHeader::Present);
  EXPECT_TRUE(copyCommandReadsScript("\\copy t from stdin"));
  EXPECT_FALSE(copyCommandReadsScript("\\copy t from pstdin"));
  EXPECT_FALSE(copyCommandReadsScript("\\copy t to stdout"));
  for (const char* bad : {"", "t", "t sideways 'f'", "(select 1) from stdin"})
    EXPECT_THROW(parseCopyCommand(bad), std::runtime_error) << bad;
  for (const char* bad : {"(format binary)", "(delimiter ';;')", "(bogus 1)", "(format csv) where a > 1",
                          "(format text, quote '\"')", "(format csv, format csv)"})
    EXPECT_THROW(parseCopyOptions(bad), std::runtime_error) << bad;
}

// --local-infile names files and directories, made absolute; 0 names none.
TEST(cliCopyFormat, LocalInfileOption) {
  const EnvironmentLookup noEnvironment = [](const char*) { return std::optional<std::string>(); };
  const FileLookup noFiles = {[](const std::string&) { return false; },
                              [](const std::string&) { return std::optional<std::string>(); }};
  auto allowed = [&](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"--backend", "MySQL", "-d", "shop@db"});
    return parseArguments(arguments, noEnvironment, noFiles).config.localInfile;
  };
  const std::string here = std::filesystem::current_path().lexically_normal().string();
  EXPECT_EQ(allowed({}), std::vector<std::string>{});
  EXPECT_EQ(allowed({"--local-infile=/data/in/", "--local-infile=/tmp/x.csv"}),
            (std::vector<std::string>{"/data/in/", "/tmp/x.csv"}));
  EXPECT_EQ(allowed({"--local-infile"}), std::vector<std::string>{here + "/"});
  EXPECT_EQ(allowed({"--local-infile=1", "--local-infile=0"}), std::vector<std::string>{});
}

// ---- The same file on every engine --------------------------------------------------

// A CSV file that holds what breaks naive readers: quoted delimiters,
// doubled quotes, line ends inside a field, NULL (unquoted empty) beside an
// empty text (""), a lone \. inside quotes, and text beyond ASCII.
const std::string kTrickyCsv =
    "id,note\n"
    "1,plain\n"
    "2,\"a, b\"\n"
    "3,\"say \"\"hi\"\"\"\n"
    "4,\"two\nlines\"\n"
    "5,\n"
    "6,\"\"\n"
    "7,\"\\.\"\n"
    "8,Grüße ✓\n";

// kTrickyCsv as the server writes it: a \. that is not alone on its line
// needs no quotes.
const std::string kTrickyCsvWritten = [] {
  std::string text = kTrickyCsv;
  text.replace(text.find("7,\"\\.\""), 6, "7,\\.");
  return text;
}();

// What every engine must hold after loading kTrickyCsv (PostgreSQL's server
// reads the file itself, which makes it the oracle of the others), as one line per row:
// the id, whether the note is NULL, and the note.
const std::string kTrickyRows =
    "1,f,plain\n2,f,\"a, b\"\n3,f,\"say \"\"hi\"\"\"\n4,f,\"two\nlines\"\n5,t,\n6,f,\"\"\n7,f,\"\\.\"\n8,f,Grüße ✓\n";

class cliCopyEngines : public ::testing::Test {
 protected:
  // Runs korvel on a backend with the arguments; nothing when the backend
  // has no server here.
  CommandResult korvel(const std::string& backend, std::vector<std::string> arguments, const std::string& input = "") {
    std::vector<std::string> all;
    std::map<std::string, std::string> variables;
    if (backend == "SQLite") {
      all = {dir_.file("copy.db")};
    } else if (backend == "MySQL") {
      all = {"--backend", "MySQL", "-d", my_->tcpDatabase(myDatabase_), "-U", my_->user};
      variables["KORVEL_PASSWORD"] = my_->password;
    } else {
      all = {"--backend", backend, "-d", pg_->tcpDatabase(pg_->database), "-U", pg_->userTrust, "--password", ""};
    }
    all.insert(all.end(), arguments.begin(), arguments.end());
    return korvelIn(dir_, all, variables, input);
  }
  std::vector<std::string> backends() {
    std::vector<std::string> names = {"SQLite"};
    if ((pg_ = test::pgServer())) names.insert(names.end(), {"Postgres", "ECPG"});
    if ((my_ = test::mysqlServer())) {
      names.push_back("MySQL");
      myDatabase_ = my_->privateDatabase();
    }
    return names;
  }
  std::string psql(const std::string& arguments, const std::string& input = "") const {
    const CommandResult r = test::run(shellQuote(pg_->psqlPath()) + " -X -q -h " + shellQuote(pg_->host) + " -p " +
                                          shellQuote(pg_->port) + " -U " + shellQuote(pg_->userTrust) + " " + arguments,
                                      input);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  TempDir dir_;
  std::optional<test::PgServer> pg_;
  std::optional<test::MySQLServer> my_;
  std::string myDatabase_;
};

// \copy from a CSV file reads the same rows on every engine as psql's \copy
// does on PostgreSQL, and \copy to writes the file psql writes.
TEST_F(cliCopyEngines, CsvInAndOutAsPsql) {
  const std::string in = writeFile(dir_, "in.csv", kTrickyCsv);
  for (const std::string& backend : backends()) {
    SCOPED_TRACE(backend);
    const std::string t = uniqueName("csv");
    const std::string text = backend == "MySQL" ? "TEXT" : "text";
    const std::string nullFlag = "CASE WHEN note IS NULL THEN 't' ELSE 'f' END";
    const CommandResult load =
        korvel(backend, {"-c", fmt::format("CREATE TABLE {0} (id int, note {1})", t, text), "-c",
                         fmt::format("\\copy {0} from '{1}' with (format csv, header)", t, in), "--format", "csv", "-c",
                         fmt::format("SELECT id, {1} AS n, note FROM {0} ORDER BY id", t, nullFlag)});
    EXPECT_EQ(load.status, 0) << load.err;
    // The csv output format writes CRLF line ends and a header.
    std::string rows = load.out;
    for (std::size_t at; (at = rows.find("\r\n")) != std::string::npos;) rows.replace(at, 2, "\n");
    EXPECT_EQ(rows, "id,n,note\n" + kTrickyRows);

    const std::string out = dir_.file("out-" + backend + ".csv");
    const CommandResult copyOut =
        korvel(backend, {"-c", fmt::format("\\copy (SELECT id, note FROM {0} ORDER BY id) to '{1}' csv header", t, out)});
    EXPECT_EQ(copyOut.status, 0) << copyOut.err;
    std::ifstream written(out, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), kTrickyCsvWritten);
    korvel(backend, {"-c", "DROP TABLE " + t});
  }
}

// The text format too, and a bad record: nothing of the load stays, the
// error names the line, and the session goes on.
TEST_F(cliCopyEngines, TextFromTheScriptAllOrNothing) {
  for (const std::string& backend : backends()) {
    SCOPED_TRACE(backend);
    const std::string t = uniqueName("text");
    const std::string script = fmt::format(
        "CREATE TABLE {0} (id int, note varchar(20));\n"
        "\\copy {0} from stdin\n1\ttab\\there\n2\t\\N\n\\.\n"
        "\\copy {0} (id) from stdin\n3\n4\n5\textra\n\\.\n"
        "SELECT count(*) AS n, count(note) AS notes FROM {0};\n"
        "DROP TABLE {0};\n",
        t);
    const CommandResult r = korvel(backend, {"--force", "--format", "csv"}, script);
    EXPECT_EQ(r.status, kExitError);
    EXPECT_EQ(r.out, "n,notes\r\n2,1\r\n");
    EXPECT_NE(r.err.find("extra data after last expected column"), std::string::npos) << r.err;
    // ECPG's errors carry the server's message only.
    if (backend != "ECPG") {
      EXPECT_NE(r.err.find("CONTEXT:  COPY " + t + ", line 3"), std::string::npos) << r.err;
    }
  }
}

// A row the engine refuses (a NULL in a NOT NULL column) is reported with
// the line of the file it came from, after a header and a record of two
// lines, and nothing of the file stays.
TEST_F(cliCopyEngines, ARefusedRowNamesItsLine) {
  const std::string in = writeFile(dir_, "bad.csv", "id,note\n1,\"two\nlines\"\n2,x\n,refused\n4,y\n");
  for (const std::string& backend : backends()) {
    SCOPED_TRACE(backend);
    const std::string t = uniqueName("refused");
    const CommandResult r = korvel(
        backend, {"--force", "-c", fmt::format("CREATE TABLE {} (id int NOT NULL, note text)", t), "-c",
                  fmt::format("\\copy {} from '{}' csv header", t, in), "--format", "csv", "-c",
                  "SELECT count(*) AS n FROM " + t, "-c", "DROP TABLE " + t});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "n\r\n0\r\n");
    if (backend != "ECPG") {
      EXPECT_NE(r.err.find("CONTEXT:  COPY " + t + ", line 5"), std::string::npos) << r.err;
    }
  }
}

// ---- PostgreSQL: COPY in scripts, and a pg_dump that loads ----------------------------

class cliCopyPostgres : public cliCopyEngines {
 protected:
  void SetUp() override {
    KORVEL_REQUIRE_PG_SERVER(server);
    pg_ = server;
  }
};

// COPY ... TO STDOUT goes to the current output (\o); FROM STDIN takes its
// data from the script, or from standard input for -c; an error is reported
// once and the next statement runs on the same connection.
TEST_F(cliCopyPostgres, CopyStatementsInScripts) {
  const std::string t = uniqueName("copy");
  auto script = [&](const std::string& file) {
    return fmt::format(
        "CREATE TEMP TABLE {0} (a int, b text);\n"
        "COPY {0} FROM STDIN (FORMAT csv);\n1,\"x\ny\"\n2,\n\\.\n"
        "COPY {0} FROM STDIN;\nnot a number\tz\n\\.\n"
        "\\o {1}\nCOPY {0} TO STDOUT;\n\\o\n"
        "COPY (SELECT count(*) FROM {0}) TO STDOUT;\n",
        t, file);
  };
  auto written = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string path = writeFile(dir_, "s.sql", script(dir_.file("out.txt")));
  const CommandResult r = korvel("Postgres", {"-f", path});
  const std::string oraclePath = writeFile(dir_, "oracle.sql", script(dir_.file("oracle.txt")));
  const CommandResult oracle = test::run(shellQuote(pg_->psqlPath()) + " -X -h " + shellQuote(pg_->host) + " -p " +
                                         shellQuote(pg_->port) + " -U " + shellQuote(pg_->userTrust) + " -d " +
                                         shellQuote(pg_->database) + " -f " + shellQuote(oraclePath));
  EXPECT_EQ(r.status, kExitError);
  EXPECT_EQ(r.out, oracle.out);
  EXPECT_EQ(written(dir_.file("out.txt")), written(dir_.file("oracle.txt")));
  EXPECT_EQ(written(dir_.file("out.txt")), "1\tx\\ny\n2\t\\N\n");
  std::string expected = oracle.err;
  expected.replace(expected.find("psql:" + oraclePath), 5 + oraclePath.size(), "korvel:" + path);
  EXPECT_EQ(r.err, expected);

  // The error policy is that of any statement: --on-error-stop ends the
  // script at the failed COPY, whose data never runs.
  const CommandResult stopped = korvel(
      "Postgres", {"--on-error-stop", "-c",
                   fmt::format("CREATE TEMP TABLE {0} (a int);\nCOPY {0} FROM STDIN;\nx\n\\.\nSELECT 'after';", t)});
  EXPECT_EQ(stopped.status, kExitScriptStopped);
  EXPECT_EQ(stopped.out, "CREATE TABLE\n");

  const CommandResult command = korvel("Postgres", {"-c", fmt::format("CREATE TEMP TABLE {0} (a int); COPY {0} FROM STDIN; SELECT sum(a) AS s FROM {0}", t), "--format", "csv"}, "40\n2\n\\.\n");
  EXPECT_EQ(command.status, 0) << command.err;
  EXPECT_EQ(command.out, "s\r\n42\r\n");
}

// A plain pg_dump of a schema with a sequence, COPY data with NULLs, tabs,
// backslashes and line ends, a function with a dollar-quoted body, a view,
// an index, a foreign key, set_config lines and comments loads with -f into
// a fresh database, and pg_dump of both agrees.
TEST_F(cliCopyPostgres, APlainPgDumpLoads) {
  const std::string source = uniqueName("dump_src"), target = uniqueName("dump_dst");
  psql(fmt::format("-d postgres -c 'CREATE DATABASE {}' -c 'CREATE DATABASE {}'", source, target));
  psql("-d " + source,
       "CREATE SCHEMA shop;\n"
       "COMMENT ON SCHEMA shop IS 'the shop''s tables';\n"
       "CREATE TABLE shop.kind (id serial PRIMARY KEY, name text UNIQUE);\n"
       "CREATE TABLE shop.item (id bigserial PRIMARY KEY, kind int REFERENCES shop.kind, note text, "
       "price numeric(10,2));\n"
       "CREATE INDEX item_note ON shop.item (lower(note));\n"
       "INSERT INTO shop.kind (name) VALUES ('fruit'), (NULL), (E'tab\\there');\n"
       "INSERT INTO shop.item (kind, note, price) VALUES (1, E'back\\\\slash', 1.5), (2, NULL, NULL), "
       "(3, E'two\\nlines\\r\\nand \\\\.', 0), (1, '\\.', 2);\n"
       "CREATE FUNCTION shop.total() RETURNS numeric LANGUAGE plpgsql AS $body$\n"
       "BEGIN\n  RETURN (SELECT sum(price) FROM shop.item); -- a ';' inside\nEND;\n$body$;\n"
       "CREATE VIEW shop.priced AS SELECT note, price FROM shop.item WHERE price IS NOT NULL;\n");
  const std::string pgDump = pg_->bin.empty() ? std::string("pg_dump") : pg_->bin + "/pg_dump";
  auto dumpOf = [&](const std::string& database) {
    const CommandResult r = test::run(shellQuote(pgDump) + " -h " + shellQuote(pg_->host) + " -p " +
                                      shellQuote(pg_->port) + " -U " + shellQuote(pg_->userTrust) + " " + database);
    EXPECT_EQ(r.status, 0) << r.err;
    // Each dump has a \restrict key of its own.
    std::string text = r.out;
    for (const char* command : {"\\restrict ", "\\unrestrict "})
      if (const std::size_t at = text.find(command); at != std::string::npos)
        text.erase(at, text.find('\n', at) - at);
    return text;
  };
  const std::string dump = dumpOf(source);
  ASSERT_NE(dump.find("COPY shop.item"), std::string::npos);
  ASSERT_NE(dump.find("set_config"), std::string::npos);
  const CommandResult load =
      korvelIn(dir_, {"--backend", "Postgres", "-d", pg_->tcpDatabase(target), "-U", pg_->userTrust, "--on-error-stop",
                      "-f", writeFile(dir_, "dump.sql", dump)});
  EXPECT_EQ(load.status, 0) << load.err;
  EXPECT_EQ(load.err, "");
  EXPECT_EQ(dumpOf(target), dump);
  psql(fmt::format("-d postgres -c 'DROP DATABASE {}' -c 'DROP DATABASE {}'", source, target));
}

// ---- MySQL: LOAD DATA LOCAL only for what the user named ------------------------------

TEST_F(cliCopyEngines, LoadDataLocalOnlyForNamedFiles) {
  backends();
  if (!my_) GTEST_SKIP() << "no MariaDB server";
  const std::string t = uniqueName("local");
  std::filesystem::create_directory(dir_.path() / "allowed");
  const std::string allowed = writeFile(dir_, "allowed/rows.tsv", "1\tone\n2\ttwo\n");
  const std::string other = writeFile(dir_, "other.tsv", "3\tthree\n");
  ASSERT_EQ(korvel("MySQL", {"-c", fmt::format("CREATE TABLE {} (a INT, b TEXT)", t)}).status, 0);
  auto loadData = [&](const std::string& path, std::vector<std::string> options) {
    options.insert(options.end(), {"-c", fmt::format("LOAD DATA LOCAL INFILE '{}' INTO TABLE {}", path, t)});
    return korvel("MySQL", options);
  };
  const CommandResult refused = loadData(allowed, {});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("ERROR 4166"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("korvel: --local-infile=PATH lets the server read that file"), std::string::npos)
      << refused.err;
  for (const std::string& option : {"--local-infile=" + dir_.file("allowed"), "--local-infile=" + allowed}) {
    SCOPED_TRACE(option);
    const CommandResult ok = loadData(allowed, {option});
    EXPECT_EQ(ok.status, 0) << ok.err;
    const CommandResult otherFile = loadData(other, {option});
    EXPECT_NE(otherFile.status, 0);
    EXPECT_NE(otherFile.err.find("the server asked for '" + other + "', which is not among the files"),
              std::string::npos)
        << otherFile.err;
  }
  EXPECT_EQ(korvel("MySQL", {"--format", "csv", "-c", "SELECT count(*) AS n FROM " + t + "; DROP TABLE " + t}).out,
            "n\r\n4\r\n");
}

// ---- SQLite: sqlite3's habits ----------------------------------------------------------

// .mode csv and .import make the table from the header when it is new, and
// load every record, the first too, into a table that exists: what sqlite3
// does with the same script.
TEST(cliCopySQLite, ImportAsSqlite3) {
  TempDir dir;
  writeFile(dir, "in.csv", kTrickyCsv);
  writeFile(dir, "short.csv", "9\n10,x,extra\n\\.\n11,after the marker\n");
  const std::string script =
      ".mode csv\n"
      ".import in.csv fruit\n"
      ".import in.csv fruit\n"
      ".import --skip 1 in.csv fruit\n"
      ".import short.csv fruit\n";
  const CommandResult r = korvelIn(dir, {"app.db"}, {}, script);
  EXPECT_EQ(r.status, 0) << r.err;
  const CommandResult oracle = test::run("cd " + shellQuote(dir.path().string()) + " && sqlite3 oracle.db", script);
  EXPECT_EQ(oracle.status, 0) << oracle.err;
  EXPECT_EQ(r.err, oracle.err);
  EXPECT_NE(r.err.find("short.csv:2: expected 2 columns but found 3 - extras ignored"), std::string::npos) << r.err;
  auto dump = [&](const std::string& db) {
    return test::run("cd " + shellQuote(dir.path().string()) + " && sqlite3 " + db + " .dump").out;
  };
  EXPECT_EQ(dump("app.db"), dump("oracle.db"));

  // What korvel cannot do as sqlite3 does is refused, never half done.
  const CommandResult bad = korvelIn(dir, {"app.db"}, {}, ".import\n.mode line\n");
  EXPECT_EQ(bad.status, kExitError);
  EXPECT_NE(bad.err.find("Usage: .import"), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("korvel has no mode \"line\""), std::string::npos) << bad.err;
}

// .mode and .headers as a sqlite3 user types them for export print what
// sqlite3 prints.
TEST(cliCopySQLite, ModesAndHeadersAsSqlite3) {
  TempDir dir;
  const std::string script =
      ".mode list\n.headers off\nselect 1, 'a|b';\n.mode tabs\nselect 2, 'b';\n"
      ".mode csv\nselect 3 as x, 'c,d' as y;\n.headers on\nselect 4 as x;\n.mode\n";
  const CommandResult r = korvelIn(dir, {"app.db"}, {}, script);
  EXPECT_EQ(r.status, 0) << r.err;
  const CommandResult oracle = test::run("cd " + shellQuote(dir.path().string()) + " && sqlite3 oracle.db", script);
  EXPECT_EQ(r.out, oracle.out);
}

// \copy to and from programs and the process's own streams; a \copy that
// fails leaves the file it would have written as it was.
TEST(cliCopySQLite, ProgramsStreamsAndFiles) {
  TempDir dir;
  const std::string kept = writeFile(dir, "kept.csv", "old\n");
  // The script is a file, so pstdin is standard input, up to "\.".
  const CommandResult s = korvelIn(dir, {"-f", writeFile(dir, "s.sql",
                                                          "CREATE TABLE t (a INTEGER, b TEXT);\n"
                                                          "\\copy t from program 'printf \"1,x\\n2,y\\n\"' csv\n"
                                                          "\\copy t from pstdin csv\n"
                                                          "\\copy t to program 'cat > out.csv' csv\n"
                                                          "\\copy nosuch to 'kept.csv' csv\n"
                                                          "\\copy (SELECT a FROM t WHERE a > 2) to pstdout\n"
                                                          "\\copy t from program 'exit 3'\n"),
                                         "s.db", "--format", "csv", "-c", "SELECT count(*) AS n FROM t"},
                                   {}, "3,z\n4,w\n\\.\n");
  EXPECT_EQ(s.status, kExitError);
  EXPECT_EQ(s.out, "3\n4\nn\r\n4\r\n");
  EXPECT_NE(s.err.find("no such table: nosuch"), std::string::npos) << s.err;
  EXPECT_NE(s.err.find("program \"exit 3\" failed"), std::string::npos) << s.err;
  std::ifstream out(dir.file("out.csv")), old(kept);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(out), {}), "1,x\n2,y\n3,z\n4,w\n");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}), "old\n");
}

// At the prompt \copy ... from stdin says how to end the data, as psql
// does, and reads the lines typed next with the ">>" prompt.
TEST(cliCopySQLite, CopyFromStdinAtThePrompt) {
  TempDir dir;
  test::Terminal t({KORVEL_CLI_PATH, "app.db"}, dir.path().string(), {"HOME=" + dir.path().string()});
  ASSERT_TRUE(t.waitFor("=> ")) << t.output();
  t.send("create table t (a integer, b text);\r");
  ASSERT_TRUE(t.waitFor("=> ")) << t.output();
  // A \copy that fails takes no data: the next line is a statement again.
  t.send("\\copy nosuch from stdin csv\r");
  ASSERT_TRUE(t.waitFor("no such table: nosuch")) << t.output();
  ASSERT_TRUE(t.waitFor("=> ")) << t.output();
  t.send("\\copy t from stdin csv\r");
  ASSERT_TRUE(t.waitFor("End with a backslash and a period on a line by itself, or an EOF signal.")) << t.output();
  ASSERT_TRUE(t.waitFor(">> ")) << t.output();
  t.send("1,\"x;y\"\r2,\r\\.\r");
  ASSERT_TRUE(t.waitFor("COPY 2")) << t.output();
  // The empty unquoted field is NULL.
  t.send("select count(b) || ' of ' || count(*) as n from t;\r");
  ASSERT_TRUE(t.waitFor("1 of 2")) << t.output();
  ASSERT_TRUE(t.waitFor("=> ")) << t.output();
  t.send("\\q\r");
  EXPECT_EQ(t.wait(), 0) << t.output();
}

// pg_dump's \restrict: until \unrestrict with its key, no other meta
// command runs, so that a dump cannot make the client write files.
TEST(cliCopySQLite, RestrictRefusesMetaCommands) {
  TempDir dir;
  const CommandResult r =
      korvelIn(dir, {"app.db"}, {}, "\\restrict k1\n\\o out.txt\nSELECT 1;\n\\unrestrict k2\n\\unrestrict k1\n\\o\n");
  EXPECT_EQ(r.status, kExitError);
  EXPECT_NE(r.out.find("1"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("backslash commands are restricted; only \\unrestrict is allowed"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\\unrestrict: wrong key"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "out.txt"));
}

}  // namespace
}  // namespace korvel::cli
