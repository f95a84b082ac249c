// Running statements and meta commands against one client, and printing
// what they give.
//
// Input of every kind (the prompt's lines, -c texts, files and standard
// input) goes through a ScriptReader (script_reader.h), whose items the
// session runs in order: statements, meta commands (meta_commands.h) and
// the data of COPY ... FROM STDIN. Variables set with \set or -v are
// replaced in statements and meta commands first (variables.h).
//
// Output goes to standard output, a file or a command (\o), through the
// current format (output.h). A result taller or wider than the terminal
// standard output is goes through the pager, as in psql (\pset pager).
//
// Errors: a statement, meta command or action that fails is reported once on
// standard error, in the words the engine's own client uses (errors.h), and
// the run goes on unless stopOnError; failed() tells afterwards. With
// stopOnError the first failure ends the run by raising RunStopped. A lost
// connection (SQLConnectionException) ends a script by raising
// ConnectionLost; the prompt carries on and the next statement connects
// again.
//
// Thread-safety: a session belongs to one thread. Listening needs it to be
// the main thread (RunLoop::setMainThread), whose loop gets the notifications
// that arrive with a statement's reply as well as those drained while it runs.
#pragma once

#include <chrono>
#include <exception>
#include <fstream>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "korvel/korvel.h"
#include "korvel/notification.h"
#include "options.h"
#include "output.h"
#include "pager.h"
#include "script_reader.h"
#include "variables.h"

namespace korvel::cli {

// Raised when a failure ends the run (stopOnError); already reported.
struct RunStopped {};
// Raised when the connection was lost outside the prompt: the run ends; already reported.
struct ConnectionLost {};
// Raised when korvel itself cannot go on (a script file of the command line
// that cannot be read, as psql -f); already reported.
struct RunFailed {};
// Raised when Ctrl-C stopped a statement outside the prompt: the run ends.
struct Interrupted {};

// Where the data lines of a COPY ... FROM STDIN go. The session hands each
// line of the block to write() and calls finish() at its end.
class CopyInTarget {
 public:
  virtual ~CopyInTarget() = default;
  virtual void write(std::string_view data) = 0;
  // Ends the COPY; the rows copied. Raises the engine's error.
  virtual std::int64_t finish() = 0;
};

// When results go through the pager (\pset pager).
enum class PagerMode { Off, On, Always };

class Session {
 public:
  // Uses the client and the stream; both must outlive the session.
  Session(Korvel& client, OutputFormat format, std::ostream& out);
  ~Session();

  void setStopOnError(bool stop) { stopOnError_ = stop; }
  bool stopOnError() const noexcept { return stopOnError_; }
  // True once a statement, meta command or action failed.
  bool failed() const noexcept { return failed_; }
  // True once \q asked to end the run.
  bool quitRequested() const noexcept { return quit_; }
  void requestQuit() noexcept { quit_ = true; }
  // Asked after a failure outside the prompt, and between the runs of
  // \watch: true when Ctrl-C came, which ends the run (Interrupted), or the
  // watch.
  std::function<bool()> wasInterrupted;
  // Asks the person at the terminal for a password (\c to a server that
  // wants one); nothing when there is nobody to ask.
  std::function<std::optional<std::string>(const std::string& question)> askPassword;

  // A reader that reads scripts the way this client's engine does.
  ScriptReader newReader() const;
  // Hands one line (with its line end) to the reader and runs every item it
  // completes. False once \q asked to quit.
  bool feedLine(ScriptReader& reader, std::string_view line);
  // Ends the reader's input and runs what it completes; false once \q asked
  // to quit.
  bool finishInput(ScriptReader& reader);
  // The reader whose items are running now (\e gives it the edited text);
  // nullptr outside of them.
  ScriptReader* currentReader() const noexcept { return reader_; }

