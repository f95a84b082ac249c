// Quoting of KorvelMySQL: texts and byte buffers written as string literals
// the session reads back exactly, and dates written in UTC.
//
// MySQL reads a backslash in a string literal as an escape unless the
// session's sql_mode has NO_BACKSLASH_ESCAPES. A literal written for the
// wrong mode either changes the value or, worse, lets a text end its literal
// early (the input \' or 1=1 -- ). So each literal is written for the mode
// the server reports in its status flags at that moment.
#include "KorvelMySQL.h"
#include "korvel/date.h"

namespace korvel {

namespace {

// What the server's own escaping (mysql_real_escape_string) writes after a
// backslash for a byte of a text, or 0 for a byte that stands for itself.
char textEscape(char c) {
  switch (c) {
    case '\0': return '0';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\x1a': return 'Z';
    case '\\': return '\\';
    case '\'': return '\'';
    case '"': return '"';
    default: return 0;
  }
}

// In the byte-buffer literal only these four need a backslash; every other
// byte, control characters and bytes above 127 included, stands for itself.
char blobEscape(std::uint8_t b) {
  switch (b) {
    case 0: return '0';
    case '"': return '"';
    case '\'': return '\'';
    case '\\': return '\\';
    default: return 0;
  }
}

std::uint32_t checkedLength(std::uint64_t length, std::size_t bytes) {
  // The caller sizes its buffer from this count: one that wrapped around
  // would let the copy overrun it.
  if (length > UINT32_MAX)
    throw InvalidArgumentException(format("Byte buffer of %u bytes is too long for a MySQL literal",
                                          static_cast<unsigned long long>(bytes)));
  return static_cast<std::uint32_t>(length);
}

const char kHexDigits[] = "0123456789ABCDEF";

// A date with the default form: whole seconds in UTC and, when there is
// one, the fraction to the microsecond (the finest a server keeps, trailing
// zeros dropped), so that a date read from a TIMESTAMP(6) is written back as
// the same instant.
std::string defaultDateText(const Date& date) {
  return date.format("%Y-%m-%d %H:%M:%S%.", *TimeZone::utc());
}

// The server's DATETIME and DATE read the years 1 to 9999 (and a year 0 of
// its own reckoning); any other date would be refused by it, or misread.
void checkDateRange(const Date& date) {
  const std::int64_t year = date.isDistantPast() || date.isDistantFuture() ? 0 : date.civil(*TimeZone::utc()).year;
  if (year < 1 || year > 9999)
    throw InvalidArgumentException(
        format("Cannot quote the date %s for MySQL: its dates run from the year 1 to 9999", date.description()));
}

// A text as a hex literal with a character set introducer: still a string
// literal of the connection's character set, with no byte of the text in it.
std::string hexTextLiteral(std::string_view text) {
  std::string out = "_utf8mb4 X'";
  out.reserve(out.size() + 2 * text.size() + 1);
  for (char c : text) {
    const auto byte = static_cast<std::uint8_t>(c);
    out.push_back(kHexDigits[byte >> 4]);
    out.push_back(kHexDigits[byte & 15]);
  }
  out.push_back('\'');
  return out;
}

}  // namespace

std::string KorvelMySQL::quoteString(std::string_view text) const {
  if (noBackslashEscapes()) {
    // That mode has no escape for a NUL, and a raw NUL may not stand in a
    // statement text; the hex form says the same without one.
    if (text.find('\0') != std::string_view::npos) return hexTextLiteral(text);
    // Apostrophes doubled, backslashes plain: what NO_BACKSLASH_ESCAPES reads.
    return Korvel::quoteString(text);
  }
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 2);
  out.push_back('\'');
  for (char c : text) {
    if (const char escape = textEscape(c)) {
      out.push_back('\\');
      out.push_back(escape);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::uint32_t KorvelMySQL::lengthOfEscapedBLOB(const Bytes& blob) {
  const std::size_t bytes = blob.length();
  // X'...': two hex digits a byte, read alike by every sql_mode.
  if (noBackslashEscapes()) return checkedLength(2 * static_cast<std::uint64_t>(bytes) + 3, bytes);
  std::uint64_t length = 2 + bytes;
  const std::uint8_t* data = blob.data();
  for (std::size_t i = 0; i < bytes; ++i) length += blobEscape(data[i]) != 0;
  return checkedLength(length, bytes);
}

std::uint32_t KorvelMySQL::copyEscapedBLOB(const Bytes& blob, char* into) {
  const std::uint8_t* data = blob.data();
  const std::size_t bytes = blob.length();
  char* out = into;
  if (noBackslashEscapes()) {
    *out++ = 'X';
    *out++ = '\'';
    for (std::size_t i = 0; i < bytes; ++i) {
      *out++ = kHexDigits[data[i] >> 4];
      *out++ = kHexDigits[data[i] & 15];
    }
  } else {
    *out++ = '\'';
    for (std::size_t i = 0; i < bytes; ++i) {
      if (const char escape = blobEscape(data[i])) {
        *out++ = '\\';
        *out++ = escape;
      } else {
        *out++ = static_cast<char>(data[i]);
      }
    }
  }
  *out++ = '\'';
  return static_cast<std::uint32_t>(out - into);
}

std::string KorvelMySQL::quoteBytesInText(const Value& value) {
  const Bytes* blob = value.asBytes();
  if (!blob) return quote(value);
  std::string out;
  out.reserve(2 * blob->length() + 3);
  out.append("X'");
  for (std::size_t i = 0; i < blob->length(); ++i) {
    out.push_back(kHexDigits[blob->data()[i] >> 4]);
    out.push_back(kHexDigits[blob->data()[i] & 15]);
  }
  out.push_back('\'');
  return out;
}

std::string KorvelMySQL::quote(const Value& value) {
  // The host calls quote without the client's lock; a byte buffer's length
  // and its copy must see the same sql_mode.
  auto guard = lock();
  if ((value.kind() == Kind::Float || value.kind() == Kind::Double) && !std::isfinite(value.asDouble()))
    throw InvalidArgumentException(format("Cannot quote %@: MySQL has no NaN or infinity", value));
  const Date* date = value.asDate();
  if (!date) return Korvel::quote(value);
  // A short format of the date's own (a day, a time) is the caller's choice
  // of what to write; longer ones carry a zone the server would not read.
  checkDateRange(*date);
  const std::string_view own = date->calendarFormat();
  const std::string text = own.size() < 18 ? date->format(own, *TimeZone::utc()) : defaultDateText(*date);
  return quoteString(text);
}

}  // namespace korvel
