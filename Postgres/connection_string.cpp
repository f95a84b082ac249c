#include "connection_string.h"

#include <cctype>

#include "../common/percent_decoding.h"

namespace korvel::postgres {

namespace {

constexpr std::string_view kStars = "******";
// Shorter secrets are not scrubbed from messages: replacing every "ab" of a
// message would make it unreadable, and libpq writes no password into its
// messages; scrubbing only guards against one echoing a setting back.
constexpr std::size_t kShortestScrubbed = 3;

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool isURI(std::string_view setting) {
  return startsWith(setting, "postgresql://") || startsWith(setting, "postgres://");
}

void addSecret(std::vector<std::string>& secrets, std::string secret) {
  if (!secret.empty()) secrets.push_back(std::move(secret));
}

// postgresql://user:secret@host/db?password=secret&... with each password
// replaced by the stars; the raw and decoded passwords go to `secrets`.
std::string maskedURI(std::string_view uri, std::vector<std::string>& secrets) {
  std::string out(uri);
  const std::size_t authority = out.find("://") + 3;
  const std::size_t authorityEnd = std::min(out.find('/', authority), out.find('?', authority));
  const std::size_t at = out.rfind('@', authorityEnd == std::string::npos ? out.size() : authorityEnd);
  if (at != std::string::npos && at >= authority) {
    const std::size_t colon = out.find(':', authority);
    if (colon != std::string::npos && colon < at) {
      const std::string secret = out.substr(colon + 1, at - colon - 1);
      addSecret(secrets, secret);
      addSecret(secrets, common::percentDecoded(secret));
      out.replace(colon + 1, at - colon - 1, kStars);
    }
  }
  for (std::size_t query = out.find('?'); query != std::string::npos;) {
    const std::size_t start = query + 1;
    const std::size_t end = std::min(out.find('&', start), out.size());
    if (startsWith(std::string_view(out).substr(start), "password=")) {
      const std::size_t value = start + 9;
      const std::string secret = out.substr(value, end - value);
      addSecret(secrets, secret);
      addSecret(secrets, common::percentDecoded(secret));
      out.replace(value, end - value, kStars);
    }
    query = out.find('&', start);
  }
  return out;
}

// keyword = value pairs, a value either bare or between apostrophes with
// backslash escapes, as libpq reads them; the password's value is replaced
// by the quoted stars. Text it cannot read is kept as it is.
std::string maskedKeywords(std::string_view text, std::vector<std::string>& secrets) {
  std::string out;
  std::size_t i = 0;
  auto space = [&] { return i < text.size() && std::isspace(static_cast<unsigned char>(text[i])); };
  while (i < text.size()) {
    while (space()) out.push_back(text[i++]);
    const std::size_t keyStart = i;
    while (i < text.size() && text[i] != '=' && !space()) ++i;
    const std::string_view keyword = text.substr(keyStart, i - keyStart);
    out.append(keyword);
    while (space()) out.push_back(text[i++]);
    if (i >= text.size() || text[i] != '=') continue;
    out.push_back(text[i++]);
    while (space()) out.push_back(text[i++]);
    const std::size_t valueStart = i;
    std::string value;
    if (i < text.size() && text[i] == '\'') {
      for (++i; i < text.size() && text[i] != '\''; ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        value.push_back(text[i]);
      }
      if (i < text.size()) ++i;
    } else {
      while (i < text.size() && !space()) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        value.push_back(text[i++]);
      }
    }
    if (keyword == "password") {
      addSecret(secrets, value);
      out.append(kPasswordMask);
    } else {
      out.append(text.substr(valueStart, i - valueStart));
    }
  }
  return out;
}

// Whether a connection string sets the keyword (URI query parameters
// included).
bool mentionsKeyword(std::string_view setting, std::string_view keyword) {
  return setting.find(std::string(keyword) + "=") != std::string_view::npos;
}

bool isNumericHost(std::string_view host) {
  return !host.empty() && ((host.front() >= '0' && host.front() <= '9') || host.front() == '[');
}

std::string withoutBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

std::vector<std::string_view> commaSeparated(std::string_view list) {
  std::vector<std::string_view> items;
  for (std::size_t start = 0;;) {
    const std::size_t comma = list.find(',', start);
    items.push_back(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return items;
    start = comma + 1;
  }
}

class Builder {
 public:
  explicit Builder(ConnectionParameters& out) : out_(out) {}
  // Adds one parameter; `shownValue` stands in the shown form for the value.
  void add(std::string_view keyword, std::string value, std::optional<std::string> shownValue = std::nullopt) {
    if (!out_.shown.empty()) out_.shown.push_back(' ');
    out_.shown.append(keyword).push_back('=');
    out_.shown.append(shownValue ? *shownValue : quoteConnectionValue(value));
    out_.keywords.emplace_back(keyword);
    out_.values.push_back(std::move(value));
  }

 private:
  ConnectionParameters& out_;
};

// host= and hostaddr= for a host list: numeric entries go to hostaddr, and
// when names and addresses are mixed both lists are sent, an empty hostaddr
// entry telling libpq to look the name up.
void addHosts(Builder& builder, std::string_view hostList) {
  std::string hosts, addresses;
  bool anyName = false, anyAddress = false;
  bool first = true;
  for (std::string_view entry : commaSeparated(hostList)) {
    if (!first) {
      hosts.push_back(',');
      addresses.push_back(',');
    }
    first = false;
    const std::string plain = withoutBrackets(entry);
    hosts.append(plain);
    if (isNumericHost(entry)) {
      addresses.append(plain);
      anyAddress = true;
    } else {
      anyName = true;
    }
  }
  if (anyName || !anyAddress) builder.add("host", hosts);
  if (anyAddress) builder.add("hostaddr", anyName ? addresses : hosts);
}

}  // namespace

std::string quoteConnectionValue(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('\'');
  // Doubling backslashes and escaping apostrophes in one pass gives the same
  // text as the two replacements done in turn: neither adds the other's
  // character.
  for (char c : value) {
    if (c == '\\' || c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

bool isConnectionString(std::string_view setting) {
  return isURI(setting) || setting.find('=') != std::string_view::npos;
}

DatabaseSetting splitDatabaseSetting(std::string_view setting) {
  DatabaseSetting parts;
  const auto at = setting.find('@');
  if (at == std::string_view::npos) {
    parts.name = std::string(setting);
    return parts;
  }
  parts.name = std::string(setting.substr(0, at));
  std::string_view rest = setting.substr(at + 1);
  // The colons of an IPv6 address in brackets are not the port's.
  std::size_t colon = std::string_view::npos;
  int depth = 0;
  for (std::size_t i = 0; i < rest.size() && colon == std::string_view::npos; ++i) {
    if (rest[i] == '[') ++depth;
    else if (rest[i] == ']') depth = depth > 0 ? depth - 1 : 0;
    else if (rest[i] == ':' && depth == 0) colon = i;
  }
  if (colon == std::string_view::npos) {
    parts.host = std::string(rest);
  } else {
    parts.host = std::string(rest.substr(0, colon));
    parts.port = std::string(rest.substr(colon + 1));
  }
  return parts;
}

std::string ConnectionParameters::scrub(std::string text) const {
  for (const std::string& secret : secrets) {
    if (secret.size() < kShortestScrubbed) continue;
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kStars.size()))
      text.replace(at, secret.size(), kStars);
  }
  return text;
}

ConnectionParameters buildConnectionParameters(const ConnectionSettings& settings) {
  ConnectionParameters out;
  Builder builder(out);
  const std::string_view database = settings.database;
  if (isConnectionString(database)) {
    out.expandDatabase = true;
    const std::string masked =
        isURI(database) ? maskedURI(database, out.secrets) : maskedKeywords(database, out.secrets);
    builder.add("dbname", settings.database, quoteConnectionValue(masked));
  } else {
    const DatabaseSetting parts = splitDatabaseSetting(database);
    builder.add("dbname", parts.name);
    if (parts.host) addHosts(builder, *parts.host);
    if (parts.port) builder.add("port", *parts.port);
  }
  if (settings.user) builder.add("user", *settings.user);
  if (settings.password) {
    builder.add("password", *settings.password, std::string(kPasswordMask));
    addSecret(out.secrets, *settings.password);
  }
  if (settings.clientName) builder.add("application_name", *settings.clientName);
  if (settings.sslmode) builder.add("sslmode", *settings.sslmode);
  if (settings.connectTimeout && !(out.expandDatabase && mentionsKeyword(database, "connect_timeout")))
    builder.add("connect_timeout", std::to_string(*settings.connectTimeout));
  return out;
}

}  // namespace korvel::postgres
