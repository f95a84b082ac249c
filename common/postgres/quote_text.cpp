#include "pg_values.h"

namespace korvel::pg {

std::string quoteText(std::string_view text) {
  const bool escaped = text.find('\\') != std::string_view::npos;
  std::string out;
  out.reserve(text.size() + 3);
  if (escaped) out.push_back('E');
  out.push_back('\'');
  for (char c : text) {
    if (c == '\'' || (escaped && c == '\\')) out.push_back(c);
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

}  // namespace korvel::pg
