#include "client_copy.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include <fmt/format.h>

#include "copy_command.h"
#include "display.h"
#include "output.h"
#include "session.h"

namespace korvel::cli {

namespace {

// Data moves in pieces of this size between a file and the engine: a big
// file is never held whole.
constexpr std::size_t kChunkSize = 64 * 1024;

// ---- Names --------------------------------------------------------------------------

// A name the engine gave, quoted so that the loader takes it as it stands
// (case, spaces and all).
std::string quotedName(std::string_view backend, std::string_view name) {
  const char quote = backend == "MySQL" ? '`' : '"';
  std::string out(1, quote);
  for (const char c : name) {
    if (c == quote) out.push_back(quote);
    out.push_back(c);
  }
  out.push_back(quote);
  return out;
}

// The columns of a table as the engine names them, in order. Raises the
// engine's error for a table it does not know.
std::vector<std::string> tableColumns(Korvel& client, const std::string& table) {
  RowStream rows = client.runStream(fmt::format("SELECT * FROM {} WHERE 1 = 0", table));
  std::vector<std::string> names = rows.columns()->names();
  for (auto row = rows.begin(); row != rows.end(); ++row) {
  }
  return names;
}

// ---- Data in ------------------------------------------------------------------------

class ServerCopyIn final : public CopyInTarget {
 public:
  explicit ServerCopyIn(CopyIn copy) : copy_(std::move(copy)) {}
  void write(std::string_view data) override { copy_.write(data); }
  std::int64_t finish() override { return copy_.finish(); }

 private:
  CopyIn copy_;
};

// Records read on the client, each written as a row through the loader.
// The loader is all or nothing: a record refused leaves none in the table.
class LoaderCopyIn final : public CopyInTarget {
 public:
  LoaderCopyIn(Loader loader, std::vector<std::string> columns, CopyOptions options, std::string label)
      : loader_(std::move(loader)),
        columns_(std::move(columns)),
        label_(std::move(label)),
        reader_(
            options, [this](std::span<const CopyField> fields, std::size_t line) { writeRecord(fields, line); },
            unquotedColumns()) {
    row_.resize(columns_.size());
  }

  void write(std::string_view data) override {
    try {
      reader_.feed(data);
    } catch (const CopyDataError& error) {
      failAt(error.what(), error.line());
    }
  }

  std::int64_t finish() override {
    try {
      reader_.finish();
    } catch (const CopyDataError& error) {
      failAt(error.what(), error.line());
    }
    try {
      return loader_.finish();
    } catch (const SQLConnectionException&) {
      throw;
    } catch (const SQLException& error) {
      raiseWithLine(error);
    }
  }

 private:
  void writeRecord(std::span<const CopyField> fields, std::size_t line) {
    // As the server does: a record must give every column, and no more.
    if (fields.size() < columns_.size())
      failAt(fmt::format("missing data for column \"{}\"", unquoted(columns_[fields.size()])), line);
    if (fields.size() > columns_.size()) failAt("extra data after last expected column", line);
    for (std::size_t i = 0; i < fields.size(); ++i)
      row_[i] = fields[i].null ? Value::null() : Value::textUnchecked(fields[i].text);
    noteLine(++rows_, line);
    try {
      loader_.writeRow(row_);
    } catch (const SQLConnectionException&) {
      throw;
    } catch (const SQLException& error) {
      raiseWithLine(error);
    }
  }

  // Rows and lines go in step until a record spans lines or a header is
  // skipped; only the rows where they part are kept, so that the line of
  // any row can be told without a note per row.
  void noteLine(std::int64_t row, std::size_t line) {
    if (partings_.empty() || partings_.back().second + static_cast<std::size_t>(row - partings_.back().first) != line)
      partings_.emplace_back(row, line);
  }
  std::size_t lineOf(std::int64_t row) const {
    auto after = std::upper_bound(partings_.begin(), partings_.end(), row,
                                  [](std::int64_t r, const std::pair<std::int64_t, std::size_t>& p) { return r < p.first; });
    if (after == partings_.begin()) return 0;
    --after;
    return after->second + static_cast<std::size_t>(row - after->first);
  }

