/// @file
/// Exceptions.
///
/// Every failure Korvel reports is an `Exception`: a name, a reason and
/// optional user information. Handlers may compare names (the names below are
/// fixed texts that stay stable), or catch by C++ type:
///
///   try { client.execute("..."); }
///   catch (const korvel::SQLConnectionException& e) { /* connection lost */ }
///   catch (const korvel::SQLException& e)           { /* statement failed */ }
///
/// SQLConnectionException derives from SQLException, so catch it first when
/// the two need different handling.
#pragma once
/// The destructors are defined out of line so that each type has one home in
/// the host library: modules loaded at run time then catch the same types.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "korvel/value.h"

namespace korvel {

/// The name of SQLException.
inline constexpr std::string_view kSQLException = "SQLException";
/// The name of SQLConnectionException.
inline constexpr std::string_view kSQLConnectionException = "SQLConnectionException";
/// The name of InternalInconsistencyException.
inline constexpr std::string_view kNSInternalInconsistencyException = "NSInternalInconsistencyException";
/// The name of InvalidArgumentException.
inline constexpr std::string_view kNSInvalidArgumentException = "NSInvalidArgumentException";

/// User-information keys of engine errors. kSQLStateKey: the five-character
/// SQLSTATE the engine gave (PostgreSQL, ECPG, MySQL), a text, such as
/// "23505" (unique violation), "40001" (serialization failure), "25006"
/// (read-only transaction) or "57P01" (administrator shutdown); or "08007"
/// (transaction resolution unknown), which Korvel::transaction gives a COMMIT
/// whose reply was lost.
inline constexpr std::string_view kSQLStateKey = "SQLSTATE";
/// User-information key of the engine's own error number, an int32: MySQL's
/// error number (1213 deadlock), SQLite's extended result code (5
/// SQLITE_BUSY, "database is locked").
inline constexpr std::string_view kErrorNumberKey = "ErrorNumber";
/// User-information key of engine errors: the engine's own text of the error
/// as its own client prints it, without Korvel's "Error executing STATEMENT:"
/// around it, a text. PostgreSQL: the severity, the message and its DETAIL,
/// HINT and CONTEXT lines, with an excerpt of the caller's statement at the
/// error's position where the server gave one ("LINE 2: ..." and a caret);
/// ECPG, MySQL and SQLite: the message.
inline constexpr std::string_view kMessageKey = "Message";
/// User-information key of engine errors: where in the caller's statement
/// the engine located the error, as the number of the character there,
/// counted from 1 (PostgreSQL, SQLite), an int32. Absent when the engine gave
/// no position, or one outside the caller's text.
inline constexpr std::string_view kPositionKey = "Position";

/// A failure: a name (one of the names above, or another fixed text), a
/// reason for people, and optional user information.
class Exception : public std::exception {
 public:
  /// An exception of that name; `userInfo` is a dictionary or nothing.
  Exception(std::string name, std::string reason, Value userInfo = {});
  /// The fixed name, for handlers that compare names.
  const std::string& name() const noexcept { return name_; }
  /// What went wrong, in the engine's or the host's words.
  const std::string& reason() const noexcept { return reason_; }
  /// A dictionary or nothing.
  const Value& userInfo() const noexcept { return userInfo_; }
  /// "NAME: REASON", the text form used by `%@` in messages.
  std::string description() const;
  /// The engine's SQLSTATE (user information kSQLStateKey), or empty when the
  /// engine gave none.
  std::string sqlState() const;
  /// The engine's error number (user information kErrorNumberKey), or 0.
  std::int32_t errorNumber() const;
  /// The engine's own text of the error (user information kMessageKey), or
  /// empty when the failure is not the engine's.
  std::string engineMessage() const;
  /// The 1-based character position of the error in the caller's statement
  /// (user information kPositionKey), or 0 when there is none.
  std::int32_t position() const;
  /// The description, kept for the life of the exception.
  const char* what() const noexcept override;
  ~Exception() override;

  /// Throws the C++ type that matches the name (a plain Exception for names
  /// that have no type of their own).
  [[noreturn]] static void raise(std::string_view name, std::string reason, Value userInfo = {});

 private:
  std::string name_;
  std::string reason_;
  Value userInfo_;
  std::string what_;
};

/// A statement or engine error.
class SQLException : public Exception {
 public:
  /// An SQLException with that reason.
  explicit SQLException(std::string reason, Value userInfo = {})
      : Exception(std::string(kSQLException), std::move(reason), std::move(userInfo)) {}
  ~SQLException() override;

 protected:
  /// For subclasses, which have names of their own.
  SQLException(std::string name, std::string reason, Value userInfo)
      : Exception(std::move(name), std::move(reason), std::move(userInfo)) {}
};

/// The connection failed or was lost; the client is disconnected by the time
/// this reaches the caller.
class SQLConnectionException : public SQLException {
 public:
  /// An SQLConnectionException with that reason.
  explicit SQLConnectionException(std::string reason, Value userInfo = {})
      : SQLException(std::string(kSQLConnectionException), std::move(reason), std::move(userInfo)) {}
  ~SQLConnectionException() override;
};

/// A broken invariant or misuse of the API (an empty statement, ...).
class InternalInconsistencyException : public Exception {
 public:
  /// An InternalInconsistencyException with that reason.
  explicit InternalInconsistencyException(std::string reason, Value userInfo = {})
      : Exception(std::string(kNSInternalInconsistencyException), std::move(reason), std::move(userInfo)) {}
  ~InternalInconsistencyException() override;
};

/// An argument the operation cannot take.
class InvalidArgumentException : public Exception {
 public:
  /// An InvalidArgumentException with that reason.
  explicit InvalidArgumentException(std::string reason, Value userInfo = {})
      : Exception(std::string(kNSInvalidArgumentException), std::move(reason), std::move(userInfo)) {}
  ~InvalidArgumentException() override;
};

}  // namespace korvel
