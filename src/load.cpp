// Bulk loads and COPY (korvel/load.h): the host's side, which checks names
// and values and keeps the client's lock while a load is open; the engine's
// side is each backend's RowSink or CopyInChannel.
#include "korvel/load.h"

#include <cctype>

#include "korvel/format.h"
#include "korvel/korvel.h"

namespace korvel {

namespace {

bool startsName(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }
bool continuesName(unsigned char c) { return std::isalnum(c) || c == '_' || c == '$' || c >= 0x80; }

// The length of one quoted name at the start of `text` ("x", `x` or [x], a
// doubled closing quote standing for one), or 0 when none is there.
std::size_t quotedNameLength(std::string_view text) {
  if (text.empty()) return 0;
  const char open = text[0];
  const char close = open == '[' ? ']' : open;
  if (open != '"' && open != '`' && open != '[') return 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '\0') return 0;
    if (text[i] != close) continue;
    if (close != ']' && i + 1 < text.size() && text[i + 1] == close) {
      ++i;
      continue;
    }
    return i > 1 ? i + 1 : 0;  // an empty quoted name is not one
  }
  return 0;
}

// Whether `name` is an SQL name: parts joined by dots (only when `qualified`),
// each a plain name or a quoted one. Anything else might carry SQL.
bool isSQLName(std::string_view name, bool qualified) {
  std::size_t pos = 0;
  for (;;) {
    const std::string_view rest = name.substr(pos);
    std::size_t length = quotedNameLength(rest);
    if (length == 0 && !rest.empty() && startsName(static_cast<unsigned char>(rest[0]))) {
      length = 1;
      while (length < rest.size() && continuesName(static_cast<unsigned char>(rest[length]))) ++length;
    }
    if (length == 0) return false;
    pos += length;
    if (pos == name.size()) return true;
    if (!qualified || name[pos] != '.') return false;
    ++pos;
  }
}

void checkName(std::string_view name, bool qualified, std::string_view what) {
  if (!isValidUTF8(name) || !isSQLName(name, qualified))
    throw InvalidArgumentException(
        format("%s %@ is not an SQL name (write it as a statement would: fruit, shop.fruit, \"Order Items\")",
               std::string(what), Value::textFromLatin1(name)));
}

// Ends the client's "a load is open" flag when the load or COPY ends.
void close(std::shared_ptr<bool>& open) noexcept {
  if (open) *open = false;
  open.reset();
}

}  // namespace

// ---- CopyIn ---------------------------------------------------------------------

CopyIn::CopyIn(std::unique_ptr<CopyInChannel> channel, std::unique_lock<std::recursive_mutex> lock,
               std::shared_ptr<bool> open)
    : channel_(std::move(channel)), lock_(std::move(lock)), open_(std::move(open)) {}

CopyIn& CopyIn::operator=(CopyIn&& other) noexcept {
  if (this != &other) {
    abort();
    channel_ = std::move(other.channel_);
    lock_ = std::move(other.lock_);
    open_ = std::move(other.open_);
  }
  return *this;
}

CopyIn::~CopyIn() { abort(); }

void CopyIn::abort() noexcept {
  // The channel's destructor aborts the COPY; then the client is free again.
  channel_.reset();
  close(open_);
  if (lock_.owns_lock()) lock_.unlock();
}

void CopyIn::write(std::string_view data) {
  if (!channel_) throw InternalInconsistencyException("The COPY has ended: nothing more can be written");
  try {
    channel_->write(data);
  } catch (...) {
    abort();
    throw;
  }
}

std::int64_t CopyIn::finish() {
  if (!channel_) throw InternalInconsistencyException("The COPY has ended already");
  try {
    const std::int64_t rows = channel_->finish();
    abort();  // nothing left to abort: this only lets the client go
    return rows;
  } catch (...) {
    abort();
    throw;
  }
}

// ---- Loader ---------------------------------------------------------------------

Loader::Loader(std::unique_ptr<RowSink> sink, LoadTarget target, std::unique_lock<std::recursive_mutex> lock,
               std::shared_ptr<bool> open)
    : sink_(std::move(sink)), target_(std::move(target)), lock_(std::move(lock)), open_(std::move(open)) {}

