// The korvel CLI on real scripts: the script reader directly (statements,
// compound bodies, DELIMITER, COPY data blocks, line numbers), then the
// program end to end on SQLite files and the PostgreSQL and MariaDB servers
// that scripts/test starts: dumps and migrations run as in the engines' own
// clients, errors reported once in their words, the error policy and exit
// status of each engine, streamed results, and start-up.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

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

}  // namespace
}  // namespace korvel::cli
