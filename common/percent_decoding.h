// Percent-decoding of URI parts (%40 for "@"), shared by the Postgres module,
// which masks the passwords of connection URIs, and the CLI, which reads
// user and password out of the URIs it is given. Header only: the CLI is no
// module and the module's tests compile its sources in.
#pragma once

#include <string>
#include <string_view>

namespace korvel::common {

inline int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text with each %XX replaced by its byte; a % not followed by two hex
// digits stands for itself.
inline std::string percentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexDigitValue(text[i + 1]) >= 0 && hexDigitValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace korvel::common
