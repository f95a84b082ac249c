/*
 * Decides whether a cursor can hold a statement by splitting its text into upper-cased words while
 * skipping quoted texts, dollar-quoted bodies and comments. skipOpaque finds where such a stretch
 * ends, wordsOf walks the text with it and collects the words in between, and cursorCanHold checks
 * the first word and then every word against the writing keywords.
 */
#include "pg_statements.h"

#include <string>
#include <vector>

namespace korvel::pg {

namespace {

// Bytes from 0x80 up count as word characters, so UTF-8 identifiers stay whole words.
bool isWordChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == '$' ||
         u >= 0x80;
}

// The end of the quoted text, dollar-quoted body or comment at `pos`, or
// `pos` when none starts there.
std::size_t skipOpaque(std::string_view text, std::size_t pos) {
  const char c = text[pos];
  if (c == '\'' || c == '"') {
    // A doubled quote reopens the text; E'...' backslashes escape.
    const bool escapes = c == '\'' && pos > 0 && (text[pos - 1] == 'E' || text[pos - 1] == 'e');
    for (std::size_t i = pos + 1; i < text.size(); ++i) {
      if (escapes && text[i] == '\\') ++i;
      else if (text[i] == c) return i + 1;
    }
    return text.size();
  }
  if (text.substr(pos, 2) == "--") {
    const std::size_t end = text.find('\n', pos);
    return end == std::string_view::npos ? text.size() : end + 1;
  }
  if (text.substr(pos, 2) == "/*") {  // PostgreSQL's block comments nest
    int depth = 0;
    for (std::size_t i = pos; i + 1 < text.size();) {
      if (text[i] == '/' && text[i + 1] == '*') {
        ++depth;
        i += 2;
      } else if (text[i] == '*' && text[i + 1] == '/') {
        i += 2;
        if (--depth == 0) return i;
      } else {
        ++i;
      }
    }
    return text.size();
  }
  if (c == '$' && (pos == 0 || !isWordChar(text[pos - 1]))) {
    std::size_t end = pos + 1;
    while (end < text.size() && isWordChar(text[end]) && text[end] != '$') ++end;
    // The tag must end at a second dollar and must not start with a digit, so $1 stays a parameter
    // while $$ and $body$ qualify. The body then runs to the next copy of the same tag.
    if (end < text.size() && text[end] == '$' && !(end > pos + 1 && text[pos + 1] >= '0' && text[pos + 1] <= '9')) {
      const std::string_view tag = text.substr(pos, end + 1 - pos);
      const std::size_t close = text.find(tag, end + 1);
      return close == std::string_view::npos ? text.size() : close + tag.size();
    }
  }
  return pos;
}

std::vector<std::string> wordsOf(std::string_view text) {
  std::vector<std::string> words;
  for (std::size_t pos = 0; pos < text.size();) {
    if (const std::size_t end = skipOpaque(text, pos); end != pos) {
      pos = end;
    } else if (isWordChar(text[pos])) {
      std::string word;
      for (; pos < text.size() && isWordChar(text[pos]); ++pos)
        word.push_back(static_cast<char>(text[pos] >= 'a' && text[pos] <= 'z' ? text[pos] - 'a' + 'A' : text[pos]));
      words.push_back(std::move(word));
    } else {
      ++pos;
    }
  }
  return words;
}

}  // namespace

bool cursorCanHold(std::string_view statement) {
  const std::vector<std::string> words = wordsOf(statement);
  if (words.empty()) return false;
  const std::string& first = words[0];
  if (first != "SELECT" && first != "VALUES" && first != "TABLE" && first != "WITH") return false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // These words answer false wherever they stand outside quotes and comments, even as an
    // unquoted column name.
    if (word == "INSERT" || word == "DELETE" || word == "MERGE" || word == "INTO") return false;
    // SELECT ... FOR UPDATE and FOR NO KEY UPDATE lock rows, which a cursor does.
    if (word == "UPDATE" && (i == 0 || (words[i - 1] != "FOR" && words[i - 1] != "KEY"))) return false;
  }
  return true;
}

}  // namespace korvel::pg
