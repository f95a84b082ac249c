// What Tab completes at the prompt, decided from the text before the word
// being completed, as psql decides it: meta commands after a backslash at
// the start of a line (from the meta-command table) and what each command
// takes after it; table names after FROM, JOIN, INTO, UPDATE, TABLE (and
// after a comma in a FROM list); column names of the statement's tables
// after SELECT, WHERE, SET, ON, BY, AND, OR, HAVING, a comma or an
// operator; SQL keywords anywhere else.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "meta_commands.h"
#include "statements.h"

namespace korvel::cli {

enum class CompletionKind { Keyword, Table, Column, MetaCommand, MetaArgument };

struct CompletionContext {
  CompletionKind kind = CompletionKind::Keyword;
  // Column: the tables the statement names, as written (without quotes or
  // schema).
  std::vector<std::string> tables;
  // MetaArgument: what the command takes, and whether the word is its first
  // argument.
  MetaArgument argument = MetaArgument::None;
  bool firstArgument = true;
};

// `before` is the statement's text up to the word being completed (earlier
// lines of it included); `statement` its whole text as typed so far, which
// may name its tables after the word (SELECT | FROM t).
CompletionContext completionContext(std::string_view before, std::string_view statement, ScriptDialect dialect = {});

// The tables a statement names after FROM, JOIN, INTO, UPDATE and TABLE.
std::vector<std::string> statementTables(std::string_view statement, ScriptDialect dialect = {});

// The words that complete `typed` (case-insensitively) among `words`, in
// their order; keywords take the case of what is typed.
std::vector<std::string> matchingWords(std::string_view typed, const std::vector<std::string>& words);

// The SQL keywords that tab completion offers, upper case.
const std::vector<std::string_view>& sqlKeywords();

}  // namespace korvel::cli
