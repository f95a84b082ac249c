#include "meta_commands.h"

#include <stdexcept>

#include <fmt/format.h>

#include "catalogue.h"
#include "client_copy.h"
#include "session.h"

namespace korvel::cli {

namespace {

std::string_view trimmedView(std::string_view text) {
  const std::size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  const std::size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end + 1 - begin);
}

// "on", "off" or nothing (toggle) for \x and \timing.
bool switched(const std::string& argument, bool current) {
  if (argument.empty()) return !current;
  if (argument == "on") return true;
  if (argument == "off") return false;
  throw std::runtime_error(fmt::format("expected on or off, not '{}'", argument));
}

// A \pset value: 'text' loses its apostrophes, as psql reads it.
std::string unquoted(std::string_view text) {
  text = trimmedView(text);
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') return std::string(text.substr(1, text.size() - 2));
  return std::string(text);
}

// ---- Handlers -------------------------------------------------------------

void quit(Session& session, const std::string&) { session.requestQuit(); }

void help(Session& session, const std::string&) { session.out() << metaCommandHelp(); }

void connInfo(Session& session, const std::string&) {
  Korvel& client = session.client();
  const std::string database = client.database() ? shownDatabase(*client.database()) : std::string("(none)");
  session.out() << fmt::format("Backend {}, database \"{}\", user \"{}\"; {}.\n", client.backendName(), database,
                               client.user().value_or("(default)"), client.connected() ? "connected" : "not connected");
}

void catalogue(Session& session, std::string_view command, std::string_view CatalogueQueries::*query) {
  const std::string& backend = session.client().backendName();
  const CatalogueQueries* queries = catalogueFor(backend);
  if (!queries || (queries->*query).empty())
    throw std::runtime_error(fmt::format("{} is not supported for the {} backend", command, backend));
  session.writeResult(session.client().run(queries->*query));
}

void tables(Session& session, const std::string&) { catalogue(session, "\\dt", &CatalogueQueries::tables); }

void describe(Session& session, const std::string& name) {
  if (name.empty()) return catalogue(session, "\\d", &CatalogueQueries::tables);
  Korvel& client = session.client();
  const CatalogueQueries* queries = catalogueFor(client.backendName());
  if (!queries || queries->columns.empty())
    throw std::runtime_error(fmt::format("\\d is not supported for the {} backend", client.backendName()));
  StatementResult result = client.run(columnsQuery(*queries, client.quote(name)));
  if (!result.rows || result.rows->empty())
    throw std::runtime_error(fmt::format("Did not find any relation named \"{}\".", name));
  session.writeResult(result);
}

void schemas(Session& session, const std::string&) { catalogue(session, "\\dn", &CatalogueQueries::schemas); }

void databases(Session& session, const std::string&) { catalogue(session, "\\l", &CatalogueQueries::databases); }

void include(Session& session, const std::string& path) {
  if (path.empty()) throw std::runtime_error("\\i needs a file name");
  session.runFile(path);
}

void output(Session& session, const std::string& path) { session.setOutput(path); }

void format(Session& session, const std::string& name) {
  const std::optional<OutputFormat> format = outputFormatNamed(name);
  if (!format) throw std::runtime_error("\\format takes table, csv or json");
  session.setFormat(*format);
}

void expanded(Session& session, const std::string& argument) {
  DisplaySettings display = session.display();
  display.expanded = switched(argument, display.expanded);
  session.setDisplay(display);
  session.out() << "Expanded display is " << (display.expanded ? "on" : "off") << ".\n";
}

void pset(Session& session, const std::string& argument) {
  const std::string_view text = argument;
  const std::size_t space = text.find_first_of(" \t");
  if (text.substr(0, space) != "null") throw std::runtime_error("\\pset sets null only: \\pset null TEXT");
  DisplaySettings display = session.display();
  display.nullText = space == std::string_view::npos ? std::string() : unquoted(text.substr(space));
  session.setDisplay(display);
  session.out() << "Null display is \"" << display.nullText << "\".\n";
}

void timing(Session& session, const std::string& argument) {
  session.setTiming(switched(argument, session.timing()));
  session.out() << "Timing is " << (session.timing() ? "on" : "off") << ".\n";
}

// sqlite3's .mode: the formats korvel has under sqlite3's names. csv also
// makes .import read CSV, as in sqlite3.
void mode(Session& session, const std::string& name) {
  if (name.empty()) {
    const OutputFormat format = session.format();
    session.out() << "current output mode: "
                  << (format == OutputFormat::Csv ? "csv" : format == OutputFormat::Json ? "json" : "table") << "\n";
    return;
  }
  static const std::pair<std::string_view, OutputFormat> kModes[] = {
      {"csv", OutputFormat::Csv}, {"json", OutputFormat::Json}, {"table", OutputFormat::Table},
      {"box", OutputFormat::Table}, {"column", OutputFormat::Table}};
  for (const auto& [modeName, format] : kModes)
    if (name == modeName) return session.setFormat(format);
  throw std::runtime_error(fmt::format("korvel has no mode \"{}\"; it has csv, json, table (box, column)", name));
}

// sqlite3's .headers: korvel's results always have their header.
void headers(Session&, const std::string& argument) {
  if (argument == "on" || argument == "1" || argument == "yes") return;
  if (argument == "off" || argument == "0" || argument == "no")
    throw std::runtime_error("korvel's results always have a header; .headers off is not supported");
  throw std::runtime_error("Usage: .headers on|off");
}

constexpr std::string_view kGeneral = "General";
constexpr std::string_view kCatalogue = "Catalogue";
constexpr std::string_view kInputOutput = "Input and output";

}  // namespace

