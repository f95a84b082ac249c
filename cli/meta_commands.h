// The meta commands: lines that start with a backslash, run by korvel itself
// rather than sent to the engine (\q, \dt, \i FILE, ...).
//
// One table (meta_commands.cpp) describes every command: its name and
// aliases, the shape of its argument, one help line, the group it is listed
// under, and the function that runs it. \? is generated from the table, and
// so can tab completion and the manual be, so that adding a command means
// adding one entry.
//
// Thread-safety: the table is immutable; handlers run in the session's thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvel::cli {

class Session;

// What a command's argument is, for completion: a free text, a file name, a
// relation of the database, on or off, an output format; or nothing.
enum class MetaArgument { None, Text, File, Relation, OnOff, Format };

struct MetaCommandSpec {
  std::string_view name;                  // without the backslash: "dt"
  std::vector<std::string_view> aliases;  // other names: "quit" for "q"
  std::string_view usage;                 // the argument as \? shows it: "[NAME]"; empty for none
  MetaArgument argument;
  std::string_view group;  // the \? heading it is listed under
  std::string_view help;   // one line
  // Runs the command with its argument (trimmed; empty when none was
  // given). Raises std::exception for a failure, which the session reports.
  void (*run)(Session& session, const std::string& argument);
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

}  // namespace korvel::cli
