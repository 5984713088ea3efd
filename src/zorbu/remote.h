#pragma once
// The parts of the remote shell and file commands (remote.cc) that stand on their own.

#include <string>
#include <string_view>
#include <vector>

#include "cli/args.h"
#include "cli/errors.h"

namespace ozcli {

// The parser of `sh` (registered as "zorbu sh"): --json, -q, --quiet, --cwd DIR and
// --zor NAME (also as --cwd=DIR, --zor=NAME) count only before the first other word or
// "--"; from there on every word is the command, but for trailing "--json" words after
// a command word that came without "--". Never fails.
Err zorShArgs(const std::vector<std::string>& argv, Args& out);

// A shell answer's output without its exit marker, and the exit code: the marker's
// "exit status N" gives N (the marker and a line feed before it cut off, 0 when N does
// not fit), another marker 1 with the output kept whole, no marker 0.
void zorShellOut(std::string_view raw, std::string& shown, int& code);

// A path as typed, relative to the work folder: its "/data/work/", "/files/work/",
// "work/" or "files/work/" prefix dropped, cleaned so that ".." stops at the work
// folder. False (out empty) for another absolute path and for the work folder itself.
bool zorRemote(std::string_view typed, std::string& out);

// s as one word for a POSIX shell: in single quotes, each ' written as '\''.
std::string zorQuote(std::string_view s);

// The one shell command that moves an upload from where it landed to target (both
// relative to the work folder), making target's folder first; it prints "ok" when done.
// A path that starts with "-" is written with "./" in front, so that it is no option.
std::string zorMoveCommand(std::string_view landed, std::string_view target);

}  // namespace ozcli
