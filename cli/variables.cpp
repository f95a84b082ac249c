/*
 * Replaces psql variable references in statement text and splits meta-command arguments into
 * words. interpolated makes one left-to-right pass: quoted strings, comments and dollar-quoted
 * bodies are measured by quotedEnd or dollarQuoteEnd and copied whole, casts are copied whole, and
 * each :NAME, :'NAME' or :"NAME" that names a set variable is replaced. The two quoted forms go
 * through the Quoting callbacks. metaArguments reads words with its own quote rules. No state is
 * kept between calls.
 */
#include "variables.h"

#include <cctype>
#include <stdexcept>

namespace korvel::cli {

namespace {

// The cast keeps bytes above 0x7F, such as those of UTF-8 characters, from reaching isalnum as
// negative values.
bool isNameCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Where the quote that opens at `at` ends (just past it), reading doubled
// quotes, and backslash escapes where the dialect has them.
std::size_t quotedEnd(std::string_view text, std::size_t at, bool escapes) {
  const char quote = text[at];
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (escapes && text[i] == '\\') {
      // Skips the escaped character, so \' does not close the quote.
      ++i;
    } else if (text[i] == quote) {
      // A doubled quote, as in 'it''s', stays inside the string.
      if (i + 1 < text.size() && text[i + 1] == quote) {
        ++i;
        continue;
      }
      return i + 1;
    }
  }
  // An unclosed quote runs to the end, so nothing after it is interpolated.
  return text.size();
}

// PostgreSQL's $tag$ ... $tag$ starting at `at`, or npos when there is none.
std::size_t dollarQuoteEnd(std::string_view text, std::size_t at) {
  std::size_t close = at + 1;
  // $1 is a parameter, not a quote.
  if (close < text.size() && std::isdigit(static_cast<unsigned char>(text[close]))) return std::string_view::npos;
  while (close < text.size() && isNameCharacter(text[close])) ++close;
  // The tag must close with '$'. For "$fn$ body $fn$" the tag is "$fn$"; a bare "$x" gives npos.
  if (close >= text.size() || text[close] != '$') return std::string_view::npos;
  const std::string_view tag = text.substr(at, close - at + 1);
  // The search starts after the opening tag, so "$$" cannot match itself. An unclosed body runs to
  // the end of the text.
  const std::size_t end = text.find(tag, close + 1);
  return end == std::string_view::npos ? text.size() : end + tag.size();
}

}  // namespace

bool isVariableName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!isNameCharacter(c)) return false;
  return true;
}

std::string interpolated(std::string_view text, const Variables& variables, const Quoting& quoting,
                         ScriptDialect dialect) {
  // With no variables or no colon there is nothing to replace.
  if (variables.empty() || text.find(':') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    std::size_t skip = 0;  // a quote or comment copied as it is
    if (c == '\'') {
      // The E or e prefix makes E'...' an escape string even in a dialect without backslash
      // escapes.
      const bool escapes = dialect.backslashEscapes || (i > 0 && (text[i - 1] == 'E' || text[i - 1] == 'e'));
      skip = quotedEnd(text, i, escapes) - i;
    } else if (c == '"' || (c == '`' && dialect.backslashEscapes)) {
      skip = quotedEnd(text, i, dialect.backslashEscapes && c == '"') - i;
    } else if (text.substr(i, 2) == "--" || (dialect.hashComments && c == '#')) {
      const std::size_t end = text.find('\n', i);
      skip = (end == std::string_view::npos ? text.size() : end) - i;
    } else if (text.substr(i, 2) == "/*") {
      const std::size_t end = text.find("*/", i + 2);
      skip = (end == std::string_view::npos ? text.size() : end + 2) - i;
    } else if (c == '$' && dialect.dollarQuotes && (i == 0 || !isNameCharacter(text[i - 1]))) {
      const std::size_t end = dollarQuoteEnd(text, i);
      // On npos, skip stays 0 and the '$' is copied as an ordinary character below.
      if (end != std::string_view::npos) skip = end - i;
    }
    if (skip > 0) {
      out.append(text.substr(i, skip));
      i += skip;
      continue;
    }
    if (c != ':' || text.substr(i, 2) == "::") {
      // A cast (::int) is copied whole, so that its second colon is not read
      // as a reference.
      const std::size_t length = c == ':' ? 2 : 1;
      out.append(text.substr(i, length));
      i += length;
      continue;
    }
    // :NAME, :'NAME' or :"NAME".
    const char quote = i + 1 < text.size() && (text[i + 1] == '\'' || text[i + 1] == '"') ? text[i + 1] : 0;
    const std::size_t nameStart = i + 1 + (quote ? 1 : 0);
    std::size_t nameEnd = nameStart;
    while (nameEnd < text.size() && isNameCharacter(text[nameEnd])) ++nameEnd;
    const std::string_view name = text.substr(nameStart, nameEnd - nameStart);
    const auto value = variables.find(name);
    // For :'x" the quotes do not match, so the reference is not closed and stays as text.
    const bool closed = !quote || (nameEnd < text.size() && text[nameEnd] == quote);
    // Only the colon is copied, and the name follows as plain text on later passes, so :unset
    // stays as written.
    if (name.empty() || value == variables.end() || !closed) {
      out.push_back(c);
      ++i;
      continue;
    }
    if (quote == '\'')
      out += quoting.literal(value->second);
    else if (quote == '"')
      out += quoting.identifier(value->second);
    else
      out += value->second;
    // Steps past the closing quote of :'NAME' or :"NAME".
    i = nameEnd + (quote ? 1 : 0);
  }
  return out;
}

std::vector<std::string> metaArguments(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (true) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i >= text.size()) break;
    std::string word;
    // Quoted and plain parts join into one word: a'b c'd gives "ab cd".
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) {
      if (text[i] == '\'') {
        bool closed = false;
        for (++i; i < text.size(); ++i) {
          if (text[i] == '\'') {
            if (i + 1 < text.size() && text[i + 1] == '\'') {
              word.push_back('\'');
              ++i;
              continue;
            }
            closed = true;
            ++i;
            break;
          }
          if (text[i] == '\\' && i + 1 < text.size()) {
            const char escaped = text[++i];
            word.push_back(escaped == 'n' ? '\n' : escaped == 't' ? '\t' : escaped == 'r' ? '\r' : escaped);
            continue;
          }
          word.push_back(text[i]);
        }
        if (!closed) throw std::runtime_error("unterminated quoted string");
      } else if (text[i] == '"') {
        const std::size_t end = text.find('"', i + 1);
        const std::size_t stop = end == std::string_view::npos ? text.size() : end + 1;
        // An unclosed double quote takes the rest of the text into the word.
        word.append(text.substr(i, stop - i));
        i = stop;
      } else {
        word.push_back(text[i++]);
      }
    }
    words.push_back(std::move(word));
  }
  return words;
}

}  // namespace korvel::cli