const std::vector<MetaCommandSpec>& metaCommands() {
  using A = MetaArgument;
  static const std::vector<MetaCommandSpec> kCommands = {
      {"q", {"quit"}, "", A::None, kGeneral, "quit (end of input does too)", quit},
      {"?", {"h", "help"}, "", A::None, kGeneral, "this list", help},
      {"restrict", {}, "KEY", A::Text, kGeneral, "refuse other meta commands until \\unrestrict KEY",
       [](Session& session, const std::string& key) { session.restrictMetaCommands(key); }},
      {"unrestrict", {}, "KEY", A::Text, kGeneral, "end \\restrict KEY",
       [](Session& session, const std::string& key) { session.unrestrictMetaCommands(key); }},
      {"conninfo", {}, "", A::None, kGeneral, "the connection's settings (never the password)", connInfo},
      {"dt", {}, "", A::None, kCatalogue, "tables", tables},
      {"d", {}, "[NAME]", A::Relation, kCatalogue,
       "columns of a table or view (types, nullability, defaults); tables without NAME", describe},
      {"dn", {}, "", A::None, kCatalogue, "schemas (SQLite: attached databases)", schemas},
      {"l", {"list"}, "", A::None, kCatalogue, "databases (server backends)", databases},
      {"i", {"include"}, "FILE", A::File, kInputOutput, "run the statements and meta commands of a file", include},
      {"o", {"out"}, "[FILE]", A::File, kInputOutput, "write results to a file; to standard output without one",
       output},
      {"format", {}, "NAME", A::Format, kInputOutput, "output format: table, csv or json", format},
      {"x", {}, "[on|off]", A::OnOff, kInputOutput, "expanded records: one line per column", expanded},
      {"pset", {}, "null TEXT", A::Text, kInputOutput, "show NULL as TEXT", pset},
      {"timing", {}, "[on|off]", A::OnOff, kInputOutput, "print how long each statement took", timing},
      {"copy", {}, "...", A::Text, kInputOutput, "COPY between a file or program and a table (psql's)",
       runCopyCommand},
      {"import", {}, "FILE TABLE", A::File, kInputOutput, "load a CSV file into a table (sqlite3's .import)",
       runImportCommand},
      {"mode", {}, "[NAME]", A::Format, kInputOutput, "output format by sqlite3's names (.mode csv)", mode},
      {"headers", {}, "on", A::OnOff, kInputOutput, "sqlite3's .headers on (korvel's are always on)", headers},
  };
  return kCommands;
}

MetaCommandLine splitMetaCommand(std::string_view line) {
  line = trimmedView(line);
  const std::size_t space = line.find_first_of(" \t");
  MetaCommandLine split{std::string(line.substr(0, space)), {}};
  if (space != std::string_view::npos) split.argument = std::string(trimmedView(line.substr(space)));
  return split;
}

// sqlite3's dot commands (SQLite scripts read them) and the commands that
// do what they do here.
std::string_view dotCommand(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kDotCommands[] = {
      {"import", "import"}, {"mode", "mode"}, {"headers", "headers"}, {"header", "headers"},
      {"output", "o"},      {"quit", "q"},    {"exit", "q"},          {"help", "?"},
      {"tables", "dt"},     {"read", "i"}};
  for (const auto& [dot, command] : kDotCommands)
    if (dot == name) return command;
  return {};
}

const MetaCommandSpec* findMetaCommand(std::string_view line) {
  const std::string name = splitMetaCommand(line).name;
  if (name.empty() || (name[0] != '\\' && name[0] != '.')) return nullptr;
  std::string_view bare = std::string_view(name).substr(1);
  if (name[0] == '.' && (bare = dotCommand(bare)).empty()) return nullptr;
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
      group = command.group;
      text += fmt::format("{}\n", group);
    }
    const std::string left = fmt::format("\\{}{}{}", command.name, command.usage.empty() ? "" : " ", command.usage);
    text += fmt::format("  {:<17} {}\n", left, command.help);
  }
  text +=
      "Statements end at a ';' outside quotes and comments. Ctrl-C cancels a running\n"
      "statement, or clears the line being typed.\n";
  return text;
}

}  // namespace korvel::cli
