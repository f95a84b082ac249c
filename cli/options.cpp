/*
 * Turns the command line, the environment and option files into one Options value for the client,
 * and builds the usage and help text. parseArguments matches each argument against the kOptions
 * table, whose apply functions write into Options, and keeps bare arguments with their place among
 * the actions. It then settles the connection in a fixed order: the password variable,
 * chooseBackend, applyURI, checkHostAndPort, the Postgres or MySQL environment, and finally the
 * SQLite demo default and the client name. Environment and file access go through the
 * EnvironmentLookup and FileLookup it is given, and processEnvironment and processFiles supply the
 * process-backed ones. shownDatabase masks passwords for display, and promptDatabaseName picks the
 * short name the prompt shows.
 */
#include "options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "../common/percent_decoding.h"
#include "exit_status.h"
#include "text.h"

namespace korvel::cli {

namespace {

using Apply = void (*)(Options&, const std::string& value);

// One row of the option table, shared by parsing, --help and optionHelp. parseArguments finds a
// row by its long or short name, and takeValue chooses from valueName whether a value is taken,
// refused or optional. apply then receives the value, or an empty string for a flag.
struct OptionSpec {
  char shortName;              // 0 for none: -c, -d, ...
  std::string_view name;       // without the leading "--"
  std::string_view valueName;  // empty for a flag; "[=NAME]" for a value given only after '='
  // One paragraph of help, wrapped by appendWrapped into the --help text and passed on unchanged
  // by optionHelp.
  std::string_view help;
  // Runs once for each occurrence on the command line. Depending on the row, a repeat overwrites
  // the earlier value or appends to a list.
  Apply apply;
};

// Reads a whole unsigned decimal number. No upper bound is checked here, so "7" passes as readily
// as "2".
unsigned parseDebugLevel(const std::string& value) {
  unsigned level = 0;
  const char* end = value.data() + value.size();
  // from_chars reports invalid_argument when there is no digit at all, including a leading '-',
  // and result_out_of_range when the digits overflow unsigned.
  auto [ptr, error] = std::from_chars(value.data(), end, level);
  // The ptr check refuses trailing text: for "2x", from_chars reads 2 and stops at 'x', so the
  // whole value is refused rather than read as 2.
  if (value.empty() || error != std::errc() || ptr != end)
    throw UsageError(fmt::format("--debug takes a level (0 quiet, 1 to 3 more detail), not '{}'", value));
  return level;
}

// The names themselves live in outputFormatNamed. This wrapper only turns an unknown name into a
// usage error that lists the names it accepts.
OutputFormat parseFormat(const std::string& value) {
  if (auto format = outputFormatNamed(value)) return *format;
  throw UsageError(fmt::format("--format takes aligned (or table), unaligned, csv or json, not '{}'", value));
}

// Accepts fractional seconds such as "1.5". from_chars for double also reads "inf" and "nan",
// which isfinite rejects, and "-1", which the sign test rejects.
double parseWait(const std::string& value) {
  double seconds = 0;
  const char* end = value.data() + value.size();
  auto [ptr, error] = std::from_chars(value.data(), end, seconds);
  if (value.empty() || error != std::errc() || ptr != end || !std::isfinite(seconds) || seconds < 0)
    throw UsageError(fmt::format("--wait takes a number of seconds (0 or more), not '{}'", value));
  // Values above kLongestWait are cut down to it rather than refused, so "1e12" waits kLongestWait
  // seconds.
  return std::min(seconds, kLongestWait);
}

// Like parseDebugLevel but for 64 bits, and 0 is refused as well, so the count is at least 1.
std::uint64_t parseCount(const std::string& value) {
  std::uint64_t count = 0;
  const char* end = value.data() + value.size();
  auto [ptr, error] = std::from_chars(value.data(), end, count);
  if (value.empty() || error != std::errc() || ptr != end || count == 0)
    throw UsageError(fmt::format("--count takes a number of notifications (1 or more), not '{}'", value));
  return count;
}

// Keeps channels in the order first given, each only once. An empty name throws.
void addListen(Options& options, const std::string& channel) {
  if (channel.empty()) throw UsageError("--listen needs a channel name");
  // Listening twice for a channel would only register its watcher twice.
  if (std::find(options.listen.begin(), options.listen.end(), channel) == options.listen.end())
    options.listen.push_back(channel);
}

// The notification becomes an action in its place among the scripts and statements, so it is sent
// in command-line order. Its payload stays unset until a --payload right after it fills it in.
void addNotify(Options& options, const std::string& channel) {
  if (channel.empty()) throw UsageError("--notify needs a channel name");
  options.actions.push_back({ActionKind::Notify, channel});
}

// A payload belongs to the --notify right before it, so that several
// notifications on one command line each keep their own.
void setPayload(Options& options, const std::string& payload) {
  // Only the last action is checked. "--notify a --payload x" works, but "--notify a -c 'select 1'
  // --payload x" throws, because the last action is then a Script.
  if (options.actions.empty() || options.actions.back().kind != ActionKind::Notify)
    throw UsageError("--payload belongs right after a --notify CHANNEL");
  // A second --payload for the same --notify throws rather than replacing the first one.
  if (options.actions.back().payload) throw UsageError("--notify takes one --payload");
  options.actions.back().payload = payload;
}

// psql's -v NAME=VALUE: a variable for :NAME, and ON_ERROR_STOP as psql
// reads it.
void setVariable(Options& options, const std::string& assignment) {
  // Splits at the first '=', so "x=a=b" gives name x and value "a=b". An argument without '='
  // gives an empty value.
  const std::size_t equals = assignment.find('=');
  const std::string name = assignment.substr(0, equals);
  const std::string value = equals == std::string::npos ? std::string() : assignment.substr(equals + 1);
  // Names are limited to ASCII letters, digits and '_'. "=1" has an empty name and throws, as does
  // "a-b".
  if (name.empty() || name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_") !=
                          std::string::npos)
    throw UsageError(fmt::format("-v: invalid variable name: \"{}\"", name));
  // ON_ERROR_STOP both sets onErrorStop and, through the emplace_back below, is still stored as an
  // ordinary variable.
  if (name == "ON_ERROR_STOP") {
    std::string lower = value;
    // The cast to unsigned char keeps tolower defined for bytes above 127.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A bare "-v ON_ERROR_STOP" or "ON_ERROR_STOP=" gives an empty value, which counts as on.
    if (lower == "1" || lower == "on" || lower == "true" || lower == "yes" || lower.empty())
      options.onErrorStop = true;
    else if (lower == "0" || lower == "off" || lower == "false" || lower == "no")
      options.onErrorStop = false;
    else
      throw UsageError(fmt::format("-v ON_ERROR_STOP takes 1 or 0, not '{}'", value));
  }
  // Variables are appended in order, so a repeated name is stored twice rather than replaced.
  options.variables.emplace_back(name, value);
}

// psql's -P NAME=VALUE: a print option as \pset sets it.
void addPrintOption(Options& options, const std::string& assignment) {
  // "-P footer" without '=' stores no value at all, which is distinct from "-P footer=", which
  // stores an empty one. "-P null=(null)" stores the pair ("null", "(null)").
  const std::size_t equals = assignment.find('=');
  if (equals == std::string::npos) {
    options.printOptions.emplace_back(assignment, std::nullopt);
    return;
  }
  options.printOptions.emplace_back(assignment.substr(0, equals), assignment.substr(equals + 1));
}

// --local-infile[=PATH]: mariadb's 0 and 1 switch it off and on (on: the
// files under the current directory); a path allows that file or the files
// under that directory, and may be given again for more.
void allowLocalInfile(Options& options, const std::string& value) {
  // Every path ends up absolute and normalised in config.localInfile. Whether the path exists is
  // not checked here.
  std::vector<std::string>& allowed = options.config.localInfile;
  // "0" drops every path given so far, so "--local-infile=a --local-infile=0 --local-infile=b"
  // leaves only b.
  if (value == "0") {
    allowed.clear();
    return;
  }
  // A bare --local-infile arrives as an empty string through takeValue, and both it and "1" mean
  // the current directory.
  const std::string path = value.empty() || value == "1" ? std::string(".") : value;
  std::error_code error;
  // Relative paths resolve against the current working directory. The error_code overload turns a
  // failure into a UsageError instead of a filesystem exception.
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) throw UsageError(fmt::format("--local-infile: {}: {}", path, error.message()));
  // lexically_normal removes "." and ".." without touching the disk: with current directory /srv,
  // "data/../in" becomes "/srv/in".
  allowed.push_back(absolute.lexically_normal().string());
}

// The order here is the order of --help.
const OptionSpec kOptions[] = {
    {0, "backend", "NAME", "backend module to use: SQLite, Postgres, ECPG, MySQL (the default: see below)",
     [](Options& o, const std::string& v) {
       // backendGiven marks an explicit choice. chooseBackend then returns at once, and applyURI
       // keeps the name even for a URI of the other scheme.
       o.config.backend = v;
       o.backendGiven = true;
     }},
    {'d', "database", "TEXT",
     "the database: for SQLite a file path (default korvel-demo.db in the current directory); "
     "a postgresql:// URI (chooses Postgres) or a mysql:// URI (chooses MySQL); "
     "for Postgres and MySQL name, name@host or name@host:port, for Postgres also a libpq keyword string "
     "(service=NAME, 'host=h dbname=d'); "
     "for ECPG the libecpg connection target, name@host:port or tcp:postgresql://host:port/name",
     [](Options& o, const std::string& v) { o.config.database = v; }},
    {'h', "host", "HOST", "the server's host (Postgres, ECPG, MySQL); -h is the host as in psql, help is --help or -?",
     [](Options& o, const std::string& v) { o.host = v; }},
    {'p', "port", "PORT", "the server's port", [](Options& o, const std::string& v) { o.port = v; }},
    {0, "socket", "PATH", "MySQL: the server's socket file, as the mariadb client's --socket (chooses MySQL)",
     [](Options& o, const std::string& v) {
       // socketGiven lets chooseBackend pick MySQL, lets checkHostAndPort refuse --socket for
       // other backends, and keeps ~/.my.cnf's socket from replacing this one.
       o.mysqlSocket = v;
       o.socketGiven = true;
     }},
    {'U', "user", "TEXT", "user name", [](Options& o, const std::string& v) { o.config.user = v; }},
    {0, "password", "TEXT", "password (visible to other users: prefer KORVEL_PASSWORD, or the prompt)",
     [](Options& o, const std::string& v) { o.config.password = v; }},
    {0, "client-name", "TEXT", "name shown to the server (application_name; default korvel)",
     [](Options& o, const std::string& v) { o.config.clientName = v; }},
    {'c', "command", "SQL", "run SQL statements or a meta command and print what each gives (repeatable)",
     [](Options& o, const std::string& v) { o.actions.push_back({ActionKind::Script, v}); }},
    {'f', "file", "PATH", "run the statements and meta commands of a file ('-' for standard input)",
     [](Options& o, const std::string& v) { o.actions.push_back({ActionKind::File, v}); }},
    {0, "execute", "SQL", "run a statement and print its count (repeatable)",
     [](Options& o, const std::string& v) { o.actions.push_back({ActionKind::Execute, v}); }},
    {0, "query", "SQL", "run a query and print its records (repeatable)",
     [](Options& o, const std::string& v) { o.actions.push_back({ActionKind::Query, v}); }},
    {0, "on-error-stop", "", "stop a script at the first statement that fails (sqlite3's -bail works too)",
     [](Options& o, const std::string&) { o.onErrorStop = true; }},
    {0, "force", "", "go on after a statement that fails (MySQL scripts stop without it, as in the mariadb client)",
     [](Options& o, const std::string&) { o.onErrorStop = false; }},
    {'v', "variable", "NAME=VALUE", "set a variable, used as :NAME in statements; ON_ERROR_STOP=1 is --on-error-stop",
     setVariable},
    {0, "debug", "LEVEL", "debug log level: 0 quiet, 1 progress, 2 fields, 3 arrays",
     [](Options& o, const std::string& v) { o.config.debugging = parseDebugLevel(v); }},
    {0, "local-infile", "[=PATH]",
     "MySQL: let the server read this file, or the files under this directory, through LOAD DATA LOCAL "
     "INFILE (repeatable; without PATH or with 1: the current directory; 0: none). Off by default: the "
     "server, not the statement, names the file it asks for",
     allowLocalInfile},
    {0, "trim", "", "trim white space from text results (backends that support it)",
     [](Options& o, const std::string&) { o.config.trim = true; }},
    {0, "format", "FORMAT", "output format: aligned (or table, the default), unaligned, csv or json",
     [](Options& o, const std::string& v) { o.format = parseFormat(v); }},
    {'A', "no-align", "", "unaligned output, as psql -A (fields joined by '|')",
     [](Options& o, const std::string&) { o.format = OutputFormat::Unaligned; }},
    {'t', "tuples-only", "", "print rows only: no header, no row count",
     [](Options& o, const std::string&) { o.printOptions.emplace_back("tuples_only", "on"); }},
    {'F', "field-separator", "TEXT", "the field separator of unaligned output (default '|')",
     [](Options& o, const std::string& v) { o.printOptions.emplace_back("fieldsep", v); }},
    {'x', "expanded", "", "expanded output: one line per column",
     [](Options& o, const std::string&) { o.printOptions.emplace_back("expanded", "on"); }},
    {'P', "pset", "NAME=VALUE", "set a print option as \\pset does (null, footer, pager, ...)", addPrintOption},
    {0, "listen", "CHANNEL",
     "listen for notifications on a channel (repeatable), then wait for them after the other "
     "actions (see Notifications)",
     addListen},
    {0, "wait", "SECONDS", "wait at most this long for notifications (default: no limit)",
     [](Options& o, const std::string& v) { o.wait = parseWait(v); }},
    {0, "count", "N", "stop after N notifications",
     [](Options& o, const std::string& v) { o.count = parseCount(v); }},
    {0, "notify", "CHANNEL", "send a notification on a channel, in order with the statements (repeatable)",
     addNotify},
    {0, "payload", "TEXT", "the payload of the --notify just before", setPayload},
    {'V', "version", "", "print the version and exit", [](Options& o, const std::string&) { o.version = true; }},
    {'?', "help", "", "print this help and exit", [](Options& o, const std::string&) { o.help = true; }},
};

// sqlite3's single-dash words that korvel reads as sqlite3 does; true when
// `argument` was one. Its other words are refused here, since most would
// otherwise pass for a short option with its value attached (-cmd, -html).
bool applySQLite3Word(Options& options, const std::string& argument) {
  // -table, -column and -box all map to the aligned format. -header is accepted and does nothing.
  static const std::map<std::string_view, void (*)(Options&)> kWords = {
      {"-csv", [](Options& o) { o.format = OutputFormat::Csv; }},
      {"-json", [](Options& o) { o.format = OutputFormat::Json; }},
      {"-table", [](Options& o) { o.format = OutputFormat::Table; }},
      {"-column", [](Options& o) { o.format = OutputFormat::Table; }},
      {"-box", [](Options& o) { o.format = OutputFormat::Table; }},
      {"-bail", [](Options& o) { o.onErrorStop = true; }},
      {"-header", [](Options&) {}},  // korvel's results always have one
      {"-version", [](Options& o) { o.version = true; }},
      {"-help", [](Options& o) { o.help = true; }},
  };
  // Refused by name, since most would otherwise pass for a short option with its value attached.
  static const std::string_view kOthers[] = {
      "-append", "-ascii", "-batch", "-cmd", "-deserialize", "-echo", "-html", "-init", "-interactive",
      "-line", "-list", "-lookaside", "-markdown", "-maxsize", "-memtrace", "-mmap", "-newline", "-nofollow",
      "-noheader", "-nonce", "-nullvalue", "-pagecache", "-quote", "-readonly", "-safe", "-separator", "-stats",
      "-tabs", "-vfs", "-zip"};
  // Only the whole argument matches, so "-csv=1" is neither a known nor a refused word and goes on
  // to the ordinary option rules.
  if (const auto word = kWords.find(argument); word != kWords.end()) {
    word->second(options);
    return true;
  }
  if (std::find(std::begin(kOthers), std::end(kOthers), argument) != std::end(kOthers))
    throw UsageError(fmt::format("'{}' is an sqlite3 option that korvel does not have", argument));
  // false lets parseArguments read the argument as an option or a bare argument.
  return false;
}

// Option names are lower-case words joined by '-'. An argument that starts
// with "--" but has anything else before its '=' is SQL that opens with a
// comment ("-- note\nSELECT 1"), not a misspelt option.
bool looksLikeOption(std::string_view argument) {
  // "--format=csv" passes, because only "format" is checked. "--Note" fails on the capital letter,
  // and "-- x" fails on the space.
  if (argument.size() < 3 || argument.substr(0, 2) != "--") return false;
  // Without '=', find returns npos, and npos - 2 wraps to a huge count that substr clamps to the
  // end of the argument, so the whole rest is checked.
  for (char c : argument.substr(2, argument.find('=') - 2))
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// A linear scan returns the first row with that long name, or nullptr for an unknown one, which
// parseArguments reports.
const OptionSpec* findOption(std::string_view name) {
  for (const OptionSpec& option : kOptions)
    if (option.name == name) return &option;
  return nullptr;
}

// Rows with shortName 0 have no short form. '?' is the short name of help, so "-?" prints it.
const OptionSpec* findShortOption(char name) {
  for (const OptionSpec& option : kOptions)
    if (option.shortName == name) return &option;
  return nullptr;
}

// Appends `lead` and the words of `body`, wrapped to fit 79 columns under
// the column where the body starts.
void appendWrapped(std::string& text, const std::string& lead, std::string_view body) {
  // The lead is usually 31 columns wide, "  " plus 28 plus a space, so help words fill columns 32
  // to 79 and continue under column 32.
  constexpr std::size_t kWidth = 79;
  std::string line = lead;
  const std::size_t indent = lead.size();
  // lineEmpty starts true even though the line holds the lead, so the first word follows the
  // lead's own trailing space without another one.
  bool lineEmpty = true;
  while (!body.empty()) {
    std::size_t space = body.find(' ');
    std::string_view word = body.substr(0, space);
    body = space == std::string_view::npos ? std::string_view() : body.substr(space + 1);
    // A line only breaks once it already holds a word. A word longer than the room left therefore
    // gets a line of its own and never causes an endless loop.
    if (!lineEmpty && line.size() + 1 + word.size() > kWidth) {
      text += line + "\n";
      // Continuation lines are indented by the lead's width, so the text stays in its column.
      line = std::string(indent, ' ');
      lineEmpty = true;
    }
    if (!lineEmpty) line += ' ';
    line += word;
    lineEmpty = false;
  }
  // The last, partly filled line is flushed here. With an empty body only the lead is written.
  text += line + "\n";
}

}  // namespace

// Matching is case sensitive, and "table" and "aligned" are two names for one format. nullopt lets
// each caller word its own error, as parseFormat and the format options of other commands do.
std::optional<OutputFormat> outputFormatNamed(std::string_view name) {
  if (name == "table" || name == "aligned") return OutputFormat::Table;
  if (name == "unaligned") return OutputFormat::Unaligned;
  if (name == "csv") return OutputFormat::Csv;
  if (name == "json") return OutputFormat::Json;
  return std::nullopt;
}

// An unset variable gives nullopt, but one set to the empty string gives an empty string. Callers
// that only test presence therefore count PGHOST="" as set.
std::optional<std::string> processEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// The first function says whether a path is an existing regular file. Errors and directories give
// false, since the error_code overload never throws. The second reads a whole file as bytes, or
// gives nullopt when it cannot be opened.
FileLookup processFiles() {
  return {[](const std::string& path) {
            std::error_code error;
            return std::filesystem::is_regular_file(path, error);
          },
          [](const std::string& path) -> std::optional<std::string> {
            std::ifstream file(path, std::ios::binary);
            if (!file) return std::nullopt;
            std::ostringstream text;
            text << file.rdbuf();
            return text.str();
          }};
}

namespace {

// An option file's value: quotes removed, the client's escapes read; an
// unquoted value ends at a comment.
std::string optionValue(std::string_view text) {
  // Reads one value the way the mariadb client's option files are read.
  std::string value;
  // A value quoted with ' or " runs to the matching quote, and anything after it on the line is
  // ignored.
  const char quote = !text.empty() && (text[0] == '\'' || text[0] == '"') ? text[0] : 0;
  for (std::size_t i = quote ? 1 : 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote && c == quote) break;
    // An unquoted '#' or ';' starts a comment only at the start of the value or after white space.
    // "pa#ss" keeps its '#', while "secret # note" gives "secret".
    if (!quote && (c == '#' || c == ';') && (value.empty() || value.back() == ' ' || value.back() == '\t')) break;
    // \n, \t and \s become a newline, a tab and a space, and any other escaped character stands
    // for itself, so "\\" gives '\'. A backslash at the very end is kept as it is.
    if (c == '\\' && i + 1 < text.size()) {
      const char escaped = text[++i];
      value.push_back(escaped == 'n' ? '\n' : escaped == 't' ? '\t' : escaped == 's' ? ' ' : escaped);
      continue;
    }
    value.push_back(c);
  }
  // Only unquoted values are trimmed, which removes the space left before a cut-off comment.
  // Quoted values keep their inner spaces.
  if (!quote) value = std::string(trimmedView(value));
  return value;
}

}  // namespace

