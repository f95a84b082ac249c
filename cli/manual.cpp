/*
 * Builds the roff source of the korvel(1) manual and a bash completion script from the option
 * table, the meta-command table and the help sections, so both read what --help and \? read. Text
 * from those tables goes through roff() before it reaches the page, and the macros around it are
 * written literally.
 */
#include "manual.h"

#include <fmt/format.h>

#include "meta_commands.h"
#include "options.h"
#include "text.h"

namespace korvel::cli {

namespace {

// Text as roff reads it literally: backslashes escaped, a line that starts
// with a dot or an apostrophe guarded, hyphens as minus signs.
std::string roff(std::string_view text) {
  std::string out;
  bool lineStart = true;
  for (char c : text) {
    // Only a line's first character is guarded: a leading '.' or '\'' gets "\&" before it, so ".x"
    // becomes "\&.x" and is not read as a request.
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    // \e prints a backslash and \- a minus sign, so "--file" becomes "\-\-file".
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out.push_back(c);
    // lineStart holds for the first character and for each one after a newline.
    lineStart = c == '\n';
  }
  return out;
}

std::string optionName(const OptionHelp& option) {
  std::string name = option.shortName ? fmt::format("-{}, --{}", option.shortName, option.name)
                                      : fmt::format("--{}", option.name);
  return name;
}

}  // namespace

std::string manualPage() {
  // --version prints versionText as it is, so it carries its own line end; that last character is
  // cut before it goes into the quoted .TH title.
  std::string page = fmt::format(".TH KORVEL 1 \"\" \"{}\" \"User Commands\"\n", roff(versionText().substr(0, versionText().size() - 1)));
  page +=
      ".SH NAME\n"
      "korvel \\- run SQL on SQLite, PostgreSQL and MySQL, at the terminal and in scripts\n"
      ".SH SYNOPSIS\n.nf\n";
  // The synopsis drops usageText's leading "usage: ", and .nf keeps its lines as written.
  page += roff(usageText().substr(std::string_view("usage: ").size()));
  page +=
      ".fi\n"
      ".SH DESCRIPTION\n"
      "korvel runs SQL through a Korvel backend (SQLite, Postgres, ECPG or MySQL) and prints the results "
      "as the engine's own client does (psql, mariadb, sqlite3). It reads statements from the command line, "
      "from files, from standard input or at an interactive prompt, with psql's meta commands on every engine.\n"
      ".SH OPTIONS\n";
  for (const OptionHelp& option : optionHelp()) {
    // Each option is a .TP tagged paragraph: bold names, an italic value name if there is one,
    // then the help indented below, e.g. ".B \-f, \-\-file \fIFILE\fR".
    page += fmt::format(".TP\n.B {}", roff(optionName(option)));
    if (!option.valueName.empty()) page += fmt::format(" \\fI{}\\fR", roff(option.valueName));
    page += fmt::format("\n{}\n", roff(option.help));
  }
  page += ".PP\nsqlite3's \\-csv, \\-json, \\-table, \\-column, \\-box, \\-bail, \\-header, \\-version and \\-help "
          "work as there; its other single\\-dash words are refused.\n";
  page += ".SH META COMMANDS\n";
  std::string_view group;
  for (const MetaCommandSpec& command : metaCommands()) {
    // A .SS heading starts whenever the group changes from the previous command, so the table must
    // keep each group's commands together to get one heading per group.
    if (command.group != group) {
      group = command.group;
      page += fmt::format(".SS {}\n", roff(group));
    }
    page += fmt::format(".TP\n.B \\e{}", roff(command.name));
    if (!command.usage.empty()) page += fmt::format(" \\fI{}\\fR", roff(command.usage));
    page += fmt::format("\n{}", roff(command.help));
    if (!command.aliases.empty()) {
      std::string aliases;
      // Aliases are joined as "\ealias, \ealias", e.g. \q gets "(also \equit)".
      for (std::string_view alias : command.aliases) aliases += (aliases.empty() ? "\\e" : ", \\e") + roff(alias);
      page += " (also " + aliases + ")";
    }
    page += "\n";
  }
  // Titles are upper-cased after escaping; the bodies keep their line breaks under .nf.
  for (const HelpSection& section : helpSections())
    page += fmt::format(".SH \"{}\"\n.nf\n{}.fi\n", upperCase(roff(section.title)), roff(section.body));
  page += ".SH SEE ALSO\npsql(1), mariadb(1), sqlite3(1)\n";
  return page;
}

std::string bashCompletion() {
  // words holds every option spelling for completion; withValue and files collect '|'-joined case
  // patterns for options that take a value and for those whose value is a path.
  std::string words, withValue, files;
  for (const OptionHelp& option : optionHelp()) {
    words += fmt::format(" --{}", option.name);
    // Every short name except '?' is offered as a word; '?' still counts in withValue and files.
    if (option.shortName && option.shortName != '?') words += fmt::format(" -{}", option.shortName);
    if (option.valueName.empty()) continue;
    withValue += fmt::format("|--{}", option.name);
    if (option.shortName) withValue += fmt::format("|-{}", option.shortName);
    // Only --file and --socket complete file names; other options with a value complete nothing,
    // through the "return ;;" case.
    if (option.name == "file" || option.name == "socket") {
      files += fmt::format("|--{}", option.name);
      if (option.shortName) files += fmt::format("|-{}", option.shortName);
    }
  }
  // Doubled braces are fmt's escapes for the shell's literal braces; substr(1) drops each list's
  // leading '|' or space.
  return fmt::format(
      "# bash completion for korvel, generated from its option table.\n"
      "_korvel() {{\n"
      "  local cur=\"${{COMP_WORDS[COMP_CWORD]}}\" prev=\"${{COMP_WORDS[COMP_CWORD-1]}}\"\n"
      "  case \"$prev\" in\n"
      "    --backend) COMPREPLY=($(compgen -W \"SQLite Postgres ECPG MySQL\" -- \"$cur\")); return ;;\n"
      "    --format) COMPREPLY=($(compgen -W \"aligned table unaligned csv json\" -- \"$cur\")); return ;;\n"
      "    {}) COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n"
      "    {}) return ;;\n"
      "  esac\n"
      "  if [[ \"$cur\" == -* ]]; then\n"
      "    COMPREPLY=($(compgen -W \"{} -csv -json -table -column -box -bail -header\" -- \"$cur\"))\n"
      "    return\n"
      "  fi\n"
      "  COMPREPLY=($(compgen -f -- \"$cur\"))\n"
      "}}\n"
      "complete -o filenames -F _korvel korvel\n",
      files.substr(1), withValue.substr(1), words.substr(1));
}

}  // namespace korvel::cli
