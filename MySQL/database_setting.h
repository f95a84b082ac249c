// The database setting of a MySQL client, split into what the client
// library takes: name, name@host, name@host:port, or a list of hosts,
// name@host1:port1,host2:port2,...
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::mysql {

// One server to try.
struct Address {
  // Absent when the setting has no "@": the library's local default.
  std::optional<std::string> host;
  // 0 asks for the library's default port. Read as strtol reads it, so it
  // may be negative or too large; the caller decides what it accepts.
  long port = 0;
};

struct DatabaseSetting {
  std::string name;
  // The servers in the order given; never empty (no "@" gives one address
  // without a host).
  std::vector<Address> addresses;
};

// Splits at the first "@"; what follows is a comma-separated list of hosts,
// each split at its first ":" (an IPv6 address goes in brackets, [::1]:3306).
// Later "@" and ":" characters stay inside the host or the port text. Empty
// pieces stay empty texts (name@ gives one empty host). The port text is a
// decimal number with optional leading white space and sign, read up to its
// first other character; one that does not start with a number gives 0.
DatabaseSetting splitDatabaseSetting(std::string_view setting);

// "host:port" of an address for messages ("[::1]:3306"; the port left out
// when it is the default, the host "localhost" when absent).
std::string describe(const Address& address);

}  // namespace korvel::mysql