// Parses an option file's text, keeps only the groups in kGroups, and merges them into one map of
// keys with '-' turned into '_'.
std::map<std::string, std::string> mysqlClientOptions(std::string_view optionFile) {
  static constexpr std::string_view kGroups[] = {"client", "client-server", "client-mariadb", "mysql",
                                                 "mariadb-client"};
  // Each group's options; the later group wins whatever order the file has.
  std::map<std::string_view, std::map<std::string, std::string>> groups;
  std::map<std::string, std::string>* current = nullptr;
  while (!optionFile.empty()) {
    // Lines end at '\n'. The last line needs no newline, since npos makes remove_prefix drop the
    // rest of the text.
    const std::size_t end = optionFile.find('\n');
    std::string_view line = trimmedView(optionFile.substr(0, end));
    optionFile.remove_prefix(end == std::string_view::npos ? optionFile.size() : end + 1);
    // Lines starting with '!' are skipped like comments.
    if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '!') continue;
    if (line[0] == '[') {
      // If a line has '[' but no ']', find gives npos and npos - 1 clamps, so the whole rest of
      // the line is the name.
      const std::string_view name = trimmedView(line.substr(1, line.find(']') - 1));
      const auto* known = std::find(std::begin(kGroups), std::end(kGroups), name);
      // Lines of an unknown group are skipped until the next known header. The map is keyed by
      // views into the static kGroups, which outlive it.
      current = known == std::end(kGroups) ? nullptr : &groups[*known];
      continue;
    }
    if (!current) continue;
    const std::size_t equals = line.find('=');
    std::string key(trimmedView(line.substr(0, equals)));
    // "ssl-ca" and "ssl_ca" become the same key. A key without '=' is stored with an empty value,
    // which applyMySQLEnvironment's fromFile treats as absent.
    std::replace(key.begin(), key.end(), '-', '_');
    (*current)[key] = equals == std::string_view::npos ? std::string() : optionValue(trimmedView(line.substr(equals + 1)));
  }
  // Groups merge in kGroups order, not file order: with [mysql] user=a and [client] user=b, the
  // user is a because mysql comes later in the list.
  std::map<std::string, std::string> options;
  for (std::string_view group : kGroups)
    for (const auto& [key, value] : groups[group]) options[key] = value;
  return options;
}

