#pragma once
// Results, remarks and failures. Command code prints only through these.

#include <functional>
#include <iosfwd>
#include <string_view>

#include "cli/args.h"
#include "cli/errors.h"
#include "cli/json_write.h"

namespace ozcli {

// The standard streams as commands see them: behind the printers and the input module
// (cli/input.h), with whether each is a terminal. Filled from the process at first use;
// tests may point them elsewhere (a null in reads as empty input).
struct Streams {
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  std::istream* in = nullptr;
  bool inTerminal = false;
  bool outTerminal = false;
  bool errTerminal = false;
};
Streams& streams();

// Whether standard stream fd (0, 1, 2) is a terminal as the seam says: a terminal, not
// merely a character device (/dev/null is one too, and output sent there must not be
// taken for a person watching).
bool isTTY(int fd);

// Ends the process; replaceable so that a command can print its JSON result and still
// end with a failing code.
extern std::function<void(int)> exitFn;

// Prints a result: with --json the value as indented JSON on stdout (the writer's
// error, normally none, is returned); otherwise text() prints the human form.
Err emit(const Args& a, const json& value, const std::function<void()>& text);
Err emit(const Args& a, const record& value, const std::function<void()>& text);

// Text printed by the printers below (and by finish) may carry what a service or any
// visitor of a site wrote, so it reaches the streams with every control character but
// line feed and tab, and every byte that is not UTF-8, shown as U+FFFD: no escape
// sequence can retitle, clear or recolour the reader's terminal. Writes that must stay
// byte for byte (a file's content, the program's own terminal sequences) go to
// streams() directly, with any service text in them passed through terminalSafe.
std::string terminalSafe(std::string_view text);

// Content a command passes on as it came (a remote command's output, a downloaded file,
// a skill's text): byte for byte to a pipe or file, where a program reads it; through
// terminalSafe on a terminal, where a person does. Written in pieces, a character cut
// between two pieces is held back until the next one completes it; finish() writes
// what is held and flushes.
class ContentOut {
 public:
  Err write(std::string_view piece);
  Err finish();

 private:
  std::string held_;
};
// The whole content at once.
Err outContent(std::string_view text);

// A remark on stderr with a line feed; silent with --json, -q or --quiet.
void note(const Args& a, std::string_view line);

// Writes to stdout / stderr directly (results' text forms, unsilenced warnings).
void out(std::string_view text);
void errOut(std::string_view text);

// Flushes stdout. Output that runs on for as long as someone reads (following a log)
// learns here that the reader went away (SIGPIPE ignored, or no such signal).
Err flushOut();

// The identity of the command whose failure is printed.
struct CmdRef {
  std::string_view persona;  // "ozm" or "zorbu"; empty for failures outside a command
  std::string_view name;
  std::string_view synopsis;
};

// Prints a command's failure (text on stderr, or one JSON line on stdout) and returns
// the exit code; 0 when there is no error. args may be null.
int finish(const CmdRef& cmd, const Args* args, const Err& e);

// Reports a failure outside any command with the given hint and exit code 2.
void fail(const Args* args, const cliErr& e, std::string_view hint);

}  // namespace ozcli
