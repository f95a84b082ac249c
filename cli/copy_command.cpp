/*
 * Parses a psql-style \copy argument into a CopyCommand, builds the COPY statement a server runs
 * for it, and, for engines without COPY, reads its option text into CopyOptions. parseCopyCommand
 * walks the argument once with a Cursor: first the relation or the parenthesized query, then the
 * direction word, then the endpoint, and it keeps the remainder verbatim as the options. That
 * remainder goes either to serverStatement, which appends it unchanged, or to parseCopyOptions.
 * parseCopyOptions lexes it with OptionLexer, records each option at most once in GivenOptions,
 * and then applies and checks the options over the chosen format's defaults. Every failure raises
 * std::runtime_error.
 */
#include "copy_command.h"
#include "text.h"

#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

namespace korvel::cli {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Reads a \copy argument from left to right.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  // Each public reader skips white space first, so callers never see leading blanks, and atEnd is
  // true when only spaces remain.
  bool atEnd() {
    skipSpace();
    return pos_ >= text_.size();
  }
  // Returning '\0' at the end lets callers compare against '(' or '\'' without checking atEnd
  // first.
  char peek() {
    skipSpace();
    return pos_ < text_.size() ? text_[pos_] : '\0';
  }
  std::string_view rest() {
    skipSpace();
    return text_.substr(pos_);
  }

  // A word: everything up to white space, or up to `stops` outside double
  // quotes (a relation's name may hold quoted spaces and dots).
  std::string word(std::string_view stops = "") {
    skipSpace();
    const std::size_t start = pos_;
    bool quoted = false;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      // A double quote toggles the quoted state. In "my table"(a) the space is kept and the word
      // stops at the '(' after the closing quote; the quotes stay in the result.
      if (c == '"') quoted = !quoted;
      if (!quoted && (isSpace(c) || stops.find(c) != std::string_view::npos)) break;
      ++pos_;
    }
    return std::string(text_.substr(start, pos_ - start));
  }

  // What stands between a '(' here and its ')', quotes and nested
  // parentheses kept whole; the cursor ends after the ')'.
  std::string parenthesized() {
    skipSpace();
    // The caller has already seen '(' with peek, so the pre-increment skips it and start lands on
    // the first character inside.
    const std::size_t start = ++pos_;
    int depth = 1;
    char quote = 0;
    for (; pos_ < text_.size(); ++pos_) {
      const char c = text_[pos_];
      // Nothing counts inside '...' or "...", so (select ')') closes at its last ')' and yields
      // select ')'.
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '\'' || c == '"') {
        quote = c;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')' && --depth == 0) {
        // pos_++ moves past the closing ')' after the substring is taken.
        return std::string(text_.substr(start, pos_++ - start));
      }
    }
    throw std::runtime_error("\\copy: parse error at end of line");
  }

  // A '...' string, '' standing for one apostrophe.
  std::string quoted() {
    skipSpace();
    std::string out;
    // ++pos_ skips the opening apostrophe the caller peeked. Example: 'it''s' gives it's, and an
    // unterminated string throws below.
    for (++pos_; pos_ < text_.size(); ++pos_) {
      if (text_[pos_] != '\'') {
        out.push_back(text_[pos_]);
      } else if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '\'') {
        out.push_back('\'');
        ++pos_;
      } else {
        ++pos_;
        return out;
      }
    }
    throw std::runtime_error("\\copy: parse error at end of line");
  }

 private:
  void skipSpace() {
    while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
  }
  std::string_view text_;
  std::size_t pos_ = 0;
};

[[noreturn]] void parseErrorAt(std::string_view token) {
  // An empty token means the input ran out, which is reported as end of line rather than by naming
  // a token.
  if (token.empty()) throw std::runtime_error("\\copy: parse error at end of line");
  throw std::runtime_error(fmt::format("\\copy: parse error at \"{}\"", token));
}

