// Field values of MySQL results: how a column's values are read, chosen once
// per column from its field type and character set, and the decoders of the
// field texts the server sends.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "korvel/value.h"

namespace korvel::mysql {

enum class FieldKind {
  Bytes,      // binary strings and BLOBs, BIT, GEOMETRY: the bytes as they are
  ExactText,  // TEXT types: all of the text, never trimmed
  Number,     // integers, floats and decimals: the server's digits, a literal
  Text,       // everything else: the server's text, trimmed when asked
  Timestamp,  // TIMESTAMP: a date, read as UTC
};

// The character set number the server gives binary data.
inline constexpr unsigned kBinaryCharacterSet = 63;

// By field type (the MYSQL_TYPE_* numbers) and character set number. Numbers
// and dates report the binary character set too, so the character set
// decides only for the string and BLOB types.
FieldKind fieldKind(int type, unsigned characterSet);

// The text without leading and trailing white space: bytes below 128 that
// isspace accepts; bytes of 128 and above are never white space.
std::string_view trimmed(std::string_view text);

// A date from a TIMESTAMP text: "YYYY-MM-DD HH:MM:SS" with up to six digits
// of fraction, or one of the short forms of old servers (YYYYMMDDHHMMSS,
// YYMMDDHHMMSS, ...). Read as UTC, exact to the microsecond, and shown in
// UTC as the server wrote it (the mariadb client's text): "%Y-%m-%d
// %H:%M:%S", with "." and as many fraction digits as the text has (%1f to
// %6f). Gives nothing for a text that is no such instant (the zero date
// among them).
Value timestampValue(std::string_view text);

// The text as read for the debug log: the field's text and " +0000".
std::string timestampLogText(std::string_view text);

}  // namespace korvel::mysql
