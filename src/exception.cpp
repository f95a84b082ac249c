#include "korvel/exception.h"

namespace korvel {

Exception::Exception(std::string name, std::string reason, Value userInfo)
    : name_(std::move(name)), reason_(std::move(reason)), userInfo_(std::move(userInfo)) {
  what_ = description();
}

Exception::~Exception() = default;
SQLException::~SQLException() = default;
SQLConnectionException::~SQLConnectionException() = default;
InternalInconsistencyException::~InternalInconsistencyException() = default;
InvalidArgumentException::~InvalidArgumentException() = default;

const char* Exception::what() const noexcept { return what_.c_str(); }

std::string Exception::description() const { return name_ + ": " + reason_; }

std::string Exception::sqlState() const {
  const Dictionary* info = userInfo_.asDictionary();
  return info ? std::string(info->get(kSQLStateKey).text()) : std::string();
}

std::int32_t Exception::errorNumber() const {
  const Dictionary* info = userInfo_.asDictionary();
  return info ? static_cast<std::int32_t>(info->get(kErrorNumberKey).asInt64()) : 0;
}

std::string Exception::engineMessage() const {
  const Dictionary* info = userInfo_.asDictionary();
  return info ? std::string(info->get(kMessageKey).text()) : std::string();
}

std::int32_t Exception::position() const {
  const Dictionary* info = userInfo_.asDictionary();
  return info ? static_cast<std::int32_t>(info->get(kPositionKey).asInt64()) : 0;
}

void Exception::raise(std::string_view name, std::string reason, Value userInfo) {
  if (name == kSQLConnectionException) throw SQLConnectionException(std::move(reason), std::move(userInfo));
  if (name == kSQLException) throw SQLException(std::move(reason), std::move(userInfo));
  if (name == kNSInternalInconsistencyException)
    throw InternalInconsistencyException(std::move(reason), std::move(userInfo));
  if (name == kNSInvalidArgumentException) throw InvalidArgumentException(std::move(reason), std::move(userInfo));
  throw Exception(std::string(name), std::move(reason), std::move(userInfo));
}

}  // namespace korvel
