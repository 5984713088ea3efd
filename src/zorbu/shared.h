#pragma once
// The small operations that the agent client's commands share: chat ids, terminals and
// standard input, the browser, the time zone and language sent with each message, and
// the forms of times, texts and durations used in listings and flags.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "cli/errors.h"

namespace ozcli {

// A new chat id: 12 lower-case hex digits from 6 bytes of /dev/urandom, or of the clock's
// nanoseconds (lowest byte first) where that device cannot be opened.
std::string zorNewID();

// Whether standard stream fd (0, 1, 2) is an interactive terminal; the null device and
// other character devices are not.
bool zorIsTTY(int fd);

// Whether standard input carries data to read: a pipe, or a regular file that is not
// empty. A terminal, the null device and an empty file carry none.
bool zorStdinData();

// Shows an address in the user's browser and returns at once; does nothing when
// OZM_NO_BROWSER is set. Failures are not reported.
void zorOpenBrowser(const std::string& address);

// The user's time-zone name ("Europe/Berlin"), possibly empty: TZ (one leading ":"
// dropped) when the zone database can load it and it is not "Local", else where
// /etc/localtime points below "zoneinfo/", else /etc/timezone.
std::string zorLocalTZ();

// The user's language tag from LC_ALL or LANG: "en_US.UTF-8" gives "en-US",
// "de_DE@euro" "de-DE"; "", "C" and "POSIX" give "".
std::string zorLang();

// How long ago a Unix time was, for listings: "" for 0, "just now" under a minute (and
// for future times), "12m ago", "5h ago", "3d ago", and from 7 days on the local date
// "5 Mar 2026". now is the current Unix time.
std::string zorAgo(int64_t t);
std::string zorAgo(int64_t t, int64_t now);

// The text on one line: runs of white space (Unicode too) become one blank, the ends are
// trimmed; longer than width characters, it is cut to width - 1 and "…" added.
std::string zorOneLine(std::string_view text, size_t width);

// The first text that is not empty, or "".
std::string zorFirst(std::initializer_list<std::string_view> texts);

// The value of the first of the environment variables that is set and not empty, or "".
std::string env(std::initializer_list<const char*> names);

// A secret (password or key) read from standard input: all of it, at most 64 KiB,
// without surrounding white space.
Err zorStdinSecret(std::string& out);

// A secret from piped input (zorStdinData), else typed at a terminal after prompt on
// stderr with echo off (put back also when Ctrl-C ends the program at the prompt), else
// the failure "nothing on stdin, and no terminal to ask on" with hint, exit 2.
Err zorSecret(std::string_view prompt, std::string_view hint, std::string& out);

// A duration as the user types it: a bare integer is minutes ("90", "-5"); otherwise
// pieces of digits and a unit, w d h m min mins s ("1h30m", "2w", "30mins"), blanks and
// letter case ignored. Errors are "empty duration" and "%q: use 10m, 2h, 1d, 1w or
// 1h30m" with the unread rest; the caller adds its prefix, hint and exit code.
Err zorDuration(std::string_view text, std::chrono::seconds& out);

}  // namespace ozcli
