#include "connection_target.h"

namespace korvel::ecpg {

namespace {

constexpr std::string_view kTimeoutKey = "connect_timeout=";

bool isURI(std::string_view target) {
  return target.starts_with("tcp:postgresql://") || target.starts_with("unix:postgresql://");
}

// libecpg takes the options after the last "?" and splits them at "&".
bool setsTimeout(std::string_view options) {
  for (std::size_t at = 0; at <= options.size();) {
    std::size_t end = options.find('&', at);
    if (end == std::string_view::npos) end = options.size();
    std::string_view option = options.substr(at, end - at);
    while (!option.empty() && option.front() == ' ') option.remove_prefix(1);
    if (option.starts_with(kTimeoutKey)) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

std::string targetWithConnectTimeout(std::string_view target, int seconds, bool& bounded) {
  bounded = false;
  if (seconds <= 0) return std::string(target);
  const std::string option = std::string(kTimeoutKey) + std::to_string(seconds);
  if (isURI(target)) {
    bounded = true;
    const std::size_t question = target.rfind('?');
    if (question == std::string_view::npos) return std::string(target) + "?" + option;
    if (setsTimeout(target.substr(question + 1))) return std::string(target);
    return std::string(target) + (question + 1 == target.size() ? "" : "&") + option;
  }
  // The short form as libecpg splits it: the port after the last ":", then
  // the host after the last "@" of what is left, the name before it.
  std::string_view rest = target;
  std::string_view port, host;
  bool hasHost = false;
  if (const std::size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    port = rest.substr(colon + 1);
    rest = rest.substr(0, colon);
  }
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    host = rest.substr(at + 1);
    rest = rest.substr(0, at);
    hasHost = true;
  }
  const std::string_view name = rest;
  // What the URI form would read differently: "/" ends its host part, "?"
  // starts its options, "&" splits them; a host beginning with "/" is a
  // socket directory, which the unix: form cannot name.
  if (name.find_first_of("/?&") != std::string_view::npos || host.find_first_of("/?&") != std::string_view::npos ||
      port.find_first_of("/?&@") != std::string_view::npos)
    return std::string(target);
  bounded = true;
  std::string uri = hasHost && !host.empty() ? "tcp:postgresql://" + std::string(host) : "unix:postgresql://localhost";
  if (!port.empty()) {
    uri += ':';
    uri += port;
  }
  return uri + "/" + std::string(name) + "?" + option;
}

}  // namespace korvel::ecpg
