// Running statements and meta commands against one client, and printing
// what they give.
//
// Errors: a statement, meta command or action that fails is reported on
// standard error ("NAME: REASON") and the run goes on, as psql and sqlite3
// do; failed() tells afterwards. With stopOnError the first failure ends the
// run by raising RunStopped. A lost connection (SQLConnectionException) is
// reported by the caller: a script stops there; the prompt carries on and
// the next statement connects again.
//
// Thread-safety: a session belongs to one thread. Listening needs it to be
// the main thread (RunLoop::setMainThread), whose loop gets the notifications
// that arrive with a statement's reply as well as those drained while it runs.
#pragma once

#include <exception>
#include <fstream>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/korvel.h"
#include "korvel/notification.h"
#include "catalogue.h"
#include "options.h"
#include "output.h"
#include "statements.h"

namespace korvel::cli {

// The line that reports an error: "NAME: REASON" for Korvel exceptions,
// "korvel: WHAT" for anything else.
std::string errorLine(const std::exception& error);

// Raised when a failure ends the run (stopOnError); already reported.
struct RunStopped {};
// Raised when Ctrl-C stopped a statement outside the prompt: the run ends.
struct Interrupted {};

// What a meta command line asks for (a line that starts with a backslash).
struct MetaCommand {
  enum class Kind {
    Quit, Help, Format, Tables, Describe, Schemas, Databases, Expanded, Timing, Include, Output,
    ConnInfo, Pset, Unknown
  } kind;
  std::string argument;
};
MetaCommand parseMetaCommand(std::string_view line);
// The \? text: every meta command.
std::string_view metaCommandHelp();

class Session {
 public:
  // Uses the client and the stream; both must outlive the session.
  Session(Korvel& client, OutputFormat format, std::ostream& out);

  void setStopOnError(bool stop) { stopOnError_ = stop; }
  // True once a statement, meta command or action failed.
  bool failed() const noexcept { return failed_; }
  // True once \q asked to end the run.
  bool quitRequested() const noexcept { return quit_; }
  // Asked after a failure outside the prompt: true when Ctrl-C caused it,
  // which ends the run (Interrupted).
  std::function<bool()> wasInterrupted;
  // Hands one line (with its line end) to the scanner, or runs it as a meta
  // command when it starts with a backslash outside a statement; runs every
  // statement it completes. False when \q asked to quit.
  bool feedLine(StatementScanner& scanner, std::string_view line);

  // Runs a statement through execute and writes its count.
  void execute(std::string_view sql);
  // Runs a query and writes its records.
  void query(std::string_view sql);
  // Runs one statement through Korvel::run and writes its rows or its
  // command tag. LISTEN and UNLISTEN of one channel go through the client's
  // listen and unlisten, so that notifications are printed as they come.
  void runStatement(std::string_view sql);
  // Runs a meta command; false when it asks to quit.
  bool runMeta(std::string_view line);
  // Runs every statement and meta command of a text, in order; false when
  // \q asked to quit.
  bool runScript(std::string_view text);
  // Runs the statements and meta commands read from a stream as they
  // complete, so that a long input need not fit in memory and its output
  // starts at once; false when \q asked to quit.
  bool runStream(std::istream& in);
  // Sends a notification on a channel, with a payload or without.
  void notify(const std::string& channel, const std::optional<std::string>& payload);
  // Runs one action of the command line, reporting its failure.
  void run(const Action& action);
  // Runs `work`, reporting a failure as described at the top. Lost
  // connections go to the caller unless `interactive`.
  void guarded(const std::function<void()>& work);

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

  void setFormat(OutputFormat format);
  // A scanner that reads quotes the way this client's backend does.
  StatementScanner newScanner() const;
  Korvel& client() const noexcept { return client_; }
  // The current output: standard output or the file of \o.
  std::ostream& out() noexcept { return outFile_ ? *outFile_ : out_; }

  // The prompt's: lost connections are reported, not raised, and it is told
  // before and after a notification is written while it waits, so that it
  // can take its line off the screen and put it back.
  void setInteractive(bool interactive) { interactive_ = interactive; }
  std::function<void()> beforeAsyncOutput, afterAsyncOutput;

  // Table names for completion, from the engine's catalogue; empty when the
  // backend has no catalogue query or the query failed.
  std::vector<std::string> tableNames();

 private:
  Korvel& client_;
  OutputFormat format_;
  std::unique_ptr<Formatter> formatter_;
  std::ostream& out_;
  std::unique_ptr<std::ofstream> outFile_;
  DisplaySettings display_;
  bool timing_ = false;
  bool stopOnError_ = false;
  bool failed_ = false;
  bool interactive_ = false;
  bool quit_ = false;
  std::optional<std::uint64_t> notificationLimit_;
  std::uint64_t notificationsWritten_ = 0;
  bool observing_ = false;
  ScopedObserver notificationObserver_;
  ScopedObserver reconnectionObserver_;

  void writeResult(const StatementResult& result);
  // Runs a query that only reads rows as a stream, printing its rows in parts.
  void streamResult(std::string_view sql);
  bool routeListen(std::string_view sql);
  void describe(const std::string& name);
  void catalogue(std::string_view name, std::string_view CatalogueQueries::*query);
  void setOutput(const std::string& path);
  void runFile(const std::string& path);
  void connInfo();
  void deliverPending();
  void writeNotification(const Notification& notification);
  bool reachedLimit() const noexcept { return notificationLimit_ && notificationsWritten_ >= *notificationLimit_; }
};

}  // namespace korvel::cli
