#include "database_setting.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace korvel::mysql {

DatabaseSetting splitDatabaseSetting(std::string_view setting) {
  DatabaseSetting split;
  const std::size_t at = setting.find('@');
  if (at == std::string_view::npos) {
    split.name = std::string(setting);
    return split;
  }
  split.name = std::string(setting.substr(0, at));
  const std::string_view rest = setting.substr(at + 1);
  const std::size_t colon = rest.find(':');
  split.host = std::string(rest.substr(0, colon));
  if (colon != std::string_view::npos) {
    const std::string portText(rest.substr(colon + 1));
    errno = 0;
    const long port = std::strtol(portText.c_str(), nullptr, 10);
    // A port text too long for a long is out of any port's range either way.
    split.port = errno == ERANGE ? LONG_MAX : port;
  }
  return split;
}

}  // namespace korvel::mysql
