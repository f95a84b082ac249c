// Finding `$N` placeholders in statements, checking them against the
// parameters given, and writing parameters in as quoted literals.
#include "korvel/parameters.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <initializer_list>

#include "korvel/exception.h"
#include "korvel/format.h"
#include "korvel/korvel.h"

namespace korvel {

namespace {

// Letters, digits, '_', '$' and every byte of a multi-byte character may
// continue a name in all four engines: a '$' after one is part of the name.
bool continuesName(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '_' || c == '$' || u >= 0x80;
}

bool startsDollarTag(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isalpha(u) || c == '_' || u >= 0x80;
}

// Reads statements just far enough to tell code from quoted texts, quoted
// names and comments. Where it is unsure it reads more as quoted: a
// placeholder missed there reaches the engine as an error, while one taken
// from inside a quoted text would put a parameter's text outside its quotes.
class PlaceholderScanner {
 public:
  PlaceholderScanner(std::string_view sql, const SQLDialect& dialect) : sql_(sql), dialect_(dialect) {}

  // Comments met by scan(), as offset and length.
  std::vector<std::pair<std::size_t, std::size_t>> comments;

  // Quoted texts and names met by scan(), and names that hold a `$`.
  enum class Quoting { Text, EscapeText, Name, DollarText, DollarName };
  struct Quoted {
    std::size_t offset;
    std::size_t length;
    Quoting quoting;
    std::size_t tagLength = 0;  // DollarText: of $tag$
  };
  std::vector<Quoted> quoted;

  std::vector<Placeholder> scan() {
    std::vector<Placeholder> found;
    while (pos_ < sql_.size()) {
      const char c = sql_[pos_];
      if (c == '\'') {
        const bool escapes = escapePrefixed();
        record(escapes ? Quoting::EscapeText : Quoting::Text,
               [&] { skipQuoted('\'', dialect_.backslashEscapes || escapes); });
      } else if (c == '"') {
        record(Quoting::Name, [&] { skipQuoted('"', dialect_.backslashEscapes); });
      } else if (c == '`') {
        skipQuoted('`', false);
      } else if (c == '[' && dialect_.bracketNames) {
        skipPast("]", pos_ + 1);
      } else if (c == '-' && at("--")) {
        comment([&] { skipPast("\n", pos_ + 2); });
      } else if (c == '#' && dialect_.hashComments) {
        comment([&] { skipPast("\n", pos_ + 1); });
      } else if (c == '/' && at("/*")) {
        comment([&] { skipComment(); });
      } else if (c == '$' && (pos_ == 0 || !continuesName(sql_[pos_ - 1]))) {
        dollar(found);
      } else if (c == '$') {
        nameWithDollar();
      } else {
        ++pos_;
      }
    }
    return found;
  }

 private:
  bool at(std::string_view text) const { return sql_.substr(pos_, text.size()) == text; }

  template <class Skip>
  void record(Quoting quoting, Skip skip) {
    const std::size_t start = pos_;
    skip();
    quoted.push_back({start, pos_ - start, quoting});
  }

  // A `$` inside a name (price$1): the whole name, which no engine reads
  // as a placeholder.
  void nameWithDollar() {
    std::size_t start = pos_;
    while (start > 0 && continuesName(sql_[start - 1])) --start;
    std::size_t end = pos_;
    while (end < sql_.size() && continuesName(sql_[end])) ++end;
    quoted.push_back({start, end - start, Quoting::DollarName});
    pos_ = end;
  }

  template <class Skip>
  void comment(Skip skip) {
    const std::size_t start = pos_;
    skip();
    comments.emplace_back(start, pos_ - start);
  }

  // E'...' (or e'...') where the E is not the end of a longer name.
  bool escapePrefixed() const {
    if (!dialect_.escapeStrings || pos_ == 0) return false;
    const char prefix = sql_[pos_ - 1];
    if (prefix != 'E' && prefix != 'e') return false;
    return pos_ < 2 || !continuesName(sql_[pos_ - 2]);
  }

  void skipQuoted(char quote, bool backslashes) {
    ++pos_;
    while (pos_ < sql_.size()) {
      const char c = sql_[pos_];
      if (backslashes && c == '\\') {
        pos_ += 2;
      } else if (c == quote) {
        // A doubled quote stands for one inside the text.
        if (pos_ + 1 < sql_.size() && sql_[pos_ + 1] == quote) {
          pos_ += 2;
        } else {
          ++pos_;
          return;
        }
      } else {
        ++pos_;
      }
    }
  }

  void skipPast(std::string_view end, std::size_t from) {
    const std::size_t at = sql_.find(end, from);
    pos_ = at == std::string_view::npos ? sql_.size() : at + end.size();
  }