// The columns of "a, "B c", d", as written.
std::vector<std::string> splitColumns(std::string_view list) {
  std::vector<std::string> columns;
  std::string current;
  bool quoted = false;
  // Each column is trimmed of blanks. An empty one, as in (a,,b), (a,) or (), fails and names the
  // whole list.
  auto flush = [&] {
    std::size_t begin = 0, end = current.size();
    while (begin < end && isSpace(current[begin])) ++begin;
    while (end > begin && isSpace(current[end - 1])) --end;
    if (begin == end) parseErrorAt(list);
    columns.push_back(current.substr(begin, end - begin));
    current.clear();
  };
  for (const char c : list) {
    // Commas inside double quotes don't split, so a, "B,c" gives a and "B,c", with the quotes
    // kept.
    if (c == '"') quoted = !quoted;
    if (c == ',' && !quoted)
      flush();
    else
      current.push_back(c);
  }
  flush();
  return columns;
}

// A file name as psql reads it: ~ is the home directory.
std::string expandedPath(std::string path) {
  // Only a bare ~ or a ~/ prefix is expanded; ~user stays as written. With HOME unset the path is
  // returned unchanged. Example: ~/d.csv with HOME=/home/u gives /home/u/d.csv.
  if (path == "~" || path.rfind("~/", 0) == 0)
    if (const char* home = std::getenv("HOME")) path.replace(0, 1, home);
  return path;
}

// Trims blanks, then one ';', then blanks again, so "t to stdout ; " ends at stdout. Only one
// semicolon goes, so "x;;" keeps "x;".
std::string_view withoutFinalSemicolon(std::string_view text) {
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.back() == ';') text.remove_suffix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

// Example: t (a, "B c") from 'x.csv' csv header; gives relation t, columns a and "B c", from, a
// File endpoint with target x.csv, and options csv header.
CopyCommand parseCopyCommand(std::string_view argument) {
  argument = withoutFinalSemicolon(argument);
  Cursor cursor(argument);
  if (cursor.atEnd()) throw std::runtime_error("\\copy: arguments required");
  CopyCommand command;
  // A leading '(' means a query. Otherwise the relation runs up to a '(' outside quotes, so t(a)
  // and t (a) both give t with column a.
  if (cursor.peek() == '(') {
    command.query = cursor.parenthesized();
  } else {
    command.relation = cursor.word("(");
    if (command.relation.empty()) parseErrorAt(cursor.word());
    if (cursor.peek() == '(') command.columns = splitColumns(cursor.parenthesized());
  }
  // Matched case-insensitively. Any other word fails naming it, and an empty word at the end of
  // input reports end of line.
  const std::string direction = cursor.word();
  if (lowerCase(direction) == "from")
    command.from = true;
  else if (lowerCase(direction) == "to")
    command.from = false;
  else
    parseErrorAt(direction);
  // A query can only be copied to the client, so (QUERY) from ... fails at the word from.
  if (command.from && !command.query.empty()) parseErrorAt(direction);

  if (cursor.atEnd()) parseErrorAt("");
  // A quoted endpoint is always a file name, even 'stdin'; only unquoted words are checked against
  // the stream keywords.
  if (cursor.peek() == '\'') {
    command.endpoint = CopyCommand::Endpoint::File;
    command.target = expandedPath(cursor.quoted());
  } else {
    const std::string word = cursor.word();
    const std::string name = lowerCase(word);
    using E = CopyCommand::Endpoint;
    // stdin and stdout are interchangeable here because the direction alone picks the endpoint, so
    // "to stdin" gives Stdout.
    if (name == "stdin" || name == "stdout") {
      command.endpoint = command.from ? E::Stdin : E::Stdout;
    } else if (name == "pstdin" || name == "pstdout") {
      command.endpoint = command.from ? E::Pstdin : E::Pstdout;
    } else if (name == "program") {
      // program needs a quoted command, and that command is not tilde-expanded, unlike a file
      // name.
      if (cursor.peek() != '\'') parseErrorAt(cursor.word());
      command.endpoint = E::Program;
      command.target = cursor.quoted();
    } else {
      command.endpoint = E::File;
      command.target = expandedPath(word);
    }
  }
  // Whatever remains, including WITH or WHERE, is kept verbatim for serverStatement or
  // parseCopyOptions.
  command.options = std::string(cursor.rest());
  return command;
}