  // The engine refused a row: its error as it stands (its code, its
  // message), with the line of the input the row came from.
  [[noreturn]] void raiseWithLine(const SQLException& error) const {
    const Dictionary* given = error.userInfo().asDictionary();
    if (!given || !given->contains(kRowKey)) throw;
    const std::string context = fmt::format("\nCONTEXT:  {}, line {}", label_, lineOf(given->get(kRowKey).asInt64()));
    auto info = makeRef<Dictionary>(given->size());
    for (const auto& [key, value] : given->entries()) info->set(key, value);
    if (given->contains(kMessageKey))
      info->set(std::string(kMessageKey), Value::text(std::string(given->get(kMessageKey).text()) + context));
    throw SQLException(error.reason() + context, Value(info));
  }

  // The load is aborted when this target goes, as it does after a failure.
  [[noreturn]] void failAt(const std::string& reason, std::size_t line) const {
    throw std::runtime_error(fmt::format("{}\nCONTEXT:  {}, line {}", reason, label_, line));
  }

  // A column as a header line names it: without the quotes of a quoted name.
  static std::string unquoted(const std::string& name) {
    if (name.size() < 2 || (name.front() != '"' && name.front() != '`')) return name;
    std::string out;
    for (std::size_t i = 1; i + 1 < name.size(); ++i) {
      out.push_back(name[i]);
      if (name[i] == name.front()) ++i;
    }
    return out;
  }
  std::vector<std::string> unquotedColumns() const {
    std::vector<std::string> names;
    for (const std::string& column : columns_) names.push_back(unquoted(column));
    return names;
  }

  Loader loader_;
  std::vector<std::string> columns_;
  std::string label_;
  CopyRecordReader reader_;
  std::vector<Value> row_;
  std::int64_t rows_ = 0;
  std::vector<std::pair<std::int64_t, std::size_t>> partings_;  // (row, its line) where they part
};

// ---- Files and programs -------------------------------------------------------------

[[noreturn]] void cannotOpen(const std::string& what) {
  throw std::runtime_error(fmt::format("{}: {}", what, std::strerror(errno)));
}

// A command's standard input or output, closed when done; its failure is
// reported as psql does. While it runs a command that stops reading gives
// a write error rather than SIGPIPE, which would end korvel.
class Program {
 public:
  Program(const std::string& command, const char* mode)
      : command_(command), previous_(std::signal(SIGPIPE, SIG_IGN)), pipe_(popen(command.c_str(), mode)) {
    if (!pipe_) {
      std::signal(SIGPIPE, previous_);
      cannotOpen(command);
    }
  }
  ~Program() {
    if (pipe_) pclose(pipe_);
    std::signal(SIGPIPE, previous_);
  }
  FILE* get() const { return pipe_; }
  void write(std::string_view data) {
    if (std::fwrite(data.data(), 1, data.size(), pipe_) != data.size())
      throw std::runtime_error(fmt::format("could not write to program \"{}\": {}", command_, std::strerror(errno)));
  }
  // Waits for the command; raises when it failed.
  void close() {
    const int status = pclose(std::exchange(pipe_, nullptr));
    if (status != 0) throw std::runtime_error(fmt::format("program \"{}\" failed (status {})", command_, status));
  }

 private:
  std::string command_;
  void (*previous_)(int);
  FILE* pipe_;
};

// A file written by \copy ... to: made at the first data, or at the end of
// an empty copy, so that a COPY the engine refuses leaves the file as it was.
class OutputFile {
 public:
  explicit OutputFile(std::string path) : path_(std::move(path)) {}
  void write(std::string_view data) {
    open();
    if (!file_.write(data.data(), static_cast<std::streamsize>(data.size()))) failed();
  }
  void close() {
    open();
    file_.close();
    if (!file_) failed();
  }

