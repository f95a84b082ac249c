#include "session.h"

#include "korvel/runloop.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>

#include <fmt/format.h>

#include "catalogue.h"
#include "client_copy.h"
#include "meta_commands.h"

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

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

Session::Session(Korvel& client, OutputFormat format, std::ostream& out)
    : client_(client), format_(format), formatter_(makeFormatter(format)), out_(out) {}

void Session::setFormat(OutputFormat format) {
  format_ = format;
  formatter_ = makeFormatter(format);
  formatter_->setDisplay(display_);
}

void Session::setDisplay(const DisplaySettings& display) {
  display_ = display;
  formatter_->setDisplay(display_);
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

void Session::query(std::string_view sql) {
  Ref<List> rows = client_.query(sql);
  if (!rows) rows = makeRef<List>();
  formatter_->writeRecords(*rows, out());
  out().flush();
}

namespace {

// Rows of a streamed result printed at a time: the most the client holds.
constexpr std::size_t kRowsPerPart = 1000;

}  // namespace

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
  const std::vector<std::string>& columns = rows.columns()->names();
  Ref<List> part = makeRef<List>(kRowsPerPart);
  std::size_t count = 0;
  bool first = true;
  for (auto row = rows.begin(); row != rows.end(); ++row) {
    part->append(Value(rows.row()));
    if (part->size() < kRowsPerPart) continue;
    formatter_->writeRecordsPart(columns, *part, first, out());
    first = false;
    count += part->size();
    part->clear();
  }
  count += part->size();
  if (first || !part->empty()) formatter_->writeRecordsPart(columns, *part, first, out());
  formatter_->endRecords(count, out());
}

void Session::writeResult(const StatementResult& result) {
  if (result.returnsRows)
    formatter_->writeRecords(result.columns, result.rows ? *result.rows : *makeRef<List>(), out());
  else
    formatter_->writeStatus(result.tag, result.count, out());
}

void Session::writeTiming(std::chrono::steady_clock::time_point start) {
  if (!timing_) return;
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  out() << fmt::format("Time: {:.3f} ms\n", took.count());
}

void Session::writeStatus(const std::string& tag, std::int64_t count) {
  formatter_->writeStatus(tag, count, out());
  out().flush();
}

void Session::runStatement(std::string_view sql) {
  const auto start = std::chrono::steady_clock::now();
  if (!routeListen(sql)) streamResult(sql);
  writeTiming(start);
  out().flush();
  deliverPending();
}

// LISTEN and UNLISTEN of one channel go through the client, which also
// watches the connection in this thread's loop: notifications then arrive
// while the prompt waits, not only with the next statement's reply.
bool Session::routeListen(std::string_view sql) {
  const std::vector<std::string> parts = words(sql);
  if (parts.size() != 2) return false;
  const std::string verb = upper(parts[0]);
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

void Session::runMeta(std::string_view line) {
  const MetaCommandSpec* command = findMetaCommand(line);
  if (restrictKey_ && (!command || command->name != "unrestrict"))
    throw std::runtime_error("backslash commands are restricted; only \\unrestrict is allowed");
  if (!command)
    throw std::runtime_error(
        fmt::format("unknown command {}; \\? lists the commands", splitMetaCommand(line).name));
  command->run(*this, splitMetaCommand(line).argument);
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

void Session::setOutput(const std::string& path) {
  out().flush();
  if (path.empty()) {
    outFile_.reset();
    return;
  }
  auto file = std::make_unique<std::ofstream>(path, std::ios::binary | std::ios::trunc);
  if (!*file) throw std::runtime_error(fmt::format("cannot open '{}': {}", path, std::strerror(errno)));
  outFile_ = std::move(file);
}

std::vector<std::string> Session::tableNames() {
  std::vector<std::string> names;
  const CatalogueQueries* queries = catalogueFor(client_.backendName());
  if (!queries || queries->tableNames.empty()) return names;
  try {
    Ref<List> rows = client_.query(queries->tableNames);
    for (const Value& row : *rows)
      if (const Record* record = row.asRecord(); record && record->size() > 0) names.emplace_back((*record)[0].text());
  } catch (const std::exception&) {
    // Completion offers what it has; the failure shows with the next statement.
  }
  return names;
}

// ---- Scripts ------------------------------------------------------------------

ErrorPlace Session::placeOf(const ScriptItem& item) const {
  const ErrorPlace::Input input = interactive_ ? ErrorPlace::Input::Prompt : input_;
  return {input, inputName_, item.firstLine, item.lastLine,
          item.kind == ScriptItem::Kind::Statement ? item.text : std::string()};
}

bool Session::runItems(ScriptReader& reader) {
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
    case Kind::Statement:
      if (item.copy != CopyDirection::None) return startCopy(item);
      return guarded([&] { runStatement(item.text); }, placeOf(item));
    case Kind::MetaCommand: return guarded([&] { runMeta(item.text); }, placeOf(item));
    case Kind::CopyData:
      if (copyIn_) guarded([&] { writeCopyData(item.text); }, placeOf(item));
      return;
    case Kind::CopyEnd: return endCopy(item);
    case Kind::Invalid: return guarded([&] { throw std::runtime_error(item.text); }, placeOf(item));
  }
}

// A COPY that moves data through korvel: FROM STDIN takes the data lines
// that follow it (CopyData items, up to "\."), TO STDOUT writes to the
// current output. A COPY the engine refuses leaves its data lines to be
// read and skipped, so that they never run as SQL.
void Session::startCopy(const ScriptItem& item) {
  guarded(
      [&] {
        const auto start = std::chrono::steady_clock::now();
        if (item.copy == CopyDirection::FromStdin) return beginCopyIn(serverCopyIn(client_, item.text));
        // The data is the output: psql prints no command tag after it.
        client_.copyOut(item.text, [this](std::string_view data) { out().write(data.data(), data.size()); });
        writeTiming(start);
      },
      placeOf(item));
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
      placeOf(item));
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
