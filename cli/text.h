// Small text helpers the CLI's parts share.
#pragma once

#include <string>
#include <string_view>

namespace korvel::cli {

// `text` without the spaces, tabs and line ends around it (a view into it).
inline std::string_view trimmedView(std::string_view text) {
  const std::size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t\r\n") + 1 - begin);
}

// `text` with its ASCII letters in upper (lower) case; other bytes, those of
// UTF-8 characters included, stay as they are, whatever the locale.
inline std::string upperCase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

inline std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace korvel::cli
