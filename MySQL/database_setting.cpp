/*
 * Splits a client's database setting into a name and the server addresses to try, and formats one
 * address back for messages. splitDatabaseSetting cuts at the first "@", splits the rest at commas
 * and reads each piece with addressOf, which takes an optional bracketed host and a port through
 * portOf.
 */
#include "database_setting.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace korvel::mysql {

namespace {

long portOf(std::string_view text) {
  // Copied because strtol needs a terminated text, and the view may run on into the rest of the
  // setting.
  const std::string portText(text);
  errno = 0;
  const long port = std::strtol(portText.c_str(), nullptr, 10);
  // A port text too long for a long is out of any port's range either way.
  return errno == ERANGE ? LONG_MAX : port;
}

// host, host:port, [v6] or [v6]:port.
Address addressOf(std::string_view entry) {
  Address address;
  // A lone "[", or one with no "]", falls to the plain split: "[::1" gives the host "[".
  if (entry.size() > 1 && entry.front() == '[') {
    const std::size_t close = entry.find(']');
    if (close != std::string_view::npos) {
      // "[::1]:3306": close is 4, host "::1", port 3306; text after "]" that does not start with
      // ":" is dropped.
      address.host = std::string(entry.substr(1, close - 1));
      const std::string_view after = entry.substr(close + 1);
      if (!after.empty() && after.front() == ':') address.port = portOf(after.substr(1));
      return address;
    }
  }
  const std::size_t colon = entry.find(':');
  address.host = std::string(entry.substr(0, colon));
  if (colon != std::string_view::npos) address.port = portOf(entry.substr(colon + 1));
  return address;
}

}  // namespace

DatabaseSetting splitDatabaseSetting(std::string_view setting) {
  DatabaseSetting split;
  const std::size_t at = setting.find('@');
  if (at == std::string_view::npos) {
    split.name = std::string(setting);
    split.addresses.emplace_back();
    return split;
  }
  split.name = std::string(setting.substr(0, at));
  std::string_view rest = setting.substr(at + 1);
  for (;;) {
    const std::size_t comma = rest.find(',');
    split.addresses.push_back(addressOf(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return split;
}

std::string describe(const Address& address) {
  std::string host = address.host ? *address.host : "localhost";
  // Brackets keep a host with a colon readable: "::1" with port 3306 gives "[::1]:3306".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return address.port ? host + ":" + std::to_string(address.port) : host;
}

}  // namespace korvel::mysql