 private:
  void open() {
    if (file_.is_open()) return;
    file_.open(path_, std::ios::binary | std::ios::trunc);
    if (!file_) cannotOpen(path_);
  }
  [[noreturn]] void failed() const {
    throw std::runtime_error(fmt::format("{}: could not write: {}", path_, std::strerror(errno)));
  }
  std::string path_;
  std::ofstream file_;
};

void feedFile(std::FILE* in, CopyInTarget& target, const std::string& name) {
  std::string buffer(kChunkSize, '\0');
  while (const std::size_t read = std::fread(buffer.data(), 1, buffer.size(), in))
    target.write(std::string_view(buffer.data(), read));
  if (std::ferror(in)) throw std::runtime_error(fmt::format("{}: could not read: {}", name, std::strerror(errno)));
}

// The process's standard input up to a line "\." or its end, as psql reads
// pstdin.
void feedStandardInput(CopyInTarget& target) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "\\." || line == "\\.\r") return;
    if (!std::cin.eof()) line.push_back('\n');
    target.write(line);
  }
}

// ---- Data out -----------------------------------------------------------------------

// The records of a query in a format, a row at a time to the sink; the rows.
std::int64_t streamRecords(Korvel& client, const std::string& query, const CopyOptions& options,
                           const std::function<void(std::string_view)>& sink) {
  const CopyRecordWriter writer(options);
  RowStream rows = client.runStream(query);
  const std::vector<std::string>& names = rows.columns()->names();
  // Values are written as the engine's own client shows them (booleans of
  // MySQL and SQLite 1 and 0, byte strings \x and hex digits).
  const std::vector<ColumnFamily> families = rows.columnFamilies();
  const DisplayStyle style = displayStyleFor(client.backendName());
  std::string text;
  if (options.header != CopyHeader::None) {
    writer.appendHeader(text, names);
    sink(text);
  }
  std::int64_t count = 0;
  for (auto row = rows.begin(); row != rows.end(); ++row) {
    text.clear();
    const Value record(rows.row());
    const RowValues values = rowValues(record);
    for (std::size_t i = 0; i < names.size(); ++i) {
      const Value& value = values[i];
      if (isNullValue(value))
        writer.appendField(text, std::nullopt, i, names.size());
      else
        writer.appendField(text, valueText(value, i < families.size() ? families[i] : ColumnFamily::Unknown, style),
                           i, names.size());
    }
    writer.endRecord(text);
    sink(text);
    ++count;
  }
  return count;
}

std::string selectOf(const CopyCommand& command) {
  if (!command.query.empty()) return command.query;
  std::string columns;
  for (const std::string& column : command.columns) columns += (columns.empty() ? "" : ", ") + column;
  return fmt::format("SELECT {} FROM {}", columns.empty() ? "*" : columns, command.relation);
}

std::int64_t copyOutTo(Session& session, const CopyCommand& command,
                       const std::function<void(std::string_view)>& sink) {
  Korvel& client = session.client();
  if (hasServerCopy(client.backendName())) return client.copyOut(serverStatement(command), sink);
  return streamRecords(client, selectOf(command), parseCopyOptions(command.options), sink);
}

void runCopyOut(Session& session, const CopyCommand& command) {
  using E = CopyCommand::Endpoint;
  std::int64_t rows = 0;
  switch (command.endpoint) {
    case E::File: {
      OutputFile file(command.target);
      rows = copyOutTo(session, command, [&](std::string_view data) { file.write(data); });
      file.close();
      break;
    }
    case E::Program: {
      Program program(command.target, "w");
      rows = copyOutTo(session, command, [&](std::string_view data) { program.write(data); });
      program.close();
      break;
    }
    case E::Pstdout:
      session.out().flush();
      rows = copyOutTo(session, command, [](std::string_view data) { std::cout.write(data.data(), data.size()); });
      std::cout.flush();
      break;
    default:
      rows = copyOutTo(session, command, [&](std::string_view data) { session.out().write(data.data(), data.size()); });
      break;
  }
  // Data written to the output is the result; a file's gets the tag, as in psql.
  if (command.endpoint == E::File || command.endpoint == E::Program)
    session.writeStatus("COPY " + std::to_string(rows), rows);
}

