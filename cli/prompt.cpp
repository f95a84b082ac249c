#include "prompt.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>

// readline's header needs stdio's FILE declared first.
#include <readline/history.h>
#include <readline/readline.h>

#include "completion.h"
#include "korvel/runloop.h"
#include "meta_commands.h"
#include "text.h"

namespace korvel::cli {

namespace {

constexpr int kHistoryLength = 1000;

// One line from readline, freed with free() as readline asks.
using Line = std::unique_ptr<char, decltype(&std::free)>;

// readline calls back through plain functions; the one prompt of the
// process lives here while it runs.
struct PromptState {
  Session& session;
  InterruptHandler& interrupts;
  std::optional<std::string> history;
  ScriptReader reader;
  // The lines of the statement being typed, kept as one history entry so
  // that recalling it brings the whole statement back.
  std::string entry;
  std::string prompt;
  bool done = false;
  // Completion candidates of the word being completed.
  std::vector<std::string> candidates;
};
PromptState* gPrompt = nullptr;

void updatePrompt(PromptState& state) {
  state.prompt = promptText(state.session.promptDatabase(), state.session.client().transactionState(), state.reader.pending(),
                            state.reader.inCopyData());
  rl_set_prompt(state.prompt.c_str());
}

void remember(PromptState& state, const std::string& text) {
  if (trimmedView(text).empty()) return;
  add_history(text.c_str());
  // Written at once: a session killed or hung up keeps what it typed.
  if (state.history) append_history(1, state.history->c_str());
}

void runLine(PromptState& state, std::string_view text) {
  const std::string line = std::string(text) + "\n";
  // COPY data is not history, as in psql.
  if (state.reader.inCopyData()) {
    if (!state.session.feedLine(state.reader, line)) state.done = true;
    return;
  }
  if (!state.reader.pending() && trimmedView(text).substr(0, 1) == "\\") {
    remember(state, std::string(text));
    if (!state.session.feedLine(state.reader, line)) state.done = true;
    return;
  }
  if (!state.entry.empty()) state.entry.push_back('\n');
  state.entry += text;
  // The entry goes to the history file before its statements run: one that
  // hangs until the terminal is closed is still in the history.
  ScriptReader probe = state.reader;
  probe.feedLine(line);
  const bool complete = !probe.pending();
  if (complete && !isBlankSQL(state.entry, scriptDialectFor(state.session.client().backendName())))
    remember(state, state.entry);
  if (!state.session.feedLine(state.reader, line)) state.done = true;
  if (complete) state.entry.clear();
}

void onLine(char* raw) {
  PromptState& state = *gPrompt;
  Line line(raw, &std::free);
  if (!line) {
    std::cout << '\n';
    // End of input ends COPY data, as in psql; a statement still open is
    // dropped below.
    if (state.reader.inCopyData()) state.session.feedLine(state.reader, "\\.\n");
    state.done = true;
  } else {
    state.interrupts.setMode(InterruptHandler::Mode::Running);
    runLine(state, line.get());
    state.interrupts.takeCancelled();
    state.interrupts.setMode(InterruptHandler::Mode::Prompt);
  }
  std::cout.flush();
  if (state.done) {
    rl_callback_handler_remove();
    return;
  }
  updatePrompt(state);
}

// Ctrl-C while typing: the line and any statement begun on earlier lines
// are dropped, as in psql.
void clearLine(PromptState& state) {
  rl_free_line_state();
  rl_callback_sigcleanup();
  rl_replace_line("", 0);
  rl_point = rl_end = 0;
  std::cout << "\n" << std::flush;
  state.reader = state.session.newReader();
  state.entry.clear();
  updatePrompt(state);
  rl_on_new_line();
  rl_redisplay();
}

// Keywords follow the case the user types them in.
std::vector<std::string> keywordsLike(std::string_view typed) {
  const bool lower = !typed.empty() && std::islower(static_cast<unsigned char>(typed[0]));
  std::vector<std::string> words;
  for (std::string_view keyword : sqlKeywords()) {
    std::string word(keyword);
    if (lower)
      for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    words.push_back(std::move(word));
  }
  return words;
}

std::vector<std::string> metaCommandNames() {
  // Appended, not `"\\" + std::string(name)`: g++ 12 warns falsely (-Wrestrict)
  // about that form at -O2.
  auto backslashed = [](std::string_view name) {
    std::string word(1, '\\');
    word += name;
    return word;
  };
  std::vector<std::string> names;
  for (const MetaCommandSpec& command : metaCommands()) {
    names.push_back(backslashed(command.name));
    for (std::string_view alias : command.aliases) names.push_back(backslashed(alias));
  }
  return names;
}

// The words an argument of a meta command may be; nothing for a file name,
// which readline completes itself.
std::optional<std::vector<std::string>> argumentWords(PromptState& state, const CompletionContext& context) {
  switch (context.argument) {
    case MetaArgument::File: return std::nullopt;
    case MetaArgument::Relation: return state.session.tableNames();
    case MetaArgument::OnOff: return std::vector<std::string>{"on", "off", "auto"};
    case MetaArgument::Format: return std::vector<std::string>{"aligned", "unaligned", "csv", "json"};
    case MetaArgument::PsetOption: {
      if (!context.firstArgument) return std::vector<std::string>{"on", "off"};
      std::vector<std::string> names;
      for (std::string_view name : printOptionNames()) names.emplace_back(name);
      return names;
    }
    case MetaArgument::Variable: {
      std::vector<std::string> names;
      for (const auto& [name, value] : state.session.variables()) names.push_back(name);
      return names;
    }
    case MetaArgument::None:
    case MetaArgument::Text: break;
  }
  return std::vector<std::string>{};
}

// The candidates for the word at `start` of the line, by what comes before
// it in the statement; nothing to let readline complete a file name.
std::optional<std::vector<std::string>> candidatesFor(PromptState& state, std::string_view typed, int start) {
  const std::string line(rl_line_buffer);
  const std::string earlier = state.reader.pending() ? state.entry + "\n" : std::string();
  const std::string before = earlier + line.substr(0, static_cast<std::size_t>(start));
  const ScriptDialect dialect = scriptDialectFor(state.session.client().backendName());
  // readline breaks no word at a backslash: a meta command's name is the
  // word itself, with nothing before it on the line.
  if (!typed.empty() && typed[0] == '\\' && line.find_first_not_of(" \t") == static_cast<std::size_t>(start))
    return matchingWords(typed, metaCommandNames());
  const CompletionContext context = completionContext(before, earlier + line, dialect);
  switch (context.kind) {
    case CompletionKind::MetaCommand: return matchingWords(typed, metaCommandNames());
    case CompletionKind::MetaArgument: {
      std::optional<std::vector<std::string>> words = argumentWords(state, context);
      if (!words) return std::nullopt;
      return matchingWords(typed, *words);
    }
    case CompletionKind::Table: return matchingWords(typed, state.session.tableNames());
    case CompletionKind::Column: {
      std::vector<std::string> words = state.session.columnNames(context.tables);
      for (std::string& keyword : keywordsLike(typed)) words.push_back(std::move(keyword));
      return matchingWords(typed, words);
    }
    case CompletionKind::Keyword: break;
  }
  std::vector<std::string> words = state.session.tableNames();
  for (std::string& keyword : keywordsLike(typed)) words.push_back(std::move(keyword));
  return matchingWords(typed, words);
}

char* candidateGenerator(const char*, int index) {
  PromptState& state = *gPrompt;
  if (static_cast<std::size_t>(index) >= state.candidates.size()) return nullptr;
  return strdup(state.candidates[static_cast<std::size_t>(index)].c_str());
}

char* nextCandidate(const char* text, int state) {
  static int index = 0;
  if (state == 0) index = 0;
  return candidateGenerator(text, index++);
}

char** completeWord(const char* text, int start, int) {
  std::optional<std::vector<std::string>> candidates = candidatesFor(*gPrompt, text, start);
  if (!candidates) {
    // A file name: readline's own completion.
    rl_attempted_completion_over = 0;
    return nullptr;
  }
  // Never file names where SQL is being typed.
  rl_attempted_completion_over = 1;
  gPrompt->candidates = std::move(*candidates);
  return rl_completion_matches(text, nextCandidate);
}

// Notifications printed while the prompt waits go above it: the line
// being typed is taken off the screen and put back after them.
void hideLine() { rl_clear_visible_line(); }
void showLine() {
  rl_on_new_line();
  rl_redisplay();
}

void openHistory(PromptState& state) {
  using_history();
  stifle_history(kHistoryLength);
  // Each entry gets a time stamp line in the file, which lets readline keep
  // a statement of several lines as one entry when it reads the file back.
  // readline writes no stamp while it has no comment character.
  history_comment_char = '#';
  history_write_timestamps = 1;
  history_multiline_entries = 1;
  if (!state.history) return;
  // append_history needs the file to exist.
  int fd = open(state.history->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::cerr << "korvel: cannot open the history file " << *state.history << ": " << std::strerror(errno) << '\n';
    state.history.reset();
    return;
  }
  close(fd);
  history_truncate_file(state.history->c_str(), kHistoryLength);
  read_history(state.history->c_str());
}

int timeoutFor(RunLoop& loop) {
  const double next = loop.nextTimeout();
  return next < 0 ? -1 : static_cast<int>(std::ceil(next * 1000));
}

}  // namespace

std::string promptText(const std::string& databaseName, TransactionState state, bool pending, bool copyData) {
  if (copyData) return ">> ";
  if (pending) return databaseName + "-> ";
  switch (state) {
    case TransactionState::Open: return databaseName + "=*> ";
    case TransactionState::Failed: return databaseName + "=!> ";
    case TransactionState::Idle: break;
  }
  return databaseName + "=> ";
}

std::optional<std::string> historyPath() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return std::string(home) + "/.korvel_history";
}