bool copyCommandReadsScript(std::string_view line) {
  const std::size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return false;
  line.remove_prefix(start);
  // The line must start, after spaces or tabs, with \copy followed by white space or nothing, so
  // \copyx is rejected.
  if (line.substr(0, 5) != "\\copy" || (line.size() > 5 && !isSpace(line[5]))) return false;
  // A line that fails to parse gives false here instead of propagating the error.
  try {
    const CopyCommand command = parseCopyCommand(line.substr(5));
    return command.from && command.endpoint == CopyCommand::Endpoint::Stdin;
  } catch (const std::exception&) {
    return false;
  }
}

// Options are appended exactly as written. Example: relation t, columns a and b, direction to,
// options csv gives COPY t (a, b) TO STDOUT csv.
std::string serverStatement(const CopyCommand& command) {
  std::string statement = "COPY ";
  if (!command.query.empty()) {
    statement += "(" + command.query + ")";
  } else {
    statement += command.relation;
    if (!command.columns.empty()) {
      statement += " (";
      for (std::size_t i = 0; i < command.columns.size(); ++i) statement += (i ? ", " : "") + command.columns[i];
      statement += ")";
    }
  }
  statement += command.from ? " FROM STDIN" : " TO STDOUT";
  if (!command.options.empty()) statement += " " + command.options;
  return statement;
}

// ---- Options, for the engines without COPY ---------------------------------------

namespace {

// The tokens of an option list: words, '...' and E'...' strings,
// parentheses and commas.
struct OptionToken {
  // End, with empty text, marks the end of input; Punctuation holds one of ( ) ,.
  enum class Kind { Word, String, Punctuation, End } kind = Kind::End;
  std::string text;
};

// One token of lookahead: peek lexes from pos_ and caches the token together with its end in
// after_, and next returns that token and moves pos_ to after_.
class OptionLexer {
 public:
  explicit OptionLexer(std::string_view text) : text_(text) {}

  OptionToken next() {
    OptionToken token = peek();
    pos_ = after_;
    peeked_ = false;
    return token;
  }

  OptionToken peek() {
    if (peeked_) return token_;
    std::size_t pos = pos_;
    while (pos < text_.size() && isSpace(text_[pos])) ++pos;
    token_ = {};
    if (pos >= text_.size()) {
      after_ = pos;
    } else if (const char c = text_[pos]; c == '(' || c == ')' || c == ',') {
      token_ = {OptionToken::Kind::Punctuation, std::string(1, c)};
      after_ = pos + 1;
    } else if (c == '\'' || ((c == 'E' || c == 'e') && pos + 1 < text_.size() && text_[pos + 1] == '\'')) {
      // string() sets after_ itself when it finds the closing apostrophe.
      token_ = {OptionToken::Kind::String, string(pos, c != '\'')};
    } else {
      std::size_t end = pos;
      // Apostrophes don't end a word, so delimiter';' lexes as a single word.
      while (end < text_.size() && !isSpace(text_[end]) && text_[end] != '(' && text_[end] != ')' &&
             text_[end] != ',')
        ++end;
      token_ = {OptionToken::Kind::Word, std::string(text_.substr(pos, end - pos))};
      after_ = end;
    }
    peeked_ = true;
    return token_;
  }

 private:
  // A string at `pos`; an E'...' string takes backslash escapes.
  std::string string(std::size_t pos, bool escapes) {
    std::string out;
    pos += escapes ? 2 : 1;
    for (; pos < text_.size(); ++pos) {
      const char c = text_[pos];
      if (escapes && c == '\\' && pos + 1 < text_.size()) {
        const char e = text_[++pos];
        out.push_back(e == 't' ? '\t' : e == 'n' ? '\n' : e == 'r' ? '\r' : e);
      } else if (c == '\'' && pos + 1 < text_.size() && text_[pos + 1] == '\'') {
        out.push_back('\'');
        ++pos;
      } else if (c == '\'') {
        after_ = pos + 1;
        return out;
      } else {
        out.push_back(c);
      }
    }
    throw std::runtime_error("unterminated quoted string in the COPY options");
  }

