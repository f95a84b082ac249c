/*
 * Builds exceptions from a name, a reason and a user-information value, and fixes their message
 * text once at construction. The accessors read single entries from that user information, so any
 * exception without the entry yields what the shared empty value gives. Exception::raise turns a
 * name into a throw of the matching subclass, falling back to the base type for any other name.
 */
#include "korvel/exception.h"

namespace korvel {

Exception::Exception(std::string name, std::string reason, Value userInfo)
    : name_(std::move(name)), reason_(std::move(reason)), userInfo_(std::move(userInfo)) {
  // Stored here so that what() hands back a pointer valid as long as the exception; name
  // "SQLException" with reason "timeout" gives "SQLException: timeout".
  what_ = description();
}

Exception::~Exception() = default;
SQLException::~SQLException() = default;
SQLConnectionException::~SQLConnectionException() = default;
InternalInconsistencyException::~InternalInconsistencyException() = default;
InvalidArgumentException::~InvalidArgumentException() = default;

const char* Exception::what() const noexcept { return what_.c_str(); }

std::string Exception::description() const { return name_ + ": " + reason_; }

namespace {

// One entry of an exception's user information, or nothing.
const Value& infoEntry(const Value& userInfo, std::string_view key) {
  // Returned by reference when userInfo is not a dictionary, so the static lives past the call.
  static const Value none;
  const Dictionary* info = userInfo.asDictionary();
  return info ? info->get(key) : none;
}

}  // namespace

std::string Exception::sqlState() const { return std::string(infoEntry(userInfo_, kSQLStateKey).text()); }

std::int32_t Exception::errorNumber() const {
  // The 64-bit entry is narrowed to 32 bits by the cast.
  return static_cast<std::int32_t>(infoEntry(userInfo_, kErrorNumberKey).asInt64());
}

std::string Exception::engineMessage() const { return std::string(infoEntry(userInfo_, kMessageKey).text()); }

std::int32_t Exception::position() const {
  return static_cast<std::int32_t>(infoEntry(userInfo_, kPositionKey).asInt64());
}

// Every path throws; the four known names are compared in turn, and any other name keeps its own
// text on a base Exception.
void Exception::raise(std::string_view name, std::string reason, Value userInfo) {
  if (name == kSQLConnectionException) throw SQLConnectionException(std::move(reason), std::move(userInfo));
  if (name == kSQLException) throw SQLException(std::move(reason), std::move(userInfo));
  if (name == kNSInternalInconsistencyException)
    throw InternalInconsistencyException(std::move(reason), std::move(userInfo));
  if (name == kNSInvalidArgumentException) throw InvalidArgumentException(std::move(reason), std::move(userInfo));
  throw Exception(std::string(name), std::move(reason), std::move(userInfo));
}

}  // namespace korvel
