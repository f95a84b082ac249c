// The database setting of a MySQL client, split into what the client
// library takes: name, name@host or name@host:port.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel::mysql {

struct DatabaseSetting {
  std::string name;
  // Absent when the setting has no "@": the library's local default.
  std::optional<std::string> host;
  // 0 asks for the library's default port. Read as strtol reads it, so it
  // may be negative or too large; the caller decides what it accepts.
  long port = 0;
};

// Splits at the first "@" and then at the first ":" after it; later "@" and
// ":" characters stay inside the host or the port text. Empty pieces stay
// empty texts (name@ gives an empty host). The port text is a decimal number
// with optional leading white space and sign, read up to its first other
// character; one that does not start with a number gives 0.
DatabaseSetting splitDatabaseSetting(std::string_view setting);

}  // namespace korvel::mysql