Loader& Loader::operator=(Loader&& other) noexcept {
  if (this != &other) {
    abort();
    sink_ = std::move(other.sink_);
    target_ = std::move(other.target_);
    lock_ = std::move(other.lock_);
    open_ = std::move(other.open_);
    rows_ = other.rows_;
  }
  return *this;
}

Loader::~Loader() { abort(); }

void Loader::abort() noexcept {
  sink_.reset();  // takes the load back
  close(open_);
  if (lock_.owns_lock()) lock_.unlock();
}

void Loader::badValue(std::size_t column, const InvalidArgumentException& e) const {
  const std::string name = column < target_.columns.size() ? target_.columns[column] : std::to_string(column + 1);
  throw InvalidArgumentException(format("Row %u of the load into %s, column %s: %s",
                                        static_cast<unsigned long long>(rows_ + 1), target_.table, name, e.reason()));
}

void Loader::writeRow(std::span<const Value> row) {
  std::vector<Value> values(row.size());
  for (std::size_t column = 0; column < row.size(); ++column) {
    try {
      values[column] = toParameter(row[column], column + 1);
    } catch (const InvalidArgumentException& e) {
      badValue(column, e);
    }
  }
  send(values);
}

void Loader::send(std::span<const Value> row) {
  if (!sink_) throw InternalInconsistencyException(format("The load into %s has ended", target_.table));
  if (row.size() != target_.columns.size())
    throw InvalidArgumentException(format("Row %u of the load into %s has %u values for %u columns",
                                          static_cast<unsigned long long>(rows_ + 1), target_.table,
                                          static_cast<unsigned>(row.size()),
                                          static_cast<unsigned>(target_.columns.size())));
  try {
    sink_->writeRow(row);
    ++rows_;
  } catch (const InvalidArgumentException& e) {
    // A value the engine's form cannot hold: refused before anything of the
    // row was written, so the load goes on.
    throw InvalidArgumentException(format("Row %u of the load into %s: %s",
                                          static_cast<unsigned long long>(rows_ + 1), target_.table, e.reason()));
  } catch (...) {
    abort();
    throw;
  }
}

std::int64_t Loader::finish() {
  if (!sink_) throw InternalInconsistencyException(format("The load into %s has ended already", target_.table));
  try {
    const std::int64_t rows = sink_->finish();
    abort();  // committed: this only lets the client go
    return rows;
  } catch (...) {
    abort();
    throw;
  }
}

// ---- The client's side -------------------------------------------------------

void Korvel::refuseWhileLoading() const {
  if (*loading_)
    throw InternalInconsistencyException(
        format("A load or COPY of '%@' is still open: finish it before running anything else", name()));
}

Loader Korvel::load(std::string_view table, std::vector<std::string> columns) {
  checkName(table, true, "Table");
  if (columns.empty()) throw InvalidArgumentException(format("The load into %s names no columns", std::string(table)));
  for (const std::string& column : columns) checkName(column, false, "Column");
  auto held = lock();
  refuseWhileLoading();
  LoadTarget target{std::string(table), std::move(columns)};
  std::unique_ptr<RowSink> sink = backendLoad(target);
  *loading_ = true;
  return Loader(std::move(sink), std::move(target), std::move(held), loading_);
}

CopyIn Korvel::copyIn(std::string_view copyStatement) {
  const Value statement = copyStatementText(copyStatement);
  auto held = lock();
  refuseWhileLoading();
  std::unique_ptr<CopyInChannel> channel = backendCopyIn(statement);
  *loading_ = true;
  return CopyIn(std::move(channel), std::move(held), loading_);
}

std::int64_t Korvel::copyOut(std::string_view copyStatement, const std::function<void(std::string_view)>& sink) {
  const Value statement = copyStatementText(copyStatement);
  auto held = lock();
  refuseWhileLoading();
  // The sink may not run statements of this client while the data comes.
  *loading_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{*loading_};
  return backendCopyOut(statement, sink);
}

std::unique_ptr<RowSink> Korvel::backendLoad(const LoadTarget&) { unsupported("backendLoad"); }

std::unique_ptr<CopyInChannel> Korvel::backendCopyIn(const Value&) { unsupported("backendCopyIn"); }

std::int64_t Korvel::backendCopyOut(const Value&, const std::function<void(std::string_view)>&) {
  unsupported("backendCopyOut");
}

}  // namespace korvel
