// What both PostgreSQL modules need to know of a statement's text before
// they send it.
//
// Thread-safety: pure functions.
#pragma once

#include <string_view>

namespace korvel::pg {

// Whether a cursor (DECLARE ... CURSOR FOR) can hold the statement: a query
// that begins with SELECT, VALUES, TABLE or WITH (after white space,
// comments and opening parentheses) and writes nothing, that is has no
// INSERT, UPDATE (but FOR UPDATE), DELETE, MERGE or INTO among its words
// outside quotes and comments. The server refuses any other statement in a
// cursor (SHOW, EXPLAIN, RETURNING, SELECT ... INTO, a WITH that changes
// data). A false answer for a query a cursor could hold costs nothing but
// the way it is read.
bool cursorCanHold(std::string_view statement);

}  // namespace korvel::pg