std::unique_ptr<CopyInTarget> copyInTarget(Session& session, const CopyCommand& command) {
  Korvel& client = session.client();
  if (hasServerCopy(client.backendName())) return serverCopyIn(client, serverStatement(command));
  return loaderCopyIn(client, command.relation, command.columns, parseCopyOptions(command.options),
                      "COPY " + command.relation);
}

void runCopyIn(Session& session, const CopyCommand& command) {
  using E = CopyCommand::Endpoint;
  // A file that cannot be read starts nothing on the engine.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(nullptr, &std::fclose);
  if (command.endpoint == E::File) {
    file.reset(std::fopen(command.target.c_str(), "rb"));
    if (!file) cannotOpen(command.target);
  }
  std::unique_ptr<CopyInTarget> target = copyInTarget(session, command);
  switch (command.endpoint) {
    case E::Stdin:
      // The data follows in the script, up to "\."; the session hands it on.
      session.beginCopyIn(std::move(target));
      return;
    case E::Pstdin: feedStandardInput(*target); break;
    case E::Program: {
      Program program(command.target, "r");
      feedFile(program.get(), *target, command.target);
      program.close();
      break;
    }
    default: feedFile(file.get(), *target, command.target); break;
  }
  const std::int64_t rows = target->finish();
  session.writeStatus("COPY " + std::to_string(rows), rows);
}

}  // namespace

bool hasServerCopy(std::string_view backend) { return backend == "Postgres" || backend == "ECPG"; }

std::unique_ptr<CopyInTarget> serverCopyIn(Korvel& client, std::string_view statement) {
  return std::make_unique<ServerCopyIn>(client.copyIn(statement));
}

std::unique_ptr<CopyInTarget> loaderCopyIn(Korvel& client, const std::string& table, std::vector<std::string> columns,
                                           CopyOptions options, std::string label) {
  if (columns.empty())
    for (const std::string& name : tableColumns(client, table))
      columns.push_back(quotedName(client.backendName(), name));
  Loader loader = client.load(table, columns);
  return std::make_unique<LoaderCopyIn>(std::move(loader), std::move(columns), std::move(options), std::move(label));
}

void runCopyCommand(Session& session, const std::string& argument) {
  const CopyCommand command = parseCopyCommand(argument);
  if (command.from)
    runCopyIn(session, command);
  else
    runCopyOut(session, command);
}

// ---- sqlite3's .import ------------------------------------------------------------

namespace {

struct ImportCommand {
  bool csv = false;
  std::size_t skip = 0;
  std::string schema, file, table;
};

ImportCommand parseImportCommand(const std::string& argument, bool csvMode) {
  ImportCommand command;
  command.csv = csvMode;
  std::vector<std::string> words;
  std::size_t pos = 0;
  while ((pos = argument.find_first_not_of(" \t", pos)) != std::string::npos) {
    // A '"..."' word keeps its spaces, as sqlite3 reads it.
    if (argument[pos] == '"' || argument[pos] == '\'') {
      const std::size_t end = argument.find(argument[pos], pos + 1);
      if (end == std::string::npos) throw std::runtime_error("unterminated quote in .import");
      words.push_back(argument.substr(pos + 1, end - pos - 1));
      pos = end + 1;
      continue;
    }
    const std::size_t end = std::min(argument.find_first_of(" \t", pos), argument.size());
    words.push_back(argument.substr(pos, end - pos));
    pos = end;
  }
  std::vector<std::string> names;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    auto value = [&] {
      if (i + 1 >= words.size()) throw std::runtime_error(fmt::format("option {} needs a value", word));
      return words[++i];
    };
    if (word == "--csv")
      command.csv = true;
    else if (word == "--ascii")
      throw std::runtime_error(".import --ascii is not supported; use --csv");
    else if (word == "--skip")
      command.skip = static_cast<std::size_t>(std::stoul(value()));
    else if (word == "--schema")
      command.schema = value();
    else if (word.size() > 1 && word[0] == '-' && names.empty())
      throw std::runtime_error(fmt::format("unknown option: {}", word));
    else
      names.push_back(word);
  }
  if (names.size() != 2) throw std::runtime_error("Usage: .import [--csv] [--skip N] [--schema S] FILE TABLE");
  command.file = names[0];
  command.table = names[1];
  return command;
}

