// Streams of rows (korvel/stream.h).
#include "korvel/stream.h"

#include <vector>

#include "korvel/exception.h"
#include "korvel/format.h"

namespace korvel {

namespace detail {

void throwColumnCountMismatch(std::size_t columns, std::size_t types) {
  throw InvalidArgumentException(format("The query gives %u column%s, but the stream reads %u",
                                        static_cast<unsigned>(columns), columns == 1 ? "" : "s",
                                        static_cast<unsigned>(types)));
}

}  // namespace detail

void raiseStreamOfDisconnectedClient(const Value& statement, const std::optional<std::string>& client) {
  throw SQLConnectionException(format("The stream of %@ cannot go on: its client '%@' disconnected while it was open",
                                      statement, client));
}

// Column names and families are read once; a single KeySet is shared by every row record.
RowStream::RowStream(std::unique_ptr<RowCursor> cursor, std::unique_lock<std::recursive_mutex> lock)
    : cursor_(std::move(cursor)), lock_(std::move(lock)) {
  std::vector<std::string> names;
  names.reserve(cursor_->columnCount());
  families_.reserve(cursor_->columnCount());
  for (std::size_t i = 0; i < cursor_->columnCount(); ++i) {
    names.emplace_back(cursor_->columnName(i));
    families_.push_back(cursor_->columnFamily(i));
  }
  keys_ = makeRef<KeySet>(std::move(names));
}

RowStream::~RowStream() { close(); }

// The row and cursor are released before the lock is given up, so the cursor is destroyed while
// the client is still locked.
void RowStream::close() noexcept {
  row_ = Ref<Record>();
  cursor_.reset();
  if (lock_.owns_lock()) lock_.unlock();
}

RowStream::iterator RowStream::begin() { return cursor_ && advance() ? iterator(this) : end(); }

// At the end the command tag and affected row count are kept. values_ is reused across rows, and
// Record::make moves the values out of it each time.
bool RowStream::advance() {
  if (!cursor_->next()) {
    row_ = Ref<Record>();
    tag_ = cursor_->commandTag();
    affected_ = cursor_->affectedRows();
    return false;
  }
  const std::size_t count = keys_->size();
  values_.resize(count);
  for (std::size_t i = 0; i < count; ++i) values_[i] = cursor_->value(i);
  row_ = Record::make(values_.data(), count, keys_);
  return true;
}

}  // namespace korvel
