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

namespace korvel::cli {

namespace {

std::string_view trimmedView(std::string_view text) {
  std::size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  std::size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end + 1 - begin);
}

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

// "on", "off" or nothing (toggle) for \x and \timing.
bool switched(const std::string& argument, bool current) {
  if (argument.empty()) return !current;
  if (argument == "on") return true;
  if (argument == "off") return false;
  throw std::runtime_error(fmt::format("expected on or off, not '{}'", argument));
}

// A \pset value: 'text' loses its apostrophes, as psql reads it.
std::string metaArgument(std::string_view text) {
  text = trimmedView(text);
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') return std::string(text.substr(1, text.size() - 2));
  return std::string(text);
}

constexpr std::string_view kMetaHelp =
    "General\n"
    "  \\q                quit (end of input does too)\n"
    "  \\?                this list\n"
    "  \\conninfo         the connection's settings (never the password)\n"
    "Catalogue\n"
    "  \\dt               tables\n"
    "  \\d [NAME]         columns of a table or view (types, nullability, defaults); tables without NAME\n"
    "  \\dn               schemas (SQLite: attached databases)\n"
    "  \\l                databases (server backends)\n"
    "Input and output\n"
    "  \\i FILE           run the statements and meta commands of a file\n"
    "  \\o [FILE]         write results to a file; to standard output without one\n"
    "  \\format NAME      output format: table, csv or json\n"
    "  \\x [on|off]       expanded records: one line per column\n"
    "  \\pset null TEXT   show NULL as TEXT\n"
    "  \\timing [on|off]  print how long each statement took\n"
    "Statements end at a ';' outside quotes and comments. Ctrl-C cancels a running\n"
    "statement, or clears the line being typed.\n";

}  // namespace

std::string errorLine(const std::exception& error) {
  if (const auto* korvelError = dynamic_cast<const Exception*>(&error))
    return korvelError->name() + ": " + korvelError->reason();
  return std::string("korvel: ") + error.what();
}

std::string_view metaCommandHelp() { return kMetaHelp; }

MetaCommand parseMetaCommand(std::string_view line) {
  line = trimmedView(line);
  std::size_t space = line.find_first_of(" \t");
  std::string_view name = line.substr(0, space);
  std::string argument(space == std::string_view::npos ? std::string_view() : trimmedView(line.substr(space)));
  using K = MetaCommand::Kind;
  static const std::pair<std::string_view, K> kNames[] = {
      {"\\q", K::Quit},         {"\\quit", K::Quit},        {"\\?", K::Help},       {"\\h", K::Help},
      {"\\help", K::Help},      {"\\format", K::Format},    {"\\dt", K::Tables},    {"\\d", K::Describe},
      {"\\dn", K::Schemas},     {"\\l", K::Databases},      {"\\list", K::Databases}, {"\\x", K::Expanded},
      {"\\timing", K::Timing},  {"\\i", K::Include},        {"\\include", K::Include}, {"\\o", K::Output},
      {"\\out", K::Output},     {"\\conninfo", K::ConnInfo}, {"\\pset", K::Pset},
  };
  for (const auto& [known, kind] : kNames)
    if (name == known) return {kind, argument};
  return {K::Unknown, std::string(name)};
}

Session::Session(Korvel& client, OutputFormat format, std::ostream& out)
    : client_(client), format_(format), formatter_(makeFormatter(format)), out_(out) {}

void Session::setFormat(OutputFormat format) {
  format_ = format;
  formatter_ = makeFormatter(format);
  formatter_->setDisplay(display_);
}

StatementScanner Session::newScanner() const {
  // MySQL reads a backslash inside quotes as an escape; the others do not.
  return StatementScanner(client_.backendName() == "MySQL");
}