  // Runs a statement through execute and writes its count.
  void execute(std::string_view sql);
  // Runs one statement and writes its rows or its command tag (--query too).
  void query(std::string_view sql) { runStatement(sql); }
  // Runs one statement and writes its rows or its command tag. LISTEN and
  // UNLISTEN of one channel go through the client's listen and unlisten, so
  // that notifications are printed as they come.
  void runStatement(std::string_view sql);
  // The last statement run: what \g, \e and \watch take when the query
  // buffer is empty.
  const std::string& lastStatement() const noexcept { return lastStatement_; }
  // Runs a meta command line; `buffer` is the statement begun before it.
  void runMeta(std::string_view line, const std::string& buffer = {});
  // Runs every statement and meta command of a text, in order; data of a
  // COPY ... FROM STDIN that the text does not hold is read from standard
  // input, as psql does. False once \q asked to quit.
  bool runScript(std::string_view text);
  // Runs the statements and meta commands read from a stream as they
  // complete, so that a long input need not fit in memory and its output
  // starts at once; `name` is the file's name in error messages (empty:
  // none). False once \q asked to quit.
  bool runStream(std::istream& in, const std::string& name = {});
  // Runs a file of statements and meta commands ("-" for standard input).
  void runFile(const std::string& path);
  // The directory of the script file being read, for \ir; empty for other
  // input.
  std::string currentFileDirectory() const;
  // Sends a notification on a channel, with a payload or without.
  void notify(const std::string& channel, const std::optional<std::string>& payload);
  // Runs one action of the command line, reporting its failure.
  void run(const Action& action);
  // Runs `work`, reporting a failure as described at the top, at `place`.
  void guarded(const std::function<void()>& work, const ErrorPlace& place = {});

  // Starts observing this client's notifications, then listens for each
  // channel. Each notification is written and flushed as it arrives, up to
  // `limit` of them (nothing: all). The host's reconnection notice goes to
  // standard error. Raises what Korvel::listen raises (a backend without
  // notifications: InternalInconsistencyException).
  void listen(const std::vector<std::string>& channels, std::optional<std::uint64_t> limit);
  // Observes this client's notifications (no limit), once.
  void observeNotifications();
  // Runs the calling thread's event loop until `limit` notifications were
  // written, `seconds` have passed (nothing: no time limit), or the output
  // failed. True unless the time ran out before the limit was reached.
  bool waitForNotifications(std::optional<double> seconds);

  // ---- What meta commands change ------------------------------------------
  OutputFormat format() const noexcept { return format_; }
  void setFormat(OutputFormat format);
  const DisplaySettings& display() const noexcept { return display_; }
  void setDisplay(const DisplaySettings& display);
  bool timing() const noexcept { return timing_; }
  void setTiming(bool timing) noexcept { timing_ = timing; }
  PagerMode pager() const noexcept { return pager_; }
  void setPager(PagerMode mode) noexcept { pager_ = mode; }
  Variables& variables() noexcept { return variables_; }
  // Sends results to a file, or to a command for "|command"; back to
  // standard output for an empty target. Raises std::runtime_error when the
  // file cannot be opened or the command started.
  void setOutput(const std::string& target);
  // Writes a whole result: its rows (under the layout's title and footers),
  // or its command tag.
  void writeResult(const StatementResult& result, const ResultLayout& layout = {});
  // Writes a line that is no result (\echo, \conninfo), in order with them.
  void writeLine(std::string_view line);
  // Runs a statement as \g does: once, with its output to `target` (a file
  // or "|command"; empty: the current output) and expanded when asked.
  void runStatementOnce(std::string_view sql, const std::string& target, bool expanded);
  // Writes a command tag ("COPY 3") and its count as the format shows them.
  void writeStatus(const std::string& tag, std::int64_t count);
  // The data lines that follow in the script, up to "\.", go to `target`
  // (a \copy ... from stdin); the session finishes it at their end.
  void beginCopyIn(std::unique_ptr<CopyInTarget> target);