// Reads the records of an .import: the first gives the new table's columns
// when it does not exist (as sqlite3 makes it: a TEXT column for each), the
// rest go through the loader. A record short of fields gets NULLs, one with
// more loses the extra ones, each with sqlite3's warning.
class ImportTarget final : public CopyInTarget {
 public:
  ImportTarget(Korvel& client, const ImportCommand& command, CopyOptions options)
      : client_(client),
        file_(command.file),
        table_(command.schema.empty() ? quotedName(client.backendName(), command.table)
                                      : quotedName(client.backendName(), command.schema) + "." +
                                            quotedName(client.backendName(), command.table)),
        skip_(command.skip),
        reader_(std::move(options), [this](std::span<const CopyField> fields, std::size_t line) { take(fields, line); }) {
    try {
      columns_ = tableColumns(client_, table_);
    } catch (const SQLConnectionException&) {
      throw;
    } catch (const SQLException&) {
      // No such table: the first record names the columns of a new one.
    }
    if (!columns_.empty()) startLoad();
  }

  void write(std::string_view data) override {
    try {
      reader_.feed(data);
    } catch (const CopyDataError& error) {
      throw std::runtime_error(fmt::format("{}:{}: {}", file_, error.line(), error.what()));
    }
  }

  std::int64_t finish() override {
    try {
      reader_.finish();
    } catch (const CopyDataError& error) {
      throw std::runtime_error(fmt::format("{}:{}: {}", file_, error.line(), error.what()));
    }
    return loader_ ? loader_->finish() : 0;
  }

 private:
  void take(std::span<const CopyField> fields, std::size_t line) {
    if (skip_ > 0) {
      --skip_;
      return;
    }
    if (!loader_) return createTable(fields);
    if (fields.size() != columns_.size())
      std::cerr << fmt::format("{}:{}: expected {} columns but found {} - {}\n", file_, line, columns_.size(),
                               fields.size(), fields.size() < columns_.size() ? "filling the rest with NULL" : "extras ignored");
    for (std::size_t i = 0; i < row_.size(); ++i)
      row_[i] = i < fields.size() && !fields[i].null ? Value::textUnchecked(fields[i].text) : Value::null();
    loader_->writeRow(row_);
  }

  // The statement as sqlite3 writes it, so that the schema reads the same.
  void createTable(std::span<const CopyField> header) {
    std::string definition;
    for (const CopyField& field : header) {
      definition += fmt::format("{}{} TEXT", definition.empty() ? "" : ", ", quotedName(client_.backendName(), field.text));
      columns_.push_back(field.text);
    }
    if (columns_.empty()) throw std::runtime_error(fmt::format("{}: empty file", file_));
    client_.execute(fmt::format("CREATE TABLE {}(\n{})", table_, definition));
    startLoad();
  }

  void startLoad() {
    std::vector<std::string> names;
    for (const std::string& column : columns_) names.push_back(quotedName(client_.backendName(), column));
    loader_.emplace(client_.load(table_, std::move(names)));
    row_.resize(columns_.size());
  }

