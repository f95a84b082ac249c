// psql's variables: \set NAME VALUE, -v NAME=VALUE, and their use in
// statements and meta commands as :NAME (the value as it is), :'NAME' (a
// quoted literal) and :"NAME" (a quoted name). A reference is replaced only
// outside quotes and comments, and never in a cast (::int); a name that is
// not set stays as it is, as in psql.
//
// Thread-safety: pure functions; a Variables object belongs to one thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "statements.h"

namespace korvel::cli {

using Variables = std::map<std::string, std::string, std::less<>>;

// How :'NAME' and :"NAME" quote a value: as a literal and as a name, in the
// engine's own quoting.
struct Quoting {
  std::function<std::string(std::string_view)> literal;
  std::function<std::string(std::string_view)> identifier;
};

// The text with the references to set variables replaced.
std::string interpolated(std::string_view text, const Variables& variables, const Quoting& quoting,
                         ScriptDialect dialect = {});

// The arguments of a meta command as psql reads them: words apart at white
// space; 'quoted text' is one word with '' for an apostrophe and \n, \t,
// \\ read as in psql; "quoted" keeps its quotes. An apostrophe left open
// raises std::runtime_error.
std::vector<std::string> metaArguments(std::string_view text);

// A name psql accepts for a variable: letters, digits and underscores.
bool isVariableName(std::string_view name);

}  // namespace korvel::cli
