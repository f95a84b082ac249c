// Library errors and the connection: raising what the library's error area
// holds, the exported error functions, and connecting and disconnecting the
// client's named library connection.
#include <ecpgerrno.h>
#include <ecpglib.h>
#include <libpq-fe.h>
#include <sqlca.h>

#include <atomic>
#include <cstring>

#include "KorvelECPG.h"
#include "connection_target.h"
#include "ecpg_support.h"
#include "read_watch.h"
#include "korvel/classes.h"
#include "korvel/module.h"
#include "pg_cancel.h"

namespace korvel {

namespace ecpg {

namespace {

// The message of the error area: NUL-terminated within its array, or the
// whole array when the library filled it up.
std::string_view messageOf(const sqlca_t& area) {
  const char* text = area.sqlerrm.sqlerrmc;
  const void* nul = std::memchr(text, '\0', sizeof area.sqlerrm.sqlerrmc);
  return {text, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - text) : sizeof area.sqlerrm.sqlerrmc};
}

}  // namespace

bool connectionGone(const char* connection) {
  if (connection == nullptr) return false;
  PGconn* conn = ECPGget_PGconn(connection);
  return conn == nullptr || PQstatus(conn) == CONNECTION_BAD;
}

void raiseLibraryError(const char* connection) {
  sqlca_t& area = *ECPGget_sqlca();
  const auto code = static_cast<std::int32_t>(area.sqlcode);
  const std::string message(messageOf(area));
  const std::string_view sqlstate(area.sqlstate, sizeof area.sqlstate);
  area.sqlcode = 0;
  processLog("Raising an exception, %d, %s", code, message);
  std::string reason = format("SQL Error: SQLCODE=(%d): %s", code, message);
  // A call whose wait for the server ran out failed because the watchdog
  // closed its connection: the reason says so, whatever libpq made of it.
  const std::string expired = connection ? ReadWatch::expiryNote(ECPGget_PGconn(connection)) : std::string();
  if (!expired.empty()) reason += "\n" + expired;
  auto dictionary = makeRef<Dictionary>(2);
  if (sqlstate.find_first_not_of('\0') != std::string_view::npos)
    dictionary->set(std::string(kSQLStateKey), Value::textFromASCII(sqlstate.substr(0, sqlstate.find('\0'))));
  // The server's message without the library's line number.
  const Value text = Value::text(cutReason(message));
  dictionary->set(std::string(kMessageKey), text.isEmpty() ? Value::textFromLatin1(cutReason(message)) : text);
  Value info(dictionary);
  if (!expired.empty() || isConnectionFailure(sqlstate, message, connectionGone(connection)))
    throw SQLConnectionException(std::move(reason), std::move(info));
  throw SQLException(std::move(reason), std::move(info));
}

void check(const char* connection) {
  if (ECPGget_sqlca()->sqlcode < 0) raiseLibraryError(connection);
}

long lastCode() { return ECPGget_sqlca()->sqlcode; }

void clearError() { ECPGget_sqlca()->sqlcode = 0; }

}  // namespace ecpg

namespace {

// The password of a connection target's options, masked for log lines.
std::string maskedTarget(std::string target) {
  const std::string_view key = "password=";
  for (std::size_t at = target.find(key); at != std::string::npos; at = target.find(key, at + 1)) {
    const std::size_t from = at + key.size();
    const std::size_t to = target.find('&', from);
    target.replace(from, (to == std::string::npos ? target.size() : to) - from, "******");
  }
  return target;
}

// A connection name no other client of this process uses.
std::string uniqueConnectionName() {
  static std::atomic<unsigned long> next{1};
  return "korvel_ecpg_" + std::to_string(next.fetch_add(1));
}

// Every connection gets the same text shapes whatever the server's or the
// role's defaults: ISO dates (a server set to German would write
// 29.02.2024), backslashes plain in string literals, and UTF-8 texts.
constexpr const char* kSessionSettings =
    "SET DateStyle TO ISO; SET standard_conforming_strings TO on; SET client_encoding TO 'UTF8'";

}  // namespace

KorvelECPG::KorvelECPG(KorvelConfig config)
    : Korvel(std::move(config)), canceller_(std::make_unique<pg::Canceller>()) {}

KorvelECPG::~KorvelECPG() { disconnect(); }

const std::string& KorvelECPG::connectionName() const { return connectionName_; }

