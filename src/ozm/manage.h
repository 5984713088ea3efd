#pragma once
// The parts of the app-management commands (manage.cc) that stand on their own.

#include "cli/args.h"
#include "cli/json_write.h"

namespace ozcli {

// Prints log line objects on stdout: one compact JSON object per line with --json, else
// "TIMESTAMP  OPERATION vN" for events and "TIMESTAMP  LINE" for output lines.
void ozmPrintLines(const Args& a, const json& lines);

// The lines of the current window that follow its longest overlap with the end of the
// previous one; the whole current window when they do not overlap. Windows are JSON
// arrays of line objects, oldest first; lines are equal when their encodings are.
json ozmNewLines(const json& previous, const json& current);

}  // namespace ozcli