namespace {

bool hasWhiteSpace(std::string_view text) { return text.find_first_of(" \t\r\n") != std::string_view::npos; }

// Only these three backends take a host, a port and a server database name. SQLite and any other
// name do not.
bool isServerBackend(const std::string& backend) { return backend == "Postgres" || backend == "ECPG" || backend == "MySQL"; }

// A bare argument that may name a database rather than hold SQL: SQL worth
// running has a space in it (or a ';'), and an argument that starts with a
// dash is no database either (-- opens an SQL comment).
bool mayNameDatabase(const std::string& argument) {
  // "app.db" and "shop" may name a database. "select 1" (a space), "vacuum;" and "-x" may not, so
  // they stay SQL.
  return !argument.empty() && argument[0] != '-' && !hasWhiteSpace(argument) &&
         argument.find(';') == std::string::npos;
}

// A database setting that can only be an SQLite file: an existing file, or
// a path (sqlite3 creates it; ":memory:" is SQLite's own).
bool namesFile(const std::string& database, const FileLookup& files) {
  if (files.exists(database)) return true;
  return database.find('@') == std::string::npos && database.find_first_of("./:") != std::string::npos;
}

// The environment variables with which psql and the mariadb client find
// their server.
constexpr const char* kPostgresVariables[] = {"PGHOST", "PGHOSTADDR", "PGPORT", "PGDATABASE", "PGSERVICE", "PGUSER"};
constexpr const char* kMySQLVariables[] = {"MYSQL_HOST", "MYSQL_TCP_PORT", "MYSQL_UNIX_PORT"};

// Gives the name of the first variable in the list that is set, for the error message, rather than
// its value.
template <std::size_t N>
std::optional<std::string> firstSet(const char* const (&names)[N], const EnvironmentLookup& env) {
  for (const char* name : names)
    if (env(name)) return std::string(name);
  return std::nullopt;
}

// The backend that the environment names: Postgres when psql's variables
// are set, MySQL when the mariadb client's are; nothing when neither.
std::optional<std::string> backendOfEnvironment(const EnvironmentLookup& env) {
  // Both lists are read before anything is chosen, so setting variables of both kinds throws even
  // when only one kind was meant.
  const std::optional<std::string> postgres = firstSet(kPostgresVariables, env);
  const std::optional<std::string> mysql = firstSet(kMySQLVariables, env);
  if (postgres && mysql)
    throw UsageError(fmt::format("both {} (PostgreSQL) and {} (MySQL) are set; choose with --backend Postgres or "
                                 "--backend MySQL",
                                 *postgres, *mysql));
  if (postgres) return "Postgres";
  if (mysql) return "MySQL";
  return std::nullopt;
}

// Chooses the backend when --backend did not: from the database setting
// where it can only mean one (a URI, a file), else from the environment;
// no database and no environment mean the SQLite demo database.
void chooseBackend(Options& options, const EnvironmentLookup& env, const FileLookup& files) {
  // Each test runs in order and the first that decides returns. An explicit --backend skips them
  // all.
  if (options.backendGiven) return;
  const std::optional<std::string>& database = options.config.database;
  // A URI leaves the backend unset here. applyURI runs right after this in parseArguments and sets
  // it.
  if (database && parseConnectionURI(*database)) return;  // applyURI chooses
  // The file test comes before --socket and the environment, so "korvel app.db" opens SQLite even
  // with PGHOST set.
  if (database && namesFile(*database, files)) {
    options.config.backend = "SQLite";
    return;
  }
  // The mariadb client's --socket says MySQL as MYSQL_UNIX_PORT does.
  if (options.socketGiven) {
    options.config.backend = "MySQL";
    return;
  }
  if (const std::optional<std::string> backend = backendOfEnvironment(env)) {
    options.config.backend = *backend;
    return;
  }
  // No database and nothing in the environment leaves config.backend as Options starts it.
  // parseArguments then supplies the demo database if that backend is SQLite.
  if (!database) return;
  // A plain name such as "korvel shop", with no server variables set, cannot be placed and throws
  // with both ways to say what was meant.
  throw UsageError(fmt::format(
      "'{0}' is neither a file nor a URI; for a server's database say which: --backend Postgres {0} (or MySQL, or "
      "a postgresql:// or mysql:// URI); to run it as SQL: -c '{0}'",
      *database));
}

// An empty part of a URI becomes nullopt, and any other part is percent-decoded, so "my%20db"
// gives "my db".
std::optional<std::string> nonEmpty(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return common::percentDecoded(text);
}

// A value of a libpq keyword string, quoted when it needs to be.
std::string keywordValue(std::string_view value) {
  // Plain values are used as they are. An empty value, or one with a space, tab, quote or
  // backslash, is quoted with a backslash before each ' and \: "my db" gives 'my db', "o'k" gives
  // 'o\'k', and "" gives ''.
  if (!value.empty() && value.find_first_of(" \t'\\") == std::string_view::npos) return std::string(value);
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "'";
}

// Where no database was given, the PostgreSQL backends take it from libpq's
// environment as psql does: the Postgres backend as a keyword string that
// libpq completes from PGHOST, PGPORT, PGUSER and PGSERVICE itself; ECPG,
// whose library reads none of them, as name@host:port.
void applyPostgresEnvironment(Options& options, const EnvironmentLookup& env) {
  // Runs after applyURI, so a Postgres URI is still in config.database and is left alone by the
  // early return below.
  KorvelConfig& config = options.config;
  // PGUSER fills the user only when -U, the URI or anything earlier did not.
  if (!config.user) config.user = env("PGUSER");
  const std::optional<std::string> osUser = env("USER");
  // The fallback database name is PGDATABASE, else the user, else the login name from USER, as
  // psql chooses it.
  const std::optional<std::string> name = env("PGDATABASE") ? env("PGDATABASE") : config.user ? config.user : osUser;
  if (config.backend == "Postgres") {
    // A database given without -h or -p, whether a name, URI or keyword string, goes to libpq
    // unchanged.
    if (config.database && !options.host && !options.port) return;
    std::string keywords;
    // Skips unset values and joins the rest as "key=value" pairs separated by spaces.
    auto add = [&](std::string_view key, const std::optional<std::string>& value) {
      if (!value) return;
      if (!keywords.empty()) keywords += ' ';
      keywords += fmt::format("{}={}", key, keywordValue(*value));
    };
    // Reached only with -h or -p given, and a keyword string cannot also take them from the
    // command line.
    if (config.database && config.database->find('=') != std::string::npos)
      throw UsageError("give the host and port inside the keyword string, not with -h or -p");
    // Without a database, PGSERVICE takes the place of dbname. For example, "-h db -p 5433 shop"
    // gives "dbname=shop host=db port=5433".
    if (!config.database && env("PGSERVICE")) add("service", env("PGSERVICE"));
    else add("dbname", config.database ? config.database : name);
    add("host", options.host);
    add("port", options.port);
    // Nothing known at all: the backend says that no database was given.
    if (!keywords.empty()) config.database = keywords;
    return;
  }
  // ECPG: name@host:port.
  if (!config.user) config.user = osUser;
  // An ECPG database given without -h or -p is passed to libecpg as its connection target
  // unchanged.
  if (config.database && !options.host && !options.port) return;
  // The name falls back through the PGDATABASE, user and USER chain from above, and finally to
  // empty.
  const std::string database = config.database.value_or(name.value_or(""));
  // The host is -h, else PGHOST, else localhost. With PGPORT=5433 and "-h db shop", the target is
  // "shop@db:5433".
  const std::string host = options.host.value_or(env("PGHOST").value_or("localhost"));
  // Without -p or PGPORT, the ":port" part is left out.
  const std::optional<std::string> port = options.port ? options.port : env("PGPORT");
  config.database = database + "@" + host + (port ? ":" + *port : "");
}

// The mariadb client's settings for what the command line leaves out: the
// environment (MYSQL_HOST, MYSQL_PWD; the client library itself reads
// MYSQL_TCP_PORT and MYSQL_UNIX_PORT) and ~/.my.cnf, as name@host:port with
// the user and password apart. The login name is the user when none is given.
void applyMySQLEnvironment(Options& options, const EnvironmentLookup& env, const FileLookup& files) {
  // A missing HOME or an unreadable ~/.my.cnf leaves the file map empty, so only the environment
  // applies.
  std::map<std::string, std::string> file;
  if (const std::optional<std::string> home = env("HOME"))
    if (const std::optional<std::string> text = files.read(*home + "/.my.cnf")) file = mysqlClientOptions(*text);
  // An empty value in the file counts as not set.
  auto fromFile = [&](const char* key) -> std::optional<std::string> {
    const auto found = file.find(key);
    if (found == file.end() || found->second.empty()) return std::nullopt;
    return found->second;
  };
  KorvelConfig& config = options.config;
  // The user is taken from -U or the URI first, then the file, then the login name.
  if (!config.user) config.user = fromFile("user");
  if (!config.user) config.user = env("USER");
  // KORVEL_PASSWORD was already read at the start of parseArguments' settling steps, so it wins
  // over MYSQL_PWD, which in turn wins over the file.
  if (!config.password) config.password = env("MYSQL_PWD");
  if (!config.password) config.password = fromFile("password");
  if (!env("MYSQL_UNIX_PORT") && !options.socketGiven) options.mysqlSocket = fromFile("socket");
  // A database with '@', given directly or written by applyURI, already names its host. The user
  // and password above are still filled in.
  if (config.database && config.database->find('@') != std::string::npos) return;
  // The host is -h, else MYSQL_HOST, else the file.
  if (!options.host) options.host = env("MYSQL_HOST");
  if (!options.host) options.host = fromFile("host");
  // The file's port is used only when MYSQL_TCP_PORT is unset.
  if (!options.port && !env("MYSQL_TCP_PORT")) options.port = fromFile("port");
  const std::string name = config.database.value_or(fromFile("database").value_or(""));
  // With no host and no port, the bare name is kept, possibly empty.
  if (!options.host && !options.port) {
    config.database = name;
    return;
  }
  // Only the parts that were found are added: MYSQL_HOST=db gives "shop@db", and only -p 3307
  // gives "shop@localhost:3307".
  config.database = name + "@" + options.host.value_or("localhost") + (options.port ? ":" + *options.port : "");
}

// A URI given as the database chooses its backend, unless one was given,
// and fills in what the backend reads apart from the database setting.
void applyURI(Options& options) {
  // A database that is not a URI leaves everything as it is.
  if (!options.config.database) return;
  const std::optional<ConnectionURI> uri = parseConnectionURI(*options.config.database);
  if (!uri) return;
  KorvelConfig& config = options.config;
  // Host and port cannot come both from the URI and from -h or -p.
  if (options.host || options.port) throw UsageError("give the host and port inside the URI, not with -h or -p");
  if (uri->scheme == "mysql") {
    if (!options.backendGiven) config.backend = "MySQL";
    if (!uri->query.empty()) throw UsageError("a mysql:// URI takes no ?options: korvel would not pass them on");
  } else if (!options.backendGiven) {
    config.backend = "Postgres";
  }
  // Postgres reads the URI itself (the client's user and password override
  // it); ECPG and MySQL take name@host:port with the user and password apart.
  if (config.backend == "Postgres") return;
  if (!uri->query.empty() && config.backend == "ECPG")
    throw UsageError("give ECPG connection options as tcp:postgresql://host:port/name?options");
  // The URI's user and password fill in only what the command line and KORVEL_PASSWORD left unset.
  if (!config.user) config.user = uri->user;
  if (!config.password) config.password = uri->password;
  std::string database = uri->database.value_or(config.user.value_or(""));
  config.database = database + "@" + uri->host.value_or("localhost") + (uri->port ? ":" + *uri->port : "");
}

void checkHostAndPort(const Options& options) {
  // --socket only makes sense with the MySQL backend.
  if (options.socketGiven && options.config.backend != "MySQL")
    throw UsageError(fmt::format("--socket is the MySQL server's socket, not for {}", options.config.backend));
  // Without -h or -p there is nothing more to check.
  if (!options.host && !options.port) return;
  // SQLite and unknown backend names have no server to point at.
  if (!isServerBackend(options.config.backend))
    throw UsageError(fmt::format(
        "-h and -p need a server backend (--backend Postgres, ECPG or MySQL), not {}", options.config.backend));
  // For MySQL a host given both by '@' and by -h or -p is refused. Postgres URIs and keyword
  // strings are checked in applyURI and applyPostgresEnvironment.
  if (options.config.backend == "MySQL" && options.config.database &&
      options.config.database->find('@') != std::string::npos)
    throw UsageError("give the host and port either in the database setting or with -h and -p");
}

}  // namespace

