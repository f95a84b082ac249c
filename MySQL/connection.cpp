// Connection lifecycle of KorvelMySQL: connecting and the session set-up
// every connection gets, disconnecting, the server's status flags, teardown.
#include <mysql.h>
#include <mysqld_error.h>

#include "KorvelMySQL.h"
#include "database_setting.h"
#include "local_infile.h"
#include "korvel/module.h"

namespace korvel {

namespace mysql {

void HandleCloser::operator()(st_mysql* handle) const noexcept { mysql_close(handle); }
void ResultFreer::operator()(st_mysql_res* result) const noexcept { mysql_free_result(result); }

}  // namespace mysql

namespace {

// "utf8" is the 3-byte utf8mb3 in this library: a 4-byte character (an
// emoji) would be refused or stored as "?". utf8mb4 is all of UTF-8.
constexpr const char* kCharacterSet = "utf8mb4";

// TIMESTAMP texts are in the session's zone; read as UTC and written as UTC,
// they keep their instant only when the session's zone is UTC.
constexpr std::string_view kSessionSetUp = "SET time_zone = '+00:00'";

}  // namespace

KorvelMySQL::KorvelMySQL(KorvelConfig config) : Korvel(std::move(config)) {}

KorvelMySQL::~KorvelMySQL() { disconnect(); }

bool KorvelMySQL::backendConnect() {
  if (connected()) return true;
  if (!hasUserPasswordAndDatabase()) return false;
  purgeConnections();
  const mysql::DatabaseSetting setting = mysql::splitDatabaseSetting(*database());
  if (debugging()) debug("Connect to '%@' as %@", database(), name());
  for (const mysql::Address& address : setting.addresses) {
    if (address.port < 0 || address.port > 65535) {
      connectFailed(*database(), format("port %d is out of range", address.port));
      return false;
    }
  }
  // The hosts in order, beginning with the one to try first (the one after
  // a host whose connection was lost); every attempt has connectTimeout.
  const std::size_t count = setting.addresses.size();
  const std::size_t first = firstHost_ < count ? firstHost_ : 0;
  std::string reasons;
  for (std::size_t tried = 0; tried < count; ++tried) {
    const std::size_t index = (first + tried) % count;
    const std::string host = mysql::describe(setting.addresses[index]);
    if (count > 1 && debugging()) debug("Trying %s for '%@'", host, name());
    std::string reason;
    if (connectTo(setting.name, setting.addresses[index], reason)) {
      firstHost_ = index;
      connectedHost_.store(index);
      threadId_.store(mysql_thread_id(extra.get()));
      setConnected(true);
      if (debugging()) debug("Connected to '%@'", name());
      return true;
    }
    // One host's failure is its own message; a list names each host.
    reasons += (reasons.empty() ? "" : "; ") + (count > 1 ? host + ": " + reason : reason);
  }
  connectFailed(*database(), reasons);
  return false;
}

// A fresh handle connected to one server, with the options every
// connection has and the session set up (a connection that cannot have its
// session settings is closed again); on failure `reason` says why, no
// handle is kept, and lastErrno_ holds the library's error number.
bool KorvelMySQL::connectTo(const std::string& databaseName, const mysql::Address& address, std::string& reason) {
  extra.reset(mysql_init(nullptr));
  if (!extra) {
    reason = "the client library could not allocate a connection handle";
    lastErrno_ = 0;
    return false;
  }
  mysql_options(extra.get(), MYSQL_SET_CHARSET_NAME, kCharacterSet);
  // The library would send any file a server asks for; only the files the
  // configuration names may go.
  mysql::configureLocalInfile(extra.get(), config().localInfile);
  applyTimeouts(extra.get());
  const char* host = address.host ? address.host->c_str() : nullptr;
  if (mysql_real_connect(extra.get(), host, user()->c_str(), password()->c_str(), databaseName.c_str(),
                         static_cast<unsigned>(address.port), nullptr, CLIENT_MULTI_STATEMENTS) &&
      mysql_real_query(extra.get(), kSessionSetUp.data(), kSessionSetUp.size()) == 0)
    return true;
  reason = mysql_error(extra.get());
  lastErrno_ = mysql_errno(extra.get());
  extra.reset();
  return false;
}

// The configured bounds: connectTimeout on an attempt, readTimeout on each
// wait for the server (and on each write to it). 0 leaves a bound to the
// library, which has none.
void KorvelMySQL::applyTimeouts(st_mysql* handle) const {
  if (config().connectTimeout > 0) {
    const auto seconds = static_cast<unsigned>(config().connectTimeout);
    mysql_options(handle, MYSQL_OPT_CONNECT_TIMEOUT, &seconds);
  }
  if (config().readTimeout > 0) {
    const auto seconds = static_cast<unsigned>(config().readTimeout);
    mysql_options(handle, MYSQL_OPT_READ_TIMEOUT, &seconds);
    mysql_options(handle, MYSQL_OPT_WRITE_TIMEOUT, &seconds);
  }
}

void KorvelMySQL::hostLost() noexcept {
  // A node that went away is tried last: the next connection starts with
  // the host after it, so that a cluster's next live node answers without
  // waiting for the lost one's connectTimeout first.
  firstHost_ = connectedHost_.load() + 1;
}

// Logs the failure whatever the debugging level and keeps the reason for
// the "Unable to connect" exception.
void KorvelMySQL::connectFailed(const std::string& shownDatabase, const std::string& reason) {
  debug("Error connecting to '%@' (%@) - %s", name(), shownDatabase, reason);
  setConnectError(reason);
  // Access denied to a client that sent an empty password: the server wants one.
  setConnectNeedsPassword(lastErrno_ == ER_ACCESS_DENIED_ERROR && password() && password()->empty());
  lastErrno_ = 0;
  extra.reset();
}

bool KorvelMySQL::cancel() {
  const unsigned long thread = threadId_.load();
  if (thread == 0 || !database() || !user() || !password()) return false;
  const mysql::DatabaseSetting setting = mysql::splitDatabaseSetting(*database());
  // The server the running statement is on: a thread id means nothing on
  // another node of a cluster.
  const std::size_t index = connectedHost_.load();
  if (index >= setting.addresses.size()) return false;
  const mysql::Address& address = setting.addresses[index];
  mysql::Handle killer(mysql_init(nullptr));
  if (!killer) throw SQLException("Unable to cancel: the client library could not allocate a connection handle");
  applyTimeouts(killer.get());
  const std::string kill = "KILL QUERY " + std::to_string(thread);
  if (!mysql_real_connect(killer.get(), address.host ? address.host->c_str() : nullptr, user()->c_str(),
                          password()->c_str(), setting.name.c_str(), static_cast<unsigned>(address.port), nullptr,
                          0) ||
      mysql_real_query(killer.get(), kill.data(), kill.size()) != 0)
    throw SQLException(format("Unable to cancel the statement of '%@': %s", name(), mysql_error(killer.get())));
  return true;
}

void KorvelMySQL::backendDisconnect() {
  if (!connected()) return;
  try {
    // A stream still open (disconnect called in its loop) gives way first,
    // so that the rollback finds the connection in step.
    if (stream_) {
      abandonStream();
      discardResults();
    }
    if (isInTransaction()) rollback();
    if (debugging()) debug("Disconnecting client %@", clientName());
    extra.reset();
    if (debugging()) debug("Disconnected client %@", clientName());
  } catch (...) {
    // A failed rollback (the connection already lost) leaves the handle
    // open; closing it here keeps its socket from leaking, and closes it
    // exactly once.
    extra.reset();
    logDisconnectError(std::current_exception());
  }
  threadId_.store(0);
  setConnected(false);
}

unsigned KorvelMySQL::serverStatus() const {
  unsigned status = 0;
  if (extra) mariadb_get_infov(extra.get(), MARIADB_CONNECTION_SERVER_STATUS, &status);
  return status;
}

bool KorvelMySQL::backendInTransaction() const { return (serverStatus() & SERVER_STATUS_IN_TRANS) != 0; }

bool KorvelMySQL::noBackslashEscapes() const {
  auto guard = lock();
  // Only the session knows its sql_mode; a text quoted for a guessed mode
  // could end its literal early on the real one. Connecting is not a change
  // of the client's observable state, so it is allowed in this const reader.
  if (!connected() && !const_cast<KorvelMySQL*>(this)->connect()) {
    const std::string cause = lastConnectError();
    throw SQLConnectionException(format("Unable to connect to '%@' to read its quoting mode%s%@", name(),
                                        cause.empty() ? "" : ": ", cause));
  }
  return (serverStatus() & SERVER_STATUS_NO_BACKSLASH_ESCAPES) != 0;
}

}  // namespace korvel

KORVEL_MODULE(korvel::KorvelMySQL)
