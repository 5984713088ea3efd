#pragma once
// A chat's background tasks as they are shown, and stopping a chat's work: used by the
// tasks, stop, drop and status commands (tasks.cc) and by the interactive chat.

#include <cstdint>
#include <string>

#include "cli/errors.h"
#include "zorbu/agents.h"
#include "zorbu/records.h"

namespace ozcli {

// One task as listed, without a final line feed: the id padded to 12 characters, the
// status to 8 and the brief on one line cut to 70; then "    now: PROGRESS" (80) for a
// running task with progress, else "    RESULT" (100) when there is a result; then one
// "    needs your OK: zorbu approve ID" line per pending approval.
std::string zorTaskLine(const zorTask& t);

// Prints one chat's tasks on stderr, a zorTaskLine each, or "No tasks in this chat.";
// a failure to fetch them is printed as "error: TEXT" instead. Never fails.
void zorPrintTasks(const zorbu& z, const std::string& chat);

// Stops the reply being written in chat (if any) and drops its open tasks. Whether a
// reply was stopped is best effort and never an error; the failure of the drop request
// is returned, with dropped 0.
Err zorStopSession(const zorbu& z, const std::string& chat, bool& stopped, int64_t& dropped);

// "Stopped the reply.", "Dropped N task(s).", both, or "Nothing was running.".
std::string zorStopText(bool stopped, int64_t dropped);

}  // namespace ozcli