// The schemes are matched case-sensitively at the very start. nullopt, meaning not a URI, is how
// other functions tell URIs from names.
std::optional<ConnectionURI> parseConnectionURI(std::string_view text) {
  ConnectionURI uri;
  std::string_view rest;
  for (std::string_view scheme : {"postgresql://", "postgres://", "mysql://"}) {
    if (text.substr(0, scheme.size()) == scheme) {
      uri.scheme = scheme == "mysql://" ? "mysql" : "postgresql";
      rest = text.substr(scheme.size());
      break;
    }
  }
  if (uri.scheme.empty()) return std::nullopt;
  // The query is split off first, so a '/' or '@' inside the options cannot move the database or
  // user boundaries.
  if (std::size_t question = rest.find('?'); question != std::string_view::npos) {
    uri.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (std::size_t slash = rest.find('/'); slash != std::string_view::npos) uri.database = nonEmpty(rest.substr(slash + 1));
  // The last '@' ends the user info, so in "u:p@ss@h" the password is "p@ss" and the host is h.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userInfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    std::size_t colon = userInfo.find(':');
    uri.user = nonEmpty(userInfo.substr(0, colon));
    // A ':' with nothing after it still sets an empty password, whereas an empty user stays unset
    // through nonEmpty.
    if (colon != std::string_view::npos) uri.password = common::percentDecoded(userInfo.substr(colon + 1));
  }
  // [::1]:5432: the port follows the closing bracket.
  std::size_t portColon = authority.rfind(':');
  // In "[::1]:5432" the last ':' has no ']' after it, so the port is 5432 and the host "[::1]". In
  // "[::1]" alone, a ']' follows the last ':', so there is no port. The brackets stay in the host.
  if (portColon != std::string_view::npos && authority.find(']', portColon) == std::string_view::npos) {
    uri.port = nonEmpty(authority.substr(portColon + 1));
    authority = authority.substr(0, portColon);
  }
  uri.host = nonEmpty(authority);
  return uri;
}

