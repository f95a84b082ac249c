#include "timestamp_text.h"

#include <cstring>
#include <string>
#include <string_view>

#include "korvel/date.h"

namespace korvel::common {

namespace {

// The rewriting below adds at most six characters (a space, "00", and three
// fraction digits); the copy reserves more so that it never reallocates.
constexpr std::size_t kSpareRoom = 32;

constexpr std::size_t kDateAloneLength = 10;  // 2024-02-29
constexpr std::string_view kDateAloneFormat = "%Y-%m-%d";
constexpr std::string_view kResultFormat = "%Y-%m-%d %H:%M:%S %z";

bool isTrailingSpace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

bool isSign(char c) noexcept { return c == '+' || c == '-'; }

// The characters up to the first NUL within length, without trailing white
// space, in a private copy.
std::string workCopy(const char* buffer, std::int32_t length) {
  std::string text;
  if (buffer == nullptr || length <= 0) return text;
  const auto limit = static_cast<std::size_t>(length);
  const void* nul = std::memchr(buffer, '\0', limit);
  std::size_t size = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - buffer) : limit;
  while (size > 0 && isTrailingSpace(buffer[size - 1])) --size;
  text.reserve(size + kSpareRoom);
  text.assign(buffer, size);
  return text;
}

// +05:30 at the end becomes +0530.
void dropOffsetColon(std::string& text) {
  const std::size_t n = text.size();
  if (n > 5 && text[n - 3] == ':' && isSign(text[n - 6])) text.erase(n - 3, 1);
}

// Position of the offset's sign, or npos. Walking back, a space or colon met
// before any sign means the text ends with the time, not an offset; a sign
// at the very start is the year's, not an offset's.
std::size_t findOffsetSign(const std::string& text) {
  for (std::size_t i = text.size(); i-- > 0;) {
    const char c = text[i];
    if (isSign(c)) return i == 0 ? std::string::npos : i;
    if (c == ' ' || c == ':') return std::string::npos;
  }
  return std::string::npos;
}

// Brings the offset at `sign` to the " +HHMM" shape and gives where the
// seconds part ends.
std::size_t normaliseOffset(std::string& text, std::size_t sign) {
  if (isDigit(text[sign - 1])) text.insert(sign++, 1, ' ');
  if (text.size() == sign + 3 && isDigit(text[sign + 1]) && isDigit(text[sign + 2])) text.append("00");
  return text[sign - 1] == ' ' ? sign - 1 : sign;
}

// The server writes fractions of a second to the microsecond; digits beyond
// the sixth are skipped, as the Postgres module's own decoder skips them.
constexpr std::size_t kFractionDigits = 6;

// Takes the fraction (the full stop and the digit run after it, within the
// seconds part) out of the text and gives it in microseconds, or -1 when the
// text has no fraction. The calendar parser reads whole seconds only to the
// millisecond; adding the microseconds to the whole-second instant afterwards
// keeps all six digits and gives exactly the instant the Postgres module
// computes (whole seconds, then microseconds / 1e6), so both PostgreSQL
// backends return equal dates for one server value.
std::int64_t takeFraction(std::string& text, std::size_t secondsEnd) {
  const std::size_t stop = std::string_view(text).substr(0, secondsEnd).rfind('.');
  if (stop == std::string_view::npos) return -1;
  std::size_t end = stop + 1;
  std::int64_t microseconds = 0;
  std::int64_t scale = 100000;
  for (; end < text.size() && isDigit(text[end]); ++end) {
    if (end - stop <= kFractionDigits) microseconds += (text[end] - '0') * scale;
    scale /= 10;
  }
  text.erase(stop, end - stop);
  return microseconds;
}

std::string_view formatFor(bool hasOffset) { return hasOffset ? "%Y-%m-%d %H:%M:%S %z" : "%Y-%m-%d %H:%M:%S"; }

}  // namespace

Value dbToDateFromBuffer(const char* buffer, std::int32_t length) {
  std::string text = workCopy(buffer, length);
  if (text.empty()) return {};
  if (text.size() == kDateAloneLength) {
    Ref<Date> date = Date::parse(text, kDateAloneFormat);
    return date ? Value(std::move(date)) : Value();
  }
  dropOffsetColon(text);
  const std::size_t sign = findOffsetSign(text);
  const bool hasOffset = sign != std::string::npos;
  const std::size_t secondsEnd = hasOffset ? normaliseOffset(text, sign) : text.size();
  const std::int64_t microseconds = takeFraction(text, secondsEnd);
  // The formats hold only ASCII, so a text that is not UTF-8 cannot match;
  // the parser's refusal covers that check.
  Ref<Date> parsed = Date::parse(text, formatFor(hasOffset));
  if (!parsed) return {};
  if (microseconds <= 0) return Value(parsed->withCalendarFormat(kResultFormat));
  const double seconds = parsed->timeIntervalSinceReferenceDate() + static_cast<double>(microseconds) / 1e6;
  return Value(makeRef<Date>(seconds, parsed->timeZone(), Value::textUnchecked(kResultFormat)));
}

}  // namespace korvel::common