  void skipComment() {
    if (!dialect_.nestedComments) return skipPast("*/", pos_ + 2);
    int depth = 0;
    while (pos_ < sql_.size()) {
      if (at("/*")) {
        ++depth;
        pos_ += 2;
      } else if (at("*/")) {
        pos_ += 2;
        if (--depth == 0) return;
      } else {
        ++pos_;
      }
    }
  }

  void dollar(std::vector<Placeholder>& found) {
    std::size_t end = pos_ + 1;
    while (end < sql_.size() && std::isdigit(static_cast<unsigned char>(sql_[end]))) ++end;
    if (end > pos_ + 1) {
      std::size_t number = 0;
      const auto [last, error] = std::from_chars(sql_.data() + pos_ + 1, sql_.data() + end, number);
      if (error != std::errc() || number == 0 || number > 65535)
        throw InvalidArgumentException(
            format("Placeholder %s is not one of $1 to $65535", std::string(sql_.substr(pos_, end - pos_))));
      found.push_back({pos_, end - pos_, number});
      pos_ = end;
      return;
    }
    if (dialect_.dollarQuotes) {
      // $tag$ ... $tag$, the tag empty or a name.
      std::size_t tagEnd = pos_ + 1;
      if (tagEnd < sql_.size() && startsDollarTag(sql_[tagEnd]))
        while (tagEnd < sql_.size() && continuesName(sql_[tagEnd]) && sql_[tagEnd] != '$') ++tagEnd;
      if (tagEnd < sql_.size() && sql_[tagEnd] == '$') {
        const std::string_view tag = sql_.substr(pos_, tagEnd + 1 - pos_);
        const std::size_t start = pos_;
        skipPast(tag, tagEnd + 1);
        quoted.push_back({start, pos_ - start, Quoting::DollarText, tag.size()});
        return;
      }
    }
    ++pos_;
  }

  std::string_view sql_;
  const SQLDialect& dialect_;
  std::size_t pos_ = 0;
};

// The statement with the comments the scanner met as spaces (line breaks
// kept, so that positions in error messages stay right).
std::string blankedComments(std::string_view statement, const PlaceholderScanner& scanner) {
  std::string text(statement);
  for (const auto& [offset, length] : scanner.comments)
    for (std::size_t i = offset; i < offset + length; ++i)
      if (text[i] != '\n') text[i] = ' ';
  return text;
}

}  // namespace

std::vector<Placeholder> findPlaceholders(std::string_view statement, const SQLDialect& dialect) {
  return PlaceholderScanner(statement, dialect).scan();
}

std::string withBlankComments(std::string_view statement, const SQLDialect& dialect) {
  PlaceholderScanner scanner(statement, dialect);
  scanner.scan();
  return blankedComments(statement, scanner);
}

namespace {

bool holdsDollarDigit(std::string_view text) {
  for (std::size_t i = text.find('$'); i != std::string_view::npos; i = text.find('$', i + 1))
    if (i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))) return true;
  return false;
}

struct Escape {
  char character;
  const char* written;
};

// `characters` between `open` and `close`, each one of `escapes` written as
// it says.
std::string escaped(std::string_view open, std::string_view characters, char close,
                    std::initializer_list<Escape> escapes) {
  std::string out(open);
  for (char c : characters) {
    const auto escape = std::find_if(escapes.begin(), escapes.end(), [c](const Escape& e) { return e.character == c; });
    if (escape != escapes.end()) out += escape->written;
    else out.push_back(c);
  }
  out.push_back(close);
  return out;
}

// A name as a Unicode-escaped quoted name, which reads as the same name:
// `$`, apostrophes and backslashes as \XXXX escapes (double quotes doubled),
// so that nothing in it looks like a placeholder or a quote to a library that
// scans for them.
std::string unicodeName(std::string_view name) {
  return escaped("U&\"", name, '"', {{'$', "\\0024"}, {'\'', "\\0027"}, {'\\', "\\005C"}, {'"', "\"\""}});
}

// A text's characters as an E'...' string: `$` as the octal escape \044.
std::string escapeString(std::string_view characters) {
  return escaped("E'", characters, '\'', {{'\'', "''"}, {'\\', "\\\\"}, {'$', "\\044"}});
}

// The characters of a quoted name ("a""b" is a"b) or of a name as the
// server folds it (unquoted: ASCII letters in lower case).
std::string nameCharacters(std::string_view token, bool isQuoted) {
  std::string out;
  if (!isQuoted) {
    for (char c : token) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    return out;
  }
  const std::string_view inside = token.substr(1, token.size() >= 2 ? token.size() - 2 : 0);
  for (std::size_t i = 0; i < inside.size(); ++i) {
    out.push_back(inside[i]);
    if (inside[i] == '"' && i + 1 < inside.size() && inside[i + 1] == '"') ++i;
  }
  return out;
}

