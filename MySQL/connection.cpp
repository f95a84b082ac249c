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
  if (setting.port < 0 || setting.port > 65535) {
    connectFailed(*database(), format("port %d is out of range", setting.port));
    return false;
  }
  extra.reset(mysql_init(nullptr));
  if (!extra) {
    connectFailed(*database(), "the client library could not allocate a connection handle");
    return false;
  }
  mysql_options(extra.get(), MYSQL_SET_CHARSET_NAME, kCharacterSet);
  // The library would send any file a server asks for; only the files the
  // configuration names may go.
  mysql::configureLocalInfile(extra.get(), config().localInfile);
  // The configured bound on an attempt; 0 leaves it to the library (none).
  if (config().connectTimeout > 0) {
    const auto seconds = static_cast<unsigned>(config().connectTimeout);
    mysql_options(extra.get(), MYSQL_OPT_CONNECT_TIMEOUT, &seconds);
  }
  if (!mysql_real_connect(extra.get(), setting.host ? setting.host->c_str() : nullptr, user()->c_str(),
                          password()->c_str(), setting.name.c_str(), static_cast<unsigned>(setting.port),
                          nullptr, CLIENT_MULTI_STATEMENTS)) {
    connectFailed(*database(), mysql_error(extra.get()));
    return false;
  }
  if (!setUpSession(*database())) return false;
  threadId_.store(mysql_thread_id(extra.get()));
  setConnected(true);
  if (debugging()) debug("Connected to '%@'", name());
  return true;
}

// The session settings every connection needs before anything runs on it;
// a connection that cannot have them is closed again.
bool KorvelMySQL::setUpSession(const std::string& shownDatabase) {
  if (mysql_real_query(extra.get(), kSessionSetUp.data(), kSessionSetUp.size()) == 0) return true;
  connectFailed(shownDatabase, mysql_error(extra.get()));
  return false;
}

// Logs the failure whatever the debugging level, keeps the reason for the
// "Unable to connect" exception, and closes the handle (mysql_close frees it).
void KorvelMySQL::connectFailed(const std::string& shownDatabase, const std::string& reason) {
  debug("Error connecting to '%@' (%@) - %s", name(), shownDatabase, reason);
  setConnectError(reason);
  // Access denied to a client that sent an empty password: the server wants one.
  setConnectNeedsPassword(extra && mysql_errno(extra.get()) == ER_ACCESS_DENIED_ERROR && password() &&
                          password()->empty());
  extra.reset();
}

bool KorvelMySQL::cancel() {
  const unsigned long thread = threadId_.load();
  if (thread == 0 || !database() || !user() || !password()) return false;
  const mysql::DatabaseSetting setting = mysql::splitDatabaseSetting(*database());
  mysql::Handle killer(mysql_init(nullptr));
  if (!killer) throw SQLException("Unable to cancel: the client library could not allocate a connection handle");
  if (config().connectTimeout > 0) {
    const auto seconds = static_cast<unsigned>(config().connectTimeout);
    mysql_options(killer.get(), MYSQL_OPT_CONNECT_TIMEOUT, &seconds);
  }
  const std::string kill = "KILL QUERY " + std::to_string(thread);
  if (!mysql_real_connect(killer.get(), setting.host ? setting.host->c_str() : nullptr, user()->c_str(),
                          password()->c_str(), setting.name.c_str(), static_cast<unsigned>(setting.port), nullptr,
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
