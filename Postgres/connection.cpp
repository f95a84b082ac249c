// Connection lifecycle of KorvelPostgres: the module statics, connecting
// with the set-up every connection gets, disconnecting, options, teardown.
#include <libpq-fe.h>

#include <cctype>
#include <cstdlib>

#include "KorvelPostgres.h"
#include "pg_values.h"
#include "connection_string.h"
#include "korvel/module.h"
#include "pg_cancel.h"

namespace korvel {

const char KorvelPostgres::kSessionSettings[] =
    "SET standard_conforming_strings=on;SET escape_string_warning=off;SET DateStyle=ISO;"
    "SET extra_float_digits=3";

namespace postgres {

void ConnectionFinisher::operator()(pg_conn* connection) const noexcept { PQfinish(connection); }
void ResultClearer::operator()(pg_result* result) const noexcept { PQclear(result); }

}  // namespace postgres

KorvelPostgres::KorvelPostgres(KorvelConfig config)
    : Korvel(std::move(config)), canceller_(std::make_unique<pg::Canceller>()), liveness_(std::make_shared<Liveness>()) {
  liveness_->client = this;
  // The class-wide values (null marker, the 47 whole-hour zones) are made
  // once, by the first client.
  (void)pg::nullMarker();
  (void)pg::zones();
}

KorvelPostgres::~KorvelPostgres() {
  {
    // Waits for a watcher call, hand-over or timer using the client now.
    std::unique_lock<std::shared_mutex> guard(liveness_->mutex);
    liveness_->client = nullptr;
  }
  cancelReconnect();
  if (extra) {
    if (connected()) disconnect();
    // disconnect() clears `connected` even when a failed set-up left a
    // handle behind; make sure no handle or watcher outlives the client.
    _backendDisconnected();
    extra.reset();
  }
  // A loop of another thread may be about to call the watcher whose
  // registration just went: the token lives until that loop's current pass
  // is over (operations handed over run after its watchers).
  if (watcherLoop_ && watcherLoop_.get() != RunLoop::current().get())
    watcherLoop_->performLater([token = liveness_]() {});
}

void KorvelPostgres::Liveness::receivedEvent(void* data, RunLoopEventType type, void* extra,
                                             std::string_view mode) {
  std::shared_lock<std::shared_mutex> guard(mutex);
  if (client) client->receivedEvent(data, type, extra, mode);
}

KorvelPostgres::ConnectionRecord& KorvelPostgres::ensureRecord() {
  if (!extra) extra = std::make_unique<ConnectionRecord>();
  return *extra;
}

pg_conn* KorvelPostgres::connection() const noexcept { return extra ? extra->connection.get() : nullptr; }

TransactionState KorvelPostgres::backendTransactionState() const {
  collectFetchAhead();
  if (pg::inFailedTransaction(connection())) return TransactionState::Failed;
  return backendInTransaction() ? TransactionState::Open : TransactionState::Idle;
}

bool KorvelPostgres::backendInTransaction() const {
  collectFetchAhead();
  pg_conn* conn = connection();
  if (!conn) return false;
  const PGTransactionStatusType status = PQtransactionStatus(conn);
  return status == PQTRANS_INTRANS || status == PQTRANS_INERROR;
}

namespace {

constexpr std::string_view kSSLModes[] = {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"};

// The options' "sslmode", or nothing when they give none. Every value was
// checked by setOptions.
std::optional<std::string> sslmodeOf(const Ref<Dictionary>& options) {
  if (!options || !options->contains("sslmode")) return std::nullopt;
  return std::string(options->get("sslmode").text());
}

// libpq's text without its trailing line feed.
std::string trimmed(const char* text) {
  std::string out = text ? text : "";
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  return out;
}

}  // namespace

void KorvelPostgres::setOptions(Ref<Dictionary> options) {
  auto guard = lock();
  Ref<Dictionary> copy;
  if (options) {
    // A mode libpq does not know would fail only at the next connection, far
    // from the mistake; one it knows is passed as it is, so that verify-full
    // never quietly becomes a clear-text connection.
    if (options->contains("sslmode")) {
      const Value& mode = options->get("sslmode");
      bool known = false;
      for (std::string_view m : kSSLModes) known = known || (mode.isText() && mode.text() == m);
      if (!known)
        throw InvalidArgumentException(format(
            "Unknown sslmode %@: use disable, allow, prefer, require, verify-ca or verify-full", mode));
    }
    copy = makeRef<Dictionary>(options->size());
    for (const auto& [key, value] : options->entries()) copy->set(key, value);
  }
  ensureRecord().options = std::move(copy);
}

bool KorvelPostgres::backendConnect() {
  ConnectionRecord& record = ensureRecord();
  if (record.connection) return connected();
  setConnected(false);
  if (!database()) {
    debug("Connect to '%@' with no user/password/database configured", name());
    setConnectError("no user/password/database configured");
    return false;
  }
  postgres::ConnectionSettings settings;
  settings.sslmode = sslmodeOf(record.options);
  purgeConnections();
  settings.database = *database();
  settings.user = user();
  settings.password = password();
  settings.clientName = clientName();
  if (config().connectTimeout > 0) settings.connectTimeout = config().connectTimeout;
  const postgres::ConnectionParameters parameters = postgres::buildConnectionParameters(settings);

  if (debugging()) debug("Connect to '%@' as %@ (%@)", parameters.shown, name(), clientName());
  std::vector<const char*> keywords, values;
  for (std::size_t i = 0; i < parameters.keywords.size(); ++i) {
    keywords.push_back(parameters.keywords[i].c_str());
    values.push_back(parameters.values[i].c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  record.connection.reset(PQconnectdbParams(keywords.data(), values.data(), parameters.expandDatabase ? 1 : 0));
  if (PQstatus(record.connection.get()) != CONNECTION_OK) {
    const std::string reason = parameters.scrub(trimmed(PQerrorMessage(record.connection.get())));
    debug("Error connecting to '%@' (%@) - %s", name(), parameters.shown, reason);
    setConnectError(reason);
    setConnectNeedsPassword(PQconnectionNeedsPassword(record.connection.get()) != 0);
    _backendDisconnected();
    return false;
  }
  record.lastFatal.clear();
  record.lastFatalState.clear();
  record.readTimedOut = false;
  PQsetNoticeReceiver(record.connection.get(), &KorvelPostgres::noticeReceived, this);
  // Bounded waits send without blocking, so that a peer that takes no more
  // bytes cannot hold a call either (wait.h).
  if (config().readTimeout > 0) PQsetnonblocking(record.connection.get(), 1);
  // What PQsetClientEncoding sends, with the wait bounded as every other.
  postgres::PGResult encoding = exec("SET client_encoding TO 'UTF8'");
  if (PQresultStatus(encoding.get()) != PGRES_COMMAND_OK) {
    const std::string reason = parameters.scrub(setupFailure());
    debug("Error setting UTF-8 with '%@' (%@) - %s", name(), parameters.shown, reason);
    setConnectError(reason);
    _backendDisconnected();
    return false;
  }
  canceller_->arm(record.connection.get());
  setConnected(true);
  finishConnectionSetup(parameters.shown);
  if (debugging()) {
    if (connected()) debug("Connected to '%@'", name());
    else debug("Disconnected '%@'", name());
  }
  return connected();
}

// The session settings every result is read and every literal written by:
// strings with backslashes as plain characters and no warning about the E''
// literals that byte buffers are written in, dates in ISO style, and floats
// with every digit. A server, database or role default of another value, or
// PGOPTIONS, would otherwise change what the decoders read. Closes the
// connection when that cannot be had.
bool KorvelPostgres::finishConnectionSetup(const std::string& shown) {
  pg_conn* handle = extra->connection.get();
  if (!PQparameterStatus(handle, "standard_conforming_strings")) {
    _backendDisconnected();
    debug("Postgres without standard conforming strings");
    setConnectError("the server does not report standard_conforming_strings");
    return false;
  }
  // The server's own process id tells a notification this connection sent:
  // behind a pooler, PQbackendPID is the pooler's key, not the server's pid.
  const std::string setup = std::string(kSessionSettings) + ";SELECT pg_backend_pid()";
  postgres::PGResult result = exec(setup.c_str());
  if (result && PQresultStatus(result.get()) == PGRES_TUPLES_OK && PQntuples(result.get()) == 1) {
    extra->backendPID = static_cast<std::int32_t>(std::strtol(PQgetvalue(result.get(), 0, 0), nullptr, 10));
    extra->directSession = PQbackendPID(handle) == extra->backendPID;
    extra->floatDigitsHeld = extra->directSession;
    return true;
  }
  const std::string reason = setupFailure();
  debug("Error setting string handling with '%@' (%@) - %s", name(), shown, reason);
  setConnectError(reason);
  result.reset();
  _backendDisconnected();
  return false;
}

// Why a set-up statement of a new connection failed: libpq's message, and
// the time-out when the server fell silent.
std::string KorvelPostgres::setupFailure() const {
  return extra->readTimedOut ? readTimeoutReason() : trimmed(PQerrorMessage(connection()));
}

void KorvelPostgres::noticeReceived(void* arg, const pg_result* notice) {
  auto* client = static_cast<KorvelPostgres*>(arg);
  try {
    const std::string text = trimmed(PQresultErrorMessage(notice));
    const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (severity && client->extra &&
        (std::string_view(severity) == "FATAL" || std::string_view(severity) == "PANIC")) {
      client->extra->lastFatal = text;
      const char* state = PQresultErrorField(notice, PG_DIAG_SQLSTATE);
      client->extra->lastFatalState = state ? state : "";
    }
    if (client->debugging()) client->debug("Notice from '%@': %s", client->name(), text);
    else processLog("Notice from '%@': %s", client->name(), text);
  } catch (...) {
    // libpq calls this from C: nothing may unwind through it.
  }
}

bool KorvelPostgres::sessionSettingsHold() const {
  pg_conn* handle = connection();
  if (!handle) return true;
  const char* style = PQparameterStatus(handle, "DateStyle");
  const char* conforming = PQparameterStatus(handle, "standard_conforming_strings");
  return style && std::string_view(style).substr(0, 3) == "ISO" && conforming && std::string_view(conforming) == "on";
}

// A statement may have changed the session settings (RESET ALL, DISCARD
// ALL, SET DateStyle): the server reports the new values at once, so they
// are put back before the next result is read. Inside a failed transaction
// the SET cannot run; it is tried again after the next statement.
void KorvelPostgres::restoreSessionSettings() {
  if (sessionSettingsHold()) return;
  pg_conn* handle = connection();
  postgres::PGResult result = exec(kSessionSettings);
  if (debugging()) debug("Session settings of '%@' changed; set again: %s", name(),
                         result && PQresultStatus(result.get()) == PGRES_COMMAND_OK ? "done" : PQerrorMessage(handle));
}

void KorvelPostgres::_backendDisconnected() {
  rowStream_ = nullptr;  // its rows went with the connection
  fetchingAhead_ = nullptr;
  if (!extra || !extra->connection) return;
  // The watcher goes before the socket closes: the loop must never watch a
  // descriptor that may be reused by the next connection.
  removeWatcher();
  canceller_->disarm();
  extra->connection.reset();
  setConnected(false);
}

// Removes every registration of the watcher from the loop that holds it,
// which may belong to another thread, and forgets the loop.
void KorvelPostgres::removeWatcher() noexcept {
  ConnectionRecord& record = *extra;
  if (!record.eventLoop) return;
  if (record.descriptor >= 0) {
    record.eventLoop->removeEvent(record.descriptor, RunLoopEventReadable, kDefaultRunLoopMode, true);
    record.descriptor = -1;
  }
  record.eventLoop = Ref<RunLoop>();
}

// After a failure half-way through closing: whatever step failed, the handle
// was not finished yet (finishing empties it), so finishing it now releases
// it exactly once instead of leaking it.
void KorvelPostgres::forgetConnection() noexcept {
  removeWatcher();
  canceller_->disarm();
  extra->connection.reset();
}

void KorvelPostgres::backendDisconnect() {
  // A disconnection asked for ends any reconnection still pending.
  cancelReconnect();
  if (extra && extra->connection) {
    try {
      if (debugging()) debug("Disconnecting client %@", clientName());
      _backendDisconnected();
      if (debugging()) debug("Disconnected client %@", clientName());
    } catch (...) {
      forgetConnection();
      logDisconnectError(std::current_exception());
    }
  }
  setConnected(false);
}

}  // namespace korvel

KORVEL_MODULE(korvel::KorvelPostgres)
