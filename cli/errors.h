// How korvel reports a failure: once, on standard error, in the words of the
// engine's own client, so that a psql, mariadb or sqlite3 user reads what
// they are used to:
//
//   PostgreSQL, ECPG (psql):  ERROR:  relation "t" does not exist
//                             LINE 2:   from t;
//                                            ^
//     from a file:            korvel:script.sql:3: ERROR:  ...   (the statement's last line)
//   MySQL (mariadb):          ERROR 1146 (42S02) at line 2: Table 'db.t' doesn't exist
//     from a file:            ERROR 1146 (42S02) at line 2 in file: 'script.sql': ...
//     at the prompt:          ERROR 1146 (42S02): ...   (the statement's first line)
//   SQLite (sqlite3):         Parse error near line 2: no such column: x
//                               select x from t
//                                      ^--- error here
//     runtime errors:         Runtime error near line 5: UNIQUE constraint failed: t.a (19)
//     from a file:            korvel:script.sql:2: Parse error: ...
//     at the prompt:          Parse error: ...;  from -c:  Error: in prepare, ...
//
// The engine's text and the error's position come from the exception's user
// information (kMessageKey, kPositionKey); the excerpt under it is of the
// statement as the user wrote it. A failure that is not the engine's is
// "NAME: REASON" for Korvel exceptions and "korvel: WHAT" for anything
// else, after "korvel:FILE:LINE: " when it comes from a file.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

namespace korvel::cli {

// Where a failure happened.
struct ErrorPlace {
  enum class Input {
    Command,  // -c, --execute, --query, the SQL argument, or no input at all
    Prompt,   // typed at the prompt
    Stream,   // standard input read as a script (korvel < script.sql)
    File,     // a script file (-f FILE, \i FILE)
  };
  Input input = Input::Command;
  // The file's name (Input::File).
  std::string file;
  // The lines of the failing statement or command in its input; 0: unknown.
  std::size_t firstLine = 0;
  std::size_t lastLine = 0;
  // The statement as the user wrote it, for the excerpt at the error's
  // position; empty when the failure is not a statement's.
  std::string statement;
};

// The line that reports an error with no place: "NAME: REASON" for Korvel
// exceptions, "korvel: WHAT" for anything else.
std::string errorLine(const std::exception& error);

// The report of a failure at a place, as described above, with its line end.
std::string errorReport(const std::exception& error, std::string_view backend, const ErrorPlace& place);

}  // namespace korvel::cli
