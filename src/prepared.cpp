// Prepared statements that the caller keeps (korvel/prepared.h): the host
// checks each call's parameters and hands it to the backend's statement,
// which it prepares again whenever the connection that held it is gone.
#include "korvel/prepared.h"

#include <algorithm>

#include "korvel/format.h"
#include "korvel/korvel.h"

namespace korvel {

namespace {

// The base backends' form: the text, run as execute() and query() run a
// statement with parameters.
class TextPrepared final : public PreparedHandle {
 public:
  // The handle keeps a reference to its client. dropPreparedHandles resets every live handle when
  // the client goes, so a handle does not outlive it.
  TextPrepared(Korvel& client, Value statement) : client_(client), statement_(std::move(statement)) {}
  std::int64_t execute(const std::vector<Value>& parameters) override {
    // With no parameters the text runs as a one-statement list, through the same path as a plain
    // execute.
    if (parameters.empty()) return client_.backendExecute(StatementList{statement_});
    return client_.backendExecuteWithParameters(statement_, parameters);
  }
  Ref<List> query(const std::vector<Value>& parameters, const RecordType& recordType,
                  const ListType& listType) override {
    if (parameters.empty()) return client_.backendQuery(statement_, recordType, listType);
    return client_.backendQueryWithParameters(statement_, parameters, recordType, listType);
  }

 private:
  Korvel& client_;
  Value statement_;
};

}  // namespace

// The parameter count goes unused here; the text form has nothing to prepare ahead of the first
// call.
std::unique_ptr<PreparedHandle> Korvel::backendPrepare(const Value& statement, std::size_t) {
  return std::make_unique<TextPrepared>(*this, statement);
}

// The parameter count is the highest placeholder number, so placeholders 1 and 3 give a count of
// 3, and checkPlaceholders then judges them. No backend handle is made yet; preparedHandle makes
// it on the first run.
PreparedStatement Korvel::prepare(std::string_view sql) {
  auto guard = lock();
  const Value text = checkedStatement(sql, {});
  // An empty checked text is treated as an internal fault rather than as a statement to prepare.
  if (text.text().empty()) throw InternalInconsistencyException("Statement produced null string");
  const std::vector<Placeholder> placeholders = findPlaceholders(sql, sqlDialect());
  std::size_t count = 0;
  for (const Placeholder& placeholder : placeholders) count = std::max(count, placeholder.number);
  checkPlaceholders(placeholders, count);
  auto state = std::make_shared<PreparedState>();
  state->client = this;
  state->statement = text;
  state->parameterCount = count;
  // Statements the caller has dropped leave expired entries; pruning them before each push keeps
  // the list from growing without bound.
  std::erase_if(prepared_, [](const std::weak_ptr<PreparedState>& kept) { return kept.expired(); });
  prepared_.push_back(state);
  return PreparedStatement(std::move(state));
}

// Callers hold the client lock. The count must match exactly: a statement of 2 parameters given 3
// throws "uses 2 parameters, but 3 were given". The handle is made again after dropPreparedHandles
// has reset it, for example after a reconnection.
PreparedHandle& Korvel::preparedHandle(PreparedState& state, const std::vector<Value>& parameters) {
  refuseWhileLoading();
  if (parameters.size() != state.parameterCount)
    throw InvalidArgumentException(format("The prepared statement uses %u parameter%s, but %u %s given",
                                          static_cast<unsigned>(state.parameterCount),
                                          state.parameterCount == 1 ? "" : "s",
                                          static_cast<unsigned>(parameters.size()),
                                          parameters.size() == 1 ? "was" : "were"));
  if (!state.handle) state.handle = backendPrepare(state.statement, state.parameterCount);
  return *state.handle;
}

std::int64_t Korvel::runPrepared(PreparedState& state, std::vector<Value> parameters) {
  auto guard = lock();
  return preparedHandle(state, parameters).execute(parameters);
}

Ref<List> Korvel::queryPrepared(PreparedState& state, std::vector<Value> parameters) {
  auto guard = lock();
  return preparedHandle(state, parameters).query(parameters, defaultRecordType(), defaultListType());
}

std::unique_ptr<RowCursor> Korvel::streamPrepared(PreparedState& state, const std::vector<Value>& parameters) {
  auto guard = lock();
  (void)preparedHandle(state, parameters);
  // preparedHandle is called only for its checks and to make the handle; the stream itself runs
  // the statement text through backendStream.
  return backendStream(state.statement, parameters);
}

// With clientGone false, only the handles go, and each statement prepares again on its next run.
// With true, statements are also cut off from the client, so client() throws, and the list is
// emptied.
void Korvel::dropPreparedHandles(bool clientGone) noexcept {
  for (const std::weak_ptr<PreparedState>& kept : prepared_) {
    if (std::shared_ptr<PreparedState> state = kept.lock()) {
      state->handle.reset();
      if (clientGone) state->client = nullptr;
    }
  }
  if (clientGone) prepared_.clear();
}

// ---- PreparedStatement -------------------------------------------------------

PreparedStatement& PreparedStatement::operator=(PreparedStatement&& other) noexcept {
  if (this != &other) {
    // Moving the old state into a local closes this statement's handle, through the local's
    // destructor, before the other's state is taken over.
    PreparedStatement old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

PreparedStatement::~PreparedStatement() {
  // Nothing needs closing when the statement was moved from, its client is gone, or it never ran.
  if (!state_ || !state_->client || !state_->handle) return;
  Korvel& owner = *state_->client;
  auto guard = owner.lock();
  // While a load or COPY holds the connection nothing else may go over it:
  // the engine's statement then stays until the connection closes.
  if (!*owner.loading_) state_->handle->close();
  state_->handle.reset();
}

Korvel& PreparedStatement::client() const {
  if (!state_) throw InternalInconsistencyException("The prepared statement was moved away");
  if (!state_->client)
    throw InternalInconsistencyException(
        format("The client of the prepared statement %@ no longer exists", state_->statement));
  return *state_->client;
}

std::string_view PreparedStatement::sql() const { return state_ ? state_->statement.text() : std::string_view(); }

std::int64_t PreparedStatement::run(std::vector<Value> parameters) {
  return client().runPrepared(*state_, std::move(parameters));
}

Ref<List> PreparedStatement::fetch(std::vector<Value> parameters) {
  return client().queryPrepared(*state_, std::move(parameters));
}

// The client's lock goes back together with the cursor, so the client stays locked for as long as
// the caller holds the pair. Because the lock is recursive, streamPrepared can take it again
// inside.
std::pair<std::unique_ptr<RowCursor>, std::unique_lock<std::recursive_mutex>> PreparedStatement::openCursor(
    const std::vector<Value>& parameters) {
  Korvel& owner = client();
  auto held = owner.lock();
  std::unique_ptr<RowCursor> cursor = owner.streamPrepared(*state_, parameters);
  return {std::move(cursor), std::move(held)};
}

}  // namespace korvel