void Session::guarded(const std::function<void()>& work) {
  auto report = [this](const std::exception& error) {
    out().flush();
    std::cerr << errorLine(error) << '\n' << std::flush;
    failed_ = true;
  };
  try {
    work();
  } catch (const RunStopped&) {
    throw;
  } catch (const Interrupted&) {
    throw;
  } catch (const SQLConnectionException& error) {
    if (!interactive_) throw;
    report(error);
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

// Statements that only read rows are streamed, so that a big result is
// never held whole; SELECT ... INTO writes a table and returns no rows.
bool streamsRows(std::string_view sql) {
  const std::vector<std::string> parts = words(sql);
  if (parts.empty()) return false;
  const std::string verb = upper(parts[0]);
  if (verb != "SELECT" && verb != "VALUES" && verb != "TABLE") return false;
  return std::none_of(parts.begin(), parts.end(), [](const std::string& word) { return upper(word) == "INTO"; });
}

}  // namespace

void Session::streamResult(std::string_view sql) {
  RowStream rows = client_.stream(sql);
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

void Session::runStatement(std::string_view sql) {
  const auto start = std::chrono::steady_clock::now();
  if (!routeListen(sql)) {
    if (streamsRows(sql))
      streamResult(sql);
    else
      writeResult(client_.run(sql));
  }
  if (timing_) {
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    out() << fmt::format("Time: {:.3f} ms\n", took.count());
  }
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

bool Session::runMeta(std::string_view line) {
  using K = MetaCommand::Kind;
  const MetaCommand command = parseMetaCommand(line);
  switch (command.kind) {
    case K::Quit: quit_ = true; return false;
    case K::Help: out() << kMetaHelp; break;
    case K::Format:
      if (auto format = outputFormatNamed(command.argument))
        setFormat(*format);
      else
        throw std::runtime_error("\\format takes table, csv or json");
      break;
    case K::Tables: catalogue("\\dt", &CatalogueQueries::tables); break;
    case K::Describe:
      if (command.argument.empty())
        catalogue("\\d", &CatalogueQueries::tables);
      else
        describe(command.argument);
      break;
    case K::Schemas: catalogue("\\dn", &CatalogueQueries::schemas); break;
    case K::Databases: catalogue("\\l", &CatalogueQueries::databases); break;
    case K::Expanded:
      display_.expanded = switched(command.argument, display_.expanded);
      formatter_->setDisplay(display_);
      out() << "Expanded display is " << (display_.expanded ? "on" : "off") << ".\n";
      break;
    case K::Timing:
      timing_ = switched(command.argument, timing_);
      out() << "Timing is " << (timing_ ? "on" : "off") << ".\n";
      break;
    case K::Include:
      if (command.argument.empty()) throw std::runtime_error("\\i needs a file name");
      runFile(command.argument);
      break;
    case K::Output: setOutput(command.argument); break;
    case K::ConnInfo: connInfo(); break;
    case K::Pset: {
      const std::vector<std::string> parts = words(command.argument);
      if (parts.empty() || parts[0] != "null")
        throw std::runtime_error("\\pset sets null only: \\pset null TEXT");
      display_.nullText = metaArgument(std::string_view(command.argument).substr(4));
      formatter_->setDisplay(display_);
      out() << "Null display is \"" << display_.nullText << "\".\n";
      break;
    }
    case K::Unknown:
      throw std::runtime_error(fmt::format("unknown command {}; \\? lists the commands", command.argument));
  }
  out().flush();
  return true;
}

void Session::catalogue(std::string_view name, std::string_view CatalogueQueries::*query) {
  const CatalogueQueries* queries = catalogueFor(client_.backendName());
  if (!queries || (queries->*query).empty())
    throw std::runtime_error(fmt::format("{} is not supported for the {} backend", name, client_.backendName()));
  writeResult(client_.run(queries->*query));
}

void Session::describe(const std::string& name) {
  const CatalogueQueries* queries = catalogueFor(client_.backendName());
  if (!queries || queries->columns.empty())
    throw std::runtime_error(fmt::format("\\d is not supported for the {} backend", client_.backendName()));
  StatementResult result = client_.run(columnsQuery(*queries, client_.quote(name)));
  if (!result.rows || result.rows->empty())
    throw std::runtime_error(fmt::format("Did not find any relation named \"{}\".", name));
  writeResult(result);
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

void Session::connInfo() {
  const std::string database = client_.database() ? shownDatabase(*client_.database()) : std::string("(none)");
  out() << fmt::format("Backend {}, database \"{}\", user \"{}\"; {}.\n", client_.backendName(), database,
                       client_.user().value_or("(default)"), client_.connected() ? "connected" : "not connected");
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

bool Session::feedLine(StatementScanner& scanner, std::string_view line) {
  if (!scanner.pending() && trimmedView(line).substr(0, 1) == "\\") {
    bool goOn = true;
    guarded([&] { goOn = runMeta(line); });
    return goOn;
  }
  scanner.feed(line);
  while (auto statement = scanner.next()) guarded([&] { runStatement(*statement); });
  return true;
}

bool Session::runScript(std::string_view text) {
  StatementScanner scanner = newScanner();
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = end == std::string_view::npos ? text : text.substr(0, end + 1);
    text.remove_prefix(line.size());
    if (!feedLine(scanner, line)) return false;
  }
  scanner.finish();
  while (auto statement = scanner.next()) guarded([&] { runStatement(*statement); });
  return true;
}

bool Session::runStream(std::istream& in) {
  StatementScanner scanner = newScanner();
  std::string line;
  while (std::getline(in, line)) {
    if (!in.eof()) line.push_back('\n');
    if (!feedLine(scanner, line)) return false;
  }
  if (in.bad()) throw std::runtime_error(fmt::format("cannot read the input: {}", std::strerror(errno)));
  scanner.finish();
  while (auto statement = scanner.next()) guarded([&] { runStatement(*statement); });
  return true;
}

void Session::runFile(const std::string& path) {
  if (path == "-") {
    runStream(std::cin);
    return;
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error(fmt::format("cannot open '{}': {}", path, std::strerror(errno)));
  runStream(file);
}

void Session::notify(const std::string& channel, const std::optional<std::string>& payload) {
  client_.notify(channel, payload);
}

void Session::run(const Action& action) {
  if (quit_) return;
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
