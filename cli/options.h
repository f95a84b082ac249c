// The command line of the korvel client.
//
// Options are described by one table (options.cpp), so that adding an option
// means adding one entry: its name, the name of its value (none for a flag),
// its help line and the function that applies it. Statements given by
// --execute, --query, --file and the bare SQL argument become `Action`s kept
// in command-line order.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/korvel.h"

namespace korvel::cli {

// The SQLite database used when none is given, so that `korvel "select 1"`
// works out of the box. Relative: it lands in the current directory.
inline constexpr std::string_view kDemoDatabase = "korvel-demo.db";
// Read for the password when --password is not given, so that the password
// need not show in the process list.
inline constexpr const char* kPasswordVariable = "KORVEL_PASSWORD";

// Table is psql's aligned format, Unaligned its -A.
enum class OutputFormat { Table, Unaligned, Csv, Json };

// The format of that name ("aligned" or "table", "unaligned", "csv",
// "json"), or nothing.
std::optional<OutputFormat> outputFormatNamed(std::string_view name);

enum class ActionKind {
  Execute,  // one statement through Korvel::execute; prints the count
  Query,    // one query through Korvel::query; prints the records
  Script,   // SQL text split into statements, each classified (see statements.h)
  File,     // a file of SQL (the text is its path; "-" is standard input)
  Notify,   // a notification sent through Korvel::notify (the text is the channel)
};

struct Action {
  ActionKind kind;
  std::string text;
  // Notify only: the payload given by --payload.
  std::optional<std::string> payload = std::nullopt;
  friend bool operator==(const Action&, const Action&) = default;
};

struct Options {
  KorvelConfig config;
  OutputFormat format = OutputFormat::Table;
  std::vector<Action> actions;
  // Channels to listen for, each once, in the order first given.
  std::vector<std::string> listen;
  // How long to wait for notifications after the actions; nothing: no limit.
  std::optional<double> wait;
  // Stop waiting after this many notifications (never 0); nothing: no limit.
  std::optional<std::uint64_t> count;
  bool help = false;
  bool version = false;
  // Stop a script at the first statement that fails (--on-error-stop,
  // psql's -v ON_ERROR_STOP=1, sqlite3's -bail) or go on (--force, as in the
  // mariadb client); nothing: as the engine's own client does (stopOnError).
  std::optional<bool> onErrorStop;
  // Whether a password was given (option or KORVEL_PASSWORD), so that a
  // server that demands one is asked with a prompt only when none was.
  bool passwordGiven = false;
  // -h/--host and -p/--port, folded into the database setting by the parser.
  std::optional<std::string> host, port;
  bool backendGiven = false;
  // MySQL: the server's socket from ~/.my.cnf, which the client library
  // takes from MYSQL_UNIX_PORT (main sets it).
  std::optional<std::string> mysqlSocket;
  // MySQL: --socket, which wins over MYSQL_UNIX_PORT.
  bool socketGiven = false;
  // psql's print options from -t, -A, -F, -x and -P NAME=VALUE, in order
  // (a missing value toggles, as \pset does).
  std::vector<std::pair<std::string, std::optional<std::string>>> printOptions;
  // psql's variables from -v NAME=VALUE (ON_ERROR_STOP also sets onErrorStop).
  std::vector<std::pair<std::string, std::string>> variables;
};

// Whether a script stops at its first failing statement: as asked, else as
// the engine's own client does (the mariadb client stops, psql and sqlite3
// go on).
bool stopOnError(const Options& options);

// The longest --wait honoured, about 31 years: beyond it a deadline would
// overflow the clock, and nobody can tell the difference.
inline constexpr double kLongestWait = 1e9;

// A command line that cannot be run; main reports it with the usage line and
// exit status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Looks up an environment variable; nothing when unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;
// The process environment.
std::optional<std::string> processEnvironment(const char* name);

// What the parser asks of the file system: whether a path names an existing
// file, and the text of a file (nothing when it cannot be read).
struct FileLookup {
  std::function<bool(const std::string& path)> exists;
  std::function<std::optional<std::string>(const std::string& path)> read;
};
// The process's file system.
FileLookup processFiles();

// The options of the groups that the mariadb client reads from an option
// file such as ~/.my.cnf ([client], [client-server], [client-mariadb],
// [mysql], [mariadb-client], in that order, a later one winning), as
// name=value with '-' in names read as '_'. Values lose their quotes and
// take the client's escapes (\n, \t, \s, \\); # and ; start comments; an
// option without a value has an empty one.
std::map<std::string, std::string> mysqlClientOptions(std::string_view optionFile);

// Parses the arguments after the program name. Long options take their value
// as the next argument or after '=' (--format=json); short ones (-c SQL,
// -d DB, -f FILE, -h HOST, -p PORT, -U USER, -v NAME=VALUE) as the next
// argument or attached (-cSQL); "--" ends the options. sqlite3's words
// -csv, -json, -table, -column, -box, -bail, -header, -version and -help
// mean what they mean there; its other words are refused, never read as a
// short option with a value (-cmd is not -c md).
//
// A first bare argument without white space or ';' is the database, as in
// `sqlite3 app.db` and `psql shop`; the next bare argument is SQL. Unless
// --backend says, the database chooses the backend: a postgresql:// URI
// Postgres, a mysql:// URI MySQL (as name@host:port with the URI's user and
// password), an existing file or a path (a name with '.', '/' or ':')
// SQLite. A plain name, or none, takes the backend that the environment
// names, as psql and the mariadb client read it: PGHOST, PGHOSTADDR, PGPORT,
// PGDATABASE, PGSERVICE or PGUSER choose Postgres; MYSQL_HOST, MYSQL_TCP_PORT
// or MYSQL_UNIX_PORT choose MySQL; with neither, no database means the
// SQLite demo database and a plain name is refused with a hint.
//
// Fills in the defaults: for Postgres and ECPG what libpq's environment
// gives; for MySQL the mariadb client's environment (MYSQL_HOST,
// MYSQL_TCP_PORT, MYSQL_UNIX_PORT, MYSQL_PWD) and ~/.my.cnf (user,
// password, host, port, socket, database), the command line first; the
// password from KORVEL_PASSWORD; the client name "korvel". Throws
// UsageError for unknown options, missing or bad values, a database that
// names no backend, a second SQL argument, --payload without a --notify just
// before it, and --wait or --count without --listen. Thread-safe (pure
// apart from `env` and `files`).
Options parseArguments(const std::vector<std::string>& arguments,
                       const EnvironmentLookup& env = processEnvironment, const FileLookup& files = processFiles());

// The settings of a connection URI (postgresql://, postgres://, mysql://),
// percent-decoded; nothing when the text is not one.
struct ConnectionURI {
  std::string scheme;  // "postgresql" or "mysql"
  std::optional<std::string> user, password, host, port, database;
  std::string query;  // after '?', as it is
};
std::optional<ConnectionURI> parseConnectionURI(std::string_view text);

// The database setting as it may be shown: a URI's password and a keyword
// string's password=... replaced by "******".
std::string shownDatabase(std::string_view database);
// The database's name for the prompt: an SQLite file's name, the name part
// of name@host:port, a URI's path or a keyword string's dbname; else the
// backend's name.
std::string promptDatabaseName(const KorvelConfig& config);

// The one-paragraph synopsis printed with usage errors.
std::string usageText();
// The options as --help lists them: "-c, --command SQL" and its help line.
struct OptionHelp {
  char shortName;              // 0 for none
  std::string_view name;       // without "--"
  std::string_view valueName;  // empty for a flag
  std::string_view help;
};
std::vector<OptionHelp> optionHelp();
// The sections of --help after the options, each a title and its text
// (lines of up to 79 columns, indented by two spaces).
struct HelpSection {
  std::string title;
  std::string body;
};
std::vector<HelpSection> helpSections();
// The full --help text: synopsis, options, how statements run, the output
// formats, environment and exit status.
std::string helpText();
// "korvel VERSION", for -V.
std::string versionText();

}  // namespace korvel::cli