int runPrompt(Session& session, InterruptHandler& interrupts) {
  PromptState state{session, interrupts, historyPath(), session.newReader(), {}, {}, false, {}};
  gPrompt = &state;
  openHistory(state);
  session.setInteractive(true);
  session.observeNotifications();

  // Ctrl-C is korvel's own; readline must neither catch it nor re-raise it.
  rl_catch_signals = 0;
  rl_readline_name = "korvel";
  rl_attempted_completion_function = completeWord;
  rl_basic_word_break_characters = const_cast<char*>(" \t\n\"'`@$><=;|&{(,.");
  interrupts.setMode(InterruptHandler::Mode::Prompt);
  state.prompt = promptText(session.promptDatabase(), session.client().transactionState(), false, false);
  rl_callback_handler_install(state.prompt.c_str(), onLine);

  Ref<RunLoop> loop = RunLoop::current();
  while (!state.done) {
    pollfd fds[] = {{STDIN_FILENO, POLLIN, 0}, {interrupts.promptDescriptor(), POLLIN, 0},
                    {loop->pollDescriptor(), POLLIN, 0}};
    if (poll(fds, 3, timeoutFor(*loop)) < 0 && errno != EINTR) {
      std::cerr << "korvel: cannot wait for input: " << std::strerror(errno) << '\n';
      break;
    }
    if (interrupts.takePromptInterrupt()) clearLine(state);
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) rl_callback_read_char();
    if (state.done) break;
    session.beforeAsyncOutput = hideLine;
    session.afterAsyncOutput = showLine;
    loop->dispatchReady();
    session.beforeAsyncOutput = nullptr;
    session.afterAsyncOutput = nullptr;
  }
  // A statement still open at the end is dropped, not run: it may be half
  // typed (a DELETE before its WHERE).
  rl_callback_handler_remove();
  interrupts.setMode(InterruptHandler::Mode::Default);
  gPrompt = nullptr;
  return 0;
}

}  // namespace korvel::cli
