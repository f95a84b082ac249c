// korvel: runs SQL through a Korvel backend from the command line.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <vector>

#include "exit_status.h"
#include "interrupt.h"
#include "meta_commands.h"
#include "korvel/log.h"
#include "korvel/runloop.h"
#include "options.h"
#include "prompt.h"
#include "session.h"

namespace {

using namespace korvel::cli;

// A line read from the terminal with echo off, or nothing when there is no
// terminal to ask.
std::optional<std::string> readPasswordFromTerminal(const std::string& question) {
  const int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (tty < 0) return std::nullopt;
  termios saved{};
  const bool isTerminal = tcgetattr(tty, &saved) == 0;
  if (isTerminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    tcsetattr(tty, TCSAFLUSH, &quiet);
  }
  std::optional<std::string> password;
  if (write(tty, question.data(), question.size()) == static_cast<ssize_t>(question.size())) {
    std::string line;
    char c = 0;
    ssize_t got = 0;
    while ((got = read(tty, &c, 1)) == 1 && c != '\n') line.push_back(c);
    if (got == 1 || !line.empty()) password = std::move(line);
  }
  if (isTerminal) tcsetattr(tty, TCSAFLUSH, &saved);
  close(tty);
  return password;
}

// Connects before anything runs, as psql does, so that a connection that
// cannot be made ends korvel at once with the engine's reason rather than
// with every statement. A server that asks for a password that was not given
// is answered from the terminal, without echo (only when standard input is
// one: a script fed through a pipe must fail, not wait for a person).
bool connectAtStart(korvel::Korvel& client, const Options& options) {
  if (client.connect()) return true;
  // ECPG's library does not say why a connection failed: a failed attempt
  // without a password may have wanted one.
  const bool mayWantPassword = client.lastConnectNeedsPassword() || client.backendName() == "ECPG";
  if (!options.passwordGiven && ::isatty(STDIN_FILENO) && mayWantPassword) {
    const std::string question =
        "Password" + (client.user() ? " for user " + *client.user() : std::string()) + ": ";
    if (std::optional<std::string> password = readPasswordFromTerminal(question)) {
      client.setPassword(std::move(*password));
      if (client.connect()) return true;
    }
  }
  const std::string database = client.database() ? shownDatabase(*client.database()) : client.backendName();
  const std::string cause = client.lastConnectError();
  std::cerr << (client.backendName() == "SQLite" ? "korvel: cannot open the database '" : "korvel: cannot connect to '")
            << database << "'" << (cause.empty() ? "" : ": " + cause) << '\n';
  return false;
}

// The process log carries what the library has no caller for: the server's
// notices, shown as psql shows them, and lines that repeat a failure already
// reported, shown only with --debug.
void filterProcessLog(const korvel::Korvel& client) {
  const std::string notice = "Notice from '" + client.name().value_or("") + "': ";
  const bool debugging = client.debugging() > 0;
  korvel::setProcessLogSink([notice, debugging](std::string_view message) {
    if (debugging)
      std::cerr << korvel::processLogLine(message) << '\n';
    else if (message.substr(0, notice.size()) == notice)
      std::cerr << message.substr(notice.size()) << '\n';
  });
}

bool wantsPrompt(const Options& options) {
  if (!options.actions.empty() || !::isatty(STDIN_FILENO)) return false;
  // --listen with a limit is a wait, not a session.
  return options.listen.empty() || (!options.wait && !options.count);
}

// -t, -A, -F, -x, -P and -v, applied quietly as psql applies them.
void applyCommandLineSettings(Session& session, const Options& options) {
  for (const auto& [name, value] : options.printOptions) setPrintOption(session, name, value);
  for (const auto& [name, value] : options.variables) session.variables()[name] = value;
}

int run(korvel::Korvel& client, const Options& options) {
  Session session(client, options.format, std::cout);
  session.setStopOnError(stopOnError(options));
  session.setPromptDatabase(promptDatabaseName(options.config));
  session.askPassword = [](const std::string& question) -> std::optional<std::string> {
    if (!::isatty(STDIN_FILENO)) return std::nullopt;
    return readPasswordFromTerminal(question);
  };
  try {
    applyCommandLineSettings(session, options);
  } catch (const std::exception& error) {
    std::cerr << "korvel: " << error.what() << '\n';
    return kExitError;
  }
  InterruptHandler interrupts(client);
  session.wasInterrupted = [&interrupts] { return interrupts.takeCancelled(); };
  if (!connectAtStart(client, options)) return kExitConnection;
  // Listening first lets the wait see what the actions themselves send.
  if (!options.listen.empty()) session.listen(options.listen, options.count);
  if (wantsPrompt(options)) return runPrompt(session, interrupts);

  interrupts.setMode(InterruptHandler::Mode::Running);
  if (!options.actions.empty()) {
    for (const Action& action : options.actions) session.run(action);
  } else if (options.listen.empty()) {
    // Piped input, as in psql < script.sql: errors name no file.
    session.guarded([&] { session.runStream(std::cin); });
  }
  interrupts.setMode(InterruptHandler::Mode::Default);
  if (!options.listen.empty() && !session.quitRequested() && !session.waitForNotifications(options.wait))
    return kExitWaitRanOut;
  return session.failed() ? kExitError : kExitSuccess;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    options = parseArguments(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError& error) {
    std::cerr << "korvel: " << error.what() << '\n' << usageText() << "Try 'korvel --help' for more.\n";
    return kExitError;
  }
  if (options.help) {
    std::cout << helpText();
    return kExitSuccess;
  }
  if (options.version) {
    std::cout << versionText();
    return kExitSuccess;
  }
  // readline reads multi-byte characters by the locale's character type.
  std::setlocale(LC_CTYPE, "");

  // Notifications that arrive with a statement's reply are handed to the
  // main thread's loop; this thread must be it, so that they are printed
  // when the wait runs the loop.
  korvel::RunLoop::setMainThread();

  // The MySQL client library reads the socket from here: --socket's wins
  // over the environment's, which wins over ~/.my.cnf's.
  if (options.mysqlSocket) setenv("MYSQL_UNIX_PORT", options.mysqlSocket->c_str(), options.socketGiven ? 1 : 0);
  // As mariadb and psql do, a server is first asked without a password; one
  // that wants one is asked for it at the terminal (connectAtStart).
  if (!options.passwordGiven && (options.config.backend == "MySQL" || options.config.backend == "ECPG"))
    options.config.password = "";

  int status = kExitSuccess;
  try {
    std::unique_ptr<korvel::Korvel> client = korvel::Korvel::create(options.config);
    filterProcessLog(*client);
    status = run(*client, options);
  } catch (const RunStopped&) {
    status = kExitScriptStopped;  // reported where it failed
  } catch (const Interrupted&) {
    status = kExitInterrupted;
  } catch (const ConnectionLost&) {
    status = kExitConnection;  // reported where it was lost
  } catch (const RunFailed&) {
    status = kExitError;  // reported where it failed
  } catch (const korvel::SQLConnectionException& error) {
    std::cout.flush();
    std::cerr << errorLine(error) << '\n';
    status = kExitConnection;
  } catch (const std::exception& error) {
    std::cout.flush();
    std::cerr << errorLine(error) << '\n';
    status = kExitError;
  }
  // A full disk or a closed pipe must not pass for success.
  if (!std::cout.flush()) {
    std::cerr << "korvel: cannot write the output\n";
    return kExitError;
  }
  return status;
}
