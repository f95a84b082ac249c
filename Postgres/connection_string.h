// The libpq connection parameters of a Postgres client, and the form of them
// that messages show.
//
// Kept apart from the rest of the module (no libpq, no client) so that the
// tests can compile it in and check the parameter table directly.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::postgres {

// The mask that stands in shown strings where the quoted password was.
inline constexpr std::string_view kPasswordMask = "'******'";

// A libpq keyword value between apostrophes: every backslash doubled first,
// then every apostrophe preceded by a backslash (a'b\c gives 'a\'b\\c').
std::string quoteConnectionValue(std::string_view value);

// True when the database setting is itself a libpq connection string: a URI
// (postgresql://... or postgres://...) or keyword=value pairs (service=NAME,
// "host=h dbname=d", ...). libpq expands such a setting into its parameters.
bool isConnectionString(std::string_view setting);

// The parts of a database setting name[@host[:port]]: the name is what
// precedes the first "@", the host what follows it up to the first ":" after
// it that is not inside brackets, the port the rest after that ":". No "@"
// means no host and no port. A host may be a comma-separated list, and an
// entry in brackets ([::1]) is an IPv6 address.
struct DatabaseSetting {
  std::string name;
  std::optional<std::string> host;
  std::optional<std::string> port;
};
DatabaseSetting splitDatabaseSetting(std::string_view setting);

struct ConnectionSettings {
  std::string database;  // name[@host[:port]], a URI or a keyword string
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> clientName;
  std::optional<std::string> sslmode;   // one of libpq's modes, checked by the caller
  std::optional<int> connectTimeout;    // whole seconds
};

// Invariant: `shown` lists the same parameters as keywords/values, except
// that every password, from its opening to its closing apostrophe, reads
// '******', also one inside a URI or keyword string. Only keywords/values
// may reach libpq; only `shown` may reach a message, and libpq's own
// messages go through scrub() first.
struct ConnectionParameters {
  std::vector<std::string> keywords;
  std::vector<std::string> values;
  // The dbname value is a URI or keyword string for libpq to expand.
  bool expandDatabase = false;
  std::string shown;
  // The passwords in the parameters, as they might appear in a message.
  std::vector<std::string> secrets;

  // The text with every password replaced by the mask's six stars.
  std::string scrub(std::string text) const;
};

// Builds the parameters, in this order, each only when the settings give it:
// dbname (the name, or the whole URI or keyword string), then for the
// name@host:port form host and hostaddr (each host starting with a digit, or
// in brackets, is a numeric address, sent as hostaddr so that libpq does no
// name lookup), port; then user, password, application_name, sslmode and
// connect_timeout. Later parameters override what a URI or keyword string
// says, except connect_timeout, which is left out when the string sets it.
// Pure; thread-safe; raises nothing but std::bad_alloc.
ConnectionParameters buildConnectionParameters(const ConnectionSettings& settings);

}  // namespace korvel::postgres
