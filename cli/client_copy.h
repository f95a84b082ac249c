// Data between the client and a table: COPY statements of a script, psql's
// \copy, and sqlite3's .import.
//
// PostgreSQL's backends (Postgres, ECPG) run COPY on the server, the data
// moving as it stands through Korvel::copyIn and copyOut. The others have no
// COPY: data in is read here in COPY's text or csv format (copy_format.h) and
// written through the bulk loader (Korvel::load), so that it goes in at the
// engine's speed and all or nothing; data out is a streamed query written
// in that format. A row the engine or the reader refuses is reported with
// the line of the input it came from ("CONTEXT:  COPY t, line 7"), and none
// of the rows stay.
//
// Thread-safety: everything here runs in the session's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "copy_format.h"
#include "korvel/korvel.h"

namespace korvel::cli {

class Session;
class CopyInTarget;

// True when the backend runs COPY on the server (Postgres, ECPG).
bool hasServerCopy(std::string_view backend);

// A COPY ... FROM STDIN running on the server, whose data goes in as it is
// written. Raises the engine's error for a COPY it refuses.
std::unique_ptr<CopyInTarget> serverCopyIn(Korvel& client, std::string_view statement);

// A load of records in `options`' format into a table (an SQL name as
// written), through the bulk loader. `columns`: the columns as written; all
// of the table's, in order, when empty. `label` names the target in
// messages ("COPY t"). Raises the engine's error for a table or column it
// does not know.
std::unique_ptr<CopyInTarget> loaderCopyIn(Korvel& client, const std::string& table, std::vector<std::string> columns,
                                           CopyOptions options, std::string label);

// \copy ARGUMENT (client_copy.cpp; copy_command.h has its syntax).
void runCopyCommand(Session& session, const std::string& argument);

// sqlite3's .import [--csv] [--skip N] [--schema S] FILE TABLE: the file's
// records into the table, made with a TEXT column for each field of the
// first record when it does not exist (whose names the first record then
// gives), as sqlite3 does; into a table that exists every record goes, the
// first too. CSV, its fields split by ',' when the session's mode is csv or
// --csv says so, else by list mode's '|'; every field is a text (an empty
// one too) and a line "\." is a record. A record short of fields gets NULLs
// and one with more loses the rest, each with sqlite3's warning on standard
// error. "|COMMAND" reads the command's output. All or nothing, through the
// loader.
void runImportCommand(Session& session, const std::string& argument);

// sqlite3's .mode NAME, which .import and export go with: csv (which
// .import then reads), json, table (box, column), list ('|' between fields,
// unaligned) and tabs (a tab between fields); without NAME it says the
// current mode. Raises for a mode korvel does not have.
void runModeCommand(Session& session, const std::string& argument);
// sqlite3's .headers on|off: whether results have their header line (off
// is psql's tuples only, \t).
void runHeadersCommand(Session& session, const std::string& argument);

// For an error that refused LOAD DATA LOCAL INFILE (MySQL) because no
// --local-infile allows the file: a line that says how to allow it; empty
// for any other error.
std::string localInfileHint(const std::exception& error);

}  // namespace korvel::cli