  std::string_view text_;
  std::size_t pos_ = 0, after_ = 0;
  bool peeked_ = false;
  OptionToken token_;
};

// What the options say, before the format's defaults fill in the rest.
struct GivenOptions {
  // Each field stays empty until its option appears, which lets setOnce reject a second mention.
  std::optional<CopyFormat> format;
  std::optional<std::string> delimiter, null, quote, escape;
  std::optional<CopyHeader> header;
};

template <class T>
void setOnce(std::optional<T>& slot, T value) {
  // Example: (delimiter ',', delimiter ';') or csv csv fails here.
  if (slot) throw std::runtime_error("conflicting or redundant options");
  slot = std::move(value);
}

CopyFormat formatNamed(const std::string& name) {
  const std::string format = lowerCase(name);
  if (format == "text") return CopyFormat::Text;
  if (format == "csv") return CopyFormat::Csv;
  if (format == "binary") return CopyFormat::Binary;
  throw std::runtime_error(fmt::format("COPY format \"{}\" not recognized", name));
}

CopyHeader headerValue(const std::string& value) {
  const std::string v = lowerCase(value);
  if (v == "true" || v == "on" || v == "1") return CopyHeader::Present;
  if (v == "false" || v == "off" || v == "0") return CopyHeader::None;
  if (v == "match") return CopyHeader::Match;
  throw std::runtime_error("header requires a Boolean value or \"match\"");
}

[[noreturn]] void notHere(const std::string& option) {
  throw std::runtime_error(fmt::format("COPY option {} is available only on PostgreSQL", option));
}

// (format csv, header true, delimiter ';', ...)
void readOptionList(OptionLexer& lexer, GivenOptions& given) {
  // Consumes the '(' the caller has peeked.
  lexer.next();  // (
  while (true) {
    const OptionToken name = lexer.next();
    if (name.kind != OptionToken::Kind::Word) throw std::runtime_error("syntax error in the COPY options");
    const std::string option = lowerCase(name.text);
    OptionToken value;
    // A value is optional: it is the next word or string. Punctuation leaves value as End with
    // empty text, so format without a value fails as not recognized.
    if (lexer.peek().kind == OptionToken::Kind::Word || lexer.peek().kind == OptionToken::Kind::String)
      value = lexer.next();
    if (option == "format")
      setOnce(given.format, formatNamed(value.text));
    else if (option == "header")
      setOnce(given.header, value.kind == OptionToken::Kind::End ? CopyHeader::Present : headerValue(value.text));
    else if (option == "delimiter")
      setOnce(given.delimiter, value.text);
    else if (option == "null")
      setOnce(given.null, value.text);
    else if (option == "quote")
      setOnce(given.quote, value.text);
    else if (option == "escape")
      setOnce(given.escape, value.text);
    else if (option == "encoding") {
      // ENCODING is only checked; an accepted value is not stored anywhere.
      if (lowerCase(value.text) != "utf8" && lowerCase(value.text) != "utf-8")
        throw std::runtime_error("COPY ENCODING other than UTF8 is available only on PostgreSQL");
    } else if (option == "force_quote" || option == "force_not_null" || option == "force_null" || option == "freeze")
      notHere(lowerCase(name.text));
    else
      throw std::runtime_error(fmt::format("option \"{}\" not recognized", name.text));
    // An option followed by a parenthesized list, as in header (a), fails as available only on
    // PostgreSQL.
    if (lexer.peek().kind == OptionToken::Kind::Punctuation && lexer.peek().text == "(")
      notHere(lowerCase(name.text));
    // After each option only , or ) may follow; the end of input is a syntax error too.
    const OptionToken separator = lexer.next();
    if (separator.text == ")") return;
    if (separator.text != ",") throw std::runtime_error("syntax error in the COPY options");
  }
}

// The older spelling: csv header delimiter as ';' null as '' ...
void readOldOptions(OptionLexer& lexer, GivenOptions& given) {
  // AS before a value is optional, so delimiter as ';' and delimiter ';' read alike. The value
  // must be a quoted string.
  auto valueOf = [&](const std::string& option) {
    if (lowerCase(lexer.peek().text) == "as" && lexer.peek().kind == OptionToken::Kind::Word) lexer.next();
    const OptionToken value = lexer.next();
    if (value.kind != OptionToken::Kind::String)
      throw std::runtime_error(fmt::format("COPY {} needs a quoted value", option));
    return value.text;
  };
  // Each word is one option, so csv header null as '' sets three options.
  while (lexer.peek().kind != OptionToken::Kind::End) {
    const OptionToken token = lexer.next();
    const std::string word = lowerCase(token.text);
    if (word == "binary")
      setOnce(given.format, CopyFormat::Binary);
    else if (word == "csv")
      setOnce(given.format, CopyFormat::Csv);
    else if (word == "header")
      setOnce(given.header, CopyHeader::Present);
    else if (word == "delimiter")
      setOnce(given.delimiter, valueOf("delimiter"));
    else if (word == "null")
      setOnce(given.null, valueOf("null"));
    else if (word == "quote")
      setOnce(given.quote, valueOf("quote"));
    else if (word == "escape")
      setOnce(given.escape, valueOf("escape"));
    else if (word == "encoding") {
      const std::string encoding = lowerCase(valueOf("encoding"));
      if (encoding != "utf8" && encoding != "utf-8")
        throw std::runtime_error("COPY ENCODING other than UTF8 is available only on PostgreSQL");
    } else if (word == "force")
      notHere("FORCE");
    else if (word == "where")
      notHere("WHERE");
    else
      throw std::runtime_error(fmt::format("syntax error in the COPY options at \"{}\"", token.text));
  }
}

char singleByte(const std::string& value, const char* what) {
  // Example: ';' passes, while '' or '||' fail; a multi-byte UTF-8 character counts as several
  // bytes and fails too.
  if (value.size() != 1) throw std::runtime_error(fmt::format("COPY {} must be a single one-byte character", what));
  return value[0];
}

}  // namespace

