// The manual page and the bash completion script, generated at build time
// from the same tables as --help (options.h) and \? (meta_commands.h), so
// that none of them can fall behind the others.
//
// Thread-safety: pure functions.
#pragma once

#include <string>

namespace korvel::cli {

// korvel(1) in roff (man's macros): synopsis, options, meta commands, and
// the sections of --help.
std::string manualPage();

// A bash completion script for korvel: options, backend and format names,
// and file names where a file is expected.
std::string bashCompletion();

}  // namespace korvel::cli