// Masks passwords for display: in the user info and query of a URI, or in password keys of a
// keyword string. Any other setting comes back unchanged.
std::string shownDatabase(std::string_view database) {
  std::string shown(database);
  if (parseConnectionURI(database)) {
    const std::size_t start = shown.find("://") + 3;
    // The user info can only lie between "://" and the first '/' or '?'.
    const std::size_t end = std::min(shown.find_first_of("/?", start), shown.size());
    // rfind from end finds only an '@' inside the authority, so one in the path or query does not
    // count.
    const std::size_t at = shown.rfind('@', end);
    if (at != std::string::npos && at > start) {
      const std::size_t colon = shown.find(':', start);
      if (colon < at) shown.replace(colon + 1, at - colon - 1, "******");
    }
    const std::size_t query = shown.find('?');
    if (query != std::string::npos) {
      // Each "password=" after '?' is masked up to the next '&', and so is any key that ends in
      // it, such as sslpassword=.
      for (std::size_t key = shown.find("password=", query); key != std::string::npos;
           key = shown.find("password=", key + 1)) {
        const std::size_t valueStart = key + 9;
        const std::size_t valueEnd = std::min(shown.find('&', valueStart), shown.size());
        shown.replace(valueStart, valueEnd - valueStart, "******");
      }
    }
    return shown;
  }
  // Keyword strings allow spaces around '=', so "host=h password = 'a b'" becomes "host=h password
  // = ******".
  for (std::size_t key = shown.find("password"); key != std::string::npos; key = shown.find("password", key + 1)) {
    std::size_t pos = key + 8;
    while (pos < shown.size() && shown[pos] == ' ') ++pos;
    // "password" not followed by '=' is not a key, as in "dbname=password", and is skipped.
    if (pos >= shown.size() || shown[pos] != '=') continue;
    ++pos;
    while (pos < shown.size() && shown[pos] == ' ') ++pos;
    std::size_t end = pos;
    // A quoted value runs to its closing quote, skipping backslash-escaped characters, and the
    // quotes are masked with it.
    if (end < shown.size() && shown[end] == '\'') {
      for (++end; end < shown.size() && shown[end] != '\''; ++end)
        if (shown[end] == '\\') ++end;
      // An unclosed quote masks everything to the end of the string.
      end = std::min(end + 1, shown.size());
    } else {
      while (end < shown.size() && shown[end] != ' ') ++end;
    }
    shown.replace(pos, end - pos, "******");
  }
  return shown;
}

