/*
 * Holds the table of meta commands and the lookups over it. findMetaCommand splits a line with
 * splitMetaCommand, translates sqlite3 dot names through dotCommand, then matches names and
 * aliases in table order. metaCommandHelp and the manual page both walk the same table, grouping
 * it by the group field. Each entry pairs a name with its aliases, a usage string, an argument
 * kind, a group, a help line and a handler, which is a lambda when the work lives outside the
 * handlers namespace.
 */
#include "meta_commands.h"

#include <fmt/format.h>

#include "client_copy.h"
#include "meta_handlers.h"
#include "session.h"
#include "text.h"

namespace korvel::cli {

namespace {

// Help headings, listed in the order their commands appear in the table, since each change of
// group between neighbouring entries starts a new heading.
constexpr std::string_view kGeneral = "General";
constexpr std::string_view kQueryBuffer = "Query buffer";
constexpr std::string_view kCatalogue = "Informational (+ forms show the same)";
constexpr std::string_view kFormatting = "Formatting";
constexpr std::string_view kInputOutput = "Input and output";
constexpr std::string_view kConnection = "Connection";
constexpr std::string_view kVariables = "Variables and the shell";

}  // namespace

const std::vector<MetaCommandSpec>& metaCommands() {
  using A = MetaArgument;
  namespace h = handlers;
  // A function-local static, built on the first call, so the returned reference and the pointers
  // findMetaCommand returns stay valid for the rest of the run; the first entry whose name or
  // alias matches wins.
  static const std::vector<MetaCommandSpec> kCommands = {
      {"q", {"quit"}, "", A::None, kGeneral, "quit (end of input does too)", h::quit},
      {"?", {"h", "help"}, "", A::None, kGeneral, "this list", h::help},
      {"timing", {}, "[on|off]", A::OnOff, kGeneral, "print how long each statement took", h::timing},
      {"restrict", {}, "KEY", A::Text, kGeneral, "refuse other meta commands until \\unrestrict KEY",
       [](Session& session, const std::string& key, const std::string&) { session.restrictMetaCommands(key); }},
      {"unrestrict", {}, "KEY", A::Text, kGeneral, "end \\restrict KEY",
       [](Session& session, const std::string& key, const std::string&) { session.unrestrictMetaCommands(key); }},
      {"watch", {}, "[SEC] [c=N]", A::Text, kGeneral,
       "run the query buffer (or the last statement) every SEC seconds (2), N times or until Ctrl-C", h::watch,
       true},

      {"g", {}, "[FILE|'|'CMD]", A::File, kQueryBuffer,
       "run the query buffer (or the last statement), its result to a file or command", h::go, true},
      {"gx", {"G"}, "[FILE|'|'CMD]", A::File, kQueryBuffer, "as \\g, one line per column (\\G as in mariadb)",
       h::goExpanded, true},
      {"e", {"edit"}, "[FILE]", A::File, kQueryBuffer,
       "edit the query buffer (or the last statement, or FILE) in $EDITOR, then read it back", h::edit, true},
      {"p", {"print"}, "", A::None, kQueryBuffer, "print the query buffer (or the last statement)", h::print},
      {"r", {"reset"}, "", A::None, kQueryBuffer, "clear the query buffer", h::reset, true},
      {"w", {"write"}, "FILE|'|'CMD", A::File, kQueryBuffer, "write the query buffer (or the last statement) to a file",
       h::write},

      {"d", {"d+"}, "[NAME]", A::Relation, kCatalogue,
       "a table or view: columns, indexes, constraints, foreign keys; without NAME every relation", h::describe},
      {"dt", {"dt+"}, "[PATTERN]", A::Relation, kCatalogue, "tables", h::tables},
      {"dv", {"dv+"}, "[PATTERN]", A::Relation, kCatalogue, "views", h::views},
      {"di", {"di+"}, "[PATTERN]", A::Relation, kCatalogue, "indexes", h::indexes},
      {"df", {"df+"}, "[PATTERN]", A::Text, kCatalogue, "functions and procedures", h::functions},
      {"du", {"du+", "dg", "dg+"}, "[PATTERN]", A::Text, kCatalogue, "roles and users (SQLite has none)", h::roles},
      {"dn", {"dn+"}, "[PATTERN]", A::Text, kCatalogue,
       "schemas (SQLite: attached databases; MySQL has none but its databases, \\l)", h::schemas},
      {"l", {"list", "l+", "list+"}, "[PATTERN]", A::Text, kCatalogue, "databases (SQLite: attached ones)",
       h::databases},

      {"a", {}, "", A::None, kFormatting, "switch between aligned and unaligned output", h::alignment},
      {"format", {}, "NAME", A::Format, kFormatting, "output format: aligned (table), unaligned, csv or json",
       h::format},
      {"pset", {}, "[NAME [VALUE]]", A::PsetOption, kFormatting,
       "set a print option: format, null, expanded, tuples_only, footer, fieldsep, recordsep, csv_fieldsep, pager",
       h::pset},
      {"t", {}, "[on|off]", A::OnOff, kFormatting, "rows only: no header, no footer", h::tuplesOnly},
      {"f", {}, "[SEPARATOR]", A::Text, kFormatting, "the field separator of unaligned output", h::fieldSeparator},
      {"x", {}, "[on|off|auto]", A::OnOff, kFormatting,
       "expanded records, one line per column; auto: when a table is wider than the terminal", h::expanded},

      {"i", {"include"}, "FILE", A::File, kInputOutput, "run the statements and meta commands of a file", h::include},
      {"ir", {"include_relative"}, "FILE", A::File, kInputOutput, "as \\i, relative to the file being read",
       h::includeRelative},
      {"o", {"out"}, "[FILE|'|'CMD]", A::File, kInputOutput,
       "write results to a file or command; to standard output without one", h::output},
      {"echo", {}, "[-n] TEXT", A::Text, kInputOutput, "write a line to standard output", h::echo},
      {"copy", {}, "...", A::Text, kInputOutput, "COPY between a file or program and a table (psql's)",
       [](Session& session, const std::string& argument, const std::string&) { runCopyCommand(session, argument); }},
      {"import", {}, "FILE TABLE", A::File, kInputOutput, "load a CSV file into a table (sqlite3's .import)",
       [](Session& session, const std::string& argument, const std::string&) { runImportCommand(session, argument); }},
      {"mode", {}, "[NAME]", A::Format, kFormatting, "output format by sqlite3's names (.mode csv, list)",
       [](Session& session, const std::string& argument, const std::string&) { runModeCommand(session, argument); }},
      {"headers", {}, "on|off", A::OnOff, kFormatting, "sqlite3's .headers (off: \\t on)",
       [](Session& session, const std::string& argument, const std::string&) { runHeadersCommand(session, argument); }},

      {"c", {"connect"}, "[DB [USER [HOST [PORT]]]]", A::Text, kConnection,
       "connect again, to another database or as another user ('-' keeps one)", h::connect},
      {"conninfo", {}, "", A::None, kConnection, "the database, user, host and port, as the server reports them",
       h::connInfo},

      {"set", {}, "[NAME [VALUE]]", A::Variable, kVariables,
       "set a variable, used as :NAME, :'NAME' or :\"NAME\"; list them without NAME", h::set},
      {"unset", {}, "NAME", A::Variable, kVariables, "remove a variable", h::unset},
      {"!", {}, "[COMMAND]", A::Text, kVariables, "run a shell command, or a shell without one", h::shell},
  };
  return kCommands;
}

MetaCommandLine splitMetaCommand(std::string_view line) {
  line = trimmedView(line);
  // A name ends at white space; "\!" and "\?" also where their argument
  // follows at once ("\!ls").
  std::size_t space = line.find_first_of(" \t");
  // "\!" and "\?" may be glued to their argument: with no space at index 2 the name is cut to two
  // characters, so "\!ls -l" gives "\!" and "ls -l". Lines of two characters or fewer are left as
  // they are.
  if (line.size() > 2 && (line[1] == '!' || line[1] == '?') && space != 2) space = 2;
  // With no white space, substr(0, npos) takes the whole line as the name and the argument stays
  // empty.
  MetaCommandLine split{std::string(line.substr(0, space)), {}};
  // The argument is trimmed, so "\set  x 1 " gives "x 1".
  if (space != std::string_view::npos) split.argument = std::string(trimmedView(line.substr(space)));
  return split;
}

namespace {

// sqlite3's dot commands (SQLite scripts read them) and the commands that
// do what they do here.
std::string_view dotCommand(std::string_view name) {
  // Maps a dot name to the meta command that does its work: "header" and "headers" both give
  // \headers, "quit" and "exit" give \q. A name not listed gives an empty view, which
  // findMetaCommand treats as no command.
  static const std::pair<std::string_view, std::string_view> kDotCommands[] = {
      {"import", "import"}, {"mode", "mode"}, {"headers", "headers"}, {"header", "headers"},
      {"output", "o"},      {"quit", "q"},    {"exit", "q"},          {"help", "?"},
      {"tables", "dt"},     {"read", "i"}};
  for (const auto& [dot, command] : kDotCommands)
    if (dot == name) return command;
  return {};
}

}  // namespace

const MetaCommandSpec* findMetaCommand(std::string_view line) {
  const std::string name = splitMetaCommand(line).name;
  // Only a first word starting with '\' or '.' can name a command; any other line, or an empty
  // one, gives nullptr.
  if (name.empty() || (name[0] != '\\' && name[0] != '.')) return nullptr;
  std::string_view bare = std::string_view(name).substr(1);
  // A dot name is translated first, e.g. ".read" becomes "i" and then matches as "\i" does; an
  // unknown dot name ends the search.
  if (name[0] == '.' && (bare = dotCommand(bare)).empty()) return nullptr;
  // A linear search in table order, the name before the aliases in each entry, so "\dg+" finds the
  // \du entry through its alias.
  for (const MetaCommandSpec& command : metaCommands()) {
    if (command.name == bare) return &command;
    for (std::string_view alias : command.aliases)
      if (alias == bare) return &command;
  }
  return nullptr;
}

std::string metaCommandHelp() {
  std::string text;
  std::string_view group;
  for (const MetaCommandSpec& command : metaCommands()) {
    if (command.group != group) {
      // A blank line separates groups but does not come before the first.
      if (!group.empty()) text += "\n";
      group = command.group;
      text += fmt::format("{}\n", group);
    }
    const std::string left = fmt::format("\\{}{}{}", command.name, command.usage.empty() ? "" : " ", command.usage);
    // The left column is 26 wide. A longer "\name usage" gets its own line, and the help goes on
    // the next line, indented past the column. "\c [DB [USER [HOST [PORT]]]]" is 28 characters and
    // is split this way, while "\timing [on|off]", at 16, shares its line.
    if (left.size() > 26)
      text += fmt::format("  {}\n  {:<26} {}\n", left, "", command.help);
    else
      text += fmt::format("  {:<26} {}\n", left, command.help);
  }
  // A closing note on statement ends and Ctrl-C, printed after the last group.
  text +=
      "\nStatements end at a ';' outside quotes and comments; a meta command after a\n"
      "statement on its line (select 1 \\g) ends it too. Ctrl-C cancels a running\n"
      "statement, or clears the line being typed.\n";
  return text;
}

}  // namespace korvel::cli
