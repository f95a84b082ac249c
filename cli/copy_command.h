// psql's \copy, read: a COPY whose data moves between the server and a
// file, program or stream on the client's side.
//
//   \copy TABLE [(COLUMNS)] from {'FILE' | program 'COMMAND' | stdin | pstdin} [[with] OPTIONS] [where ...]
//   \copy {TABLE [(COLUMNS)] | (QUERY)} to {'FILE' | program 'COMMAND' | stdout | pstdout} [[with] OPTIONS]
//
// stdin and stdout are the script's own input and korvel's current output
// (\o); pstdin and pstdout are the process's standard input and output. A
// file name may be unquoted. OPTIONS are COPY's, in either of the server's
// spellings: (format csv, header, delimiter ';', null '') or the older csv
// header delimiter as ';' null as ''. A ';' that ends the line is dropped.
//
// PostgreSQL's backends hand the options to the server as they stand
// (serverStatement); the others read them here (parseCopyOptions), so that
// a file moves the same way on every engine.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "copy_format.h"

namespace korvel::cli {

struct CopyCommand {
  enum class Endpoint { File, Program, Stdin, Pstdin, Stdout, Pstdout };
  bool from = true;              // from the client into the table; false: to the client
  std::string relation;          // the table as written (empty for a query)
  std::vector<std::string> columns;  // as written, quotes kept
  std::string query;             // the query of (QUERY), without its parentheses
  Endpoint endpoint = Endpoint::Stdin;
  std::string target;            // the file's name or the program's command
  std::string options;           // what follows the endpoint, as written
};

// Reads a \copy argument (what follows "\copy "). Raises std::runtime_error
// with psql's words: "\copy: arguments required", "\copy: parse error at
// "X"", "\copy: parse error at end of line".
CopyCommand parseCopyCommand(std::string_view argument);

// True when the \copy line (with its "\copy") reads its data from the
// script's own input, up to a line "\.": a \copy ... from stdin that parses.
bool copyCommandReadsScript(std::string_view line);

// The COPY statement the server runs for the command: COPY TABLE (COLUMNS)
// FROM STDIN OPTIONS, or COPY {TABLE (COLUMNS) | (QUERY)} TO STDOUT OPTIONS.
std::string serverStatement(const CopyCommand& command);

// COPY's options in either spelling (see the top), for the engines without
// COPY. Raises std::runtime_error in the server's words for an option that
// is unknown, a value that does not fit ("COPY delimiter must be a single
// one-byte character") or one this client cannot apply (binary, FORCE_QUOTE,
// a WHERE clause), naming it.
CopyOptions parseCopyOptions(std::string_view options);

}  // namespace korvel::cli
