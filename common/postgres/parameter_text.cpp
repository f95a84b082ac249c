// The text forms in which typed parameters reach the server: bound
// parameters (Postgres) and COPY rows (both PostgreSQL modules).
#include <cmath>

#include "pg_values.h"

namespace korvel::pg {

namespace {

std::string floatText(double d, const Value& value) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  return value.description();  // the shortest decimal that reads back exactly
}

}  // namespace

bool typedParameterText(const Value& value, std::string& text, std::uint32_t& typeOid) {
  switch (value.kind()) {
    case Kind::Boolean: text.assign(1, value.asBool() ? 't' : 'f'); typeOid = kBool; return true;
    case Kind::Int32: text = std::to_string(value.asInt64()); typeOid = kInt4; return true;
    case Kind::Int64: text = std::to_string(value.asInt64()); typeOid = kInt8; return true;
    case Kind::Float: text = floatText(value.asDouble(), value); typeOid = kFloat4; return true;
    case Kind::Double: text = floatText(value.asDouble(), value); typeOid = kFloat8; return true;
    case Kind::Date:
      text = timestampText(*value.asDate());
      typeOid = kTimestampTz;
      return true;
    default: return false;
  }
}

}  // namespace korvel::pg