std::string promptDatabaseName(const KorvelConfig& config) {
  // With no database, or an empty one, the prompt shows the backend name.
  if (!config.database || config.database->empty()) return config.backend;
  const std::string& database = *config.database;
  // An SQLite path shows only its last part: "/tmp/app.db" shows "app.db".
  if (config.backend == "SQLite") {
    const std::size_t slash = database.rfind('/');
    return slash == std::string::npos ? database : database.substr(slash + 1);
  }
  // For a URI, the database shows, else the user, else the backend, matching the name the server
  // falls back to.
  if (std::optional<ConnectionURI> uri = parseConnectionURI(database))
    return uri->database.value_or(uri->user.value_or(config.backend));
  if (database.find('=') != std::string::npos) {
    // In a keyword string, dbname is looked for before service. "dbname='shop' host=h" shows
    // "shop", and a string with neither shows the backend.
    for (std::string_view key : {"dbname=", "service="}) {
      std::size_t at = database.find(key);
      if (at == std::string::npos) continue;
      std::string value = database.substr(at + key.size());
      if (!value.empty() && value[0] == '\'') value = value.substr(1, value.find('\'', 1) - 1);
      return value.substr(0, value.find(' '));
    }
    return config.backend;
  }
  if (database.rfind("tcp:", 0) == 0 || database.rfind("unix:", 0) == 0) {
    std::string name = database.substr(database.rfind('/') + 1);
    return name.substr(0, name.find('?'));
  }
  // "shop@db:5432" shows "shop", and a plain "shop" shows itself.
  return database.substr(0, database.find('@'));
}

Options parseArguments(const std::vector<std::string>& arguments, const EnvironmentLookup& env,
                       const FileLookup& files) {
  Options options;
  // Bare arguments, each with the number of actions before it, so that SQL
  // keeps its place among -c, --execute and --file.
  std::vector<std::pair<std::string, std::size_t>> bare;

  // valueName decides how a value is read. "[...]" takes a value only after '=' and never the next
  // argument. Empty means a flag, so "--trim=1" throws. Anything else takes the attached or '='
  // value, or consumes the next argument.
  auto takeValue = [&](const OptionSpec& option, std::size_t& i, std::optional<std::string> inlineValue,
                       std::string_view shown) {
    if (option.valueName.substr(0, 1) == "[") {
      option.apply(options, inlineValue.value_or(""));
      return;
    }
    if (option.valueName.empty()) {
      // A short flag with letters after it counts as an inline value, so bundled flags such as
      // "-tx" throw "-t takes no value".
      if (inlineValue) throw UsageError(fmt::format("{} takes no value", shown));
      option.apply(options, "");
      return;
    }
    if (!inlineValue) {
      if (i + 1 >= arguments.size()) throw UsageError(fmt::format("{} needs a value ({})", shown, option.valueName));
      // The next argument is taken whatever it looks like, so "-c -x" runs "-x" as SQL.
      inlineValue = arguments[++i];
    }
    option.apply(options, *inlineValue);
  };

  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // Everything after "--" is bare, even text that looks like an option, and each keeps the
    // current action count.
    if (argument == "--") {
      for (++i; i < arguments.size(); ++i) bare.emplace_back(arguments[i], options.actions.size());
      break;
    }
    // sqlite3's words go first, so "-csv" is never read as -c with the value "sv".
    if (applySQLite3Word(options, argument)) continue;
    if (!looksLikeOption(argument)) {
      // A single "-" and text starting "--" that is not an option name, such as an SQL comment,
      // are bare.
      bool shortOption = argument.size() >= 2 && argument[0] == '-' && argument[1] != '-';
      if (!shortOption) {
        bare.emplace_back(argument, options.actions.size());
        continue;
      }
      const OptionSpec* option = findShortOption(argument[1]);
      if (!option) throw UsageError(fmt::format("unknown option '{}'", argument));
      std::optional<std::string> attached;
      // "-dapp.db" carries its value attached. "-d" alone takes the next argument.
      if (argument.size() > 2) attached = argument.substr(2);
      takeValue(*option, i, attached, std::string_view(argument).substr(0, 2));
      continue;
    }
    std::string_view body = std::string_view(argument).substr(2);
    std::optional<std::string> inlineValue;
    // The value runs from the first '='. "--format=" gives an empty value, which parseFormat then
    // refuses.
    if (auto equals = body.find('='); equals != std::string_view::npos) {
      inlineValue = std::string(body.substr(equals + 1));
      body = body.substr(0, equals);
    }
    const OptionSpec* option = findOption(body);
    if (!option) throw UsageError(fmt::format("unknown option '--{}'", body));
    takeValue(*option, i, inlineValue, fmt::format("--{}", body));
  }

  std::size_t next = 0;
  // The first bare argument is the database only when -d did not set one and it may name a
  // database. "korvel app.db 'select 1'" splits into both, while "korvel 'select 1'" is all SQL.
  if (!bare.empty() && !options.config.database && mayNameDatabase(bare[0].first))
    options.config.database = bare[next++].first;
  if (bare.size() > next + 1)
    // Two bare SQL arguments are almost always unquoted SQL (korvel select
    // 1), which would otherwise run as two broken statements.
    throw UsageError(fmt::format("unexpected argument '{}' (quote the SQL as one argument)", bare[next + 1].first));
  // The SQL goes back in its recorded place: "-c x 'select 1' -c y" runs x, then select 1, then y.
  // Since actions only grow, the position is never past the end.
  if (next < bare.size()) {
    const auto& [sql, position] = bare[next];
    options.actions.insert(options.actions.begin() + static_cast<std::ptrdiff_t>(position), {ActionKind::Script, sql});
  }

  // --wait and --count only limit the wait after --listen.
  if (options.listen.empty() && (options.wait || options.count))
    throw UsageError(fmt::format("--{} needs --listen CHANNEL", options.wait ? "wait" : "count"));
  // KORVEL_PASSWORD is read before the backend steps, so it takes precedence over MYSQL_PWD and
  // ~/.my.cnf in applyMySQLEnvironment.
  if (!options.config.password) options.config.password = env(kPasswordVariable);
  // The order matters. chooseBackend leaves URIs to applyURI, checkHostAndPort needs the final
  // backend, and the environment steps read what applyURI wrote, such as MySQL's "name@host" that
  // makes applyMySQLEnvironment stop early.
  chooseBackend(options, env, files);
  applyURI(options);
  checkHostAndPort(options);
  if (options.config.backend == "Postgres" || options.config.backend == "ECPG") applyPostgresEnvironment(options, env);
  if (options.config.backend == "MySQL") applyMySQLEnvironment(options, env, files);
  if (!options.config.database && options.config.backend == "SQLite")
    options.config.database = std::string(kDemoDatabase);
  // Sessions say who they are, as psql's say "psql".
  if (!options.config.clientName) options.config.clientName = "korvel";
  // Set after every source has been read, so it is true for a password from the environment, the
  // URI or ~/.my.cnf as well as from --password.
  options.passwordGiven = options.config.password.has_value();
  return options;
}

