#pragma once
// The standard streams as the platform sees them: terminals, echo, and what feeds
// standard input. Commands read these through the Streams seam (cli/output.h) and the
// input module (cli/input.h); only start-up and those modules call here.

#include <string>
#include <vector>

#include "cli/errors.h"

namespace ozcli {

// Readies the standard streams at start-up. On Windows the console takes and shows
// UTF-8, and the streams pass bytes as they are (no carriage return before each line
// feed); elsewhere there is nothing to do.
void prepareStreams();

// The program's arguments (argv[0] first) as UTF-8. Windows hands main the ANSI code
// page's rendering, which loses what that page cannot show.
std::vector<std::string> commandLine(int argc, char** argv);

// Whether the file descriptor (0, 1, 2) is a terminal. /dev/null and other character
// devices are not.
bool isTerminal(int fd);

// Turns the echo of typed characters on or off for the terminal on fd; a descriptor
// that is no terminal is an error.
Err setEcho(int fd, bool on);

// Echo off on the terminal fd for the guard's life; its settings are put back afterwards.
// Also when a signal that ends the process arrives meanwhile (interrupt, quit, hang-up,
// termination): the handler puts the settings back and writes a line feed to stderr,
// then the signal takes the course it had before. One guard at a time.
class NoEcho {
 public:
  explicit NoEcho(int fd);
  ~NoEcho();
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;
  // Whether echo was turned off (false for a descriptor that is no terminal).
  bool off() const { return off_; }

 private:
  bool off_ = false;
};

// What feeds an input descriptor. Only Pipe and File carry data to read without a
// person typing; a terminal waits for one, the rest (the null device, an empty file, a
// socket, a descriptor that cannot be examined) counts as nothing.
enum class InputKind {
  Pipe,      // a pipe or FIFO
  File,      // a regular file of at least one byte
  Terminal,  // an interactive terminal
  Other,
};
InputKind inputKind(int fd);

}  // namespace ozcli
