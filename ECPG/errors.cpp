// The decisions about library errors that need no library: which failures
// are connection failures, and how reasons lose the library's line numbers.
#include "ecpg_support.h"

namespace korvel::ecpg {

namespace {

constexpr std::string_view kNoConnectionPrefix = "'no connection to the server'";
constexpr std::string_view kTransactionPrefix = "Error in transaction processing";

// Cuts `marker` and the digits (and an optional full stop) after it when they
// end the text; gives whether it did.
bool cutTrailingLine(std::string& reason, std::string_view marker) {
  const std::size_t at = reason.rfind(marker);
  if (at == std::string::npos) return false;
  std::size_t end = at + marker.size();
  const std::size_t digits = end;
  while (end < reason.size() && reason[end] >= '0' && reason[end] <= '9') ++end;
  if (end == digits) return false;
  if (end < reason.size() && reason[end] == '.') ++end;
  if (end != reason.size()) return false;
  reason.erase(at);
  return true;
}

}  // namespace

bool isConnectionFailure(std::string_view sqlstate, std::string_view message, bool connectionGone) {
  if (connectionGone) return true;
  if (message.starts_with(kNoConnectionPrefix) || message.starts_with(kTransactionPrefix)) return true;
  if (sqlstate.size() == 5 && sqlstate.starts_with("08")) return true;
  return sqlstate == "57P01" || sqlstate == "57P02" || sqlstate == "57P03";
}

std::string cutReason(std::string reason) {
  if (cutTrailingLine(reason, " on line ")) return reason;
  const std::size_t at = reason.rfind(" in line ");
  if (at != std::string::npos) reason.erase(at);
  return reason;
}

void rethrowCut(const Exception& e) {
  if (e.name() == kSQLException || e.name() == kSQLConnectionException) {
    std::string reason = cutReason(e.reason());
    if (reason.size() != e.reason().size()) Exception::raise(e.name(), std::move(reason), e.userInfo());
  }
  throw;
}

}  // namespace korvel::ecpg