  // psql's \restrict KEY, which pg_dump writes at the top of a plain dump:
  // until \unrestrict KEY, every other meta command is refused, so that a
  // dump's data cannot run commands on the client (\!, \o, \copy).
  // Raises for a second \restrict, and for \unrestrict with another key or
  // none in force.
  void restrictMetaCommands(const std::string& key);
  void unrestrictMetaCommands(const std::string& key);

  Korvel& client() const noexcept { return client_; }
  // The current output: standard output, or the file or command of \o.
  std::ostream& out() noexcept;
  // Standard output, whatever \o says (\echo writes there).
  std::ostream& standardOutput() noexcept { return out_; }
  // The text with the variables replaced (variables.h).
  std::string withVariables(std::string_view text) const;

  // The database the prompt shows; \c and MySQL's USE change it.
  const std::string& promptDatabase() const noexcept { return promptDatabase_; }
  void setPromptDatabase(std::string name) { promptDatabase_ = std::move(name); }
  // Asks the engine which database is current, for the prompt (MySQL's USE).
  void refreshPromptDatabase();

  // The prompt's: lost connections are reported, not raised, and it is told
  // before and after a notification is written while it waits, so that it
  // can take its line off the screen and put it back.
  void setInteractive(bool interactive) { interactive_ = interactive; }
  bool interactive() const noexcept { return interactive_; }
  std::function<void()> beforeAsyncOutput, afterAsyncOutput;

  // Names for completion, from the engine's catalogue: the tables and views,
  // the columns of the named tables. Empty when the backend has no catalogue
  // query or the query failed.
  std::vector<std::string> tableNames();
  std::vector<std::string> columnNames(const std::vector<std::string>& tables);

 private:
  Korvel& client_;
  OutputFormat format_;
  std::unique_ptr<Formatter> formatter_;
  std::ostream& out_;
  std::unique_ptr<std::ofstream> outFile_;
  std::unique_ptr<PipeOutput> outPipe_;
  DisplaySettings display_;
  PagerMode pager_ = PagerMode::On;
  Variables variables_;
  std::string promptDatabase_;
  std::string lastStatement_;
  bool timing_ = false;
  bool stopOnError_ = false;
  bool failed_ = false;
  bool interactive_ = false;
  bool quit_ = false;
  ScriptReader* reader_ = nullptr;
  // What is being read, for error messages: a command, the prompt,
  // standard input, or a file (-f, \i) and its name.
  ErrorPlace::Input input_ = ErrorPlace::Input::Command;
  std::string inputName_;
  // The COPY whose data lines are being read; none while they are skipped.
  std::unique_ptr<CopyInTarget> copyIn_;
  std::optional<std::string> restrictKey_;
  std::optional<std::uint64_t> notificationLimit_;
  std::uint64_t notificationsWritten_ = 0;
  bool observing_ = false;
  ScopedObserver notificationObserver_;
  ScopedObserver reconnectionObserver_;

  // Runs every item the reader has ready; false once \q asked to quit.
  bool runItems(ScriptReader& reader);
  // Reads `in` as input of a kind (a file of that name, or standard input).
  bool readStream(std::istream& in, ErrorPlace::Input input, const std::string& name);
  void runItem(const ScriptItem& item);
  ErrorPlace placeOf(const ScriptItem& item, const std::string& statement) const;
  // Starts a COPY statement (its variables replaced) of the script.
  void startCopy(const ScriptItem& item, const std::string& statement);
  void endCopy(const ScriptItem& item);
  void writeCopyData(std::string_view data);
  void writeTiming(std::chrono::steady_clock::time_point start);
  // Runs a statement as a stream, printing its rows in parts, or its tag.
  void streamResult(std::string_view sql);
  // The display settings for a result going to standard output: the
  // terminal's width for \x auto.
  void noteTerminal();
  bool routeListen(std::string_view sql);
  void deliverPending();
  void writeNotification(const Notification& notification);
  bool reachedLimit() const noexcept { return notificationLimit_ && notificationsWritten_ >= *notificationLimit_; }
};

}  // namespace korvel::cli