std::string usageText() {
  return "usage: korvel [--backend NAME] [--database TEXT] [--user TEXT] [--password TEXT]\n"
         "              [--client-name TEXT] [--debug LEVEL] [--trim] [--format FORMAT]\n"
         "              [-A] [-t] [-x] [-F SEP] [-P NAME=VALUE]... [-v NAME=VALUE]...\n"
         "              [-c SQL]... [-f PATH] [--execute SQL]... [--query SQL]...\n"
         "              [--on-error-stop | --force] [--listen CHANNEL]... [--wait SECONDS]\n"
         "              [--count N] [--notify CHANNEL [--payload TEXT]]... [DATABASE] [SQL]\n";
}

// One entry per kOptions row, in --help order.
std::vector<OptionHelp> optionHelp() {
  std::vector<OptionHelp> help;
  for (const OptionSpec& option : kOptions)
    help.push_back({option.shortName, option.name, option.valueName, option.help});
  return help;
}

// The last section is formatted separately so its status numbers come from the exit-status
// constants.
std::vector<HelpSection> helpSections() {
  std::vector<HelpSection> sections = {
      {"The database and the backend",
       "  Without --backend, the DATABASE argument or --database chooses it: a\n"
       "  postgresql:// URI Postgres, a mysql:// URI MySQL, an existing file or a\n"
       "  path (a name with '.', '/' or ':') SQLite. A plain name, or none, takes\n"
       "  the backend the environment names, as psql and the mariadb client read\n"
       "  it: PGHOST, PGHOSTADDR, PGPORT, PGDATABASE, PGSERVICE or PGUSER choose\n"
       "  Postgres, MYSQL_HOST, MYSQL_TCP_PORT or MYSQL_UNIX_PORT (or --socket)\n"
       "  choose MySQL. With neither, no database means the SQLite file\n"
       "  korvel-demo.db in the current directory, and a plain name is refused\n"
       "  (say --backend, or -c to run it as SQL). korvel connects before\n"
       "  anything runs; when it cannot, it says why and ends with status 2. A\n"
       "  server that asks for a password none was given for is answered from the\n"
       "  terminal (ECPG's library does not say why a connection failed: korvel\n"
       "  asks whenever one without a password fails at a terminal).\n"},
      {"Statements",
       "  -c, --execute, --query, --file, --notify and SQL run in the order given.\n"
       "  SQL, -c and --file, like the prompt, are read as the engine's own client\n"
       "  reads a script: statements end at ';' outside quotes and comments; a\n"
       "  trigger, procedure, function or event body (BEGIN ... END, PostgreSQL's\n"
       "  $$ ... $$ and BEGIN ATOMIC ... END) stays one statement; in MySQL\n"
       "  scripts DELIMITER // changes the delimiter as in the mariadb client; a\n"
       "  line that starts with '\\' is a meta command, and so is the end of a\n"
       "  line from a '\\' that names one (select 1 \\g); the data lines after\n"
       "  COPY ... FROM STDIN, up to a line \\. (from standard input for -c), are\n"
       "  data, never SQL (korvel cannot run COPY through the client yet: it\n"
       "  fails, and its data is skipped). :NAME, :'NAME' and :\"NAME\" outside\n"
       "  quotes are the value of a variable (\\set, -v), as it is, as a quoted\n"
       "  literal and as a quoted name. Each statement prints the rows it\n"
       "  returns, read as they come (SELECT, WITH, INSERT ... RETURNING, SHOW,\n"
       "  EXPLAIN, PRAGMA), else the engine's command tag (\"INSERT 0 1\") or \"OK\".\n"
       "  A statement that fails is reported once, in the words of the engine's\n"
       "  own client (psql's ERROR: with the LINE and caret under it, mariadb's\n"
       "  ERROR 1146 (42S02) at line N, sqlite3's Parse error near line N), after\n"
       "  korvel:FILE:LINE: when it comes from a file. Then a PostgreSQL, ECPG or\n"
       "  SQLite script goes on, as psql and sqlite3 do, unless --on-error-stop;\n"
       "  a MySQL script stops, as the mariadb client does, unless --force.\n"
       "  Without any of them (and without --listen), korvel reads statements\n"
       "  from an interactive prompt when standard input is a terminal (\\? lists\n"
       "  the meta commands, \\q quits, Ctrl-C cancels the running statement or\n"
       "  clears the line, Tab completes keywords, tables, columns and meta\n"
       "  commands; history in ~/.korvel_history), else from standard input.\n"
       "  The prompt shows the database and the transaction: => none, =*> open,\n"
       "  =!> failed (roll it back), -> a statement goes on, >> COPY data.\n"},
      {"Notifications (backends that have them, such as Postgres)",
       "  korvel listens for every --listen channel before the actions run, so that\n"
       "  it also sees what they send, and after them prints each notification as it\n"
       "  arrives, until --count N of them arrived or --wait SECONDS ran out. Without\n"
       "  --wait there is no time limit; without either, korvel waits until it is\n"
       "  interrupted (on a terminal with no other action: it shows the prompt and\n"
       "  prints them while it waits). LISTEN typed at the prompt works the same\n"
       "  way. When the connection is lost, korvel connects again, listens again\n"
       "  and says so on standard error; notifications sent meanwhile are lost.\n"
       "  A channel is an SQL name as in LISTEN: unquoted, the server folds it to\n"
       "  lower case. A payload is text.\n"},
      {"Output formats",
       "  Values show as the engine's own client shows them: psql's t and f, arrays\n"
       "  {1,NULL} and floats (100000, 1e+20) on PostgreSQL and ECPG; 1 and 0 and\n"
       "  the server's digits on MySQL; sqlite3's REAL form (100000.0) on SQLite;\n"
       "  byte strings as \\x and hex digits everywhere; dates as the engine's\n"
       "  client shows the column (psql: 2024-01-02 03:04:05.5+01, 0044-03-15 BC).\n"
       "  aligned   (or table) columns under a header, then \"(N rows)\", as psql:\n"
       "            numbers align right, everything else left; NULL is blank\n"
       "            (\\pset null TEXT); widths count terminal cells. A result\n"
       "            taller or wider than the terminal goes through the pager\n"
       "            (PSQL_PAGER or PAGER, else more; \\pset pager off|on|always).\n"
       "            A statement prints the engine's command tag, else \"OK\", or\n"
       "            \"OK, N rows affected\" when the backend reports a count. A\n"
       "            notification prints a line \"CHANNEL: PAYLOAD (local, async)\":\n"
       "            local when this client sent it, async when it came while korvel\n"
       "            waited rather than with a statement's reply; no \": PAYLOAD\"\n"
       "            for an empty payload.\n"
       "  unaligned (-A) the fields joined by '|' (-F, \\pset fieldsep), as psql -A.\n"
       "  csv       RFC 4180: a header line, CRLF line ends, quoted fields where\n"
       "            needed; NULL is an empty field, an empty text \"\". Statements\n"
       "            print nothing, so the output holds results only.\n"
       "            Notifications print a header line name,payload,local,async\n"
       "            before the first, then a line each; local and async are\n"
       "            true or false.\n"
       "  json      JSON Lines: one object per record, keys in column order, the\n"
       "            same mapping on every engine: NULL null; booleans true and\n"
       "            false (MySQL's and SQLite's are numbers); numbers JSON numbers\n"
       "            when a double holds them exactly, else strings of their digits\n"
       "            (\"12345678901234567890\"); NaN, Infinity and -Infinity the\n"
       "            strings \"NaN\", \"Infinity\", \"-Infinity\"; byte strings\n"
       "            \"\\\\x00ff\" (\\x and hex digits); dates strings in the engine's\n"
       "            form; arrays JSON arrays. A statement prints {\"count\":N}, or\n"
       "            {\"count\":null} when the backend reports no count. A\n"
       "            notification prints\n"
       "            {\"name\":\"CHANNEL\",\"payload\":\"TEXT\",\"local\":BOOL,\"async\":BOOL}\n"
       "            (\"payload\":null when the payload was not valid text).\n"
       "  -t leaves out headers and row counts; -x (\\x) prints one line per\n"
       "  column, \\x auto when a table is wider than the terminal. Each\n"
       "  notification is written out at once, also into a pipe.\n"},
      {"Environment",
       "  KORVEL_PASSWORD     the password when --password is not given (when a\n"
       "                      server asks for one and none was given, korvel asks\n"
       "                      on the terminal)\n"
       "  KORVEL_MODULE_PATH  colon-separated directories searched for backend modules\n"
       "  PSQL_PAGER, PAGER   the pager (an empty value turns it off)\n"
       "  PSQL_EDITOR, EDITOR, VISUAL\n"
       "                      the editor of \\e (else vi)\n"
       "  PGHOST, PGHOSTADDR, PGPORT, PGUSER, PGDATABASE, PGSERVICE, PGPASSWORD\n"
       "                      libpq's settings, for Postgres and ECPG when the\n"
       "                      command line leaves them out\n"
       "  MYSQL_HOST, MYSQL_TCP_PORT, MYSQL_UNIX_PORT, MYSQL_PWD, and ~/.my.cnf\n"
       "                      ([client], [mysql] and the mariadb client's groups:\n"
       "                      user, password, host, port, socket, database): the\n"
       "                      mariadb client's settings, for MySQL when the\n"
       "                      command line leaves them out\n"},
  };
  sections.push_back(
      {"Exit status (the same on every backend)",
       fmt::format("  {}  success\n"
                   "  {}  statements or meta commands failed and the run went on (each is\n"
                   "     reported), or korvel itself failed: a usage error, a file it cannot\n"
                   "     read, output it cannot write, a backend that cannot be loaded\n"
                   "  {}  the connection could not be made at the start, or was lost while a\n"
                   "     script ran (the prompt connects again instead)\n"
                   "  {}  a statement failed and stopped the script (--on-error-stop, or a\n"
                   "     MySQL script without --force)\n"
                   "  {}  --wait ran out before --count notifications arrived\n"
                   "  {} Ctrl-C outside the prompt\n",
                   static_cast<int>(kExitSuccess), static_cast<int>(kExitError), static_cast<int>(kExitConnection),
                   static_cast<int>(kExitScriptStopped), static_cast<int>(kExitWaitRanOut),
                   static_cast<int>(kExitInterrupted))});
  return sections;
}

