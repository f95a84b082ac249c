#include "errors.h"

#include "korvel/exception.h"

namespace korvel::cli {

std::string errorLine(const std::exception& error) {
  if (const auto* korvelError = dynamic_cast<const Exception*>(&error))
    return korvelError->name() + ": " + korvelError->reason();
  return std::string("korvel: ") + error.what();
}

std::string errorReport(const std::exception& error, std::string_view, const ErrorPlace&) {
  return errorLine(error) + "\n";
}

}  // namespace korvel::cli