  Korvel& client_;
  std::string file_, table_;
  std::size_t skip_;
  CopyRecordReader reader_;
  std::vector<std::string> columns_;
  std::optional<Loader> loader_;
  std::vector<Value> row_;
};

}  // namespace

void runImportCommand(Session& session, const std::string& argument) {
  const ImportCommand command = parseImportCommand(argument, session.format() == OutputFormat::Csv);
  // sqlite3 reads CSV either way; outside csv mode fields are split by list
  // mode's '|'. Every field is a text: an empty one stays empty.
  CopyOptions options = CopyOptions::of(CopyFormat::Csv);
  if (!command.csv) options.delimiter = '|';
  options.null.reset();
  options.endMarker = false;
  const bool fromProgram = !command.file.empty() && command.file[0] == '|';
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(nullptr, &std::fclose);
  if (!fromProgram) {
    file.reset(std::fopen(command.file.c_str(), "rb"));
    if (!file) throw std::runtime_error(fmt::format("cannot open \"{}\"", command.file));
  }
  ImportTarget target(session.client(), command, options);
  if (fromProgram) {
    Program program(command.file.substr(1), "r");
    feedFile(program.get(), target, command.file);
    program.close();
  } else {
    feedFile(file.get(), target, command.file);
  }
  target.finish();
}

// ---- sqlite3's .mode and .headers ---------------------------------------------------

void runModeCommand(Session& session, const std::string& argument) {
  DisplaySettings display = session.display();
  if (argument.empty()) {
    const OutputFormat format = session.format();
    const std::string_view name = format == OutputFormat::Csv    ? "csv"
                                  : format == OutputFormat::Json ? "json"
                                  : format == OutputFormat::Table ? "table"
                                  : display.fieldSeparator == "\t" ? "tabs"
                                                                   : "list";
    session.writeLine(fmt::format("current output mode: {}", name));
    return;
  }
  struct Mode {
    std::string_view name;
    OutputFormat format;
    std::string_view separator;  // unaligned only
  };
  static const Mode kModes[] = {{"csv", OutputFormat::Csv, ""},          {"json", OutputFormat::Json, ""},
                                {"table", OutputFormat::Table, ""},      {"box", OutputFormat::Table, ""},
                                {"column", OutputFormat::Table, ""},     {"list", OutputFormat::Unaligned, "|"},
                                {"tabs", OutputFormat::Unaligned, "\t"}};
  for (const Mode& mode : kModes) {
    if (argument != mode.name) continue;
    if (!mode.separator.empty()) {
      display.fieldSeparator = mode.separator;
      session.setDisplay(display);
    }
    session.setFormat(mode.format);
    return;
  }
  throw std::runtime_error(
      fmt::format("korvel has no mode \"{}\"; it has csv, json, list, tabs, table (box, column)", argument));
}

void runHeadersCommand(Session& session, const std::string& argument) {
  DisplaySettings display = session.display();
  if (argument == "on" || argument == "1" || argument == "yes")
    display.tuplesOnly = false;
  else if (argument == "off" || argument == "0" || argument == "no")
    display.tuplesOnly = true;
  else
    throw std::runtime_error("Usage: .headers on|off");
  session.setDisplay(display);
}

std::string localInfileHint(const std::exception& error) {
  // 4166: the server's "disabled the local infile capability", as the client
  // offers none without --local-infile; else the client's own refusal of a
  // file it was not given.
  constexpr std::int32_t kLocalInfileDisabled = 4166;
  const auto* engineError = dynamic_cast<const SQLException*>(&error);
  if (!engineError) return {};
  if (engineError->errorNumber() != kLocalInfileDisabled &&
      engineError->reason().find("LOAD DATA LOCAL: the server asked for") == std::string::npos)
    return {};
  return "korvel: --local-infile=PATH lets the server read that file, or the files under that directory\n";
}

}  // namespace korvel::cli
