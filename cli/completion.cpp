/*
 * Splits SQL text into tokens (words, quoted names without their quotes, single punctuation
 * characters, and one bare "'" for each string literal), skipping blanks and comments, then uses
 * them to choose what tab completion should offer. completionContext looks at the cursor's line
 * first and passes a line that starts with a backslash to metaContext. Otherwise the last token,
 * together with the nearest clause keyword before it, picks Table or Column. For Column,
 * statementTables scans the whole statement for the names it reads from. matchingWords filters
 * candidates by case-insensitive prefix, and sqlKeywords supplies a fixed upper-case list.
 */
#include "completion.h"

#include <algorithm>
#include <cctype>

namespace korvel::cli {

namespace {

// A token of SQL outside quotes and comments: a word (upper-cased when it
// is not quoted), a quoted name without its quotes, or one punctuation
// character.
struct Token {
  std::string text;
  bool word = false;
  bool quoted = false;
};

// '$' counts as part of a word, so a name such as a$b stays one token.
bool isWordCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

// A comment, literal or quoted name left open runs to the end of the text instead of failing, so
// half-typed input still gives tokens.
std::vector<Token> tokens(std::string_view text, ScriptDialect dialect) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (text.substr(i, 2) == "--" || (dialect.hashComments && c == '#')) {
      const std::size_t end = text.find('\n', i);
      i = end == std::string_view::npos ? text.size() : end;
    } else if (text.substr(i, 2) == "/*") {
      const std::size_t end = text.find("*/", i + 2);
      i = end == std::string_view::npos ? text.size() : end + 2;
    } else if (c == '\'') {
      // A string literal: one token that is no name.
      std::size_t end = i + 1;
      while (end < text.size() && text[end] != '\'') end += dialect.backslashEscapes && text[end] == '\\' ? 2 : 1;
      // Only "'" is kept for a literal. When dialect.backslashEscapes is set, a backslash skips
      // the next character, so 'it\'s' stays a single literal.
      out.push_back({"'", false, false});
      // A backslash at the very end can push end past the text, so the index is clamped to the
      // text's size.
      i = std::min(end + 1, text.size());
    } else if (c == '"' || c == '`') {
      const std::size_t end = text.find(c, i + 1);
      const std::size_t stop = end == std::string_view::npos ? text.size() : end;
      // An unclosed quote takes the rest of the text as the name, so a quoted name still being
      // typed counts as a word.
      out.push_back({std::string(text.substr(i + 1, stop - i - 1)), true, true});
      i = std::min(stop + 1, text.size());
    } else if (isWordCharacter(c)) {
      std::size_t end = i;
      while (end < text.size() && isWordCharacter(text[end])) ++end;
      out.push_back({std::string(text.substr(i, end - i)), true, false});
      i = end;
    } else {
      out.push_back({std::string(1, c), false, false});
      ++i;
    }
  }
  return out;
}

// Only the token is upper-cased, so the keyword must be given in upper case. "from" matches
// "FROM", but a quoted "FROM" never does.
bool isKeyword(const Token& token, std::string_view keyword) {
  if (!token.word || token.quoted || token.text.size() != keyword.size()) return false;
  for (std::size_t i = 0; i < keyword.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(token.text[i])) != keyword[i]) return false;
  return true;
}

template <std::size_t N>
bool isAnyKeyword(const Token& token, const std::string_view (&keywords)[N]) {
  for (std::string_view keyword : keywords)
    if (isKeyword(token, keyword)) return true;
  return false;
}

constexpr std::string_view kTableKeywords[] = {"FROM", "JOIN", "INTO", "UPDATE", "TABLE"};
constexpr std::string_view kColumnKeywords[] = {"SELECT", "WHERE", "SET", "ON", "BY", "AND", "OR", "HAVING", "DISTINCT"};
// Words that end a FROM list's table names.
constexpr std::string_view kClauseKeywords[] = {
    "SELECT", "WHERE", "SET", "ON", "GROUP", "ORDER", "HAVING", "LIMIT", "VALUES", "UNION", "RETURNING", "USING"};

// The line the word is on, from its start: a meta command when it begins
// with a backslash.
std::string_view currentLine(std::string_view before) {
  const std::size_t newline = before.rfind('\n');
  return newline == std::string_view::npos ? before : before.substr(newline + 1);
}

// With no blank after the command name, the name itself is being completed. The argument is the
// first one when only blanks follow the name: "\d " gives true and "\d foo" gives false.
CompletionContext metaContext(std::string_view line) {
  CompletionContext context;
  const std::size_t nameEnd = line.find_first_of(" \t");
  if (nameEnd == std::string_view::npos) {
    context.kind = CompletionKind::MetaCommand;
    return context;
  }
  context.kind = CompletionKind::MetaArgument;
  // A command findMetaCommand does not know leaves argument at its default.
  if (const MetaCommandSpec* command = findMetaCommand(line.substr(0, nameEnd))) context.argument = command->argument;
  const std::string_view rest = line.substr(nameEnd);
  context.firstArgument = rest.find_first_not_of(" \t") == std::string_view::npos;
  return context;
}

}  // namespace

