// The interactive prompt: line editing, history and completion through
// readline, driven from a poll() loop that also serves Ctrl-C and the event
// loop (notifications of a LISTEN print while the prompt waits).
//
// Statements end at a ';' outside quotes and comments and may span lines. A
// line that starts with a backslash, when no statement is pending, is a
// meta command (\? lists them). The prompt is "DATABASE=> ", "=*> " inside a
// transaction, "=!> " inside a failed one, "-> " while a statement goes on.
// History lives in ~/.korvel_history; each entry is written as soon as it is
// complete, so that no way of ending the session loses it, and a statement
// of several lines is one entry, also after a restart. Tab completes by
// context (completion.h): meta commands, tables, columns, keywords. An error is reported and the prompt carries on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "interrupt.h"
#include "session.h"

namespace korvel::cli {

// Reads and runs statements until \q or end of input. Returns the exit
// status: 0.
int runPrompt(Session& session, InterruptHandler& interrupts);

// The prompt for a database name, a transaction state, whether a statement
// is pending and whether COPY data is being read (">> ", as in psql).
std::string promptText(const std::string& databaseName, TransactionState state, bool pending, bool copyData = false);

// The history file: ~/.korvel_history, or nothing without a home directory.
std::optional<std::string> historyPath();


}  // namespace korvel::cli
