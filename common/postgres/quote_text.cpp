#include "korvel/exception.h"
#include "pg_values.h"

namespace korvel::pg {

std::string quoteText(std::string_view text) {
  // The server's texts cannot hold one, and a statement ends at it.
  if (text.find('\0') != std::string_view::npos)
    throw InvalidArgumentException("A PostgreSQL text cannot hold a NUL byte");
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