std::vector<std::string> statementTables(std::string_view statement, ScriptDialect dialect) {
  std::vector<std::string> tables;
  const std::vector<Token> all = tokens(statement, dialect);
  bool inList = false;  // after FROM: a comma brings another table
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Token& token = all[i];
    // takesTable is worked out before inList is updated by this token, so a comma is judged by the
    // FROM list it follows. In "FROM a, b WHERE", b is taken and WHERE closes the list.
    bool takesTable = isAnyKeyword(token, kTableKeywords);
    if (!takesTable && inList && token.text == ",") takesTable = true;
    if (isAnyKeyword(token, kClauseKeywords) || token.text == ";" || token.text == "(" || token.text == ")")
      inList = false;
    if (isKeyword(token, "FROM")) inList = true;
    if (!takesTable || i + 1 >= all.size()) continue;
    std::size_t next = i + 1;
    // schema.table: the table's own name.
    while (next + 2 < all.size() && all[next + 1].text == "." && all[next + 2].word) next += 2;
    // A table keyword followed by "(" or by a clause word names no table.
    if (!all[next].word || isAnyKeyword(all[next], kClauseKeywords)) continue;
    const std::string& name = all[next].text;
    // Each name is kept once, in the order it first appears.
    if (std::find(tables.begin(), tables.end(), name) == tables.end()) tables.push_back(name);
  }
  return tables;
}

CompletionContext completionContext(std::string_view before, std::string_view statement, ScriptDialect dialect) {
  const std::string_view line = currentLine(before);
  if (const std::size_t start = line.find_first_not_of(" \t");
      start != std::string_view::npos && line[start] == '\\')
    return metaContext(line.substr(start));
  CompletionContext context;
  const std::vector<Token> previous = tokens(before, dialect);
  if (previous.empty()) return context;
  const Token& last = previous.back();
  // The clause the word is in: the last keyword that opens one.
  const Token none;
  // A default Token is no keyword, so when no clause keyword comes before the cursor every clause
  // test below is false.
  const Token* clause = &none;
  for (auto token = previous.rbegin(); token != previous.rend(); ++token) {
    if (isAnyKeyword(*token, kTableKeywords) || isAnyKeyword(*token, kColumnKeywords) ||
        isAnyKeyword(*token, kClauseKeywords)) {
      clause = &*token;
      break;
    }
  }
  // "SELECT * FROM a, " ends in a comma inside a FROM clause, so it asks for a table.
  if (isAnyKeyword(last, kTableKeywords) || (last.text == "," && isKeyword(*clause, "FROM"))) {
    context.kind = CompletionKind::Table;
    return context;
  }
  // Any punctuation except a literal, ")" or ";" counts as an operator. "WHERE x = " ends in "="
  // within a WHERE clause, so it asks for a column.
  const bool afterOperator = !last.word && last.text != "'" && last.text != ")" && last.text != ";";
  if (isAnyKeyword(last, kColumnKeywords) || (afterOperator && isAnyKeyword(*clause, kColumnKeywords))) {
    context.tables = statementTables(statement, dialect);
    // Without any table in the statement, the kind stays at its default and no columns are
    // offered.
    if (!context.tables.empty()) context.kind = CompletionKind::Column;
  }
  return context;
}

// The match is case-insensitive, so "se" matches both "SELECT" and "sessions". Words shorter than
// the typed text are skipped, and duplicates are dropped while the first one's place is kept.
std::vector<std::string> matchingWords(std::string_view typed, const std::vector<std::string>& words) {
  std::vector<std::string> out;
  for (const std::string& word : words) {
    if (word.size() < typed.size()) continue;
    bool matches = true;
    for (std::size_t i = 0; i < typed.size() && matches; ++i)
      matches = std::tolower(static_cast<unsigned char>(word[i])) == std::tolower(static_cast<unsigned char>(typed[i]));
    if (matches && std::find(out.begin(), out.end(), word) == out.end()) out.push_back(word);
  }
  return out;
}

// The list is built once, on the first call, and stays in upper case to match isKeyword's
// comparison.
const std::vector<std::string_view>& sqlKeywords() {
  static const std::vector<std::string_view> kKeywords = {
      "ALTER", "AND", "AS", "ASC", "BEGIN", "BETWEEN", "BY", "CASE", "COMMIT", "CREATE", "DEFAULT", "DELETE",
      "DESC", "DISTINCT", "DROP", "ELSE", "END", "EXISTS", "EXPLAIN", "FROM", "GROUP", "HAVING", "IN", "INDEX",
      "INNER", "INSERT", "INTO", "IS", "JOIN", "KEY", "LEFT", "LIKE", "LIMIT", "LISTEN", "NOT", "NOTIFY", "NULL",
      "OFFSET", "ON", "OR", "ORDER", "PRIMARY", "REFERENCES", "RETURNING", "ROLLBACK", "SELECT", "SET", "SHOW",
      "TABLE", "THEN", "UNION", "UNIQUE", "UNLISTEN", "UPDATE", "USE", "VALUES", "VIEW", "WHEN", "WHERE", "WITH"};
  return kKeywords;
}

}  // namespace korvel::cli
