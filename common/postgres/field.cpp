#include <cstring>
#include <optional>

#include "korvel/log.h"
#include "pg_values.h"

namespace korvel::pg {
namespace {

// Trailing white space ends at the first character from the end that is not
// one of the C locale's spaces; bytes with the top bit set are never spaces.
inline std::size_t withoutTrailingSpace(const char* s, std::size_t n) noexcept {
  while (n > 0) {
    const char c = s[n - 1];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r') break;
    --n;
  }
  return n;
}

Value asText(const char* text, std::size_t length, const DecodeContext& context) {
  if (context.shouldTrim) length = withoutTrailingSpace(text, length);
  return Value::text(std::string_view(text, length));
}

Value asArray(const char* text, std::size_t length, ElementKind kind, const DecodeContext& context) {
  // Arrays with explicit bounds ([1:2]={1,2}) do not start with a brace;
  // they stay texts.
  if (length == 0 || text[0] != '{') return asText(text, length, context);
  Ref<List> list = newArrayFromText(kind, text, text + length);
  if (context.debugging >= 3) processLog("Parsed array is %@", list);
  return Value(std::move(list));
}

}  // namespace

std::optional<ElementKind> arrayElementKind(std::uint32_t typeOid) noexcept {
  switch (typeOid) {
    case kBoolArray: return ElementKind::Boolean;
    case kByteaArray: return ElementKind::Bytes;
    case kInt2Array:
    case kInt4Array:
    case kInt8Array: return ElementKind::Integer;
    case kFloat4Array:
    case kFloat8Array: return ElementKind::Float;
    case kTimestampArray:
    case kTimestampTzArray: return ElementKind::Timestamp;
    case kCharArray:
    case kTextArray:
    case kBpcharArray:
    case kVarcharArray:
    case kDateArray:
    case kTimeArray:
    case kCstringArray: return ElementKind::Text;
    default: return std::nullopt;
  }
}

ColumnFamily columnFamilyOf(std::uint32_t typeOid) noexcept {
  // Types psql aligns right that the module has no constant for: xid,
  // cid, money and xid8.
  constexpr std::uint32_t kXid = 28, kCid = 29, kMoney = 790, kXid8 = 5069;
  switch (typeOid) {
    case kBool:
    case kBoolArray: return ColumnFamily::Boolean;
    case kInt2:
    case kInt4:
    case kInt8:
    case kFloat4:
    case kFloat8:
    case kNumeric:
    case kOid:
    case kXid:
    case kCid:
    case kMoney:
    case kXid8: return ColumnFamily::Number;
    default: return ColumnFamily::Other;
  }
}

Value newParseField(const char* text, std::uint32_t typeOid, std::size_t length,
                    const DecodeContext& context) {
  if (text == nullptr) {
    text = "";
    length = 0;
  }
  switch (typeOid) {
    case kBool: return length > 0 && text[0] == 't' ? yesText() : noText();
    case kBytea: return dataFromBLOB(text, length);
    case kChar: return Value::text(std::string_view(text, length));
    case kInt8:
    case kInt2:
    case kInt4:
    case kFloat4:
    case kFloat8:
    // numeric too: its digits are a number's, which convert as numbers do
    // (never viewed as a text) on every backend.
    case kNumeric: return KorvelNewLiteral(text, withoutTrailingSpace(text, length));
    case kDate:
    case kTime: return Value::textFromASCII(std::string_view(text, withoutTrailingSpace(text, length)));
    case kTimestamp:
    case kTimestampTz: return newDateFromBuffer(text, withoutTrailingSpace(text, length));
    default:
      if (const auto kind = arrayElementKind(typeOid)) return asArray(text, length, *kind, context);
      return asText(text, length, context);
  }
}

}  // namespace korvel::pg