std::string helpText() {
  std::string text = usageText();
  text +=
      "\n"
      "Runs SQL through a Korvel backend and prints the results.\n"
      "  korvel app.db                      an SQLite file, interactively\n"
      "  korvel app.db 'select * from t'    one statement on it\n"
      "  korvel -d postgresql://app@db.example/shop -c 'select 1'\n"
      "  korvel --backend Postgres -h db.example -U app shop\n"
      "  korvel mysql://app@db.example/shop -f dump.sql\n"
      "\n"
      "Options:\n";
  for (const OptionSpec& option : kOptions) {
    // Options without a short form are indented by four spaces so their long names line up with
    // "-d, --database".
    std::string left = option.shortName ? fmt::format("-{}, --{}", option.shortName, option.name)
                                        : fmt::format("    --{}", option.name);
    // A "[=PATH]" value name is written without a space, giving "--local-infile[=PATH]", which
    // matches how takeValue reads it.
    if (!option.valueName.empty()) left += fmt::format("{}{}", option.valueName[0] == '[' ? "" : " ", option.valueName);
    // Left columns up to 28 characters are padded to that width, so every help text starts at
    // column 32 before appendWrapped wraps it.
    appendWrapped(text, fmt::format("  {:<28} ", left), option.help);
  }
  text +=
      "  sqlite3's -csv, -json, -table, -column, -box, -bail, -header, -version and\n"
      "  -help work as there; its other single-dash words are refused.\n";
  for (const HelpSection& section : helpSections()) text += "\n" + section.title + ":\n" + section.body;
  text += "\nMeta commands: \\? at the prompt lists them; man korvel describes them.\n";
  return text;
}

// An explicit choice wins: --on-error-stop, --force, -bail or -v ON_ERROR_STOP. Otherwise only
// MySQL scripts stop at the first failure.
bool stopOnError(const Options& options) { return options.onErrorStop.value_or(options.config.backend == "MySQL"); }

// KORVEL_VERSION must be a string literal macro, since it is joined to the neighbouring literals
// at compile time.
std::string versionText() { return "korvel " KORVEL_VERSION "\n"; }

}  // namespace korvel::cli
