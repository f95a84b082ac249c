// The meta commands' handlers, as psql's behave: the same arguments, the
// same sentences ("Output format is unaligned.", "Query buffer is empty."),
// adapted per engine where psql's meaning does not exist there.
#include "meta_handlers.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "catalogue.h"
#include "meta_commands.h"
#include "session.h"

namespace korvel::cli {

namespace {

// psql's booleans: on/off, true/false, yes/no, 1/0, in any case.
std::optional<bool> booleanNamed(std::string_view text) {
  // Lower-cases a copy so that "ON", "Yes" and "TRUE" match too. Any other word, such as "2" or
  // "enabled", gives nothing, so each caller reports the error in its own words.
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "on" || lower == "true" || lower == "yes" || lower == "1") return true;
  if (lower == "off" || lower == "false" || lower == "no" || lower == "0") return false;
  return std::nullopt;
}

// "on", "off" or nothing (toggle).
bool switched(std::string_view command, const std::optional<std::string>& argument, bool current) {
  // No argument flips the current value: with timing on, a bare \timing turns it off. A word that
  // is not a boolean throws, and the message names the command that was given it.
  if (!argument) return !current;
  if (const std::optional<bool> value = booleanNamed(*argument)) return *value;
  throw std::runtime_error(fmt::format("unrecognized value \"{}\" for \"{}\": Boolean expected", *argument, command));
}

std::optional<std::string> firstWord(const std::string& argument) {
  // Only the first word of the split argument counts, and later words are ignored. An empty
  // argument gives nothing rather than an empty string, so handlers can tell that no argument was
  // given.
  const std::vector<std::string> words = metaArguments(argument);
  if (words.empty()) return std::nullopt;
  return words[0];
}

std::string_view formatName(OutputFormat format) {
  // Maps each format to psql's name for it, so Table is shown as "aligned". The return after the
  // switch covers a value outside the listed enumerators.
  switch (format) {
    case OutputFormat::Table: return "aligned";
    case OutputFormat::Unaligned: return "unaligned";
    case OutputFormat::Csv: return "csv";
    case OutputFormat::Json: return "json";
  }
  return "aligned";
}

// A separator as \pset shows it: "<newline>" for a line feed.
std::string shownSeparator(const std::string& separator) {
  // A line feed is shown by name because printing it inside quotes would break the sentence across
  // two lines.
  if (separator == "\n") return "<newline>";
  return fmt::format("\"{}\"", separator);
}

// Off breaks out to the trailing return, so the function returns a sentence on every path, even
// for an unlisted value.
std::string expandedSentence(DisplaySettings::Expanded expanded) {
  switch (expanded) {
    case DisplaySettings::Expanded::On: return "Expanded display is on.";
    case DisplaySettings::Expanded::Auto: return "Expanded display is used automatically.";
    case DisplaySettings::Expanded::Off: break;
  }
  return "Expanded display is off.";
}

// Off breaks out to the trailing return, as in expandedSentence, so every path yields a sentence.
std::string pagerSentence(PagerMode mode) {
  switch (mode) {
    case PagerMode::On: return "Pager is used for long output.";
    case PagerMode::Always: return "Pager is always used.";
    case PagerMode::Off: break;
  }
  return "Pager usage is off.";
}

// The query of \g, \p, \w and \watch: the buffer, or the last statement.
std::string queryOf(Session& session, const std::string& buffer) {
  // A non-empty buffer has its variables replaced. Otherwise the last statement is used as it was
  // stored, and it is empty when none has run, which each caller checks.
  return buffer.empty() ? session.lastStatement() : session.withVariables(buffer);
}

// The shell command's exit status, or its failure to run.
void runShell(const std::string& command) {
  // Both the C++ stream and every C stdio stream are flushed first, so output already written
  // appears before the command's own output.
  std::cout.flush();
  std::fflush(nullptr);
  const int status = std::system(command.c_str());
  // Only -1, a command that could not be started, is an error. A command that runs and exits with
  // a nonzero status is not reported.
  if (status == -1) throw std::runtime_error(fmt::format("cannot run '{}': {}", command, std::strerror(errno)));
}

// Wraps the text in single quotes. Each quote inside it closes the quoting, adds an escaped quote
// and reopens it, so it's becomes 'it'\''s'.
std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

std::string editorCommand() {
  // Takes the first non-empty value of PSQL_EDITOR, EDITOR or VISUAL, else vi. The value is put
  // into a shell line without quoting, so any options in it are split by the shell.
  for (const char* name : {"PSQL_EDITOR", "EDITOR", "VISUAL"})
    if (const char* editor = std::getenv(name); editor && *editor) return editor;
  return "vi";
}

// A file of the text, in the temporary directory, removed when it goes.
struct TemporaryFile {
  // Set only after the file exists, so the destructor removes a path that was really made.
  std::string path;
  explicit TemporaryFile(const std::string& text) {
    const char* directory = std::getenv("TMPDIR");
    std::string pattern = std::string(directory && *directory ? directory : "/tmp") + "/korvel.edit.XXXXXX.sql";
    // The name is built under TMPDIR, or /tmp when TMPDIR is unset or empty. mkstemps fills in the
    // XXXXXX and keeps the last 4 characters, ".sql", as a suffix. The descriptor is closed at
    // once because the text is then written through an ofstream.
    const int fd = ::mkstemps(pattern.data(), 4);
    if (fd < 0) throw std::runtime_error(fmt::format("cannot make a temporary file: {}", std::strerror(errno)));
    ::close(fd);
    path = pattern;
    std::ofstream(path, std::ios::binary) << text;
  }
  // Removes the file when the object goes, including when the editor fails and the exception
  // unwinds edit's optional.
  ~TemporaryFile() { std::remove(path.c_str()); }
};

std::string fileText(const std::string& path) {
  // Opened in binary mode, so the text comes back byte for byte with its line endings kept.
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error(fmt::format("cannot open '{}': {}", path, std::strerror(errno)));
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Writes a text to a file or to "|command".
void writeText(const std::string& target, const std::string& text) {
  // A target starting with '|' sends the text to the rest of the line as a command, and the pipe
  // is closed before returning.
  if (!target.empty() && target[0] == '|') {
    PipeOutput pipe(target.substr(1));
    pipe.stream() << text;
    pipe.close();
    return;
  }
  // A file is truncated first. The flush is checked so that a failed write is reported and not
  // lost at close.
  std::ofstream file(target, std::ios::binary | std::ios::trunc);
  if (!file) throw std::runtime_error(fmt::format("cannot open '{}': {}", target, std::strerror(errno)));
  file << text;
  if (!file.flush()) throw std::runtime_error(fmt::format("cannot write '{}': {}", target, std::strerror(errno)));
}

// "keyword=value" as libpq reads it, quoted when it needs to be.
std::string keywordValue(std::string_view key, std::string_view value) {
  // The value is written bare only when it is non-empty and has no space, tab, quote or backslash.
  // Otherwise it is quoted with backslash escapes: "my db" gives dbname='my db', and an empty
  // value gives dbname=''.
  if (!value.empty() && value.find_first_of(" \t'\\") == std::string_view::npos)
    return fmt::format("{}={}", key, value);
  std::string quoted = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return fmt::format("{}={}'", key, quoted);
}

// The database setting that \c connects with, for the backend: what is not
// given ("-" or left out) is what the connection has now.
std::string connectionSetting(Korvel& client, const std::vector<std::string>& words, const ConnectionFacts& facts) {
  // The words are database, user, host and port, in that order. A word is used unless it is
  // missing or "-", in which case the current fact stands. The user, at index 1, is handled by
  // connect.
  auto given = [&](std::size_t i, const std::string& current) {
    return i < words.size() && words[i] != "-" ? words[i] : current;
  };
  const std::string& backend = client.backendName();
  // SQLite only takes a file, so host, port and user words do not shape the setting.
  if (backend == "SQLite") return given(0, facts.file);
  // A URI or keyword string connects as it says, as in psql.
  if (backend == "Postgres" && !words.empty() &&
      (words[0].find('=') != std::string::npos || words[0].find("://") != std::string::npos))
    return words[0];
  const std::string database = given(0, facts.database);
  if (backend == "MySQL") {
    // The server names itself, not the address it was reached at: the host
    // and port are those of the setting unless given.
    const std::string current = client.database().value_or("");
    const std::size_t at = current.find('@');
    const std::string address = at == std::string::npos ? std::string() : current.substr(at + 1);
    const std::string host = given(2, address.substr(0, address.rfind(':')));
    const std::string port =
        given(3, address.rfind(':') == std::string::npos ? std::string() : address.substr(address.rfind(':') + 1));
    if (host.empty()) return database;
    return database + "@" + host + (port.empty() ? "" : ":" + port);
  }
  // When the connection has no host, its socket stands in for the host.
  const std::string host = given(2, facts.host.empty() ? facts.socket : facts.host);
  const std::string port = given(3, facts.port);
  // ECPG takes database@host:port, for example "shop@localhost:5432", with ":port" left out when
  // no port is known.
  if (backend == "ECPG") return database + "@" + host + (port.empty() ? "" : ":" + port);
  // Other backends get a keyword string such as "dbname=shop host=localhost port=5432". Host and
  // port are each left out when empty.
  std::string setting = keywordValue("dbname", database);
  if (!host.empty()) setting += " " + keywordValue("host", host);
  if (!port.empty()) setting += " " + keywordValue("port", port);
  return setting;
}

std::string promptNameOf(std::string_view backend, const ConnectionFacts& facts) {
  // SQLite is named by the last part of its file path, or "SQLite" when there is no file. Other
  // backends are named by the database, or by the backend's name when the database is empty.
  if (backend == "SQLite") {
    const std::string name = std::filesystem::path(facts.file).filename().string();
    return name.empty() ? std::string("SQLite") : name;
  }
  return facts.database.empty() ? std::string(backend) : facts.database;
}

}  // namespace

// ---- Print options -------------------------------------------------------------

const std::vector<std::string_view>& printOptionNames() {
  // Kept in alphabetical order, the same order in which the bare \pset listing prints its rows.
  static const std::vector<std::string_view> kNames = {"csv_fieldsep", "expanded", "fieldsep", "footer", "format",
                                                        "null", "pager", "recordsep", "tuples_only"};
  return kNames;
}

std::string setPrintOption(Session& session, std::string_view name, const std::optional<std::string>& value) {
  // Works on a copy of the display settings that is stored back only at the end. An unknown option
  // or a bad value throws first, so the settings stay as they were.
  DisplaySettings display = session.display();
  std::string sentence;
  if (name == "format") {
    // A missing value reports the current format instead of toggling. Format and pager live on the
    // session itself, so both branches return early without storing the display copy.
    if (!value) return fmt::format("Output format is {}.", formatName(session.format()));
    const std::optional<OutputFormat> format = outputFormatNamed(*value);
    if (!format)
      throw std::runtime_error(
          fmt::format("\\pset: allowed formats are aligned, unaligned, csv, json (not \"{}\")", *value));
    session.setFormat(*format);
    return fmt::format("Output format is {}.", formatName(*format));
  }
  if (name == "null") {
    // A missing value sets the null text back to the empty string.
    display.nullText = value.value_or("");
    sentence = fmt::format("Null display is \"{}\".", display.nullText);
  } else if (name == "expanded" || name == "x") {
    // "auto" is tested before switched because it is not a boolean. A toggle compares against On
    // only, so from Auto a bare \x turns expanded display on.
    if (value && *value == "auto") {
      display.expanded = DisplaySettings::Expanded::Auto;
    } else {
      const bool on = switched("expanded", value, display.expanded == DisplaySettings::Expanded::On);
      display.expanded = on ? DisplaySettings::Expanded::On : DisplaySettings::Expanded::Off;
    }
    sentence = expandedSentence(display.expanded);
  } else if (name == "tuples_only") {
    display.tuplesOnly = switched("tuples_only", value, display.tuplesOnly);
    sentence = display.tuplesOnly ? "Tuples only is on." : "Tuples only is off.";
  } else if (name == "footer") {
    display.footer = switched("footer", value, display.footer);
    sentence = display.footer ? "Default footer is on." : "Default footer is off.";
  } else if (name == "fieldsep") {
    if (value) display.fieldSeparator = *value;
    sentence = fmt::format("Field separator is {}.", shownSeparator(display.fieldSeparator));
  } else if (name == "recordsep") {
    if (value) display.recordSeparator = *value;
    sentence = fmt::format("Record separator is {}.", shownSeparator(display.recordSeparator));
  } else if (name == "csv_fieldsep") {
    if (value) {
      // Exactly one byte is allowed, and not a double quote, a line feed or a carriage return,
      // since those have their own meaning in CSV.
      if (value->size() != 1 || *value == "\"" || *value == "\n" || *value == "\r")
        throw std::runtime_error("\\pset: csv_fieldsep must be a single one-byte character");
      display.csvFieldSeparator = *value;
    }
    sentence = fmt::format("Field separator for CSV is \"{}\".", display.csvFieldSeparator);
  } else if (name == "pager") {
    PagerMode mode = session.pager();
    // "always" is taken before the boolean test. A toggle treats Always as on, so from Always a
    // bare toggle turns the pager off.
    if (value && *value == "always")
      mode = PagerMode::Always;
    else
      mode = switched("pager", value, mode != PagerMode::Off) ? PagerMode::On : PagerMode::Off;
    session.setPager(mode);
    return pagerSentence(mode);
  } else {
    throw std::runtime_error(fmt::format("\\pset: unknown option: {}", name));
  }
  session.setDisplay(display);
  return sentence;
}

namespace handlers {

// The handler only asks the session to quit, and the session itself acts on the request.
void quit(Session& session, const std::string&, const std::string&) { session.requestQuit(); }

void help(Session& session, const std::string&, const std::string&) { session.out() << metaCommandHelp(); }

void timing(Session& session, const std::string& argument, const std::string&) {
  // Only the first word is read, so "\timing on extra" turns timing on.
  session.setTiming(switched("timing", firstWord(argument), session.timing()));
  session.writeLine(session.timing() ? "Timing is on." : "Timing is off.");
}

void watch(Session& session, const std::string& argument, const std::string& buffer) {
  const std::string query = queryOf(session, buffer);
  if (query.empty()) throw std::runtime_error("\\watch cannot be used with an empty query");
  // The interval defaults to 2 seconds. A missing count means the query repeats until it is
  // interrupted.
  double interval = 2;
  std::optional<long> count;
  for (const std::string& word : metaArguments(argument)) {
    const std::size_t equals = word.find('=');
    // A word without '=' is taken as the interval, so "\watch 5" is the same as "\watch i=5".
    const std::string key = equals == std::string::npos ? "i" : word.substr(0, equals);
    const std::string value = equals == std::string::npos ? word : word.substr(equals + 1);
    char* end = nullptr;
    if (key == "i" || key == "interval") {
      interval = std::strtod(value.c_str(), &end);
      // Text after the number, as in "5s", and negative values are rejected. Zero passes, which
      // runs the query again with no wait.
      if (end == value.c_str() || *end || interval < 0)
        throw std::runtime_error(fmt::format("\\watch: incorrect interval value \"{}\"", value));
    } else if (key == "c" || key == "count") {
      count = std::strtol(value.c_str(), &end, 10);
      // The count must be a whole number above zero: "c=3" runs the query three times.
      if (end == value.c_str() || *end || *count <= 0)
        throw std::runtime_error(fmt::format("\\watch: incorrect count value \"{}\"", value));
    } else {
      throw std::runtime_error(fmt::format("\\watch: unrecognized parameter \"{}\"", key));
    }
  }
  for (long run = 1;; ++run) {
    // psql's title: the time of the run and the interval.
    char stamp[64];
    const std::time_t now = std::time(nullptr);
    std::strftime(stamp, sizeof stamp, "%c", std::localtime(&now));
    session.writeLine(fmt::format("{} (every {}s)", stamp, interval));
    session.runStatement(query);
    // The count is checked right after a run, so the last run is not followed by a wait.
    if (count && run >= *count) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(interval);
    // The wait polls every 20 ms instead of sleeping once, so an interrupt is noticed quickly. The
    // interrupt check is an optional callback, tested before it is called.
    while (std::chrono::steady_clock::now() < until) {
      if (session.wasInterrupted && session.wasInterrupted()) {
        // Ctrl-C ends the watch; outside the prompt it ends the run too.
        if (!session.interactive()) throw Interrupted{};
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

// The argument is passed on unchanged, and the last flag is false. goExpanded differs only in
// passing true and in its message.
void go(Session& session, const std::string& argument, const std::string& buffer) {
  const std::string query = queryOf(session, buffer);
  if (query.empty()) throw std::runtime_error("\\g: the query buffer is empty and no statement ran before");
  session.runStatementOnce(query, argument, false);
}

void goExpanded(Session& session, const std::string& argument, const std::string& buffer) {
  const std::string query = queryOf(session, buffer);
  if (query.empty()) throw std::runtime_error("\\gx: the query buffer is empty and no statement ran before");
  session.runStatementOnce(query, argument, true);
}

void edit(Session& session, const std::string& argument, const std::string& buffer) {
  // A reader is required because the edited text goes back through it, as if it had been typed.
  ScriptReader* reader = session.currentReader();
  if (!reader) throw std::runtime_error("\\e: there is no input to give the edited text to");
  std::optional<TemporaryFile> temporary;
  // The argument is used whole as the file's path, without being split into words.
  std::string path = argument;
  if (path.empty()) {
    std::string text = buffer.empty() ? session.lastStatement() : buffer;
    // A closing line feed is added so that the editor opens on a text that ends its last line.
    if (!text.empty() && text.back() != '\n') text.push_back('\n');
    temporary.emplace(text);
    path = temporary->path;
  }
  // Pending output is flushed before the editor takes over the terminal.
  session.out().flush();
  const std::string command = editorCommand() + " " + shellQuoted(path);
  const int status = std::system(command.c_str());
  // A run that could not start, ended abnormally or exited nonzero is an error. Nothing has been
  // fed to the reader at that point, and the temporary file is removed as the exception unwinds.
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(fmt::format("\\e: the editor '{}' failed; the query buffer is unchanged", editorCommand()));
  // Read back as if typed: complete statements run, the rest stays in the
  // query buffer.
  reader->feedTextFirst(fileText(path));
}

void print(Session& session, const std::string&, const std::string& buffer) {
  // Unlike queryOf, the buffer is shown as typed, with its variables not replaced.
  const std::string query = buffer.empty() ? session.lastStatement() : buffer;
  session.writeLine(query.empty() ? "Query buffer is empty." : query);
}

void reset(Session& session, const std::string&, const std::string&) {
  // The buffer is not touched here; this handler only prints psql's sentence.
  session.writeLine("Query buffer reset (cleared).");
}

void write(Session& session, const std::string& argument, const std::string& buffer) {
  // The whole argument is the target, so it may be a file name or a "|command". The query is
  // written with a closing line feed.
  if (argument.empty()) throw std::runtime_error("\\w: missing required argument");
  const std::string query = buffer.empty() ? session.lastStatement() : buffer;
  writeText(argument, query + "\n");
}

void describe(Session& session, const std::string& argument, const std::string&) {
  // Without a name, the relations are listed; with one, only its first word is described.
  const std::optional<std::string> name = firstWord(argument);
  if (!name) return listCatalogue(session, CatalogueList::Relations, {});
  describeRelation(session, *name);
}

void tables(Session& session, const std::string& argument, const std::string&) {
  // Each listing passes its first word as a pattern, or an empty string when none is given.
  listCatalogue(session, CatalogueList::Tables, firstWord(argument).value_or(""));
}
void views(Session& session, const std::string& argument, const std::string&) {
  listCatalogue(session, CatalogueList::Views, firstWord(argument).value_or(""));
}
void indexes(Session& session, const std::string& argument, const std::string&) {
  listCatalogue(session, CatalogueList::Indexes, firstWord(argument).value_or(""));
}
void functions(Session& session, const std::string& argument, const std::string&) {
  listCatalogue(session, CatalogueList::Functions, firstWord(argument).value_or(""));
}
void roles(Session& session, const std::string& argument, const std::string&) {
  listCatalogue(session, CatalogueList::Roles, firstWord(argument).value_or(""));
}
void schemas(Session& session, const std::string& argument, const std::string&) {
  listCatalogue(session, CatalogueList::Schemas, firstWord(argument).value_or(""));
}
void databases(Session& session, const std::string& argument, const std::string&) {
  listCatalogue(session, CatalogueList::Databases, firstWord(argument).value_or(""));
}

void alignment(Session& session, const std::string&, const std::string&) {
  // Toggles between unaligned and aligned, so from csv or json the format goes to unaligned. The
  // change goes through setPrintOption, so the sentence matches \pset format.
  const OutputFormat next = session.format() == OutputFormat::Unaligned ? OutputFormat::Table : OutputFormat::Unaligned;
  session.writeLine(setPrintOption(session, "format", std::string(formatName(next))));
}

void format(Session& session, const std::string& argument, const std::string&) {
  const std::optional<std::string> name = firstWord(argument);
  // A missing name is an error here, whereas \pset format without a value reports the current
  // format.
  if (!name) throw std::runtime_error("\\format takes aligned (table), unaligned, csv or json");
  session.writeLine(setPrintOption(session, "format", *name));
}

void pset(Session& session, const std::string& argument, const std::string&) {
  const std::vector<std::string> words = metaArguments(argument);
  if (words.empty()) {
    // psql's listing: every option and its value.
    const DisplaySettings& display = session.display();
    // The rows follow printOptionNames' order. The pager is shown as the integer of its
    // enumerator.
    const std::pair<std::string_view, std::string> rows[] = {
        {"csv_fieldsep", fmt::format("'{}'", display.csvFieldSeparator)},
        {"expanded", display.expanded == DisplaySettings::Expanded::Auto ? "auto"
                     : display.expanded == DisplaySettings::Expanded::On ? "on"
                                                                         : "off"},
        {"fieldsep", fmt::format("'{}'", display.fieldSeparator)},
        {"footer", display.footer ? "on" : "off"},
        {"format", std::string(formatName(session.format()))},
        {"null", fmt::format("'{}'", display.nullText)},
        {"pager", std::to_string(static_cast<int>(session.pager()))},
        {"recordsep", display.recordSeparator == "\n" ? "'\\n'" : fmt::format("'{}'", display.recordSeparator)},
        {"tuples_only", display.tuplesOnly ? "on" : "off"},
    };
    // Names are padded to 24 columns so that the values line up.
    for (const auto& [name, value] : rows) session.writeLine(fmt::format("{:<24} {}", name, value));
    return;
  }
  // Only the first two words are used, and a missing second word is passed on as no value.
  session.writeLine(
      setPrintOption(session, words[0], words.size() > 1 ? std::optional<std::string>(words[1]) : std::nullopt));
}

void tuplesOnly(Session& session, const std::string& argument, const std::string&) {
  // Like \pset tuples_only: a missing argument toggles the setting.
  session.writeLine(setPrintOption(session, "tuples_only", firstWord(argument)));
}

void fieldSeparator(Session& session, const std::string& argument, const std::string&) {
  // Like \pset fieldsep: a missing argument reports the separator without changing it.
  session.writeLine(setPrintOption(session, "fieldsep", firstWord(argument)));
}

void expanded(Session& session, const std::string& argument, const std::string&) {
  // Like \pset expanded: a missing argument toggles, and "auto" is accepted.
  session.writeLine(setPrintOption(session, "expanded", firstWord(argument)));
}

void include(Session& session, const std::string& argument, const std::string&) {
  // Only the first word is taken as the path.
  const std::optional<std::string> path = firstWord(argument);
  if (!path) throw std::runtime_error("\\i: missing required argument");
  session.runFile(*path);
}

void includeRelative(Session& session, const std::string& argument, const std::string&) {
  const std::optional<std::string> path = firstWord(argument);
  if (!path) throw std::runtime_error("\\ir: missing required argument");
  const std::string directory = session.currentFileDirectory();
  // The path is resolved against the directory of the file being run. Inside /s/a.sql, "\ir b.sql"
  // runs /s/b.sql. An absolute path, or an empty directory, makes it behave like \i.
  if (directory.empty() || std::filesystem::path(*path).is_absolute()) return session.runFile(*path);
  session.runFile((std::filesystem::path(directory) / *path).string());
}

void output(Session& session, const std::string& argument, const std::string&) {
  // "|command" keeps its spaces: the rest of the line is the command.
  if (!argument.empty() && argument[0] == '|') return session.setOutput(argument);
  session.setOutput(firstWord(argument).value_or(""));
}

void echo(Session& session, const std::string& argument, const std::string&) {
  // "-n" counts only as the first word. The remaining words are joined with single spaces.
  std::vector<std::string> words = metaArguments(argument);
  bool newline = true;
  if (!words.empty() && words[0] == "-n") {
    newline = false;
    words.erase(words.begin());
  }
  std::string text;
  for (const std::string& word : words) {
    if (!text.empty()) text.push_back(' ');
    text += word;
  }
  // psql's \echo writes to standard output, whatever \o says; while the
  // results go there too, its line keeps their separation.
  if (newline && &session.out() == &session.standardOutput()) return session.writeLine(text);
  // Otherwise the text goes straight to standard output and is flushed, so it is not held back
  // behind redirected results.
  std::ostream& out = session.standardOutput();
  out << text;
  if (newline) out << '\n';
  out.flush();
}

void connect(Session& session, const std::string& argument, const std::string&) {
  Korvel& client = session.client();
  const std::vector<std::string> words = metaArguments(argument);
  // Takes up to four words: database, user, host and port. The current database, user and password
  // are saved so they can be restored on failure.
  if (words.size() > 4) throw std::runtime_error("\\c takes at most a database, user, host and port");
  const std::optional<std::string> savedDatabase = client.database(), savedUser = client.user(),
                                   savedPassword = client.password();
  if (!words.empty()) {
    const ConnectionFacts facts = connectionFacts(client);
    const std::string setting = connectionSetting(client, words, facts);
    // A user word of "-", or a missing one, keeps the current user. SQLite is never given a user.
    const std::string user = words.size() > 1 && words[1] != "-" ? words[1] : facts.user;
    client.disconnect();
    client.setDatabase(setting);
    if (client.backendName() != "SQLite" && !user.empty()) client.setUser(user);
  } else {
    // Without words the client reconnects with the settings it already has.
    client.disconnect();
  }
  bool connected = client.connect();
  // Asks for a password once, only when the failure calls for one and the session can ask. A
  // declined prompt leaves the connection failed.
  if (!connected && client.lastConnectNeedsPassword() && session.askPassword) {
    const std::string question = "Password" + (client.user() ? " for user " + *client.user() : std::string()) + ": ";
    if (std::optional<std::string> password = session.askPassword(question)) {
      client.setPassword(std::move(*password));
      connected = client.connect();
    }
  }
  if (!connected) {
    // psql keeps the previous connection when the new one fails.
    const std::string cause = client.lastConnectError();
    client.setDatabase(savedDatabase);
    client.setUser(savedUser);
    client.setPassword(savedPassword);
    client.connect();
    throw std::runtime_error((cause.empty() ? std::string("cannot connect") : cause) + "\nPrevious connection kept");
  }
  const ConnectionFacts facts = connectionFacts(client);
  // The prompt name is taken from the new connection's facts, not from the words given.
  session.setPromptDatabase(promptNameOf(client.backendName(), facts));
  if (client.backendName() == "SQLite")
    session.writeLine(fmt::format("You are now connected to database \"{}\".",
                                  facts.file.empty() ? std::string(":memory:") : facts.file));
  else
    session.writeLine(
        fmt::format("You are now connected to database \"{}\" as user \"{}\".", facts.database, facts.user));
}

void connInfo(Session& session, const std::string&, const std::string&) {
  session.writeLine(connectionSentence(session.client().backendName(), connectionFacts(session.client())));
}

void set(Session& session, const std::string& argument, const std::string&) {
  const std::vector<std::string> words = metaArguments(argument);
  if (words.empty()) {
    // Without arguments, every variable is printed as name = 'value'.
    for (const auto& [name, value] : session.variables()) session.writeLine(fmt::format("{} = '{}'", name, value));
    return;
  }
  if (!isVariableName(words[0])) throw std::runtime_error(fmt::format("invalid variable name: \"{}\"", words[0]));
  std::string value;
  // The words after the name are joined with no separator, so "\set x a b" stores "ab".
  for (std::size_t i = 1; i < words.size(); ++i) value += words[i];
  // psql's own variable that scripts set: stop at the first error.
  if (words[0] == "ON_ERROR_STOP")
    session.setStopOnError(value.empty() || switched("ON_ERROR_STOP", value, false));
  // The value is stored as text for every name, ON_ERROR_STOP included.
  session.variables()[words[0]] = value;
}

void unset(Session& session, const std::string& argument, const std::string&) {
  const std::optional<std::string> name = firstWord(argument);
  if (!name) throw std::runtime_error("\\unset: missing required argument");
  // Unsetting ON_ERROR_STOP also turns stopping on error off. Erasing a name that is not set does
  // nothing.
  if (*name == "ON_ERROR_STOP") session.setStopOnError(false);
  session.variables().erase(*name);
}

void shell(Session& session, const std::string& argument, const std::string&) {
  // The argument runs through the system shell as given. Without one, $SHELL is started, or
  // /bin/sh when it is unset or empty.
  session.out().flush();
  if (!argument.empty()) return runShell(argument);
  const char* shell = std::getenv("SHELL");
  runShell(shell && *shell ? shell : "/bin/sh");
}

}  // namespace handlers

}  // namespace korvel::cli
