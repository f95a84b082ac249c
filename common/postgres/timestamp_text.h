// Decoding of PostgreSQL date and timestamp texts into dates, shared by the
// Postgres and ECPG modules (their dbToDateFromBuffer hooks call it).
//
// The text is read by Date::parse in the layouts the server writes in ISO
// DateStyle (pg::kDateFormat, kTimestampFormat, kTimestampTzFormat), so that
// the result equals the Postgres module's decoding of the same text: exact
// to the microsecond, years before the common era and past 9999 included,
// offsets with seconds included.
#pragma once

#include <cstdint>

#include "korvel/value.h"

namespace korvel::common {

// The date in `buffer`, or an empty Value when the text is not a date or
// timestamp or names a year a date cannot hold. At most `length` characters
// are read; a NUL among them ends the text, trailing white space is ignored,
// and a length of 0 or less gives an empty Value. The buffer is only read,
// never changed. A date alone (2024-02-29, 0044-03-15 BC) is midnight in the
// local zone; a timestamp without an offset is read in the local zone; one
// with an offset (+01, +05:30, +0530, +05:53:28, also after a space) gets a
// fixed zone of that offset. "infinity" and "-infinity" give the distant
// future and past. A fraction keeps six digits (further ones are skipped).
// The result's calendar format is pg::kDateFormat, kTimestampFormat or
// kTimestampTzFormat, by the kind of text, so that it shows itself as psql
// shows the value. Raises nothing; thread-safe (keeps no state).
Value dbToDateFromBuffer(const char* buffer, std::int32_t length);

}  // namespace korvel::common
