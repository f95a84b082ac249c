// korvel: runs SQL through a Korvel backend from the command line.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <iostream>
#include <vector>

#include "interrupt.h"
#include "korvel/runloop.h"
#include "options.h"
#include "prompt.h"
#include "session.h"

namespace {

// Documented in korvel --help ("Exit status").
constexpr int kExitError = 1;
constexpr int kExitUsage = 2;
constexpr int kExitWaitRanOut = 3;
constexpr int kExitConnection = 4;
constexpr int kExitInterrupted = 130;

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

// Asks for the password on the terminal, as psql does, when the server
// demanded one and none was given. Only when standard input is a terminal:
// a script fed through a pipe must fail, not wait for a person. Any other
// failure to connect shows with the first statement, in the engine's words.
void askForPasswordWhenDemanded(korvel::Korvel& client, const korvel::cli::Options& options) {
  if (options.passwordGiven || options.config.backend == "SQLite" || !::isatty(STDIN_FILENO)) return;
  if (client.connect() || !client.lastConnectNeedsPassword()) return;
  const std::string question =
      "Password" + (client.user() ? " for user " + *client.user() : std::string()) + ": ";
  if (std::optional<std::string> password = readPasswordFromTerminal(question)) {
    client.setPassword(std::move(*password));
    client.connect();
  }
}

bool wantsPrompt(const korvel::cli::Options& options) {
  if (!options.actions.empty() || !::isatty(STDIN_FILENO)) return false;
  // --listen with a limit is a wait, not a session.
  return options.listen.empty() || (!options.wait && !options.count);
}

int run(korvel::Korvel& client, const korvel::cli::Options& options) {
  using korvel::cli::InterruptHandler;
  korvel::cli::Session session(client, options.format, std::cout);
  session.setStopOnError(options.onErrorStop);
  InterruptHandler interrupts(client);
  session.wasInterrupted = [&interrupts] { return interrupts.takeCancelled(); };
  askForPasswordWhenDemanded(client, options);
  // Listening first lets the wait see what the actions themselves send.
  if (!options.listen.empty()) session.listen(options.listen, options.count);
  if (wantsPrompt(options))
    return korvel::cli::runPrompt(session, interrupts, korvel::cli::promptDatabaseName(options.config));

  interrupts.setMode(InterruptHandler::Mode::Running);
  if (!options.actions.empty()) {
    for (const korvel::cli::Action& action : options.actions) session.run(action);
  } else if (options.listen.empty()) {
    // Piped input, as in psql < script.sql: errors name no file.
    session.guarded([&] { session.runStream(std::cin); });
  }
  interrupts.setMode(InterruptHandler::Mode::Default);
  if (!options.listen.empty() && !session.quitRequested() && !session.waitForNotifications(options.wait))
    return kExitWaitRanOut;
  return session.failed() ? kExitError : 0;
}

}  // namespace

int main(int argc, char** argv) {
  korvel::cli::Options options;
  try {
    options = korvel::cli::parseArguments(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const korvel::cli::UsageError& error) {
    std::cerr << "korvel: " << error.what() << '\n'
              << korvel::cli::usageText() << "Try 'korvel --help' for more.\n";
    return kExitUsage;
  }
  if (options.help) {
    std::cout << korvel::cli::helpText();
    return 0;
  }
  if (options.version) {
    std::cout << korvel::cli::versionText();
    return 0;
  }
  // readline reads multi-byte characters by the locale's character type.
  std::setlocale(LC_CTYPE, "");

  // Notifications that arrive with a statement's reply are handed to the
  // main thread's loop; this thread must be it, so that they are printed
  // when the wait runs the loop.
  korvel::RunLoop::setMainThread();

  int status = 0;
  try {
    std::unique_ptr<korvel::Korvel> client = korvel::Korvel::create(options.config);
    status = run(*client, options);
  } catch (const korvel::cli::RunStopped&) {
    status = kExitError;  // reported where it failed
  } catch (const korvel::cli::Interrupted&) {
    status = kExitInterrupted;
  } catch (const korvel::SQLConnectionException& error) {
    std::cout.flush();
    std::cerr << korvel::cli::errorLine(error) << '\n';
    status = kExitConnection;
  } catch (const std::exception& error) {
    std::cout.flush();
    std::cerr << korvel::cli::errorLine(error) << '\n';
    status = kExitError;
  }
  // A full disk or a closed pipe must not pass for success.
  if (!std::cout.flush()) {
    std::cerr << "korvel: cannot write the output\n";
    return kExitError;
  }
  return status;
}
