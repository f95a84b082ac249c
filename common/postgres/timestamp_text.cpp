#include "timestamp_text.h"

#include <cstring>
#include <string>
#include <string_view>

#include "korvel/date.h"
#include "pg_values.h"

namespace korvel::common {

namespace {

bool isTrailingSpace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// The characters up to the first NUL within length, without trailing white
// space, in a private copy.
std::string workCopy(const char* buffer, std::int32_t length) {
  std::string text;
  if (buffer == nullptr || length <= 0) return text;
  const auto limit = static_cast<std::size_t>(length);
  const void* nul = std::memchr(buffer, '\0', limit);
  std::size_t size = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - buffer) : limit;
  while (size > 0 && isTrailingSpace(buffer[size - 1])) --size;
  text.assign(buffer, size);
  return text;
}

// The server writes fractions of a second to the microsecond. Digits beyond
// the sixth are skipped, as the Postgres module's own decoder skips them,
// and a full stop with no digit after it stands for no fraction.
void normaliseFraction(std::string& text) {
  const std::size_t stop = text.find('.');
  if (stop == std::string::npos) return;
  std::size_t end = stop + 1;
  while (end < text.size() && isDigit(text[end])) ++end;
  const std::size_t digits = end - stop - 1;
  if (digits == 0) text.erase(stop, 1);
  else if (digits > 6) text.erase(stop + 7, digits - 6);
}

struct Shape {
  std::string_view parse;  // what the text is read with
  std::string_view shown;  // the calendar format the date keeps
};

// Every layout the server writes in ISO DateStyle, and an offset after a
// space, which the server does not write but which is the form calendar
// formats write (%z).
constexpr Shape kShapes[] = {
    {pg::kDateFormat, pg::kDateFormat},
    {pg::kTimestampFormat, pg::kTimestampFormat},
    {pg::kTimestampTzFormat, pg::kTimestampTzFormat},
    {"%E-%m-%d %H:%M:%S%. %#z%B", pg::kTimestampTzFormat},
};

}  // namespace

Value dbToDateFromBuffer(const char* buffer, std::int32_t length) {
  std::string text = workCopy(buffer, length);
  if (text.empty()) return {};
  if (text == "infinity") return Value(Date::distantFuture());
  if (text == "-infinity") return Value(Date::distantPast());
  normaliseFraction(text);
  // The formats hold only ASCII, so a text that is not UTF-8 cannot match;
  // the parser's refusal covers that check.
  for (const Shape& shape : kShapes) {
    if (Ref<Date> date = Date::parse(text, shape.parse)) {
      if (shape.parse == shape.shown) return Value(std::move(date));
      return Value(date->withCalendarFormat(shape.shown));
    }
  }
  return {};
}

}  // namespace korvel::common
