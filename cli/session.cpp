#include "session.h"

#include <unistd.h>

#include "korvel/runloop.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <iostream>
#include <sstream>

#include <fmt/format.h>

#include "catalogue.h"
#include "client_copy.h"
#include "meta_commands.h"
#include "pager.h"
#include "text.h"

namespace korvel::cli {

namespace {

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while ((pos = text.find_first_not_of(" \t\r\n", pos)) != std::string_view::npos) {
    std::size_t end = std::min(text.find_first_of(" \t\r\n", pos), text.size());
    out.emplace_back(text.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

// psql's "Time: 1234.567 ms (00:01.235)": the milliseconds, and from a second
// on the same as minutes and seconds, with hours and days when there are any.
std::string timingText(double milliseconds) {
  std::string text = fmt::format("Time: {:.3f} ms", milliseconds);
  if (milliseconds < 1000) return text;
  const double seconds = milliseconds / 1000;
  const auto minutes = static_cast<long>(seconds / 60);
  const double secondsLeft = seconds - static_cast<double>(minutes) * 60;
  if (minutes < 60) return text + fmt::format(" ({:02}:{:06.3f})", minutes, secondsLeft);
  const long hours = minutes / 60;
  if (hours < 24) return text + fmt::format(" ({:02}:{:02}:{:06.3f})", hours, minutes % 60, secondsLeft);
  return text + fmt::format(" ({} d {:02}:{:02}:{:06.3f})", hours / 24, hours % 24, minutes % 60, secondsLeft);
}

}  // namespace

Session::Session(Korvel& client, OutputFormat format, std::ostream& out)
    : client_(client), format_(format), formatter_(makeFormatter(format)), out_(out) {
  display_.style = displayStyleFor(client.backendName());
  formatter_->setDisplay(display_);
}

Session::~Session() = default;

void Session::setFormat(OutputFormat format) {
  format_ = format;
  formatter_ = makeFormatter(format);
  formatter_->setDisplay(display_);
}

void Session::setDisplay(const DisplaySettings& display) {
  display_ = display;
  formatter_->setDisplay(display_);
}

std::ostream& Session::out() noexcept {
  if (outPipe_) return outPipe_->stream();
  if (outFile_) return *outFile_;
  return out_;
}

ScriptReader Session::newReader() const { return ScriptReader(scriptDialectFor(client_.backendName())); }

void Session::guarded(const std::function<void()>& work, const ErrorPlace& place) {
  auto report = [this, &place](const std::exception& error) {
    out().flush();
    std::cerr << errorReport(error, client_.backendName(), place) << localInfileHint(error) << std::flush;
    failed_ = true;
  };
  try {
    work();
  } catch (const RunStopped&) {
    throw;
  } catch (const Interrupted&) {
    throw;
  } catch (const ConnectionLost&) {
    throw;
  } catch (const SQLConnectionException& error) {
    report(error);
    if (!interactive_) throw ConnectionLost{};
  } catch (const std::exception& error) {
    report(error);
    if (interactive_) return;
    if (wasInterrupted && wasInterrupted()) throw Interrupted{};
    if (stopOnError_) throw RunStopped{};
  }
}

void Session::execute(std::string_view sql) {
  std::int64_t count = client_.execute(sql);
  formatter_->writeCount(count, out());
  out().flush();
}

namespace {

// Rows of a streamed result printed at a time: the most the client holds.
constexpr std::size_t kRowsPerPart = 1000;

// Where one result goes when standard output is a terminal: held back until
// it is known to fit the screen, or through the pager once it does not (or
// always, with \pset pager always), as psql does.
class PagedResult {
 public:
  PagedResult(std::ostream& out, PagerMode mode, std::optional<TerminalSize> terminal)
      : out_(out), terminal_(terminal) {
    if (mode == PagerMode::Off || !terminal_ || !(command_ = pagerCommand())) return;
    holding_ = true;
    if (mode == PagerMode::Always) startPager();
  }

  std::ostream& stream() {
    if (pager_) return pager_->stream();
    if (holding_) return held_;
    return out_;
  }

  // After each part: the pager starts once the held text is too tall or
  // too wide for the terminal.
  void check() {
    if (!holding_ || pager_) return;
    const std::string text = held_.str();
    std::size_t lines = 0, widest = 0, lineStart = 0;
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', lineStart)) {
      ++lines;
      widest = std::max(widest, displayWidth(std::string_view(text).substr(lineStart, at - lineStart)));
      lineStart = at + 1;
    }
    if (lines >= terminal_->rows || widest > terminal_->columns) startPager();
  }

  // The result is complete: what was held goes out, and the pager is waited for.
  void finish() {
    // A result of one part was never checked: it may not fit either.
    check();
    if (pager_) {
      pager_->close();
      pager_.reset();
    } else if (holding_) {
      const std::string text = held_.str();
      out_.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    holding_ = false;
  }

 private:
  void startPager() {
    try {
      pager_ = std::make_unique<PipeOutput>(*command_);
    } catch (const std::exception& error) {
      std::cerr << "korvel: " << error.what() << "; the result goes to the terminal\n";
      holding_ = false;
      const std::string text = held_.str();
      out_.write(text.data(), static_cast<std::streamsize>(text.size()));
      return;
    }
    const std::string text = held_.str();
    pager_->stream().write(text.data(), static_cast<std::streamsize>(text.size()));
    held_.str({});
  }

  std::ostream& out_;
  std::optional<TerminalSize> terminal_;
  std::optional<std::string> command_;
  bool holding_ = false;
  std::ostringstream held_;
  std::unique_ptr<PipeOutput> pager_;
};

}  // namespace

void Session::noteTerminal() {
  std::optional<std::size_t> columns;
  if (&out() == &out_ && &out_ == &std::cout)
    if (const std::optional<TerminalSize> size = terminalSize(STDOUT_FILENO)) columns = size->columns;
  if (columns == display_.terminalColumns) return;
  display_.terminalColumns = columns;
  formatter_->setDisplay(display_);
}

// Every statement runs as a stream, so that no result is ever held whole
// however many rows it returns (a WITH, RETURNING, SHOW, or any statement on
// SQLite and MySQL); one without rows prints its command tag at the end.
void Session::streamResult(std::string_view sql) {
  RowStream rows = client_.runStream(sql);
  if (!rows.returnsRows()) {
    for (auto row = rows.begin(); row != rows.end(); ++row) {
    }
    formatter_->writeStatus(rows.commandTag(), rows.affectedRows(), out());
    return;
  }
  noteTerminal();
  ResultLayout layout;
  layout.names = rows.columns()->names();
  layout.families = rows.columnFamilies();
  const bool toTerminal = display_.terminalColumns.has_value();
  PagedResult result(out(), pager_, toTerminal ? terminalSize(STDOUT_FILENO) : std::nullopt);
  Ref<List> part = makeRef<List>(kRowsPerPart);
  std::size_t count = 0;
  bool first = true;
  for (auto row = rows.begin(); row != rows.end(); ++row) {
    part->append(Value(rows.row()));
    if (part->size() < kRowsPerPart) continue;
    formatter_->writeRecordsPart(layout, *part, first, result.stream());
    result.check();
    first = false;
    count += part->size();
    part->clear();
  }
  count += part->size();
  if (first || !part->empty()) formatter_->writeRecordsPart(layout, *part, first, result.stream());
  formatter_->endRecords(count, result.stream());
  result.finish();
}

void Session::writeResult(const StatementResult& result, const ResultLayout& given) {
  if (!result.returnsRows) {
    formatter_->writeStatus(result.tag, result.count, out());
    return;
  }
  ResultLayout layout = given;
  if (layout.names.empty()) layout.names = result.columns;
  formatter_->writeRecords(layout, result.rows ? *result.rows : *makeRef<List>(), out());
}

void Session::writeLine(std::string_view line) { formatter_->writeLine(line, out()); }

void Session::writeTiming(std::chrono::steady_clock::time_point start) {
  if (!timing_) return;
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  writeLine(timingText(took.count()));
}

void Session::writeStatus(const std::string& tag, std::int64_t count) {
  formatter_->writeStatus(tag, count, out());
  out().flush();
}

void Session::runStatement(std::string_view sql) {
  lastStatement_ = std::string(sql);
  const auto start = std::chrono::steady_clock::now();
  if (!routeListen(sql)) streamResult(sql);
  writeTiming(start);
  out().flush();
  // MySQL's USE changes the database that the prompt shows.
  if (client_.backendName() == "MySQL" && !words(sql).empty() && upperCase(words(sql)[0]) == "USE") refreshPromptDatabase();
  deliverPending();
}

// LISTEN and UNLISTEN of one channel go through the client, which also
// watches the connection in this thread's loop: notifications then arrive
// while the prompt waits, not only with the next statement's reply.
bool Session::routeListen(std::string_view sql) {
  const std::vector<std::string> parts = words(sql);
  if (parts.size() != 2) return false;
  const std::string verb = upperCase(parts[0]);
  if (verb == "LISTEN") {
    try {
      client_.listen(parts[1]);
    } catch (const InternalInconsistencyException&) {
      return false;  // a backend without notifications: the engine answers the SQL itself
    }
    observeNotifications();
  } else if (verb == "UNLISTEN" && client_.listenedNames().count(parts[1])) {
    client_.unlisten(parts[1]);
  } else {
    return false;
  }
  formatter_->writeStatus(verb, -1, out());
  return true;
}

void Session::deliverPending() {
  if (!observing_) return;
  if (Ref<RunLoop> loop = RunLoop::current()) loop->dispatchReady();
}

void Session::runStatementOnce(std::string_view sql, const std::string& target, bool expanded) {
  // The output and display of \o and \pset come back afterwards, whatever happens.
  struct Restore {
    Session& session;
    std::unique_ptr<std::ofstream> file;
    std::unique_ptr<PipeOutput> pipe;
    DisplaySettings display;
    ~Restore() {
      session.out().flush();
      session.outFile_ = std::move(file);
      session.outPipe_ = std::move(pipe);
      session.setDisplay(display);
      session.formatter_->startOutput();
    }
  } restore{*this, target.empty() ? nullptr : std::move(outFile_), target.empty() ? nullptr : std::move(outPipe_),
            display_};
  if (!target.empty()) setOutput(target);
  if (expanded) {
    DisplaySettings display = display_;
    display.expanded = DisplaySettings::Expanded::On;
    setDisplay(display);
  }
  runStatement(sql);
  if (!target.empty()) {
    out().flush();
    outPipe_.reset();
    outFile_.reset();
  }
}

void Session::refreshPromptDatabase() {
  try {
    Ref<List> rows = client_.query("SELECT DATABASE()");
    if (rows && !rows->empty())
      if (const Record* record = (*rows)[0].asRecord(); record && record->size() > 0)
        promptDatabase_ = isNullValue((*record)[0]) ? client_.backendName() : std::string((*record)[0].text());
  } catch (const std::exception&) {
    // The prompt keeps its name; the failure shows with the next statement.
  }
}

void Session::runMeta(std::string_view line, const std::string& buffer) {
  const MetaCommandSpec* command = findMetaCommand(line);
  if (restrictKey_ && (!command || command->name != "unrestrict"))
    throw std::runtime_error("backslash commands are restricted; only \\unrestrict is allowed");
  if (!command)
    throw std::runtime_error(
        fmt::format("invalid command {}; \\? lists the commands", splitMetaCommand(line).name));
  command->run(*this, withVariables(splitMetaCommand(line).argument), buffer);
  out().flush();
}

void Session::restrictMetaCommands(const std::string& key) {
  if (key.empty()) throw std::runtime_error("\\restrict: missing required argument");
  if (restrictKey_) throw std::runtime_error("\\restrict: already in restricted mode");
  restrictKey_ = key;
}

void Session::unrestrictMetaCommands(const std::string& key) {
  if (key.empty()) throw std::runtime_error("\\unrestrict: missing required argument");
  if (!restrictKey_) throw std::runtime_error("\\unrestrict: not currently in restricted mode");
  if (key != *restrictKey_) throw std::runtime_error("\\unrestrict: wrong key");
  restrictKey_.reset();
}

void Session::setOutput(const std::string& target) {
  out().flush();
  outPipe_.reset();
  outFile_.reset();
  // A new file or command starts afresh: no blank line before its first result.
  formatter_->startOutput();
  if (target.empty()) return;
  if (target[0] == '|') {
    outPipe_ = std::make_unique<PipeOutput>(std::string(trimmedView(std::string_view(target).substr(1))));
    return;
  }
  auto file = std::make_unique<std::ofstream>(target, std::ios::binary | std::ios::trunc);
  if (!*file) throw std::runtime_error(fmt::format("cannot open '{}': {}", target, std::strerror(errno)));
  outFile_ = std::move(file);
}

std::vector<std::string> Session::tableNames() {
  try {
    return catalogueTableNames(client_);
  } catch (const std::exception&) {
    // Completion offers what it has; the failure shows with the next statement.
    return {};
  }
}

std::vector<std::string> Session::columnNames(const std::vector<std::string>& tables) {
  try {
    return catalogueColumnNames(client_, tables);
  } catch (const std::exception&) {
    return {};
  }
}

// ---- Scripts ------------------------------------------------------------------

ErrorPlace Session::placeOf(const ScriptItem& item, const std::string& statement) const {
  const ErrorPlace::Input input = interactive_ ? ErrorPlace::Input::Prompt : input_;
  return {input, inputName_, item.firstLine, item.lastLine, statement};
}

std::string Session::withVariables(std::string_view text) const {
  if (variables_.empty()) return std::string(text);
  Quoting quoting{[this](std::string_view value) { return client_.quoteString(value); },
                  [this](std::string_view value) { return quotedName(client_.backendName(), value); }};
  return interpolated(text, variables_, quoting, scriptDialectFor(client_.backendName()));
}

bool Session::runItems(ScriptReader& reader) {
  ScriptReader* const outer = std::exchange(reader_, &reader);
  struct Restore {
    ScriptReader*& reader;
    ScriptReader* outer;
    ~Restore() { reader = outer; }
  } restore{reader_, outer};
  while (std::optional<ScriptItem> item = reader.next()) {
    runItem(*item);
    // At the prompt nothing is typed yet for a COPY that failed to start:
    // the next line is a statement again, as in psql.
    if (interactive_ && !copyIn_ && reader.inCopyData() && ScriptReader::opensCopyData(*item))
      reader.abandonCopyData();
    if (quit_) return false;
  }
  return true;
}

void Session::runItem(const ScriptItem& item) {
  using Kind = ScriptItem::Kind;
  switch (item.kind) {
    case Kind::Statement: {
      const std::string statement = withVariables(item.text);
      if (item.copy != CopyDirection::None) return startCopy(item, statement);
      return guarded([&] { runStatement(statement); }, placeOf(item, statement));
    }
    case Kind::MetaCommand: return guarded([&] { runMeta(item.text, item.buffer); }, placeOf(item, {}));
    case Kind::CopyData:
      if (copyIn_) guarded([&] { writeCopyData(item.text); }, placeOf(item, {}));
      return;
    case Kind::CopyEnd: return endCopy(item);
    case Kind::Invalid: return guarded([&] { throw std::runtime_error(item.text); }, placeOf(item, {}));
  }
}

// A COPY that moves data through korvel: FROM STDIN takes the data lines
// that follow it (CopyData items, up to "\."), TO STDOUT writes to the
// current output. A COPY the engine refuses leaves its data lines to be
// read and skipped, so that they never run as SQL.
void Session::startCopy(const ScriptItem& item, const std::string& statement) {
  guarded(
      [&] {
        const auto start = std::chrono::steady_clock::now();
        if (item.copy == CopyDirection::FromStdin) return beginCopyIn(serverCopyIn(client_, statement));
        // The data is the output: psql prints no command tag after it.
        client_.copyOut(statement, [this](std::string_view data) { out().write(data.data(), data.size()); });
        writeTiming(start);
      },
      placeOf(item, statement));
}

void Session::beginCopyIn(std::unique_ptr<CopyInTarget> target) {
  copyIn_ = std::move(target);
  // At the prompt, as psql says it: the lines typed next are data.
  if (interactive_)
    std::cout << "Enter data to be copied followed by a newline.\n"
                 "End with a backslash and a period on a line by itself, or an EOF signal.\n"
              << std::flush;
}

// A write that fails ends the COPY (the engine's COPY is over, or the
// loader's rows are taken back); the rest of its data is skipped.
void Session::writeCopyData(std::string_view data) {
  try {
    copyIn_->write(data);
  } catch (...) {
    copyIn_.reset();
    throw;
  }
}

void Session::endCopy(const ScriptItem& item) {
  std::unique_ptr<CopyInTarget> copy = std::move(copyIn_);
  if (!copy) return;
  guarded(
      [&] {
        const std::int64_t rows = copy->finish();
        writeStatus("COPY " + std::to_string(rows), rows);
      },
      placeOf(item, {}));
}

bool Session::feedLine(ScriptReader& reader, std::string_view line) {
  reader.feedLine(line);
  return runItems(reader);
}

bool Session::finishInput(ScriptReader& reader) {
  reader.finish();
  return runItems(reader);
}

bool Session::runScript(std::string_view text) {
  ScriptReader reader = newReader();
  reader.feedText(text);
  reader.endOfText();
  if (!runItems(reader)) return false;
  // A COPY ... FROM STDIN whose data the text does not hold reads it from
  // standard input, as psql -c does.
  std::string line;
  while (reader.inCopyData() && std::getline(std::cin, line)) {
    if (!std::cin.eof()) line.push_back('\n');
    if (!feedLine(reader, line)) return false;
  }
  return finishInput(reader);
}

bool Session::runStream(std::istream& in, const std::string& name) {
  return readStream(in, name.empty() ? ErrorPlace::Input::Stream : ErrorPlace::Input::File, name);
}

bool Session::readStream(std::istream& in, ErrorPlace::Input input, const std::string& name) {
  // A file read by \i names itself in errors; the reading around it goes on
  // with its own name afterwards.
  struct Restore {
    Session& session;
    ErrorPlace::Input input;
    std::string name;
    ~Restore() {
      session.input_ = input;
      session.inputName_ = std::move(name);
    }
  } restore{*this, std::exchange(input_, input), std::exchange(inputName_, name)};
  ScriptReader reader = newReader();
  std::string line;
  while (std::getline(in, line)) {
    if (!in.eof()) line.push_back('\n');
    if (!feedLine(reader, line)) return false;
  }
  if (in.bad()) throw std::runtime_error(fmt::format("cannot read the input: {}", std::strerror(errno)));
  return finishInput(reader);
}

namespace {

std::unique_ptr<std::ifstream> openScript(const std::string& path) {
  auto file = std::make_unique<std::ifstream>(path, std::ios::binary);
  if (!*file) throw std::runtime_error(fmt::format("cannot open '{}': {}", path, std::strerror(errno)));
  return file;
}

}  // namespace

std::string Session::currentFileDirectory() const {
  if (input_ != ErrorPlace::Input::File) return {};
  return std::filesystem::path(inputName_).parent_path().string();
}

void Session::runFile(const std::string& path) {
  if (path == "-") {
    runStream(std::cin, "<stdin>");
    return;
  }
  runStream(*openScript(path), path);
}

void Session::notify(const std::string& channel, const std::optional<std::string>& payload) {
  client_.notify(channel, payload);
}

void Session::run(const Action& action) {
  if (quit_) return;
  // A script file of the command line that cannot be read ends the run, as
  // in psql: what it holds may be what the rest needs.
  if (action.kind == ActionKind::File && action.text != "-") {
    std::unique_ptr<std::ifstream> file;
    try {
      file = openScript(action.text);
    } catch (const std::exception& error) {
      out().flush();
      std::cerr << errorReport(error, client_.backendName(), {}) << std::flush;
      failed_ = true;
      throw RunFailed{};
    }
    guarded([&] { runStream(*file, action.text); });
    return;
  }
  guarded([&] {
    switch (action.kind) {
      case ActionKind::Notify: notify(action.text, action.payload); return;
      case ActionKind::Execute: execute(action.text); return;
      case ActionKind::Query: query(action.text); return;
      case ActionKind::Script: runScript(action.text); return;
      case ActionKind::File: runFile(action.text); return;
    }
  });
}

void Session::writeNotification(const Notification& notification) {
  // Notifications already drained when the limit is reached still arrive in
  // the loop's last pass; printing them would overshoot --count.
  if (reachedLimit() || !out()) return;
  if (beforeAsyncOutput) beforeAsyncOutput();
  formatter_->writeNotification(receivedNotification(notification), out());
  out().flush();
  if (afterAsyncOutput) afterAsyncOutput();
  ++notificationsWritten_;
  // A write that failed ends the wait at once: main reports the output error.
  if (reachedLimit() || !out()) {
    if (Ref<RunLoop> loop = RunLoop::current()) loop->stop();
  }
}

namespace {

std::string reconnectionLine(const Notification& notification) {
  std::string names;
  if (const Ref<Dictionary>& info = notification.userInfo()) {
    if (const List* list = info->get("Names").asList()) {
      for (const Value& name : *list) {
        if (!names.empty()) names += ", ";
        names += name.description();
      }
    }
  }
  return "korvel: reconnected; listening again for " + names + "\n";
}

}  // namespace

void Session::observeNotifications() {
  if (observing_) return;
  observing_ = true;
  NotificationCenter& centre = NotificationCenter::defaultCenter();
  const void* sender = static_cast<const Korvel*>(&client_);
  // Every name from this client rather than one observer per channel: the
  // server folds unquoted channel names to lower case, so "--listen Jobs"
  // gets notifications named "jobs". The client only gets what it listens for.
  notificationObserver_ = centre.observe("", sender, [this](const Notification& notification) {
    if (notification.name() == kKorvelReconnectedNotification) return;
    writeNotification(notification);
  });
  reconnectionObserver_ = centre.observe(std::string(kKorvelReconnectedNotification), sender,
                                         [](const Notification& notification) {
                                           std::cerr << reconnectionLine(notification) << std::flush;
                                         });
}

void Session::listen(const std::vector<std::string>& channels, std::optional<std::uint64_t> limit) {
  notificationLimit_ = limit;
  observeNotifications();
  for (const std::string& channel : channels) client_.listen(channel);
}

bool Session::waitForNotifications(std::optional<double> seconds) {
  if (reachedLimit() || !out()) return true;
  Ref<RunLoop> loop = RunLoop::current();
  if (seconds)
    loop->runFor(std::min(*seconds, kLongestWait));
  else
    loop->run();
  return !notificationLimit_ || reachedLimit() || !out();
}

}  // namespace korvel::cli
