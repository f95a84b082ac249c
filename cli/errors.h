// How korvel reports a failure: once, on standard error.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

namespace korvel::cli {

// Where a failure happened.
struct ErrorPlace {
  // The script file being read (-f FILE, \i FILE), or empty for the prompt,
  // -c and standard input.
  std::string file;
  // The lines of the failing statement or command in its input; 0: unknown.
  std::size_t firstLine = 0;
  std::size_t lastLine = 0;
  // At the prompt, where the engines' clients name no line.
  bool interactive = false;
};

// The line that reports an error: "NAME: REASON" for Korvel exceptions,
// "korvel: WHAT" for anything else.
std::string errorLine(const std::exception& error);

// The report of a failure at a place, with its line end.
std::string errorReport(const std::exception& error, std::string_view backend, const ErrorPlace& place);

}  // namespace korvel::cli