bool KorvelECPG::backendConnect() {
  if (connected()) return true;
  if (!hasUserPasswordAndDatabase()) return false;
  const bool tavrin = isClassNameRegistered("Tavrin");
  purgeConnections();
  connectionName_ = clientName() && !clientName()->empty() ? *clientName() : uniqueConnectionName();
  try {
    if (tavrin && debugging())
      debug("Connect to '%@' database %s user %s as %s", name(), maskedTarget(*database()), *user(),
            connectionName_);
    if (!openConnection()) return false;
    canceller_->arm(ECPGget_PGconn(connectionName_.c_str()));
    if (tavrin && debugging()) debug("Connected to '%@' (%s)", name(), connectionName_);
  } catch (const Exception& e) {
    debug("Error connecting to '%@' database: %@", name(), e);
    setConnectError(ecpg::cutReason(e.reason()));
    // A connection made before a later step failed is closed again: a
    // half-set-up session would give other text shapes, and the library
    // would refuse the next attempt under the same name.
    if (connected()) closeConnection();
  }
  return connected();
}

// ECPGconnect, then autocommit, the current connection and the session
// settings; each failure raises. True once all of it succeeded.
bool KorvelECPG::openConnection() {
  const char* name = connectionName_.c_str();
  bool bounded = false;
  const std::string target = ecpg::targetWithConnectTimeout(*database(), config().connectTimeout, bounded);
  if (!bounded && config().connectTimeout > 0 && debugging())
    debug("Connect to '%@' without a time limit: its target cannot carry connect_timeout", Korvel::name());
  ecpg::clearError();
  const bool opened = ECPGconnect(ecpg::kLineConnect, ecpg::kCompatPostgres, target.c_str(), user()->c_str(),
                                  password()->c_str(), name, 0);
  ecpg::check(nullptr);
  // The library refuses a second connection under a name it holds without
  // setting an error code; reported here, or the client would take the
  // other connection for its own.
  if (!opened)
    throw SQLException(format("SQL Error: a connection named \"%s\" is open already in this process", name));
  setConnected(true);
  const ecpg::ReadWatch watch(name, config().readTimeout);
  ECPGsetcommit(ecpg::kLineSetCommit, "on", name);
  ecpg::check(name);
  ECPGsetconn(ecpg::kLineSetConnection, name);
  ecpg::check(name);
  ECPGdo(ecpg::kLineSessionSettings, ecpg::kCompatPostgres, 1, name, 0, ECPGst_normal, kSessionSettings, ECPGt_EOIT,
         ECPGt_EORT);
  ecpg::check(name);
  return true;
}

void KorvelECPG::closeConnection() noexcept {
  canceller_->disarm();
  ECPGdisconnect(ecpg::kLineDisconnect, connectionName_.c_str());
  ecpg::clearError();
  setConnected(false);
}

void KorvelECPG::backendDisconnect() {
  if (!connected()) return;
  try {
    if (isInTransaction()) rollback();
    // A rollback that found the connection lost has disconnected already.
    if (!connected()) return;
    if (debugging()) debug("Disconnecting client %@", clientName());
    canceller_->disarm();
    ECPGdisconnect(ecpg::kLineDisconnect, connectionName_.c_str());
    ecpg::check(nullptr);
    if (debugging()) debug("Disconnected client %@", clientName());
  } catch (const Exception& e) {
    debug("Error disconnecting from database (%@): %@", clientName(), e);
    // The library must forget the name, or the next connection would be
    // refused; closing it once more does that when the first close failed
    // before the library let go of it.
    if (ECPGget_PGconn(connectionName_.c_str())) ECPGdisconnect(ecpg::kLineDisconnect, connectionName_.c_str());
    ecpg::clearError();
  }
  setConnected(false);
}

TransactionState KorvelECPG::backendTransactionState() const {
  if (pg::inFailedTransaction(ECPGget_PGconn(connectionName_.c_str()))) return TransactionState::Failed;
  return backendInTransaction() ? TransactionState::Open : TransactionState::Idle;
}

bool KorvelECPG::cancel() {
  std::string reason;
  if (canceller_->cancel(reason)) return true;
  if (reason.empty()) return false;
  throw SQLException(format("Unable to cancel the statement of '%@': %s", name(), reason));
}

bool KorvelECPG::backendInTransaction() const {
  PGconn* conn = ECPGget_PGconn(connectionName_.c_str());
  if (conn == nullptr) return false;
  switch (PQtransactionStatus(conn)) {
    case PQTRANS_ACTIVE:
    case PQTRANS_INTRANS:
    case PQTRANS_INERROR: return true;
    default: return false;
  }
}

}  // namespace korvel

extern "C" __attribute__((visibility("default"))) void SQLErrorHandler() { korvel::ecpg::raiseLibraryError(nullptr); }

extern "C" __attribute__((visibility("default"))) bool SQLOutOfData() {
  return korvel::ecpg::lastCode() == ECPG_NOT_FOUND;
}

KORVEL_MODULE(korvel::KorvelECPG)
