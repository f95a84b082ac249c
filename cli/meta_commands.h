// The meta commands: lines that start with a backslash, run by korvel itself
// rather than sent to the engine (\q, \dt, \i FILE, ...), as psql has them.
//
// One table (meta_commands.cpp) describes every command: its name and
// aliases, the shape of its argument, one help line, the group it is listed
// under, whether it takes over the query buffer, and the function that runs
// it. \?, tab completion and the manual page are generated from the table,
// so that adding a command means adding one entry.
//
// Thread-safety: the table is immutable; handlers run in the session's thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::cli {

class Session;

// What a command's argument is, for completion: a free text, a file name, a
// relation of the database, on or off (or auto), an output format, a \pset
// option, a variable; or nothing.
enum class MetaArgument { None, Text, File, Relation, OnOff, Format, PsetOption, Variable };

struct MetaCommandSpec {
  std::string_view name;                  // without the backslash: "dt"
  std::vector<std::string_view> aliases;  // other names: "quit" for "q"
  std::string_view usage;                 // the argument as \? shows it: "[NAME]"; empty for none
  MetaArgument argument;
  std::string_view group;  // the \? heading it is listed under
  std::string_view help;   // one line
  // Runs the command with its argument (trimmed, variables replaced; empty
  // when none was given) and the statement begun before it (psql's query
  // buffer). Raises std::exception for a failure, which the session reports.
  void (*run)(Session& session, const std::string& argument, const std::string& buffer);
  // True when the command takes the query buffer over (\g, \e, \r, \watch):
  // the reader then starts a new statement after it.
  bool takesBuffer = false;
};

// Every meta command, in the order \? lists them.
const std::vector<MetaCommandSpec>& metaCommands();

// The command that a line names ("\dt", "\quit x"), or nothing when no
// command has that name.
const MetaCommandSpec* findMetaCommand(std::string_view line);

// A meta command line split into its name (with the backslash) and its
// trimmed argument.
struct MetaCommandLine {
  std::string name;
  std::string argument;
};
MetaCommandLine splitMetaCommand(std::string_view line);

// The \? text, generated from the table.
std::string metaCommandHelp();

// Sets a \pset option (format, null, expanded, tuples_only, footer,
// fieldsep, recordsep, csv_fieldsep, pager) as psql does: a missing value
// toggles an on/off option, or sets the default. Gives psql's sentence for
// the new setting ("Output format is unaligned."). Raises
// std::runtime_error for an unknown option or a bad value.
std::string setPrintOption(Session& session, std::string_view name, const std::optional<std::string>& value);
// The \pset option names, for completion.
const std::vector<std::string_view>& printOptionNames();

}  // namespace korvel::cli