// An E'...' string with each escaped apostrophe (\') written as '', which
// reads the same.
std::string withDoubledApostrophes(std::string_view token) {
  std::string out;
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '\\' && i + 1 < token.size()) {
      if (token[i + 1] == '\'') out += "''";
      else out.append(token.substr(i, 2));
      ++i;
    } else {
      out.push_back(token[i]);
    }
  }
  return out;
}

}  // namespace

std::string withPlainQuoting(std::string_view statement, const SQLDialect& dialect) {
  PlaceholderScanner scanner(statement, dialect);
  scanner.scan();
  std::string text = blankedComments(statement, scanner);
  // From the end, so that earlier offsets stay right.
  using Quoting = PlaceholderScanner::Quoting;
  for (auto q = scanner.quoted.rbegin(); q != scanner.quoted.rend(); ++q) {
    const std::string_view token = std::string_view(statement).substr(q->offset, q->length);
    std::string rewritten;
    switch (q->quoting) {
      case Quoting::Text: continue;  // read alike
      case Quoting::EscapeText:
        if (token.find("\\'") == std::string_view::npos) continue;
        rewritten = withDoubledApostrophes(token);
        break;
      case Quoting::Name:
        if (!holdsDollarDigit(token) && token.find('\'') == std::string_view::npos) continue;
        // A name quoted U&"..." already is left alone: rewriting its escapes
        // is not needed for the names this is met with.
        if (q->offset >= 2 && statement.substr(q->offset - 2, 2) == "U&") continue;
        rewritten = unicodeName(nameCharacters(token, true));
        break;
      case Quoting::DollarName:
        if (!holdsDollarDigit(token)) continue;
        rewritten = unicodeName(nameCharacters(token, false));
        break;
      case Quoting::DollarText: {
        const std::string_view body = token.substr(q->tagLength, token.size() - 2 * q->tagLength);
        if (!holdsDollarDigit(body) && body.find('\'') == std::string_view::npos) continue;
        rewritten = escapeString(body);
        break;
      }
    }
    text.replace(q->offset, q->length, rewritten);
  }
  return text;
}

void checkPlaceholders(const std::vector<Placeholder>& placeholders, std::size_t count) {
  std::vector<bool> used(count, false);
  for (const Placeholder& placeholder : placeholders) {
    if (placeholder.number > count)
      throw InvalidArgumentException(format("The statement uses $%u, but %u parameter%s given",
                                            static_cast<unsigned>(placeholder.number), static_cast<unsigned>(count),
                                            count == 1 ? " was" : "s were"));
    used[placeholder.number - 1] = true;
  }
  const auto unused = std::find(used.begin(), used.end(), false);
  if (unused != used.end())
    throw InvalidArgumentException(
        format("Parameter $%u is not used by the statement", static_cast<unsigned>(unused - used.begin() + 1)));
}

namespace detail {

void invalidTextParameter(std::size_t number) { invalidParameter(number, "the text is not valid UTF-8"); }

void invalidParameter(std::size_t number, std::string_view why) {
  throw InvalidArgumentException(format("Parameter $%u: %s", static_cast<unsigned>(number), std::string(why)));
}

Value dateFromTicks(std::int64_t count, std::intmax_t num, std::intmax_t den, std::size_t number) {
  std::int64_t micros = count;
  if (num > 1 && __builtin_mul_overflow(count, static_cast<std::int64_t>(num), &micros))
    invalidParameter(number, "the time point lies beyond the years a date holds");
  if (den > 1) {
    if (count % den != 0)
      invalidParameter(number,
                       "the time point has a fraction of a microsecond, which no engine keeps; round it first "
                       "(std::chrono::floor<std::chrono::microseconds>)");
    micros = count / den;
  }
  try {
    return Value(Date::fromUnixMicroseconds(micros));
  } catch (const InvalidArgumentException& e) {
    invalidParameter(number, e.reason());
  }
}

}  // namespace detail

std::string Korvel::withQuotedParameters(std::string_view statement, const std::vector<Value>& parameters) {
  const std::vector<Placeholder> placeholders = findPlaceholders(statement, sqlDialect());
  std::string text;
  text.reserve(statement.size() + 16 * parameters.size());
  std::size_t from = 0;
  for (const Placeholder& placeholder : placeholders) {
    text.append(statement.substr(from, placeholder.offset - from));
    // Spaces keep a literal from joining what stands beside it: -$1 with -5
    // would otherwise be "--5", a comment.
    text.push_back(' ');
    const Value& parameter = parameters.at(placeholder.number - 1);
    try {
      text.append(parameter.asBytes() ? quoteBytesInText(parameter) : quote(parameter));
    } catch (const InvalidArgumentException& e) {
      // A value the engine cannot take (a NUL in a PostgreSQL text, NaN on
      // MySQL) is refused naming the parameter.
      detail::invalidParameter(placeholder.number, e.reason());
    }
    text.push_back(' ');
    from = placeholder.offset + placeholder.length;
  }
  text.append(statement.substr(from));
  return text;
}

}  // namespace korvel