CopyOptions parseCopyOptions(std::string_view text) {
  OptionLexer lexer(text);
  // An optional WITH is skipped, but only as a word, not as a quoted 'with'.
  if (lowerCase(lexer.peek().text) == "with" && lexer.peek().kind == OptionToken::Kind::Word) lexer.next();
  GivenOptions given;
  if (lexer.peek().kind == OptionToken::Kind::Punctuation && lexer.peek().text == "(") {
    readOptionList(lexer, given);
    // After the list only the end of input may follow, and a WHERE clause is named as unavailable.
    const OptionToken after = lexer.next();
    if (lowerCase(after.text) == "where") notHere("WHERE");
    if (after.kind != OptionToken::Kind::End)
      throw std::runtime_error(fmt::format("syntax error in the COPY options at \"{}\"", after.text));
  } else {
    readOldOptions(lexer, given);
  }

  // The format's defaults come first and the given options override them, so (format csv,
  // delimiter ';') keeps CSV's empty NULL text but uses ';'.
  const CopyFormat format = given.format.value_or(CopyFormat::Text);
  if (format == CopyFormat::Binary) notHere("FORMAT binary");
  CopyOptions options = CopyOptions::of(format);
  const bool csv = format == CopyFormat::Csv;
  if (given.delimiter) options.delimiter = singleByte(*given.delimiter, "delimiter");
  if (given.null) options.null = *given.null;
  // QUOTE and ESCAPE are rejected outside CSV even when their values would be valid.
  if (given.quote && !csv) throw std::runtime_error("COPY quote available only in CSV mode");
  if (given.escape && !csv) throw std::runtime_error("COPY escape available only in CSV mode");
  // QUOTE also sets ESCAPE, and ESCAPE is applied after it so an explicit one wins. Example: quote
  // '|' alone gives escape '|'; adding escape '\' gives escape '\'.
  if (given.quote) options.quote = options.escape = singleByte(*given.quote, "quote");
  if (given.escape) options.escape = singleByte(*given.escape, "escape");
  options.header = given.header.value_or(CopyHeader::None);
  if (options.delimiter == '\n' || options.delimiter == '\r')
    throw std::runtime_error("COPY delimiter cannot be newline or carriage return");
  if (options.null->find_first_of("\r\n") != std::string::npos)
    throw std::runtime_error("COPY null representation cannot use newline or carriage return");
  if (!csv && options.delimiter == '\\') throw std::runtime_error("COPY delimiter cannot be \"\\\"");
  // This runs after QUOTE and DELIMITER are applied, so it compares the final pair.
  if (csv && options.delimiter == options.quote) throw std::runtime_error("COPY delimiter and quote must be different");
  return options;
}

}  // namespace korvel::cli
